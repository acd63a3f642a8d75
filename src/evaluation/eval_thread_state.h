#ifndef EVAL_THREAD_STATE_H_INCLUDED
#define EVAL_THREAD_STATE_H_INCLUDED

#include "evaluation/material.h"
#include "evaluation/pawns.h"
#include "board/types.h"

namespace Kordavin {

// The evaluation's part of a search thread: its material and pawn caches and the
// contempt trend its search sets. A position reaches it through the thread it is bound to.
struct EvalThreadState {
  Pawns::Table pawnsTable;
  Material::Table materialTable;
  Score trend = ZERO_SCORE;
};

} // namespace Kordavin

#endif // #ifndef EVAL_THREAD_STATE_H_INCLUDED
