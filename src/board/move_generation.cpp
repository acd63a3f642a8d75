#include <cassert>

#include "board/console.h"
#include "board/move_generation.h"
#include "board/notation.h"
#include "board/position.h"

namespace Kordavin {

namespace {

// Splits promotions by value, not by capture: CAPTURES gets every queen promotion, even a plain
// push, and QUIETS gets the underpromotions, even capturing ones. Together the two types cover
// each promotion once.
template<GenType Type, Direction D>
ExtMove* make_promotions(ExtMove* moveList, Square to) {

  if (Type == CAPTURES || Type == EVASIONS || Type == NON_EVASIONS)
    *moveList++ = make<PROMOTION>(to - D, to, QUEEN);

  if (Type == QUIETS || Type == EVASIONS || Type == NON_EVASIONS)
  {
    *moveList++ = make<PROMOTION>(to - D, to, ROOK);
    *moveList++ = make<PROMOTION>(to - D, to, BISHOP);
    *moveList++ = make<PROMOTION>(to - D, to, KNIGHT);
  }

  return moveList;
}


template<Color Us, GenType Type>
ExtMove* generate_pawn_moves(const Position& pos, ExtMove* moveList, Bitboard target) {

  constexpr Color Them = ~Us;
  constexpr Bitboard TRank7BB = (Us == WHITE ? Rank7BB : Rank2BB);
  constexpr Bitboard TRank3BB = (Us == WHITE ? Rank3BB : Rank6BB);
  constexpr Direction Up = pawn_step(Us);
  constexpr Direction UpRight = (Us == WHITE ? NORTH_EAST : SOUTH_WEST);
  constexpr Direction UpLeft = (Us == WHITE ? NORTH_WEST : SOUTH_EAST);

  const Bitboard emptySquares = ~pos.pieces();
  const Bitboard enemies = Type == EVASIONS ? pos.checkers() : pos.pieces(Them);

  Bitboard pawnsOn7 = pos.pieces(Us, PAWN) & TRank7BB;
  Bitboard pawnsNotOn7 = pos.pieces(Us, PAWN) & ~TRank7BB;

  // Single and double pawn pushes, no promotions
  if (Type != CAPTURES)
  {
    Bitboard b1 = shift<Up>(pawnsNotOn7) & emptySquares;
    Bitboard b2 = shift<Up>(b1 & TRank3BB) & emptySquares;

    if (Type == EVASIONS) // Consider only blocking squares
    {
      b1 &= target;
      b2 &= target;
    }

    if (Type == QUIET_CHECKS)
    {
      // A direct check by the pushed pawn, or a push of a blocker off the king's file
      Square ksq = pos.square<KING>(Them);
      Bitboard dcCandidatePawns = pos.blockers_for_king(Them) & ~file_bb(ksq);
      b1 &= pawn_attacks_bb(Them, ksq) | shift<Up>(dcCandidatePawns);
      b2 &= pawn_attacks_bb(Them, ksq) | shift<Up + Up>(dcCandidatePawns);
    }

    while (b1)
    {
      Square to = pop_lsb(b1);
      *moveList++ = make_move(to - Up, to);
    }

    while (b2)
    {
      Square to = pop_lsb(b2);
      *moveList++ = make_move(to - Up - Up, to);
    }
  }

  // Promotions and underpromotions
  if (pawnsOn7 && Type != QUIET_CHECKS)
  {
    Bitboard b1 = shift<UpRight>(pawnsOn7) & enemies;
    Bitboard b2 = shift<UpLeft>(pawnsOn7) & enemies;
    Bitboard b3 = shift<Up>(pawnsOn7) & emptySquares;

    if (Type == EVASIONS)
      b3 &= target;

    while (b1)
      moveList = make_promotions<Type, UpRight>(moveList, pop_lsb(b1));

    while (b2)
      moveList = make_promotions<Type, UpLeft>(moveList, pop_lsb(b2));

    while (b3)
      moveList = make_promotions<Type, Up>(moveList, pop_lsb(b3));
  }

  // Standard and en passant captures
  if (Type == CAPTURES || Type == EVASIONS || Type == NON_EVASIONS)
  {
    Bitboard b1 = shift<UpRight>(pawnsNotOn7) & enemies;
    Bitboard b2 = shift<UpLeft>(pawnsNotOn7) & enemies;

    while (b1)
    {
      Square to = pop_lsb(b1);
      *moveList++ = make_move(to - UpRight, to);
    }

    while (b2)
    {
      Square to = pop_lsb(b2);
      *moveList++ = make_move(to - UpLeft, to);
    }

    if (pos.ep_square() != SQ_NONE)
    {
      assert(rank_of(pos.ep_square()) == relative_rank(Us, RANK_6));

      // In check, en passant must capture the checking pawn or block on the ep square
      if (Type == EVASIONS && !(target & (pos.ep_square() | (pos.ep_square() - Up))))
        return moveList;

      b1 = pawnsNotOn7 & pawn_attacks_bb(Them, pos.ep_square());

      assert(b1);

      while (b1)
        *moveList++ = make<EN_PASSANT>(pop_lsb(b1), pos.ep_square());
    }
  }

  return moveList;
}


template<Color Us, PieceType Pt, bool Checks>
ExtMove* generate_moves(const Position& pos, ExtMove* moveList, Bitboard target) {

  static_assert(Pt != KING && Pt != PAWN, "Unsupported piece type in generate_moves()");

  const Square ksq = pos.square<KING>(Us);
  const Bitboard pinned = pos.blockers_for_king(Us);
  Bitboard bb = pos.pieces(Us, Pt);

  while (bb)
  {
    Square from = pop_lsb(bb);
    // Attacks include squares held by own pieces; target removes them, as none of its variants
    // contains one.
    Bitboard b = attacks_bb<Pt>(from, pos.pieces()) & target;

    // A pinned piece stays on the line through it and its king
    if (pinned & from)
      b &= line_bb(from, ksq);

    // To check, either move a blocker freely or make a direct check
    if (Checks && !(pos.blockers_for_king(~Us) & from))
      b &= pos.check_squares(Pt);

    while (b)
      *moveList++ = make_move(from, pop_lsb(b));
  }

  return moveList;
}


template<Color Us, GenType Type>
ExtMove* generate_all(const Position& pos, ExtMove* moveList) {

  static_assert(Type != LEGAL, "Unsupported type in generate_all()");

  constexpr bool Checks = Type == QUIET_CHECKS;
  const Square ksq = pos.square<KING>(Us);
  Bitboard target;

  // Skip generating non-king moves when in double check
  if (Type != EVASIONS || !has_several(pos.checkers()))
  {
    target = Type == EVASIONS       ? between_bb(ksq, lsb(pos.checkers()))
             : Type == NON_EVASIONS ? ~pos.pieces(Us)
             : Type == CAPTURES     ? pos.pieces(~Us)
                                    : ~pos.pieces(); // QUIETS || QUIET_CHECKS

    moveList = generate_pawn_moves<Us, Type>(pos, moveList, target);
    moveList = generate_moves<Us, KNIGHT, Checks>(pos, moveList, target);
    moveList = generate_moves<Us, BISHOP, Checks>(pos, moveList, target);
    moveList = generate_moves<Us, ROOK, Checks>(pos, moveList, target);
    moveList = generate_moves<Us, QUEEN, Checks>(pos, moveList, target);
  }

  if (!Checks || pos.blockers_for_king(~Us) & ksq)
  {
    // The king may step to any square not holding an own piece, also out of check
    Bitboard kingTarget = Type == EVASIONS       ? ~pos.pieces(Us)
                          : Type == NON_EVASIONS ? ~pos.pieces(Us)
                          : Type == CAPTURES     ? pos.pieces(~Us)
                                                 : ~pos.pieces();
    Bitboard b = attacks_bb<KING>(ksq) & kingTarget;

    if (Checks)
      b &= ~attacks_bb<QUEEN>(pos.square<KING>(~Us));

    while (b)
    {
      Square to = pop_lsb(b);
      if (!(pos.attackers_to(to) & pos.pieces(~Us)))
        *moveList++ = make_move(ksq, to);
    }

    if ((Type == QUIETS || Type == NON_EVASIONS) && pos.can_castle(Us & ANY_CASTLING))
      for (CastlingRights cr : { Us & SHORT_SIDE, Us & LONG_SIDE })
        if (!pos.castling_impeded(cr) && pos.can_castle(cr))
          *moveList++ = make<CASTLING>(ksq, pos.castling_rook_square(cr));
  }

  return moveList;
}

} // namespace


// Writes the moves of the given type and returns the end of the list.
template<GenType Type>
ExtMove* generate(const Position& pos, ExtMove* moveList) {

  static_assert(Type != LEGAL, "Unsupported type in generate()");
  // The type has to match the check state: evasions when in check, all other types when not.
  assert((Type == EVASIONS) == bool(pos.checkers()));

  Color us = pos.side_to_move();

  return us == WHITE ? generate_all<WHITE, Type>(pos, moveList)
                     : generate_all<BLACK, Type>(pos, moveList);
}

// Explicit template instantiations
template ExtMove* generate<CAPTURES>(const Position&, ExtMove*);
// The template body is in this source file, so each type used elsewhere has to be instantiated
// here.
template ExtMove* generate<QUIETS>(const Position&, ExtMove*);
template ExtMove* generate<EVASIONS>(const Position&, ExtMove*);
template ExtMove* generate<QUIET_CHECKS>(const Position&, ExtMove*);
template ExtMove* generate<NON_EVASIONS>(const Position&, ExtMove*);


template<>
ExtMove* generate<LEGAL>(const Position& pos, ExtMove* moveList) {

  Color us = pos.side_to_move();
  Bitboard pinned = pos.blockers_for_king(us) & pos.pieces(us);
  Square ksq = pos.square<KING>(us);
  ExtMove* cur = moveList;

  moveList = pos.checkers() ? generate<EVASIONS>(pos, moveList)
                            : generate<NON_EVASIONS>(pos, moveList);
  // Out of check, generated king steps are already safe; castling still needs its test
  const bool inCheck = pos.checkers();
  while (cur != moveList)
    if (((pinned & from_sq(*cur))
         || (from_sq(*cur) == ksq && (inCheck || type_of(*cur) == CASTLING))
         || type_of(*cur) == EN_PASSANT)
        && !pos.legal(*cur))
      *cur = (--moveList)->move;
    else
      ++cur;

  return moveList;
}


template<bool Root>
uint64_t perft(Position& pos, int depth, const std::atomic<bool>* stop) {

  StateInfo st;
  uint64_t cnt, nodes = 0;
  const bool leaf = (depth == 2);

  for (const auto& m : GeneratedMoves<LEGAL>(pos))
  {
    if (stop && !leaf && stop->load(std::memory_order_relaxed))
      break;

    if (Root && depth <= 1)
      cnt = 1, nodes++;
    else
    {
      pos.do_move(m, st, pos.gives_check(m));
      cnt = leaf ? GeneratedMoves<LEGAL>(pos).size() : perft<false>(pos, depth - 1, stop);
      pos.undo_move(m);
      if (Root && stop && stop->load(std::memory_order_relaxed))
        break; // a root move counted in part is left out
      nodes += cnt;
    }
    if (Root)
      sync_cout << UCI::move(m, pos.is_chess960()) << ": " << cnt << sync_endl;
  }
  return nodes;
}

template uint64_t perft<true>(Position&, int, const std::atomic<bool>*);
template uint64_t perft<false>(Position&, int, const std::atomic<bool>*);

} // namespace Kordavin
