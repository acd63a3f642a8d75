#ifndef NNUE_INPUT_SLICE_H_INCLUDED
#define NNUE_INPUT_SLICE_H_INCLUDED

#include <iostream>

#include "evaluation/nnue/nnue_common.h"
#include "evaluation/nnue/nnue_feature_transformer.h"

namespace Kordavin::Eval::NNUE::Layers {

// The start of every layer stack: a window on the transformed features.
template<IndexType OutDims, IndexType Offset = 0>
class InputSlice {
public:
  using OutputType = TransformedFeatureType;
  static constexpr IndexType OutputDimensions = OutDims;
  static constexpr std::size_t BufferSize = 0;
  // The whole transformer output, whose non-zero groups the transformer lists
  static constexpr bool IsTransformerOutput = Offset == 0 && OutDims == TransformedFeatures::Bytes;

  bool read_parameters(std::istream&) { return true; }
  bool write_parameters(std::ostream&) const { return true; }

  template<bool Simd>
  const OutputType* propagate(const TransformedFeatures& features, char*) const {
    return features.bytes + Offset;
  }
};

} // namespace Kordavin::Eval::NNUE::Layers

#endif // #ifndef NNUE_INPUT_SLICE_H_INCLUDED
