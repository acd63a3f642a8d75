/*
 * Registers the engine's UCI options with their defaults and ranges, and turns a setoption command
 * into an assignment in the global Options map. An entry that has to act on a change carries one
 * of the small handlers defined first; the others are simply stored for later lookup. setoption
 * assembles name and value from the command's words and assigns by name, and the handlers carry
 * new values on to threads, hash table, tablebases, books, experience store and network. The map
 * has to be filled by init before commands are parsed, because setoption rejects a name it does
 * not find.
 */
#include <sstream>

#include "evaluation/evaluate.h"
#include "evaluation/evaluate_nnue.h"
#include "stores/experience.h"
#include "board/misc.h"
#include "stores/polybook.h"
#include "search/search.h"
#include "stores/syzygy/tbprobe.h"
#include "search/thread.h"
#include "search/tt.h"
#include "frontend/uci.h"
#include "frontend/ucioption.h"

namespace Kordavin {

namespace UCI {

namespace {

// On-change actions; each pushes the new value into its subsystem.
void on_logger(const Option& o) { Logger::start(o); }
void on_threads(const Option& o) { Threads.set(size_t(o)); }
void on_brute_force(const Option& o) { Threads.set_brute_force(size_t(o)); }
void on_hash_size(const Option& o) { TT.resize(size_t(o)); }
void on_clear_hash(const Option&) { Search::clear(); }
void on_tb_path(const Option& o) { Tablebases::init(o); }
// Just records the name. Loading and saving are separate buttons whose handlers pass no name, so
// this option has to be set before they are pressed.
void on_HashFile(const Option& o) { TT.fileName = std::string(o); }
void SaveHashtoFile(const Option&) { TT.save(); }
void LoadHashfromFile(const Option&) { TT.load(); }
void LoadEpdToHash(const Option&) { TT.load_epd_to_hash(); }
// The option names count books from 1, the polybook array from 0.
void on_book1_file(const Option& o) { polybook[0].init(o); }
void on_book2_file(const Option& o) { polybook[1].init(o); }
// The experience store may not be replaced under a running search
void on_exp_change(const Option&) {
  // An empty pool has no main thread to wait for, so this test must come before the call to
  // main().
  if (!Threads.empty())
      Threads.main()->wait_for_search_finished();
  // init gets no argument, so the enabled flag and the file name can share this one path.
  Experience::init();
}
void on_exp_enabled(const Option& o) { on_exp_change(o); }
void on_exp_file(const Option& o) { on_exp_change(o); }
// The new value is not handed over: this switch and EvalFile both just trigger the network's init.
void on_use_NNUE(const Option&) { Eval::NNUE::init(); }
void on_eval_file(const Option&) { Eval::NNUE::init(); }
// Nothing is clamped here; the limits of -12 and 12 come from the registration in init.
void on_materialistic_evaluation_strategy(const Option& o) { Eval::NNUE::MaterialisticEvaluationStrategy = int(o); }
void on_positional_evaluation_strategy(const Option& o) { Eval::NNUE::PositionalEvaluationStrategy = int(o); }

} // namespace


// Numeric entries list default, minimum, maximum and then an optional handler: Hash starts at 16
// and accepts 1 to MaxHashMB.
void init(OptionsMap& options) {

  OptionsMap::Map& o = options.definitions();

  // 2^25 megabytes, which is 32 terabytes.
  constexpr int MaxHashMB = 33554432;

  o["Debug Log File"]                    << Option("", on_logger);
  o["Dynamic Contempt"]                  << Option(true);
  o["Threads"]                           << Option(1, 1, 512, on_threads);
  o["BruteForceSearch"]                  << Option(0, 0, 512, on_brute_force);
  o["Hash"]                              << Option(16, 1, MaxHashMB, on_hash_size);
  // An entry built from a handler alone is a button: it has no value, just an action.
  o["Clear Hash"]                        << Option(on_clear_hash);
  o["Clean Search"]                      << Option(false);
  o["Ponder"]                            << Option(false);
  o["MultiPV"]                           << Option(1, 1, 500);
  o["Move Overhead"]                     << Option(10, 0, 5000);
  o["Slow Mover"]                        << Option(100, 10, 1000);
  o["nodestime"]                         << Option(0, 0, 10000);
  o["UCI_Chess960"]                      << Option(false);
  o["NeverClearHash"]                    << Option(false);
  o["HashFile"]                          << Option("hash.hsh", on_HashFile);
  o["SaveHashtoFile"]                    << Option(SaveHashtoFile);
  o["LoadHashfromFile"]                  << Option(LoadHashfromFile);
  o["LoadEpdToHash"]                     << Option(LoadEpdToHash);
  o["UCI_AnalyseMode"]                   << Option(false);
  o["UCI_ShowWDL"]                       << Option(false);
  o["multiPV Search"]                    << Option(0, 0, 8);
  o["SyzygyPath"]                        << Option("<empty>", on_tb_path);
  o["SyzygyProbeDepth"]                  << Option(1, 1, 100);
  o["Syzygy50MoveRule"]                  << Option(true);
  o["SyzygyProbeLimit"]                  << Option(7, 0, 7);
  o["Book1"]                             << Option(false);
  o["Book1 File"]                        << Option("<empty>", on_book1_file);
  o["Book1 BestBookMove"]                << Option(true);
  o["Book1 Depth"]                       << Option(100, 1, 350);
  o["Book2"]                             << Option(false);
  o["Book2 File"]                        << Option("<empty>", on_book2_file);
  o["Book2 BestBookMove"]                << Option(true);
  o["Book2 Depth"]                       << Option(100, 1, 350);
  o["Experience Enabled"]                << Option(true, on_exp_enabled);
  o["Experience File"]                   << Option("Talox.exp", on_exp_file);
  o["Experience Readonly"]               << Option(false);
  o["Experience Book"]                   << Option(false);
  o["Experience Book Best Move"]         << Option(true);
  o["Experience Book Eval Importance"]   << Option(5, 0, 10);
  o["Experience Book Min Depth"]         << Option(27, 4, 64);
  o["Experience Book Max Moves"]         << Option(16, 1, 100);
  o["Variety"]                           << Option(0, 0, 40);
  o["Use NNUE"]                          << Option(true, on_use_NNUE);
  o["EvalFile"]                          << Option(EvalFileDefaultName, on_eval_file);
  o["Materialistic Evaluation Strategy"] << Option(0, -12, 12, on_materialistic_evaluation_strategy);
  o["Positional Evaluation Strategy"]    << Option(0, -12, 12, on_positional_evaluation_strategy);
}


// Expects the stream to stand just behind the word setoption. "name Clear Hash" gives the name
// "Clear Hash" and an empty value; "name Hash value 64" gives "Hash" and "64".
void setoption(std::istringstream& is) {

  // Words are rejoined with single spaces. The first word "value" ends the name, while a later one
  // becomes part of the value.
  std::string token, name, value;

  is >> token; // Consume "name" token

  // Read option name (can contain spaces)
  while (is >> token && token != "value")
    name += (name.empty() ? "" : " ") + token;

  // Read option value (can contain spaces)
  while (is >> token)
    value += (value.empty() ? "" : " ") + token;

  // Looking the name up first keeps a mistyped option from being assigned; it is reported instead.
  if (Options.count(name))
    Options[name] = value;
  else
    sync_cout << "No such option: " << name << sync_endl;
}

} // namespace UCI

} // namespace Kordavin
