#ifndef MOVE_ORDERING_H_INCLUDED
#define MOVE_ORDERING_H_INCLUDED

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <cstdlib>
#include <type_traits>

#include "board/move_generation.h"
#include "board/position.h"
#include "board/types.h"

namespace Kordavin {

// One history counter. A bonus moves it toward ±D, less the closer it already is,
// so the counter saturates instead of overflowing its 16 bits.
template<int D>
class StatsEntry {

  int16_t entry;

public:
  StatsEntry& operator=(int v) {
    entry = int16_t(v);
    return *this;
  }
  operator int() const { return entry; }

  void operator<<(int bonus) {
    assert(std::abs(bonus) <= D);
    bonus = std::clamp(bonus, -D, D);
    entry = int16_t(entry + bonus - entry * std::abs(bonus) / D);
  }
};

// A multi-dimensional table whose every index is checked in debug builds.
template<typename T, int Size, int... Sizes>
struct Stats {

  using Row = Stats<T, Sizes...>;

  Row& operator[](int i) {
    assert(0 <= i && i < Size);
    return rows[i];
  }
  const Row& operator[](int i) const {
    assert(0 <= i && i < Size);
    return rows[i];
  }

  template<typename V>
  void fill(const V& v) {
    for (Row& r : rows)
      r.fill(v);
  }

  Row rows[Size];
};

template<typename T, int Size>
struct Stats<T, Size> {

  T& operator[](int i) {
    assert(0 <= i && i < Size);
    return rows[i];
  }
  const T& operator[](int i) const {
    assert(0 <= i && i < Size);
    return rows[i];
  }

  template<typename V>
  void fill(const V& v) {
    for (T& e : rows)
      if constexpr (std::is_assignable_v<T&, const V&>)
        e = v;
      else
        e.fill(v);
  }

  T rows[Size];
};

constexpr int QuietHistoryDivisor = 13365;
constexpr int EarlyPlyHistoryDivisor = 10692;
constexpr int CaptureHistoryDivisor = 10692;
constexpr int ContinuationHistoryDivisor = 29952;
constexpr int EarlyPlyCount = 4;
constexpr int FromToCount = 4096;

// [side to move][from_to(move)]
using FromToTable = Stats<StatsEntry<QuietHistoryDivisor>, COLOR_COUNT, FromToCount>;

// [ply][from_to(move)] for the first plies of the search
using EarlyPlyTable = Stats<StatsEntry<EarlyPlyHistoryDivisor>, EarlyPlyCount, FromToCount>;

// [moved piece][destination][captured piece type]
using CaptureTable = Stats<StatsEntry<CaptureHistoryDivisor>, PIECE_COUNT, SQUARE_COUNT, PIECE_TYPE_COUNT>;

// [piece][destination] of a move, following one earlier move
using PieceDestHistory = Stats<StatsEntry<ContinuationHistoryDivisor>, PIECE_COUNT, SQUARE_COUNT>;

// [in check][capture or promotion][piece][destination] of the earlier move
using ContinuationTable = Stats<PieceDestHistory, 2, 2, PIECE_COUNT, SQUARE_COUNT>;

// [piece][square] of the previous move: the reply that refuted it
using CounterMoveTable = Stats<Move, PIECE_COUNT, SQUARE_COUNT>;

// The history tables of one search thread; Thread derives from this.
struct HistoryTables {

  // Everything zero except the table behind a null move, which reads -1.
  void clear();

  // Where the continuation pointer of a null move points.
  PieceDestHistory* null_move_continuation() {
    return &continuationHistory[0][0][NO_PIECE][SQ_A1];
  }

  CounterMoveTable counterMoves;
  FromToTable quietHistory;
  EarlyPlyTable earlyPlyHistory;
  CaptureTable captureHistory;
  ContinuationTable continuationHistory;
};

// The bonus for a move that caused or failed to cause a cutoff at depth d.
constexpr int history_bonus(Depth d) {
  return d > 14 ? 73 : 6 * d * d + 229 * d - 215;
}


// Hands out the moves of a node one at a time, best candidates first, in stages.
// Every move returned is legal.
class MovePicker {

  enum PickType {
    Next,
    Best
  };

public:
  MovePicker(const MovePicker&) = delete;
  MovePicker& operator=(const MovePicker&) = delete;

  // Main search.
  MovePicker(const Position&, Move ttm, Depth, const FromToTable*, const EarlyPlyTable*,
             const CaptureTable*, const PieceDestHistory**, Move countermove,
             const Move* killers, int ply);
  // Quiescence search.
  MovePicker(const Position&, Move ttm, Depth, const FromToTable*, const CaptureTable*,
             const PieceDestHistory**, Square recaptureSquare);
  // ProbCut.
  MovePicker(const Position&, Move ttm, Value threshold, const CaptureTable*);

