#include <sstream>

#include "evaluation/evaluate.h"
#include "evaluation/evaluate_nnue.h"
#include "stores/experience.h"
#include "board/console.h"
#include "stores/polybook.h"
#include "search/search.h"
#include "search/tb_root_ranking.h"
#include "stores/syzygy/tbprobe.h"
#include "search/thread.h"
#include "search/time_management.h"
#include "search/tt.h"
#include "frontend/uci.h"
#include "frontend/ucioption.h"

namespace Kordavin {

namespace UCI {

namespace {

// Copies every option a module reads into that module's settings. Each module reads its
// settings where it used to read the option, most at the start of a search, so a value
// set between searches counts from the next one on.
void push_settings(const OptionsMap& o) {

  Search::Config.multiPV = int(o["MultiPV"]);
  Search::Config.multiPvSearch = int(o["multiPV Search"]);
  Search::Config.variety = int(o["Variety"]);
  Search::Config.dynamicContempt = bool(o["Dynamic Contempt"]);
  Search::Config.showWDL = bool(o["UCI_ShowWDL"]);
  Search::Config.neverClearHash = bool(o["NeverClearHash"]);
  Search::Config.syzygyPath = std::string(o["SyzygyPath"]);

  Time.settings.moveOverhead = int(o["Move Overhead"]);
  Time.settings.slowMover = int(o["Slow Mover"]);
  Time.settings.nodesTime = int(o["nodestime"]);
  Time.settings.ponder = bool(o["Ponder"]);

  TT.sizeMB = size_t(o["Hash"]);
  TT.clearWorkers = size_t(o["Threads"]);
  TT.chess960 = bool(o["UCI_Chess960"]);

  Tablebases::Config.probeDepth = int(o["SyzygyProbeDepth"]);
  Tablebases::Config.probeLimit = int(o["SyzygyProbeLimit"]);
  Tablebases::Config.rule50 = bool(o["Syzygy50MoveRule"]);

  for (int i = 0; i < 2; ++i)
  {
    const std::string book = "Book" + std::to_string(i + 1);
    polybook[i].settings.use = bool(o[book]);
    polybook[i].settings.depth = int(o[book + " Depth"]);
    polybook[i].settings.bestBookMove = bool(o[book + " BestBookMove"]);
  }

  Experience::Config.enabled = bool(o["Experience Enabled"]);
  Experience::Config.file = std::string(o["Experience File"]);
  Experience::Config.readonly = bool(o["Experience Readonly"]);
  Experience::Config.book = bool(o["Experience Book"]);
  Experience::Config.bookBestMove = bool(o["Experience Book Best Move"]);
  Experience::Config.bookEvalImportance = int(o["Experience Book Eval Importance"]);
  Experience::Config.bookMinDepth = int(o["Experience Book Min Depth"]);
  Experience::Config.bookMaxMoves = int(o["Experience Book Max Moves"]);

  Eval::NNUE::Config.useNNUE = bool(o["Use NNUE"]);
  Eval::NNUE::Config.evalFile = std::string(o["EvalFile"]);
}

// On-change actions; each pushes the new value into its subsystem. An option whose
// module reads it later only has its value pushed.
void on_setting(const Option&) { push_settings(Options); }
void on_logger(const Option& o) { Logger::start(o); }
void on_threads(const Option& o) {
  push_settings(Options);
  Threads.set(size_t(o));
}
void on_brute_force(const Option& o) { Threads.set_brute_force(size_t(o)); }
void on_hash_size(const Option& o) {
  push_settings(Options);
  TT.resize(size_t(o));
}
void on_clear_hash(const Option&) { Search::clear(); }
void on_tb_path(const Option& o) {
  push_settings(Options);
  Tablebases::init(o);
}
void on_HashFile(const Option& o) { TT.fileName = std::string(o); }
void SaveHashtoFile(const Option&) { TT.save(); }
void LoadHashfromFile(const Option&) { TT.load(); }
void LoadEpdToHash(const Option&) { TT.load_epd_to_hash(); }
void on_book1_file(const Option& o) { polybook[0].init(o); }
void on_book2_file(const Option& o) { polybook[1].init(o); }
// The experience store may not be replaced under a running search
void on_exp_change(const Option&) {
  if (!Threads.empty())
    Threads.main()->wait_for_search_finished();
  push_settings(Options);
  Experience::init();
}
void on_exp_enabled(const Option& o) { on_exp_change(o); }
void on_exp_file(const Option& o) { on_exp_change(o); }
void on_use_NNUE(const Option&) {
  push_settings(Options);
  Eval::NNUE::init();
}
void on_eval_file(const Option&) {
  push_settings(Options);
  Eval::NNUE::init();
}
void on_materialistic_evaluation_strategy(const Option& o) { Eval::NNUE::MaterialisticEvaluationStrategy = int(o); }
void on_positional_evaluation_strategy(const Option& o) { Eval::NNUE::PositionalEvaluationStrategy = int(o); }

} // namespace


void init(OptionsMap& options) {

  OptionsMap::Map& o = options.definitions();

  constexpr int MaxHashMB = 33554432;

  o["Debug Log File"] << Option("", on_logger);
  o["Dynamic Contempt"] << Option(true, on_setting);
  o["Threads"] << Option(1, 1, 512, on_threads);
  o["BruteForceSearch"] << Option(0, 0, 512, on_brute_force);
  o["Hash"] << Option(16, 1, MaxHashMB, on_hash_size);
  o["Clear Hash"] << Option(on_clear_hash);
  o["Clean Search"] << Option(false);
  o["Ponder"] << Option(false, on_setting);
  o["MultiPV"] << Option(1, 1, 500, on_setting);
  o["Move Overhead"] << Option(10, 0, 5000, on_setting);
  o["Slow Mover"] << Option(100, 10, 1000, on_setting);
  o["nodestime"] << Option(0, 0, 10000, on_setting);
  o["UCI_Chess960"] << Option(false, on_setting);
  o["NeverClearHash"] << Option(false, on_setting);
  o["HashFile"] << Option("hash.hsh", on_HashFile);
  o["SaveHashtoFile"] << Option(SaveHashtoFile);
  o["LoadHashfromFile"] << Option(LoadHashfromFile);
  o["LoadEpdToHash"] << Option(LoadEpdToHash);
  o["UCI_AnalyseMode"] << Option(false);
  o["UCI_ShowWDL"] << Option(false, on_setting);
  o["multiPV Search"] << Option(0, 0, 8, on_setting);
  o["SyzygyPath"] << Option("<empty>", on_tb_path);
  o["SyzygyProbeDepth"] << Option(1, 1, 100, on_setting);
  o["Syzygy50MoveRule"] << Option(true, on_setting);
  o["SyzygyProbeLimit"] << Option(7, 0, 7, on_setting);
  o["Book1"] << Option(false, on_setting);
  o["Book1 File"] << Option("<empty>", on_book1_file);
  o["Book1 BestBookMove"] << Option(true, on_setting);
  o["Book1 Depth"] << Option(100, 1, 350, on_setting);
  o["Book2"] << Option(false, on_setting);
  o["Book2 File"] << Option("<empty>", on_book2_file);
  o["Book2 BestBookMove"] << Option(true, on_setting);
  o["Book2 Depth"] << Option(100, 1, 350, on_setting);
  o["Experience Enabled"] << Option(true, on_exp_enabled);
  o["Experience File"] << Option("Talox.exp", on_exp_file);
  o["Experience Readonly"] << Option(false, on_setting);
  o["Experience Book"] << Option(false, on_setting);
  o["Experience Book Best Move"] << Option(true, on_setting);
  o["Experience Book Eval Importance"] << Option(5, 0, 10, on_setting);
  o["Experience Book Min Depth"] << Option(27, 4, 64, on_setting);
  o["Experience Book Max Moves"] << Option(16, 1, 100, on_setting);
  o["Variety"] << Option(0, 0, 40, on_setting);
  o["Use NNUE"] << Option(true, on_use_NNUE);
  o["EvalFile"] << Option(EvalFileDefaultName, on_eval_file);
  o["Materialistic Evaluation Strategy"] << Option(0, -12, 12, on_materialistic_evaluation_strategy);
  o["Positional Evaluation Strategy"] << Option(0, -12, 12, on_positional_evaluation_strategy);

  push_settings(options);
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
