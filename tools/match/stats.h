#ifndef MATCH_STATS_H_INCLUDED
#define MATCH_STATS_H_INCLUDED

namespace Kordavin::Match {

// Games from the first engine's point of view.
struct Tally {
  int wins = 0;
  int draws = 0;
  int losses = 0;
  int games() const { return wins + draws + losses; }
  double score() const { return games() ? (wins + 0.5 * draws) / games() : 0.5; }
};

// Logistic Elo difference with its 95% interval; an all-won or all-lost tally is unbounded.
struct EloEstimate {
  double elo = 0;
  double low = 0;
  double high = 0;
};

double elo_from_score(double score);
double score_from_elo(double elo);
EloEstimate estimate_elo(const Tally& t);

struct SprtParams {
  double elo0 = 0;
  double elo1 = 5;
  double alpha = 0.05;
  double beta = 0.05;
};

enum class SprtVerdict {
  CONTINUE,
  ACCEPT_H0,
  ACCEPT_H1
};

// Pairs of games on one opening, each engine once with White, by the first engine's points in
// the pair: 0, 0.5, 1, 1.5 or 2. The two games of a pair are not independent, so the test
// counts pairs.
struct Pentanomial {
  int pairs[5] = {};
  int count() const { return pairs[0] + pairs[1] + pairs[2] + pairs[3] + pairs[4]; }
  // Adds a pair from the first engine's two game scores (1 win, 0 draw, -1 loss)
  void add(int first, int second) { pairs[first + second + 2]++; }
};

// Generalised SPRT on the pairs' mean scores: log-likelihood ratio and its bounds.
struct SprtState {
  double llr = 0;
  double lower = 0;
  double upper = 0;
  SprtVerdict verdict = SprtVerdict::CONTINUE;
};

SprtState sprt(const Pentanomial& t, const SprtParams& p);

} // namespace Kordavin::Match

#endif
