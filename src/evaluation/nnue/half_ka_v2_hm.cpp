#include "evaluation/nnue/half_ka_v2_hm.h"

#include "board/position.h"

namespace Kordavin::Eval::NNUE::Features {

namespace {

// Plane offsets: own pieces on even planes, the opponent's on odd ones, both kings share one
constexpr IndexType PieceSquareIndex[COLOR_COUNT][PIECE_COUNT] = {
  { 0, 0, 128, 256, 384, 512, 640, 0, 0, 64, 192, 320, 448, 576, 640, 0 },
  { 0, 64, 192, 320, 448, 576, 640, 0, 0, 0, 128, 256, 384, 512, 640, 0 }
};

} // namespace

int HalfKAv2_hm::orient(Color perspective, Square ksq) {
  return (perspective == BLACK ? 56 : 0) | (file_of(ksq) < FILE_E ? 7 : 0);
}

// Defined for files e-h only: orientation puts every king there.
int HalfKAv2_hm::king_bucket(Square s) {
  return file_of(s) < FILE_E ? -1 : 4 * (7 - rank_of(s)) + (7 - file_of(s));
}

IndexType HalfKAv2_hm::make_index(Color perspective, Square s, Piece pc, Square ksq) {
  int o = orient(perspective, ksq);
  return IndexType(int(s) ^ o) + PieceSquareIndex[perspective][pc]
       + PieceSquareCount * IndexType(king_bucket(Square(int(ksq) ^ o)));
}

void HalfKAv2_hm::append_active_indices(const Position& pos, Color perspective,
                                        ActiveList& active) {
  Square ksq = pos.square<KING>(perspective);
  Bitboard bb = pos.pieces();
  while (bb)
  {
    Square s = pop_lsb(bb);
    active.push_back(make_index(perspective, s, pos.piece_on(s), ksq));
  }
}

void HalfKAv2_hm::append_changed_indices(Square ksq, const StateInfo* st, Color perspective,
                                         ChangedList& removed, ChangedList& added) {
  const DirtyPiece& dp = st->dirtyPiece;
  for (int i = 0; i < dp.dirty_num; ++i)
  {
    if (dp.from[i] != SQ_NONE)
      removed.push_back(make_index(perspective, dp.from[i], dp.piece[i], ksq));
    if (dp.to[i] != SQ_NONE)
      added.push_back(make_index(perspective, dp.to[i], dp.piece[i], ksq));
  }
}

} // namespace Kordavin::Eval::NNUE::Features
