#include <cassert>
#include <iterator>

#include "search/move_ordering.h"

namespace Kordavin {

namespace {

enum Stages {
  STAGE_MAIN_HASH,
  STAGE_CAPTURE_GEN,
  STAGE_GOOD_CAPTURES,
  STAGE_REFUTATIONS,
  STAGE_QUIET_GEN,
  STAGE_QUIETS,
  STAGE_BAD_CAPTURES,
  STAGE_EVASION_HASH,
  STAGE_EVASION_GEN,
  STAGE_EVASIONS,
  STAGE_PROBCUT_HASH,
  STAGE_PROBCUT_GEN,
  STAGE_PROBCUT_MOVES,
  STAGE_QS_HASH,
  STAGE_QS_CAPTURE_GEN,
  STAGE_QS_CAPTURES,
  STAGE_QS_CHECK_GEN,
  STAGE_QS_CHECKS
};

constexpr int CaptureValueWeight = 6;
constexpr int GoodCaptureSeeMargin = 69; // per 1024 of the capture's score
constexpr int QuietSortDepthFactor = 3000;
constexpr int EarlyPlyWeight = 6;
constexpr int QuietEvasionPenalty = 1 << 28;
constexpr Value ProbCutSeeFloor = PawnValueMg;

// Sorts the moves scoring at least limit to the front in descending order, stably;
// the others keep their generation order behind them.
void partial_insertion_sort(ExtMove* begin, ExtMove* end, int limit) {

  ExtMove* sortedEnd = begin;

  for (ExtMove* p = begin; p < end; ++p)
    if (p->value >= limit)
    {
      ExtMove tmp = *p;
      std::move_backward(sortedEnd, p, p + 1);

      ExtMove* q = sortedEnd;
      for (; q != begin && (q - 1)->value < tmp.value; --q)
        *q = *(q - 1);
      *q = tmp;
      ++sortedEnd;
    }
}

} // namespace


void HistoryTables::clear() {

  counterMoves.fill(MOVE_NONE);
  quietHistory.fill(0);
  earlyPlyHistory.fill(0);
  captureHistory.fill(0);
  continuationHistory.fill(0);

  for (int inCheck : { 0, 1 })
    for (int captureOrPromotion : { 0, 1 })
      continuationHistory[inCheck][captureOrPromotion][NO_PIECE][SQ_A1].fill(-1);
}


MovePicker::MovePicker(const Position& p, Move ttm, Depth d, const FromToTable* qh,
                       const EarlyPlyTable* eph, const CaptureTable* cph,
                       const PieceDestHistory** ch, Move cm, const Move* killers, int pl)
    : pos(p), quietHistory(qh), earlyPlyHistory(eph), captureHistory(cph),
      continuationHistory(ch), ttMove(ttm),
      refutations{ { killers[0], 0 }, { killers[1], 0 }, { cm, 0 } },
      recaptureSquare(SQ_NONE), threshold(VALUE_ZERO), depth(d), ply(pl) {

  assert(d > 0 && pl >= 0);

  stage = (pos.checkers() ? STAGE_EVASION_HASH : STAGE_MAIN_HASH)
          + !(ttm && pos.pseudo_legal(ttm));
}


MovePicker::MovePicker(const Position& p, Move ttm, Depth d, const FromToTable* qh,
                       const CaptureTable* cph, const PieceDestHistory** ch, Square rs)
    : pos(p), quietHistory(qh), earlyPlyHistory(nullptr), captureHistory(cph),
      continuationHistory(ch), ttMove(ttm), refutations{},
      recaptureSquare(rs), threshold(VALUE_ZERO), depth(d), ply(0) {

  assert(d <= QS_DEPTH_CHECKS);

  stage = (pos.checkers() ? STAGE_EVASION_HASH : STAGE_QS_HASH)
          + !(ttm
              && (pos.checkers() || depth > QS_DEPTH_RECAPTURES || to_sq(ttm) == recaptureSquare)
              && pos.pseudo_legal(ttm));
}


MovePicker::MovePicker(const Position& p, Move ttm, Value th, const CaptureTable* cph)
    : pos(p), quietHistory(nullptr), earlyPlyHistory(nullptr), captureHistory(cph),
      continuationHistory(nullptr), ttMove(ttm), refutations{},
      recaptureSquare(SQ_NONE), threshold(th), depth(0), ply(0) {

  assert(!pos.checkers());

  stage = STAGE_PROBCUT_HASH
          + !(ttm
              && pos.pseudo_legal(ttm)
              && pos.capture(ttm)
              && pos.see_ge(ttm, threshold));
}


// Captures by the value of the victim and their history; quiets by their histories;
// evasions: captures by most valuable victim, then least valuable attacker, then quiets.
template<GenType Type>
void MovePicker::score() {

  static_assert(Type == CAPTURES || Type == QUIETS || Type == EVASIONS, "Wrong type");

  const Color us = pos.side_to_move();

  for (ExtMove& m : *this)
  {
    const Square to = to_sq(m);
    const Piece pc = pos.moved_piece(m);

    if (Type == CAPTURES)
      m.value = CaptureValueWeight * PieceValue[MG][pos.piece_on(to)]
                + (*captureHistory)[pc][to][type_of(pos.piece_on(to))];

    else if (Type == QUIETS)
      m.value = (*quietHistory)[us][from_to(m)]
                + 2 * (*continuationHistory[0])[pc][to]
                + (*continuationHistory[1])[pc][to]
                + (*continuationHistory[3])[pc][to]
                + (*continuationHistory[5])[pc][to]
                + (ply < EarlyPlyCount ? EarlyPlyWeight * (*earlyPlyHistory)[ply][from_to(m)] : 0);

    else // EVASIONS
    {
      if (pos.capture(m))
        m.value = PieceValue[MG][pos.piece_on(to)] - int(type_of(pc));
      else
        m.value = (*quietHistory)[us][from_to(m)]
                  + 2 * (*continuationHistory[0])[pc][to]
                  - QuietEvasionPenalty;
    }
  }
}


// Returns the next move of the current list that is not the hash move and passes
// the filter; Best first swaps the highest-scored remaining move to the cursor.
template<MovePicker::PickType T, typename Pred>
Move MovePicker::select(Pred filter) {

  while (cur < endMoves)
  {
    if (T == Best)
      std::swap(*cur, *std::max_element(cur, endMoves));

    if (cur->move != ttMove && filter())
      return *cur++;

    cur++;
  }
  return MOVE_NONE;
}


// The stage machine; MOVE_NONE once the node has no further move.
Move MovePicker::next_move(bool skipQuiets) {

top:
  switch (stage)
  {

    case STAGE_MAIN_HASH:
    case STAGE_EVASION_HASH:
    case STAGE_QS_HASH:
    case STAGE_PROBCUT_HASH:
      ++stage;
      if (pos.legal(ttMove))
        return ttMove;
      goto top;

    case STAGE_CAPTURE_GEN:
    case STAGE_PROBCUT_GEN:
    case STAGE_QS_CAPTURE_GEN:
      cur = endBadCaptures = moves;
      endMoves = generate<CAPTURES>(pos, cur);

      score<CAPTURES>();
      ++stage;
      goto top;

    case STAGE_GOOD_CAPTURES:
      if (select<Best>([&]() { return pos.see_ge(*cur, Value(-GoodCaptureSeeMargin * cur->value / 1024))
                                        ? pos.legal(*cur)
                                        : (*endBadCaptures++ = *cur, false); }))
        return *(cur - 1);

      cur = std::begin(refutations);
      endMoves = std::end(refutations);

      // The counter move may repeat a killer
      if (refutations[0].move == refutations[2].move
          || refutations[1].move == refutations[2].move)
        --endMoves;

      ++stage;
      [[fallthrough]];

    case STAGE_REFUTATIONS:
      // Promotions are left to the stages that generate them, so that none is
      // handed out twice or, as a refutation that capture, never
      if (select<Next>([&]() { return *cur != MOVE_NONE
                                      && pos.pseudo_legal(*cur)
                                      && !pos.capture_or_promotion(*cur)
                                      && pos.legal(*cur); }))
        return *(cur - 1);
      ++stage;
      [[fallthrough]];

    case STAGE_QUIET_GEN:
      if (!skipQuiets)
      {
        cur = endBadCaptures;
        endMoves = generate<QUIETS>(pos, cur);

        score<QUIETS>();
        partial_insertion_sort(cur, endMoves, -QuietSortDepthFactor * depth);
      }
      ++stage;
      [[fallthrough]];

    case STAGE_QUIETS:
      if (!skipQuiets
          && select<Next>([&]() { return (!is_refutation(*cur) || type_of(cur->move) == PROMOTION)
                                         && pos.legal(*cur); }))
        return *(cur - 1);

      // Prepare the pointers to loop over the bad captures
      cur = moves;
      endMoves = endBadCaptures;

      ++stage;
      [[fallthrough]];

    case STAGE_BAD_CAPTURES:
      return select<Next>([&]() { return pos.legal(*cur); });

    case STAGE_EVASION_GEN:
      cur = moves;
      endMoves = generate<EVASIONS>(pos, cur);

      score<EVASIONS>();
      ++stage;
      [[fallthrough]];

    case STAGE_EVASIONS:
      return select<Best>([&]() { return pos.legal(*cur); });

    case STAGE_PROBCUT_MOVES:
      return select<Best>([&]() { return pos.see_ge(*cur, std::max(threshold, ProbCutSeeFloor))
                                         && pos.legal(*cur); });

    case STAGE_QS_CAPTURES:
      if (select<Best>([&]() { return (depth > QS_DEPTH_RECAPTURES || to_sq(*cur) == recaptureSquare)
                                      && pos.legal(*cur); }))
        return *(cur - 1);

      // Checks only at the first quiescence ply
      if (depth != QS_DEPTH_CHECKS)
        return MOVE_NONE;

      ++stage;
      [[fallthrough]];

    case STAGE_QS_CHECK_GEN:
      cur = moves;
      endMoves = generate<QUIET_CHECKS>(pos, cur);

      ++stage;
      [[fallthrough]];

    case STAGE_QS_CHECKS:
      return select<Next>([&]() { return pos.legal(*cur); });

    default:
      assert(false);
  }

  return MOVE_NONE;
}

} // namespace Kordavin
