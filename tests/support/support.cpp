#include <cstdlib>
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

bool has_large_data() {
  const char* dir = std::getenv(LargeDataVariable);
  return dir && *dir;
}

std::string large_data_path(const std::string& relative) {
  const char* dir = std::getenv(LargeDataVariable);
  return std::string(dir ? dir : "") + "/" + relative;
}

std::string large_data_skip_reason() {
  return std::string("needs the large test data (5-piece Syzygy tables, polyglot/performance.bin):"
                     " set ") + LargeDataVariable + " to its folder, as .ci/run does";
}

} // namespace TestSupport
