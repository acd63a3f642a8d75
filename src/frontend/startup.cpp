/*
 * Runs the start-up initialisers once per process, options first; concurrent callers wait in
 * call_once until the first call has finished.
 */
#include <mutex>

#include "board/bitboards.h"
#include "board/position.h"
#include "evaluation/endgame.h"
#include "evaluation/kpk_bitbase.h"
#include "evaluation/piece_square_tables.h"
#include "frontend/startup.h"
#include "frontend/ucioption.h"

namespace Kordavin {

void init_engine_tables() {
  static std::once_flag once;
  std::call_once(once, [] {
    UCI::init(Options);
    PSQT::init();
    Bitboards::init();
    Position::init();
    Bitbases::init();
    Endgames::init();
  });
}

} // namespace Kordavin
