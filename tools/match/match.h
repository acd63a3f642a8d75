#ifndef MATCH_MATCH_H_INCLUDED
#define MATCH_MATCH_H_INCLUDED

#include <ostream>
#include <string>
#include <vector>

#include "game.h"
#include "stats.h"

namespace Kordavin::Match {

struct MatchConfig {
  EngineConfig engines[2];
  TimeControl tc;           // as given: --tc or the fixed search, margin and timeouts
  TimeControl engineTc[2];  // what each engine plays with: tc, with --tc1 / --tc2 for time odds
  std::string openingsPath; // "" = the start position
  std::vector<std::string> openings;
  int games = 0; // 0 = each opening once with each colour
  int concurrency = 1;
  std::string pgnPath;
  bool useSprt = false;
  SprtParams sprt;
  bool quiet = false;
};

// Reads the command line; on failure returns false with the reason in error.
bool parse_arguments(const std::vector<std::string>& args, MatchConfig& cfg, std::string& error);

std::string usage();

// Plays the match, printing the summary to out and the progress on standard error; returns the
// first engine's tally.
// Fails (false, reason in error) only before the first game: unreadable files, engines that do not start.
bool run_match(MatchConfig& cfg, std::ostream& out, Tally& tally, std::string& error);

// The summary lines: score, Elo with its interval, and with --sprt the pairs' counts and the
// test's state.
std::string summary(const MatchConfig& cfg, const Tally& t, const Pentanomial& pairs);

} // namespace Kordavin::Match

#endif
