#include "engine_setup.h"

#include "board/position.h"
#include "evaluation/evaluate_nnue.h"
#include "frontend/startup.h"
#include "frontend/uci.h"
#include "frontend/ucioption.h"
#include "search/search.h"
#include "search/tb_root_ranking.h"

namespace Kordavin::Datagen {

std::string set_up_engine(const EngineOptions& options) {
  init_engine_tables();
  Search::init();
  for (const auto& [name, value] : options)
  {
    if (!Options.count(name))
      return "no such option: " + name;
    Options[name] = value;
  }
  Eval::NNUE::init();
  Eval::NNUE::verify(); // Ends the process with the engine's message when the network is missing

  // Read once here, as every search of the engine reads them
  Search::openingVariety = Search::Config.variety;
  Search::multiPvSearch = Search::Config.multiPvSearch;
  StateInfo st;
  Position full;
  full.set(StartPositionFen, false, &st, nullptr);
  Search::RootMoves none;
  Tablebases::rank_root_moves(full, none); // The probing limits inside the searches
  return "";
}

} // namespace Kordavin::Datagen
