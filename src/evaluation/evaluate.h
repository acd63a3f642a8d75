#ifndef EVALUATE_H_INCLUDED
#define EVALUATE_H_INCLUDED

#include <string>

#include "board/types.h"

namespace Kordavin {

class Position;
struct EvalThreadState;

namespace Eval {

// The network this project trains and ships, built into the engine from the file of this name in
// the repository root; a file of this name in the working directory is read instead.
#define EvalFileDefaultName "nn-a5bd5b020ffa.nnue"

extern bool useNNUE;
extern std::string eval_file_loaded;

Value evaluate(const Position& pos);
std::string trace(Position& pos);

// The "eval" command: checks the network, then prints the trace of a fresh copy of pos
// (its move history plays no part), which evaluates with the given caches.
void trace_eval(const Position& pos, bool chess960, EvalThreadState* caches);

// The per-term table of the last traced classical evaluation.
namespace Trace {

enum Term { // The first 8 entries are reserved for PieceType
  TERM_MATERIAL = 8,
  TERM_IMBALANCE,
  TERM_MOBILITY,
  TERM_THREAT,
  TERM_PASSED,
  TERM_SPACE,
  TERM_WINNABLE,
  TERM_TOTAL,
  TERM_COUNT
};

extern Score scores[TERM_COUNT][COLOR_COUNT];

} // namespace Trace

} // namespace Eval

} // namespace Kordavin

#endif // #ifndef EVALUATE_H_INCLUDED
