/*
 * Lists the feature indices of the board as one side sees it, either for every piece present or
 * just for those a move touched.
 */
#include "evaluation/nnue/half_ka_v2_hm.h"

#include "board/position.h"

namespace Kordavin::Eval::NNUE::Features {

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

// Both lists use one ksq, so they hold only while the perspective's own king stays put.
void HalfKAv2_hm::append_changed_indices(Square ksq, const StateInfo* st, Color perspective,
                                         ChangedList& removed, ChangedList& added) {
  const DirtyPiece& dp = st->dirtyPiece;
  for (int i = 0; i < dp.dirty_num; ++i)
  {
    // A captured piece has no target square and is only removed.
    if (dp.from[i] != SQ_NONE)
      removed.push_back(make_index(perspective, dp.from[i], dp.piece[i], ksq));
    if (dp.to[i] != SQ_NONE)
      added.push_back(make_index(perspective, dp.to[i], dp.piece[i], ksq));
  }
}

} // namespace Kordavin::Eval::NNUE::Features
