#include <cassert>
#include <cstdlib>

#include "board/bitboards.h"
#include "evaluation/endgame.h"
#include "evaluation/kpk_bitbase.h"
#include "board/move_generation.h"

namespace Kordavin {

namespace {

// Bonus levels of the lone-king rule
constexpr int KXKBonusCap = 9552;

// Drives a king toward the edge: 90 in a corner, 27 in the centre.
int push_to_edge(Square s) {
  int fd = edge_distance(file_of(s)), rd = edge_distance(rank_of(s));
  return 90 - (7 * fd * fd) / 2 - (7 * rd * rd) / 2;
}

// Rewards kings that stand close together.
int push_close(Square s1, Square s2) { return 140 - 20 * distance(s1, s2); }

// Maps a square as if the stronger side were White with its pawn on files a-d.
Square normalize(const Position& pos, Color strongSide, Square sq) {

  assert(pos.count<PAWN>(strongSide) == 1);

  if (file_of(pos.square<PAWN>(strongSide)) >= FILE_E)
    sq = flip_file(sq);

  return strongSide == WHITE ? sq : flip_rank(sq);
}

Value signed_for(const Position& pos, Color strongSide, int v) {
  return pos.side_to_move() == strongSide ? Value(v) : Value(-v);
}

bool all_on_one_rook_file(Bitboard pawns) {
  return pawns && (!(pawns & ~FileABB) || !(pawns & ~FileHBB));
}

// The promotion square of the rook file holding all the pawns.
Square rook_file_queening_square(Color c, Bitboard pawns) {
  return relative_square(c, (pawns & FileABB) ? SQ_A8 : SQ_H8);
}

} // namespace


namespace Endgames {

std::pair<Map<Value>, Map<ScaleFactor>> maps;

void init() {

  add<KPK>("KPK");
  add<KNNK>("KNNK");
  add<KBNK>("KBNK");
  add<KRKP>("KRKP");
  add<KRKB>("KRKB");
  add<KRKN>("KRKN");
  add<KQKP>("KQKP");
  add<KQKR>("KQKR");
  add<KNNKP>("KNNKP");

  add<KRPKR>("KRPKR");
  add<KRPKB>("KRPKB");
  add<KBPKB>("KBPKB");
  add<KBPKN>("KBPKN");
  add<KBPPKB>("KBPPKB");
  add<KRPPKRP>("KRPPKRP");
}

} // namespace Endgames


// A lone king against enough material: push it to the edge and come close.
template<>
Value Endgame<KXK>::operator()(const Position& pos) const {

  if (pos.side_to_move() == weakSide && !GeneratedMoves<LEGAL>(pos).size())
    return VALUE_DRAW;

  Square strongKing = pos.square<KING>(strongSide);
  Square weakKing = pos.square<KING>(weakSide);
  Bitboard bishops = pos.pieces(strongSide, BISHOP);
  Bitboard pawns = pos.pieces(strongSide, PAWN);
  int npm = pos.non_pawn_material(strongSide);

  int h = push_to_edge(weakKing) + push_close(strongKing, weakKing);

  if (pos.count<QUEEN>(strongSide)
      || pos.count<ROOK>(strongSide)
      || pos.count<KNIGHT>(strongSide) > 2
      || (pos.count<KNIGHT>(strongSide) && bishops)
      || ((bishops & DarkSquares) && (bishops & ~DarkSquares)))
    h += npm;

  else if (!pawns)
    return VALUE_DRAW;

  else if (pos.count<KNIGHT>(strongSide) || (pawns & ~(FileABB | FileHBB)))
    h += PawnValueEg * popcount(pawns) + npm;

  // Only rook-file pawns and bishops of one colour are left
  else
  {
    if (all_on_one_rook_file(pawns))
    {
      Square queeningSq = rook_file_queening_square(strongSide, pawns);
      if (bishops && opposite_colors(queeningSq, lsb(bishops)))
      {
        if (distance(weakKing, queeningSq) <= 1)
          return VALUE_DRAW;
        return signed_for(pos, strongSide, h);
      }
    }
    h += npm + PawnValueEg;
  }

  return signed_for(pos, strongSide, VALUE_SURE_WIN + std::min(h, KXKBonusCap));
}


// Two knights cannot force mate.
template<>
Value Endgame<KNNK>::operator()(const Position&) const { return VALUE_DRAW; }


// Two knights against a pawn: mating chances exist when the king is cornered.
template<>
Value Endgame<KNNKP>::operator()(const Position& pos) const {

  int v = PawnValueEg
          + 2 * push_to_edge(pos.square<KING>(weakSide))
          - 10 * relative_rank(weakSide, pos.square<PAWN>(weakSide));

  return signed_for(pos, strongSide, v);
}


// Bishop and knight: drive the king toward a corner of the bishop's colour.
template<>
Value Endgame<KBNK>::operator()(const Position& pos) const {

  Square strongKing = pos.square<KING>(strongSide);
  Square weakKing = pos.square<KING>(weakSide);
  Square strongBishop = pos.square<BISHOP>(strongSide);

  Square sq = opposite_colors(strongBishop, SQ_A1) ? flip_file(weakKing) : weakKing;
  int corner = std::abs(7 - (int(file_of(sq)) + int(rank_of(sq))));

  int v = VALUE_SURE_WIN + 3520 + push_close(strongKing, weakKing) + 420 * corner;
  return signed_for(pos, strongSide, v);
}


// King and pawn against king: the bitbase knows.
template<>
Value Endgame<KPK>::operator()(const Position& pos) const {

  Square strongKing = normalize(pos, strongSide, pos.square<KING>(strongSide));
  Square strongPawn = normalize(pos, strongSide, pos.square<PAWN>(strongSide));
  Square weakKing = normalize(pos, strongSide, pos.square<KING>(weakSide));

  Color us = strongSide == pos.side_to_move() ? WHITE : BLACK;

  if (!Bitbases::probe(strongKing, strongPawn, weakKing, us))
    return VALUE_DRAW;

  return signed_for(pos, strongSide, VALUE_SURE_WIN + PawnValueEg + int(rank_of(strongPawn)));
}


// Rook against pawn: a win unless the pawn is far advanced with its king's support.
template<>
Value Endgame<KRKP>::operator()(const Position& pos) const {

  Square strongKing = relative_square(strongSide, pos.square<KING>(strongSide));
  Square weakKing = relative_square(strongSide, pos.square<KING>(weakSide));
  Square strongRook = relative_square(strongSide, pos.square<ROOK>(strongSide));
  Square weakPawn = relative_square(strongSide, pos.square<PAWN>(weakSide));
  Square queeningSq = make_square(file_of(weakPawn), RANK_1);
  int tempo = pos.side_to_move() == strongSide;
  int v;

  if (forward_file_bb(WHITE, strongKing) & weakPawn)
    v = RookValueEg - distance(strongKing, weakPawn);

  else if (distance(weakKing, weakPawn) >= 3 + (pos.side_to_move() == weakSide)
           && distance(weakKing, strongRook) >= 3)
    v = RookValueEg - distance(strongKing, weakPawn);

  else if (rank_of(weakKing) <= RANK_3
           && distance(weakKing, weakPawn) == 1
           && rank_of(strongKing) >= RANK_4
           && distance(strongKing, weakPawn) > 2 + tempo)
    v = 80 - 8 * distance(strongKing, weakPawn);

  else
    v = 200 - 8 * (distance(strongKing, weakPawn + SOUTH) - distance(weakKing, weakPawn + SOUTH) - distance(weakPawn, queeningSq));

  return signed_for(pos, strongSide, v);
}


// Rook against bishop: drawish, a little better with the king on the edge.
template<>
Value Endgame<KRKB>::operator()(const Position& pos) const {
  return signed_for(pos, strongSide, push_to_edge(pos.square<KING>(weakSide)));
}


// Rook against knight: better when king and knight are apart.
template<>
Value Endgame<KRKN>::operator()(const Position& pos) const {

  Square weakKing = pos.square<KING>(weakSide);
  Square weakKnight = pos.square<KNIGHT>(weakSide);
  int v = push_to_edge(weakKing) + 20 * distance(weakKing, weakKnight) - 20;
  return signed_for(pos, strongSide, v);
}


// Queen against pawn: a win unless a rook or bishop pawn on the seventh has its king's help.
template<>
Value Endgame<KQKP>::operator()(const Position& pos) const {

  Square strongKing = pos.square<KING>(strongSide);
  Square weakKing = pos.square<KING>(weakSide);
  Square weakPawn = pos.square<PAWN>(weakSide);

  int v = push_close(strongKing, weakKing);

  if (relative_rank(weakSide, weakPawn) != RANK_7
      || distance(weakKing, weakPawn) != 1
      || ((FileBBB | FileDBB | FileEBB | FileGBB) & weakPawn))
    v += QueenValueEg - PawnValueEg;

  return signed_for(pos, strongSide, v);
}


// Queen against rook: a win, faster with the king on the edge.
template<>
Value Endgame<KQKR>::operator()(const Position& pos) const {

  Square strongKing = pos.square<KING>(strongSide);
  Square weakKing = pos.square<KING>(weakSide);
  int v = QueenValueEg - RookValueEg
          + push_to_edge(weakKing)
          + push_close(strongKing, weakKing);

  return signed_for(pos, strongSide, v);
}


// Bishop and pawns: the wrong rook pawn, and the b/g-file pawn fortress.
template<>
ScaleFactor Endgame<KBPsK>::operator()(const Position& pos) const {

  Bitboard strongPawns = pos.pieces(strongSide, PAWN);
  Bitboard allPawns = pos.pieces(PAWN);
  Bitboard bishops = pos.pieces(strongSide, BISHOP);
  Square strongBishop = pos.square<BISHOP>(strongSide);

  // Bishops of both colours: the material entry keeps this rule for the counts only
  if ((bishops & DarkSquares) && (bishops & ~DarkSquares))
    return SCALE_NONE;
  Square strongKing = pos.square<KING>(strongSide);
  Square weakKing = pos.square<KING>(weakSide);

  if (all_on_one_rook_file(strongPawns))
  {
    Square queeningSq = rook_file_queening_square(strongSide, strongPawns);
    if (opposite_colors(queeningSq, strongBishop) && distance(queeningSq, weakKing) <= 1)
      return SCALE_DRAW;
  }

  if ((!(allPawns & ~FileBBB) || !(allPawns & ~FileGBB))
      && pos.non_pawn_material(weakSide) == 0
      && pos.count<PAWN>(weakSide) >= 1)
  {
    Square weakPawn = frontmost_sq(strongSide, pos.pieces(weakSide, PAWN));

    if (relative_rank(strongSide, weakPawn) == RANK_7
        && (strongPawns & (weakPawn + pawn_push(weakSide)))
        && (opposite_colors(strongBishop, weakPawn) || !has_several(strongPawns)))
    {
      int strongKingDist = distance(weakPawn, strongKing);
      int weakKingDist = distance(weakPawn, weakKing);

      if (relative_rank(strongSide, weakKing) >= RANK_7
          && weakKingDist <= 2
          && weakKingDist <= strongKingDist)
        return SCALE_DRAW;
    }
  }

  return SCALE_NONE;
}


// Queen against rook and pawns: a pawn guarding the rook beside its king holds.
template<>
ScaleFactor Endgame<KQKRPs>::operator()(const Position& pos) const {

  Square weakKing = pos.square<KING>(weakSide);
  Bitboard rank2 = weakSide == WHITE ? Rank2BB : Rank7BB;
  Bitboard fortressSquares = FileBBB | FileGBB | (rank2 & ~(FileABB | FileHBB));

  if (pos.pieces(weakSide, PAWN) & attacks_bb<KING>(weakKing) & fortressSquares)
    return SCALE_DRAW;

  return SCALE_NONE;
}


// Rook and pawn against rook: the known drawing and winning set-ups.
template<>
ScaleFactor Endgame<KRPKR>::operator()(const Position& pos) const {

  Square strongKing = normalize(pos, strongSide, pos.square<KING>(strongSide));
  Square strongRook = normalize(pos, strongSide, pos.square<ROOK>(strongSide));
  Square strongPawn = normalize(pos, strongSide, pos.square<PAWN>(strongSide));
  Square weakKing = normalize(pos, strongSide, pos.square<KING>(weakSide));
  Square weakRook = normalize(pos, strongSide, pos.square<ROOK>(weakSide));

  File pawnFile = file_of(strongPawn);
  Rank r = rank_of(strongPawn);
  Square queeningSq = make_square(pawnFile, RANK_8);
  Square ahead = strongPawn + NORTH;
  int tempo = pos.side_to_move() == strongSide;

  // Third-rank defence
  if (r <= RANK_5
      && distance(weakKing, queeningSq) <= 1
      && rank_of(strongKing) <= RANK_5
      && (rank_of(weakRook) == RANK_6 || (r <= RANK_3 && rank_of(strongRook) != RANK_6)))
    return SCALE_DRAW;

  // Checks from behind against a sixth-rank pawn
  if (r == RANK_6
      && distance(weakKing, queeningSq) <= 1
      && rank_of(strongKing) + tempo <= RANK_6
      && (rank_of(weakRook) == RANK_1 || (!tempo && distance<File>(weakRook, strongPawn) >= 3)))
    return SCALE_DRAW;

  if (r >= RANK_6
      && weakKing == queeningSq
      && rank_of(weakRook) == RANK_1
      && (!tempo || distance(strongKing, strongPawn) >= 2))
    return SCALE_DRAW;

  // Rook in front of an a7 pawn, defending king on g7/h7, defending rook behind the pawn
  if (strongPawn == SQ_A7
      && strongRook == SQ_A8
      && (weakKing == SQ_H7 || weakKing == SQ_G7)
      && file_of(weakRook) == FILE_A
      && (rank_of(weakRook) <= RANK_3 || file_of(strongKing) >= FILE_D || rank_of(strongKing) <= RANK_5))
    return SCALE_DRAW;

  // The defending king blocks the pawn and the attacking king is far away
  if (r <= RANK_5
      && weakKing == ahead
      && distance(strongKing, strongPawn) - tempo >= 2
      && distance(strongKing, weakRook) - tempo >= 2)
    return SCALE_DRAW;

  // Seventh-rank pawn with the rook behind and the attacking king in front
  if (r == RANK_7
      && pawnFile != FILE_A
      && file_of(strongRook) == pawnFile
      && strongRook != queeningSq
      && distance(strongKing, queeningSq) < distance(weakKing, queeningSq) - 2 + tempo
      && distance(strongKing, queeningSq) < distance(weakKing, strongRook) + tempo)
    return ScaleFactor(SCALE_MAX - 2 * distance(strongKing, queeningSq));

  // The same with the pawn further back
  if (pawnFile != FILE_A
      && file_of(strongRook) == pawnFile
      && strongRook < strongPawn
      && distance(strongKing, queeningSq) < distance(weakKing, queeningSq) - 2 + tempo
      && distance(strongKing, ahead) < distance(weakKing, ahead) - 2 + tempo
      && (distance(weakKing, strongRook) + tempo >= 3
          || (distance(strongKing, queeningSq) < distance(weakKing, strongRook) + tempo
              && distance(strongKing, ahead) < distance(weakKing, strongPawn) + tempo)))
    return ScaleFactor(SCALE_MAX
                       - 8 * distance(strongPawn, queeningSq)
                       - 2 * distance(strongKing, queeningSq));

  // The defending king in the path of a pawn that has not gone far
  if (r <= RANK_4 && weakKing > strongPawn)
  {
    if (file_of(weakKing) == file_of(strongPawn))
      return ScaleFactor(10);
    if (distance<File>(weakKing, strongPawn) == 1
        && distance(strongKing, weakKing) > 2)
      return ScaleFactor(24 - 2 * distance(strongKing, weakKing));
  }

  return SCALE_NONE;
}


// Rook and rook pawn against bishop: fortresses near the corner.
template<>
ScaleFactor Endgame<KRPKB>::operator()(const Position& pos) const {

  if (!(pos.pieces(PAWN) & (FileABB | FileHBB)))
    return SCALE_NONE;

  Square weakKing = pos.square<KING>(weakSide);
  Square weakBishop = pos.square<BISHOP>(weakSide);
  Square strongKing = pos.square<KING>(strongSide);
  Square strongPawn = pos.square<PAWN>(strongSide);
  Rank rr = relative_rank(strongSide, strongPawn);
  Direction push = pawn_push(strongSide);

  if (rr == RANK_5 && !opposite_colors(weakBishop, strongPawn))
  {
    int d = distance(strongPawn + 3 * push, weakKing);
    return d <= 2 && !(d == 0 && weakKing == strongKing + 2 * push) ? ScaleFactor(24) : ScaleFactor(48);
  }

  if (rr == RANK_6
      && distance(strongPawn + 2 * push, weakKing) <= 1
      && (attacks_bb<BISHOP>(weakBishop) & (strongPawn + push))
      && distance<File>(weakBishop, strongPawn) >= 2)
    return ScaleFactor(8);

  return SCALE_NONE;
}


// Two pawns against one with rooks: no passer and the king in front holds.
template<>
ScaleFactor Endgame<KRPPKRP>::operator()(const Position& pos) const {

  Square strongPawn1 = lsb(pos.pieces(strongSide, PAWN));
  Square strongPawn2 = msb(pos.pieces(strongSide, PAWN));
  Square weakKing = pos.square<KING>(weakSide);

  if (pos.pawn_passed(strongSide, strongPawn1) || pos.pawn_passed(strongSide, strongPawn2))
    return SCALE_NONE;

  Rank pawnRank = std::max(relative_rank(strongSide, strongPawn1), relative_rank(strongSide, strongPawn2));

  if (distance<File>(weakKing, strongPawn1) <= 1
      && distance<File>(weakKing, strongPawn2) <= 1
      && relative_rank(strongSide, weakKing) > pawnRank)
    return ScaleFactor(7 * pawnRank);

  return SCALE_NONE;
}


// Rook pawns only, all in front of the defending king: a draw.
template<>
ScaleFactor Endgame<KPsK>::operator()(const Position& pos) const {

  Square weakKing = pos.square<KING>(weakSide);
  Bitboard strongPawns = pos.pieces(strongSide, PAWN);

  if (!(strongPawns & ~(FileABB | FileHBB))
      && !(strongPawns & ~passed_pawn_span(weakSide, weakKing)))
    return SCALE_DRAW;

  return SCALE_NONE;
}


// Bishop and pawn against bishop: the blockade and opposite bishops draw.
template<>
ScaleFactor Endgame<KBPKB>::operator()(const Position& pos) const {

  Square strongPawn = pos.square<PAWN>(strongSide);
  Square strongBishop = pos.square<BISHOP>(strongSide);
  Square weakBishop = pos.square<BISHOP>(weakSide);
  Square weakKing = pos.square<KING>(weakSide);

  if ((forward_file_bb(strongSide, strongPawn) & weakKing)
      && (opposite_colors(weakKing, strongBishop)
          || relative_rank(strongSide, weakKing) <= RANK_6))
    return SCALE_DRAW;

  if (opposite_colors(strongBishop, weakBishop))
    return SCALE_DRAW;

  return SCALE_NONE;
}


// Two pawns against opposite bishops: a firm blockade draws.
template<>
ScaleFactor Endgame<KBPPKB>::operator()(const Position& pos) const {

  Square strongBishop = pos.square<BISHOP>(strongSide);
  Square weakBishop = pos.square<BISHOP>(weakSide);

  if (!opposite_colors(strongBishop, weakBishop))
    return SCALE_NONE;

  Square weakKing = pos.square<KING>(weakSide);
  Square p1 = lsb(pos.pieces(strongSide, PAWN));
  Square p2 = msb(pos.pieces(strongSide, PAWN));
  Square block1, block2;

  if (relative_rank(strongSide, p1) > relative_rank(strongSide, p2))
  {
    block1 = p1 + pawn_push(strongSide);
    block2 = make_square(file_of(p2), rank_of(p1));
  }
  else
  {
    block1 = p2 + pawn_push(strongSide);
    block2 = make_square(file_of(p1), rank_of(p2));
  }

  bool kingOnOtherColour = opposite_colors(weakKing, strongBishop);

  switch (distance<File>(p1, p2))
  {
    case 0:
      if (file_of(weakKing) == file_of(block1)
          && relative_rank(strongSide, weakKing) >= relative_rank(strongSide, block1)
          && kingOnOtherColour)
        return SCALE_DRAW;
      return SCALE_NONE;

    case 1:
      if (weakKing == block1
          && kingOnOtherColour
          && (weakBishop == block2
              || (attacks_bb<BISHOP>(block2, pos.pieces()) & pos.pieces(weakSide, BISHOP))
              || distance<Rank>(p1, p2) >= 2))
        return SCALE_DRAW;
      if (weakKing == block2
          && kingOnOtherColour
          && (weakBishop == block1
              || (attacks_bb<BISHOP>(block1, pos.pieces()) & pos.pieces(weakSide, BISHOP))))
        return SCALE_DRAW;
      return SCALE_NONE;

    default:
      return SCALE_NONE;
  }
}


// Bishop and pawn against knight: the king in front of the pawn holds.
template<>
ScaleFactor Endgame<KBPKN>::operator()(const Position& pos) const {

  Square strongPawn = pos.square<PAWN>(strongSide);
  Square strongBishop = pos.square<BISHOP>(strongSide);
  Square weakKing = pos.square<KING>(weakSide);

  if (file_of(weakKing) == file_of(strongPawn)
      && relative_rank(strongSide, strongPawn) < relative_rank(strongSide, weakKing)
      && (opposite_colors(weakKing, strongBishop)
          || relative_rank(strongSide, weakKing) <= RANK_6))
    return SCALE_DRAW;

  return SCALE_NONE;
}


// A pawn each: if the stronger pawn alone does not win, call it a draw.
template<>
ScaleFactor Endgame<KPKP>::operator()(const Position& pos) const {

  Square strongKing = normalize(pos, strongSide, pos.square<KING>(strongSide));
  Square weakKing = normalize(pos, strongSide, pos.square<KING>(weakSide));
  Square strongPawn = normalize(pos, strongSide, pos.square<PAWN>(strongSide));

  Color us = strongSide == pos.side_to_move() ? WHITE : BLACK;

  if (rank_of(strongPawn) >= RANK_5 && file_of(strongPawn) != FILE_A)
    return SCALE_NONE;

  return Bitbases::probe(strongKing, strongPawn, weakKing, us) ? SCALE_NONE : SCALE_DRAW;
}

} // namespace Kordavin
