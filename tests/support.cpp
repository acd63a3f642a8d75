#include <mutex>

#include "bitboards.h"
#include "endgame.h"
#include "kpk_bitbase.h"
#include "piece_square_tables.h"
#include "position.h"
#include "uci.h"
#include "support.h"

namespace TestSupport {

void init_engine_tables() {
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
