#include <iostream>

#include "evaluation/evaluate_nnue.h"
#include "stores/experience.h"
#include "board/console.h"
#include "board/paths.h"
#include "frontend/engine_info.h"
#include "stores/polybook.h"
#include "board/position.h"
#include "search/search.h"
#include "search/thread.h"
#include "frontend/startup.h"
#include "frontend/uci.h"

using namespace Kordavin;

namespace {

void print_system_lines() {
  std::cout << "Operating System (OS) : " << SysInfo::os_info() << std::endl
            << "CPU Brand             : " << SysInfo::processor_brand() << std::endl
            << "NUMA Nodes            : "
            << "N/A" << std::endl
            << "Cores                 : "
            << "N/A" << std::endl
            << "Threads               : "
            << "N/A" << std::endl
            << "Hyper-Threading       : "
            << "N/A" << std::endl
            << "L1/L2/L3 cache size   : "
            << "N/A"
            << "/"
            << "N/A"
            << "/"
            << "N/A" << std::endl
            << "Memory installed (RAM): "
            << "N/A" << std::endl
            << std::endl;
}

} // namespace

int main(int argc, char* argv[]) {

  Utility::init(argv[0]);
  show_logo();
  std::cout << engine_info() << std::endl;
  CommandLine::init(argc, argv);
  print_system_lines();

  init_engine_tables();
  Experience::init();

  Threads.set(size_t(Options["Threads"]));
  Threads.set_brute_force(size_t(Options["BruteForceSearch"]));

  polybook[0].init(Options["Book1 File"]);
  polybook[1].init(Options["Book2 File"]);

  Search::clear(); // After the threads exist: it clears their histories

  Eval::NNUE::init();
  // Under the output lock: the experience loader may be printing already
  sync_cout << "Network               : " << Eval::NNUE::startup_line() << sync_endl;

  int status = UCI::loop(argc, argv);

  // The search may still run after "quit": it must end before anything it reads goes
  Threads.main()->wait_for_search_finished();

  Experience::unload();
  Threads.set(0);

  return status;
}