  Move next_move(bool skipQuiets = false);

private:
  template<PickType T, typename Pred>
  Move select(Pred);
  template<GenType>
  void score();
  bool is_refutation(Move m) const {
    return m == refutations[0].move || m == refutations[1].move || m == refutations[2].move;
  }
  ExtMove* begin() { return cur; }
  ExtMove* end() { return endMoves; }

  const Position& pos;
  const FromToTable* quietHistory;
  const EarlyPlyTable* earlyPlyHistory;
  const CaptureTable* captureHistory;
  const PieceDestHistory** continuationHistory;
  Move ttMove;
  ExtMove refutations[3], *cur, *endMoves, *endBadCaptures;
  int stage;
  Square recaptureSquare;
  Value threshold;
  Depth depth;
  int ply;
  ExtMove moves[MAX_MOVES];
};


// Update rules of the node search. The stack entry type is the search's own; it
// provides currentMove, continuationHistory, killers, ply, moveCount, ttHit and inCheck.

// Rewards or punishes the piece-destination pair after the moves 1, 2, 4 and 6 plies
// before (only 1 and 2 when in check).
template<typename Stack>
void update_continuation_histories(Stack* ss, Piece pc, Square to, int bonus) {

  for (int i : { 1, 2, 4, 6 })
  {
    if (ss->inCheck && i > 2)
      break;
    if (is_ok((ss - i)->currentMove))
      (*(ss - i)->continuationHistory)[pc][to] << bonus;
  }
}

// Records a quiet move that caused a cutoff: killers, histories and counter move.
template<typename Stack>
void update_quiet_stats(HistoryTables& h, const Position& pos, Stack* ss,
                        Move move, int bonus, Depth depth) {

  if (ss->killers[0] != move)
  {
    ss->killers[1] = ss->killers[0];
    ss->killers[0] = move;
  }

  const Color us = pos.side_to_move();
  const Piece pc = pos.moved_piece(move);

  h.quietHistory[us][from_to(move)] << bonus;
  update_continuation_histories(ss, pc, to_sq(move), bonus);

  // The way back is then probably a poor idea
  if (type_of(pc) != PAWN)
    h.quietHistory[us][from_to(reverse_move(move))] << -bonus;

  if (is_ok((ss - 1)->currentMove))
  {
    const Square prevSq = to_sq((ss - 1)->currentMove);
    h.counterMoves[pos.piece_on(prevSq)][prevSq] = move;
  }

  if (depth > 11 && ss->ply < EarlyPlyCount)
    h.earlyPlyHistory[ss->ply][from_to(move)] << history_bonus(depth - 7);
}

// Updates every table after a node found bestMove: reward it, punish the moves
// searched before it, and punish the previous ply's move if it was refuted early.
template<typename Stack>
void update_all_stats(HistoryTables& h, const Position& pos, Stack* ss, Move bestMove,
                      Value bestValue, Value beta, Square prevSq,
                      const Move* quietsSearched, int quietCount,
                      const Move* capturesSearched, int captureCount, Depth depth) {

  const Color us = pos.side_to_move();
  const int bonus1 = history_bonus(depth + 1);
  const int bonus2 = bestValue > beta + PawnValueMg ? bonus1
                                                    : std::min(bonus1, history_bonus(depth));

  if (!pos.capture_or_promotion(bestMove))
  {
    update_quiet_stats(h, pos, ss, bestMove, bonus2, depth);

    for (int i = 0; i < quietCount; ++i)
      if (quietsSearched[i] != bestMove)
      {
        h.quietHistory[us][from_to(quietsSearched[i])] << -bonus2;
        update_continuation_histories(ss, pos.moved_piece(quietsSearched[i]),
                                      to_sq(quietsSearched[i]), -bonus2);
      }
  }
  else
    h.captureHistory[pos.moved_piece(bestMove)][to_sq(bestMove)]
                    [type_of(pos.piece_on(to_sq(bestMove)))]
      << bonus1;

  // The previous ply's move was tried early and refuted by a quiet reply
  if (((ss - 1)->moveCount == 1 + (ss - 1)->ttHit
       || (ss - 1)->currentMove == (ss - 1)->killers[0])
      && !pos.captured_piece())
    update_continuation_histories(ss - 1, pos.piece_on(prevSq), prevSq, -bonus1);

  for (int i = 0; i < captureCount; ++i)
    if (capturesSearched[i] != bestMove)
    {
      const Square to = to_sq(capturesSearched[i]);
      h.captureHistory[pos.moved_piece(capturesSearched[i])][to]
                      [type_of(pos.piece_on(to))]
        << -bonus1;
    }
}

} // namespace Kordavin

#endif // #ifndef MOVE_ORDERING_H_INCLUDED
