/*
 * Prints the evaluation trace of a position by rebuilding it from its FEN in a fresh Position,
 * bound to the position's own thread or to a shared fallback one.
 */
#include <deque>
#include <memory>

#include "benchmark.h"
#include "evaluate.h"
#include "misc.h"
#include "position.h"
#include "thread.h"
#include "ucioption.h"

namespace Kordavin {

namespace {

// Caches for positions that no search thread owns yet.
Thread* evaluation_thread(const Position& pos) {
  static Thread commandThread;
  return pos.this_thread() ? pos.this_thread() : &commandThread;
}

} // namespace


void trace_eval(Position& pos) {

  // Declared before fresh, so the StateInfo outlives the Position set up with it.
  StateListPtr states(new std::deque<StateInfo>(1));
  auto fresh = std::make_unique<Position>();
  fresh->set(pos.fen(), Options["UCI_Chess960"], &states->back(), evaluation_thread(pos));

  sync_cout << "\n" << Eval::trace(*fresh) << sync_endl;
}

} // namespace Kordavin
