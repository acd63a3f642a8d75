/*
 * Sets up positions for tests of the evaluation without the network. Constructing an EvalBoard
 * turns useNNUE off globally, and its destruction does not turn it back on. set() loads a
 * position, which eval() then scores.
 */
#ifndef TESTS_EVAL_SUPPORT_H_INCLUDED
#define TESTS_EVAL_SUPPORT_H_INCLUDED

#include <deque>
#include <memory>
#include <string>

#include "evaluation/evaluate.h"
#include "board/position.h"
#include "support.h"
#include "search/thread.h"

namespace TestSupport {

// A position owned by its own thread object, so that it reaches the evaluation caches.
struct EvalBoard {

  EvalBoard() : thread(new Kordavin::Thread()), states(new std::deque<Kordavin::StateInfo>(1)) {
    init_engine_tables();
    Kordavin::Eval::useNNUE = false;
  }

  Kordavin::Position& set(const std::string& fen, bool chess960 = false) {
    // The position is given the address of this list's last entry, so the old list is dropped only
    // here, right before the position is set anew.
    states.reset(new std::deque<Kordavin::StateInfo>(1));
    pos.set(fen, chess960, &states->back(), thread.get());
    return pos;
  }

  Kordavin::Value eval() const { return Kordavin::Eval::evaluate(pos); }

  int eval_of(const std::string& fen, bool chess960 = false) {
    set(fen, chess960);
    return eval();
  }

  std::unique_ptr<Kordavin::Thread> thread;
  Kordavin::StateListPtr states;
  Kordavin::Position pos;
};

} // namespace TestSupport

#endif
