#include <cmath>
#include <limits>

#include "stats.h"

namespace Kordavin::Match {

namespace {

constexpr double Z95 = 1.959963984540054;

// Per-game variance of the score around its mean
double score_variance(const Tally& t) {
  int n = t.games();
  if (!n)
    return 0;
  double s = t.score();
  return (t.wins * (1 - s) * (1 - s)
          + t.draws * (0.5 - s) * (0.5 - s)
          + t.losses * s * s)
         / n;
}

// Mean score per game of a pair with 0, 0.5, 1, 1.5 and 2 points
constexpr double PairScore[5] = { 0, 0.25, 0.5, 0.75, 1 };

} // namespace

double elo_from_score(double score) {
  if (score <= 0)
    return -std::numeric_limits<double>::infinity();
  if (score >= 1)
    return std::numeric_limits<double>::infinity();
  return -400.0 * std::log10(1.0 / score - 1.0);
}

double score_from_elo(double elo) {
  return 1.0 / (1.0 + std::pow(10.0, -elo / 400.0));
}

EloEstimate estimate_elo(const Tally& t) {
  EloEstimate e;
  int n = t.games();
  if (!n)
    return e;
  double s = t.score();
  // The margin is added on the score scale and its ends converted, so the Elo interval is
  // lopsided: 60 wins and 40 losses give 0.6 +- 0.096, or about 70 Elo within 3 to 144.
  double margin = Z95 * std::sqrt(score_variance(t) / n);
  e.elo = elo_from_score(s);
  e.low = elo_from_score(s - margin);
  e.high = elo_from_score(s + margin);
  return e;
}

SprtState sprt(const Pentanomial& t, const SprtParams& p) {
  SprtState r;
  r.lower = std::log(p.beta / (1 - p.alpha));
  r.upper = std::log((1 - p.beta) / p.alpha);
  int n = t.count();
  if (!n)
    return r;
  double mean = 0, var = 0;
  for (int i = 0; i < 5; ++i)
    mean += t.pairs[i] * PairScore[i] / n;
  for (int i = 0; i < 5; ++i)
    var += t.pairs[i] * (PairScore[i] - mean) * (PairScore[i] - mean) / n;
  if (var <= 0)
    return r;
  double s0 = score_from_elo(p.elo0), s1 = score_from_elo(p.elo1);
  r.llr = n * (s1 - s0) * (2 * mean - s0 - s1) / (2 * var);
  r.verdict = r.llr >= r.upper   ? SprtVerdict::ACCEPT_H1
              : r.llr <= r.lower ? SprtVerdict::ACCEPT_H0
                                 : SprtVerdict::CONTINUE;
  return r;
}

} // namespace Kordavin::Match
