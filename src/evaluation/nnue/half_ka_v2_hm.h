#ifndef HALF_KA_V2_HM_H_INCLUDED
#define HALF_KA_V2_HM_H_INCLUDED

#include "board/network_shape.h"
#include "board/types.h"
#include "evaluation/nnue/nnue_common.h"

namespace Kordavin {
class Position;
struct StateInfo;
} // namespace Kordavin

namespace Kordavin::Eval::NNUE::Features {

// A short list of feature indices without heap allocation.
template<IndexType MaxSize>
class IndexList {
public:
  void push_back(IndexType index) { values[count++] = index; }
  // Without a branch: the slot past the end is written either way, so it must exist
  void push_back_if(IndexType index, bool keep) {
    values[count] = index;
    count += keep;
  }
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
  static constexpr IndexType KingBucketCount = Shape::KingBuckets;
  static constexpr IndexType PieceSquareCount = Shape::PieceSquares; // 11 planes of 64 squares
  static constexpr IndexType Dimensions = KingBucketCount * PieceSquareCount;
  static constexpr IndexType MaxActiveDimensions = Shape::MaxActiveFeatures;
  // A move changes at most three pieces, so a chain of states stays within this
  static constexpr IndexType MaxChangedDimensions = 64;

  // Plane offsets: own pieces on even planes, the opponent's on odd ones, both kings share one
  static constexpr IndexType PieceSquareIndex[COLOR_COUNT][PIECE_COUNT] = {
    { 0, 0, 128, 256, 384, 512, 640, 0, 0, 64, 192, 320, 448, 576, 640, 0 },
    { 0, 64, 192, 320, 448, 576, 640, 0, 0, 0, 128, 256, 384, 512, 640, 0 }
  };

  using ActiveList = IndexList<MaxActiveDimensions>;
  using ChangedList = IndexList<MaxChangedDimensions>;

  // Inline: refreshes and updates compute several indices for the same king at once
  static int orient(Color perspective, Square ksq) {
    return (perspective == BLACK ? 56 : 0) | (file_of(ksq) < FILE_E ? 7 : 0);
  }

  // Defined for files e-h only: orientation puts every king there.
  static int king_bucket(Square s) {
    return file_of(s) < FILE_E ? -1 : 4 * (7 - rank_of(s)) + (7 - file_of(s));
  }

  static IndexType make_index(Color perspective, Square s, Piece pc, Square ksq) {
    const int o = orient(perspective, ksq);
    return IndexType(int(s) ^ o) + PieceSquareIndex[perspective][pc]
           + PieceSquareCount * IndexType(king_bucket(Square(int(ksq) ^ o)));
  }

  static void append_active_indices(const Position& pos, Color perspective, ActiveList& active);
  static void append_changed_indices(Square ksq, const StateInfo* st, Color perspective,
                                     ChangedList& removed, ChangedList& added);
};

} // namespace Kordavin::Eval::NNUE::Features

#endif // #ifndef HALF_KA_V2_HM_H_INCLUDED
