#ifndef NNUE_ACCUMULATOR_H_INCLUDED
#define NNUE_ACCUMULATOR_H_INCLUDED

#include <cstdint>

#include "board/network_shape.h"
#include "board/types.h"

// Every state carries the network's accumulator and the record of its changed pieces,
// so their layout lives with the board; the network in evaluation/nnue fills them.
namespace Kordavin::Eval::NNUE {

constexpr int TransformedFeatureDimensions = Shape::TransformedDimensions;
constexpr int PSQTBuckets = Shape::PsqtBuckets;
constexpr int LayerStacks = Shape::LayerStacks;

// Input sums of the feature transformer for both perspectives.
struct alignas(64) Accumulator {
  std::int16_t accumulation[COLOR_COUNT][TransformedFeatureDimensions];
  std::int32_t psqtAccumulation[COLOR_COUNT][PSQTBuckets];
  bool computed[COLOR_COUNT];
};

} // namespace Kordavin::Eval::NNUE

namespace Kordavin {

// Pieces changed by the move that led to a state; SQ_NONE stands for no square.
struct DirtyPiece {
  int dirty_num;
  Piece piece[3];
  Square from[3];
  Square to[3];
};

} // namespace Kordavin

#endif // #ifndef NNUE_ACCUMULATOR_H_INCLUDED
