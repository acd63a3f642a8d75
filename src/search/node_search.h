#ifndef NODE_SEARCH_H_INCLUDED
#define NODE_SEARCH_H_INCLUDED

#include <algorithm>
#include <cstdint>

#include "board/position.h"
#include "board/types.h"
#include "evaluation/evaluate.h"
#include "search/search.h"
#include "search/tt.h"

// What the search's own files share: the node searches and the steps that the
// alpha-beta and the quiescence search take alike. Not for use outside src/search/.

namespace Kordavin {

namespace Search {

enum NodeType {
  NonPV,
  PV,
  Root
};

// Positions near the fifty-move rule take no hash cutoff
constexpr int Rule50NoCutoff = 87;

// The running average of hash hits per thread, in fixed point
constexpr uint64_t HitAverageWindow = 4096;
constexpr uint64_t HitAverageResolution = 1024;

// Past this, the search writes "currmove" lines and the driver a line at each window change
constexpr TimePoint InfoDelayMs = 3000;

// The alpha-beta search of one node, PV or zero-window, and the root.
template<NodeType nodeType>
Value search(Position& pos, Stack* ss, Value alpha, Value beta, Depth depth, bool cutNode);

// The quiescence search: captures, and at depth 0 quiet checks, until the position is quiet.
template<NodeType nodeType>
Value qsearch(Position& pos, Stack* ss, Value alpha, Value beta, Depth depth);

// Inline: the node search and the quiescence search both call these at every node.

// Adds a move and the child's principal variation (which may be absent) to a pv.
inline void update_pv(Move* pv, Move move, const Move* childPv) {

  for (*pv++ = move; childPv && *childPv != MOVE_NONE;)
    *pv++ = *childPv++;
  *pv = MOVE_NONE;
}

// Draws by the fifty-move rule or by repetition within the search, and the ply limit:
// the node's value, or VALUE_NONE to go on.
inline Value draw_or_ply_limit(const Position& pos, const Stack* ss) {

  if (pos.rule50_count() > (ss->inCheck ? 100 : 99))
    return VALUE_DRAW;

  if (pos.state()->repetition && pos.state()->repetition < ss->ply)
    return VALUE_DRAW;

  if (ss->ply >= MAX_PLY)
    return ss->inCheck ? VALUE_DRAW : Eval::evaluate(pos);

  return VALUE_NONE;
}

// The side to move can reach a repetition: the node is worth at least a draw.
inline bool draw_in_reach(const Position& pos, int ply) {
  return std::min(pos.rule50_count(), pos.state()->pliesFromNull) >= 3
         && pos.has_upcoming_repetition(ply);
}

// The static evaluation of a node not in check: the hash entry's evaluation (refined by its
// search result when the bound allows), damped as the position nears the fifty-move rule,
// twice on a cycle path.
inline Value damped_static_eval(const Position& pos, Stack* ss, const HashEntry* tte, Value ttValue, bool cycle) {

  Value e;
  if (ss->ttHit)
  {
    e = tte->eval();
    if (e == VALUE_NONE)
      e = Eval::evaluate(pos);

    if (ttValue != VALUE_NONE
        && (tte->bound() & (e < ttValue ? BOUND_LOWER : BOUND_UPPER)))
      e = ttValue;
  }
  else
    e = (ss - 1)->currentMove != MOVE_NULL ? Eval::evaluate(pos) : -(ss - 1)->staticEval;

  int f = std::max(0, 100 - pos.rule50_count());
  Value v = Value(f * int(e) / 100);
  return cycle ? Value(int(v) * f / 100) : v;
}

} // namespace Search

} // namespace Kordavin

#endif // #ifndef NODE_SEARCH_H_INCLUDED
