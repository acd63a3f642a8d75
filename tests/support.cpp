/*
 * Fills the engine's static tables for tests that call its code directly, and builds paths below
 * TALOX_DATA_DIR.
 */
#include <mutex>

#include "board/bitboards.h"
#include "evaluation/endgame.h"
#include "evaluation/kpk_bitbase.h"
#include "evaluation/piece_square_tables.h"
#include "board/position.h"
#include "frontend/uci.h"
#include "support.h"

namespace TestSupport {

void init_engine_tables() {
  // Later callers return at once, while concurrent ones wait until the first has finished.
  static std::once_flag once;
  std::call_once(once, [] {
    Kordavin::UCI::init(Kordavin::Options);
    Kordavin::PSQT::init();
    Kordavin::Bitboards::init();
    Kordavin::Position::init();
    Kordavin::Bitbases::init();
    Kordavin::Endgames::init();
  });
}

std::string data_path(const std::string& relative) {
  return std::string(TALOX_DATA_DIR) + "/" + relative;
}

} // namespace TestSupport
