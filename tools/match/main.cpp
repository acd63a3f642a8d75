#include <csignal>
#include <iostream>

#include "board.h"
#include "common/tool.h"
#include "match.h"
#include "frontend/startup.h"

using namespace Kordavin::Match;

int main(int argc, char* argv[]) {
  const Kordavin::Tools::Tool tool("talox_match", usage());
  tool.answer_help(argc, argv);
  // A dead engine must not take the match down with it
  std::signal(SIGPIPE, SIG_IGN);
  Kordavin::init_engine_tables();

  MatchConfig cfg;
  std::string error;
  if (!parse_arguments(std::vector<std::string>(argv + 1, argv + argc), cfg, error))
    tool.fail_usage(error);

  Tally tally;
  if (!run_match(cfg, std::cout, tally, error))
    tool.fail(error);
  return 0;
}
