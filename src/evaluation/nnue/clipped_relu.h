#ifndef NNUE_CLIPPED_RELU_H_INCLUDED
#define NNUE_CLIPPED_RELU_H_INCLUDED

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iostream>

#include "evaluation/nnue/nnue_common.h"
#include "evaluation/nnue/nnue_feature_transformer.h"
#include "evaluation/nnue/nnue_kernels.h"

namespace Kordavin::Eval::NNUE::Layers {

// Scales the sums down by 64 and clamps them to the byte range the next layer expects.
template<typename PreviousLayer>
class ClippedReLU {
public:
  using InputType = std::int32_t;
  using OutputType = std::uint8_t;
  static constexpr IndexType OutputDimensions = PreviousLayer::OutputDimensions;
  // The next layer reads whole 32-byte rows; the padding stays zero
  static constexpr IndexType PaddedOutputDimensions = ceil_to_multiple(OutputDimensions, 32);
  static constexpr int WeightScaleBits = 6;
  static constexpr std::size_t SelfBufferSize = PaddedOutputDimensions * sizeof(OutputType);
  static constexpr std::size_t BufferSize = PreviousLayer::BufferSize + SelfBufferSize;
  static constexpr bool IsTransformerOutput = false;
  static_assert(OutputDimensions % 8 == 0, "the vector code clips eight at a time");

  bool read_parameters(std::istream& stream) { return previousLayer.read_parameters(stream); }
  bool write_parameters(std::ostream& stream) const { return previousLayer.write_parameters(stream); }

  template<bool Simd>
  const OutputType* propagate(const TransformedFeatures& features, char* buffer) const {
    OutputType* output = reinterpret_cast<OutputType*>(buffer);
    // The vector code clips the sums where it produces them
    if constexpr (Simd)
      if (const Kernels* k = active_kernels())
      {
        static_assert(PaddedOutputDimensions == ClippedBytes);
        previousLayer.propagate_clipped(k, features, buffer + SelfBufferSize, WeightScaleBits, output);
        return output;
      }
    const InputType* input = previousLayer.template propagate<Simd>(features, buffer + SelfBufferSize);
    for (IndexType i = 0; i < OutputDimensions; ++i)
      output[i] = OutputType(std::clamp(input[i] >> WeightScaleBits, 0, 127));
    std::memset(output + OutputDimensions, 0, PaddedOutputDimensions - OutputDimensions);
    return output;
  }

private:
  PreviousLayer previousLayer;
};

} // namespace Kordavin::Eval::NNUE::Layers

#endif // #ifndef NNUE_CLIPPED_RELU_H_INCLUDED
