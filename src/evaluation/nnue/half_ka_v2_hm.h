#ifndef HALF_KA_V2_HM_H_INCLUDED
#define HALF_KA_V2_HM_H_INCLUDED

#include "board/types.h"
#include "evaluation/nnue/nnue_common.h"

namespace Kordavin {
class Position;
struct StateInfo;
}

namespace Kordavin::Eval::NNUE::Features {

// A short list of feature indices without heap allocation.
template<IndexType MaxSize>
class IndexList {
public:
  void push_back(IndexType index) { values[count++] = index; }
  IndexType size() const { return count; }
  IndexType operator[](IndexType i) const { return values[i]; }
  const IndexType* begin() const { return values; }
  const IndexType* end() const { return values + count; }

private:
  IndexType values[MaxSize];
  IndexType count = 0;
};

// Own king square (mirrored to files e-h) x piece x square, seen from each side.
class HalfKAv2_hm {
public:
  static constexpr IndexType KingBucketCount = 32;
  static constexpr IndexType PieceSquareCount = 704; // 11 planes of 64 squares
  static constexpr IndexType Dimensions = KingBucketCount * PieceSquareCount;
  static constexpr IndexType MaxActiveDimensions = 32;
  // A move changes at most three pieces, so a chain of states stays within this
  static constexpr IndexType MaxChangedDimensions = 64;

  using ActiveList = IndexList<MaxActiveDimensions>;
  using ChangedList = IndexList<MaxChangedDimensions>;

  static int orient(Color perspective, Square ksq);
  static int king_bucket(Square s);
  static IndexType make_index(Color perspective, Square s, Piece pc, Square ksq);

  static void append_active_indices(const Position& pos, Color perspective, ActiveList& active);
  static void append_changed_indices(Square ksq, const StateInfo* st, Color perspective,
                                     ChangedList& removed, ChangedList& added);
};

} // namespace Kordavin::Eval::NNUE::Features

#endif // #ifndef HALF_KA_V2_HM_H_INCLUDED
