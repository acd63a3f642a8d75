/*
 * Runs an engine match from the command line: it builds the attack tables, parses the arguments
 * and hands the result to run_match.
 */
#include <csignal>
#include <iostream>

#include "board.h"
#include "match.h"
#include "frontend/startup.h"

using namespace Kordavin::Match;

int main(int argc, char* argv[]) {
  // A dead engine must not take the match down with it
  std::signal(SIGPIPE, SIG_IGN);
  Kordavin::init_engine_tables();

  MatchConfig cfg;
  std::string error;
  if (!parse_arguments(std::vector<std::string>(argv + 1, argv + argc), cfg, error))
  {
    if (!error.empty())
        std::cerr << "talox_match: " << error << "\n";
    std::cerr << usage();
    // An empty error means help was asked for, which is no failure.
    return error.empty() ? 0 : 1;
  }

  Tally tally;
  if (!run_match(cfg, std::cout, tally, error))
  {
    std::cerr << "talox_match: " << error << std::endl;
    return 1;
  }
  return 0;
}
