#include <algorithm>
#include <cassert>
#include <cstdlib>

#include "board/memory.h"
#include "board/move_generation.h"
#include "search/move_ordering.h"
#include "board/position.h"
#include "search/node_search.h"
#include "search/search.h"
#include "search/thread.h"
#include "search/tt.h"

namespace Kordavin {

namespace Search {

namespace {

constexpr int QsFutilityMargin = 155;

} // namespace


// The quiescence search: captures, and at depth 0 quiet checks, until the position is quiet.
template<NodeType nodeType>
Value qsearch(Position& pos, Stack* ss, Value alpha, Value beta, Depth depth) {

  static_assert(nodeType != Root);
  constexpr bool PvNode = nodeType == PV;

  assert(alpha >= -VALUE_INFINITE && alpha < beta && beta <= VALUE_INFINITE);
  assert(PvNode || (alpha == beta - 1));
  assert(depth <= 0);

  Move pv[MAX_PLY + 1];
  StateInfo st;
  HashEntry* tte;
  Key posKey;
  Move ttMove, move, bestMove;
  Depth ttDepth;
  Value bestValue, value, ttValue, futilityValue, futilityBase;
  bool pvHit, givesCheck, cycle = false;
  int moveCount = 0;
  const Value oldAlpha = alpha;
  const int ply = ss->ply;
  Thread* thisThread = thread_of(pos);

  // Step 1. PV set-up
  if (PvNode)
  {
    (ss + 1)->pv = pv;
    ss->pv[0] = MOVE_NONE;
  }

  // Step 2
  ss->inCheck = pos.checkers();
  thisThread->nodes.fetch_add(1);

  // Step 3. Upcoming repetition
  if (draw_in_reach(pos, ply))
  {
    if (beta <= VALUE_DRAW)
      return VALUE_DRAW;

    alpha = std::max(alpha, VALUE_DRAW);
    cycle = true;
  }

  // Step 4. Draws and the ply limit
  Value drawValue = draw_or_ply_limit(pos, ss);
  if (drawValue != VALUE_NONE)
    return drawValue;

  // Step 5. Mate distance
  if (alpha >= mate_in(ply + 1))
    return mate_in(ply + 1);

  // Step 6. Only checks and evasions count as the deeper kind of entry
  ttDepth = ss->inCheck || depth >= QS_DEPTH_CHECKS ? QS_DEPTH_CHECKS : QS_DEPTH_CAPTURES;

  // Step 7. Hash probe
  posKey = pos.key();
  tte = thisThread->tt->probe(posKey, ss->ttHit);
  ttValue = ss->ttHit ? value_from_tt(tte->value(), ply, pos.rule50_count()) : VALUE_NONE;
  ttMove = ss->ttHit && pos.pseudo_legal(tte->move()) ? tte->move() : MOVE_NONE;
  pvHit = ss->ttHit && tte->is_pv();

  // Step 8. Hash cutoff
  if (!PvNode
      && ss->ttHit
      && pos.rule50_count() <= Rule50NoCutoff
      && !cycle
      && ttValue != VALUE_NONE // Only in case of TT access race
      && tte->depth() >= ttDepth
      && (beta <= VALUE_DRAW || ttValue != VALUE_DRAW)
      && (tte->bound() & (ttValue >= beta ? BOUND_LOWER : BOUND_UPPER)))
    return ttValue;

  // Step 9. Static evaluation and stand pat
  if (ss->inCheck)
  {
    ss->staticEval = VALUE_NONE;
    bestValue = futilityBase = -VALUE_INFINITE;
  }
  else
  {
    bestValue = damped_static_eval(pos, ss, tte, ttValue, cycle);
    ss->staticEval = bestValue;

    // Stand pat. Return immediately if static value is at least beta
    if (bestValue >= beta)
    {
      if (!ss->ttHit)
        tte->save(posKey, value_to_tt(bestValue, ply), false, BOUND_LOWER,
                  NO_DEPTH, MOVE_NONE, bestValue, thisThread->tt->generation());

      return bestValue;
    }

    if (PvNode && bestValue > alpha)
      alpha = bestValue;

    futilityBase = bestValue + QsFutilityMargin;
  }

  // Step 10. Move picker
  const PieceDestHistory* contHist[] = { (ss - 1)->continuationHistory, (ss - 2)->continuationHistory,
                                         nullptr, (ss - 4)->continuationHistory,
                                         nullptr, (ss - 6)->continuationHistory };

  MovePicker mp(pos, ttMove, depth, &thisThread->quietHistory,
                &thisThread->captureHistory,
                contHist,
                to_sq((ss - 1)->currentMove));

  bestMove = MOVE_NONE;

  // Step 11. Loop through the moves until no moves remain or a beta cutoff occurs
  while ((move = mp.next_move()) != MOVE_NONE)
  {
    assert(is_ok(move));

    givesCheck = pos.gives_check(move);
    const bool captureOrPromotion = pos.capture_or_promotion(move);

    moveCount++;

    if (!PvNode && bestValue > VALUE_TB_LOSS_BOUND)
    {
      // Futility pruning and moveCount pruning
      if (!givesCheck
          && type_of(move) != PROMOTION
          && futilityBase > -VALUE_SURE_WIN)
      {
        if (moveCount > 2)
          continue;

        futilityValue = futilityBase + PieceValue[EG][pos.piece_on(to_sq(move))];

        if (futilityValue <= alpha)
        {
          bestValue = std::max(bestValue, futilityValue);
          continue;
        }

        if (futilityBase <= alpha && !pos.see_ge(move, VALUE_ZERO + 1))
        {
          bestValue = std::max(bestValue, futilityBase);
          continue;
        }
      }

      // Do not search moves with negative SEE values
      if (!pos.see_ge(move))
        continue;
    }

    ss->currentMove = move;
    ss->continuationHistory = &thisThread->continuationHistory[ss->inCheck]
                                                              [captureOrPromotion]
                                                              [pos.moved_piece(move)]
                                                              [to_sq(move)];

    prefetch(thisThread->tt->cluster_of(pos.key_after(move)));

    // Quiet evasions with bad continuation histories are not worth a look
    if (!PvNode
        && bestValue > VALUE_TB_LOSS_BOUND
        && !captureOrPromotion
        && (*contHist[0])[pos.moved_piece(move)][to_sq(move)] < 0
        && (*contHist[1])[pos.moved_piece(move)][to_sq(move)] < 0)
      continue;

    pos.do_move(move, st, givesCheck);
    value = -qsearch<nodeType>(pos, ss + 1, -beta, -alpha, depth - 1);
    pos.undo_move(move);

    assert(value > -VALUE_INFINITE && value < VALUE_INFINITE);

    if (value > bestValue)
    {
      bestValue = value;

      if (value > alpha)
      {
        bestMove = move;

        if (PvNode) // Update pv even in fail-high case
          update_pv(ss->pv, move, (ss + 1)->pv);

        if (value >= beta)
          break; // Fail high

        alpha = value;
      }
    }
  }

  // Step 12. Variety: a little noise for scores that are not lost, never for
  // mate or tablebase scores, which must keep their meaning
  if (openingVariety
      && bestValue + openingVariety * PawnValueEg / 100 >= 0
      && bestValue > VALUE_TB_LOSS_BOUND
      && bestValue < VALUE_TB_WIN_BOUND - openingVariety)
    bestValue += std::rand() % (openingVariety + 1);

  // Step 13. All legal moves have been searched. A special case: if we're in check
  // and no legal moves were found, it is checkmate.
  if (ss->inCheck && bestValue == -VALUE_INFINITE)
    return mated_in(ply); // Plies to mate from the root

  // Step 14. Store
  tte->save(posKey, value_to_tt(bestValue, ply), pvHit,
            bestValue >= beta ? BOUND_LOWER : PvNode && bestValue > oldAlpha && bestValue < beta ? BOUND_EXACT
                                                                                                 : BOUND_UPPER,
            ttDepth, bestMove, ss->staticEval, thisThread->tt->generation());

  assert(bestValue > -VALUE_INFINITE && bestValue < VALUE_INFINITE);

  return bestValue;
}


template Value qsearch<NonPV>(Position&, Stack*, Value, Value, Depth);
template Value qsearch<PV>(Position&, Stack*, Value, Value, Depth);

} // namespace Search

} // namespace Kordavin
