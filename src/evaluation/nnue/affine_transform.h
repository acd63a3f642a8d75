#ifndef NNUE_AFFINE_TRANSFORM_H_INCLUDED
#define NNUE_AFFINE_TRANSFORM_H_INCLUDED

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <type_traits>

#include "evaluation/nnue/nnue_common.h"
#include "evaluation/nnue/nnue_feature_transformer.h"
#include "evaluation/nnue/nnue_kernels.h"

namespace Kordavin::Eval::NNUE::Layers {

// Fully connected layer: unsigned byte inputs, signed byte weights, 32-bit sums.
template<typename PreviousLayer, IndexType OutDims>
class AffineTransform {
public:
  using InputType = typename PreviousLayer::OutputType;
  using OutputType = std::int32_t;
  static_assert(sizeof(InputType) == 1, "inputs are bytes");

  static constexpr IndexType InputDimensions = PreviousLayer::OutputDimensions;
  static constexpr IndexType OutputDimensions = OutDims;

private:
  // The first layer reads the transformer's bytes by their list of non-zero groups
  static constexpr bool Sparse = PreviousLayer::IsTransformerOutput && OutputDimensions == 8;
  // A layer with few inputs goes by columns: each group of four inputs is broadcast and
  // multiplied with the weights of all outputs at once, so that no sums need folding.
  static constexpr bool ByColumns = InputDimensions <= 32 && OutputDimensions % 16 == 0
                                    && OutputDimensions <= 32;
  // The column copy holds the weights group by group, the outputs side by side; the
  // first layer's in every order the vector paths leave the transformer's bytes in
  static constexpr IndexType InputGroups = (InputDimensions + BytesPerGroup - 1) / BytesPerGroup;
  static constexpr bool HasColumns = Sparse || ByColumns;
  static constexpr unsigned ColumnOrders = Sparse ? ByteOrders : 1;

public:
  // Every row is a whole number of 32-byte vectors; the padded inputs are zero
  static constexpr IndexType PaddedInputDimensions = ceil_to_multiple(InputDimensions, 32);
  static constexpr std::size_t SelfBufferSize = ceil_to_multiple(OutputDimensions * sizeof(OutputType), CacheLineSize);
  static constexpr std::size_t BufferSize = PreviousLayer::BufferSize + SelfBufferSize;

  bool read_parameters(std::istream& stream) {
    if (!previousLayer.read_parameters(stream))
      return false;
    read_little_endian<std::int32_t>(stream, biases, OutputDimensions);
    read_little_endian<std::int8_t>(stream, weights, std::size_t(OutputDimensions) * PaddedInputDimensions);
    set_widening_interval();
    set_column_weights();
    return !stream.fail();
  }

  bool write_parameters(std::ostream& stream) const {
    if (!previousLayer.write_parameters(stream))
      return false;
    write_little_endian<std::int32_t>(stream, biases, OutputDimensions);
    write_little_endian<std::int8_t>(stream, weights, std::size_t(OutputDimensions) * PaddedInputDimensions);
    return !stream.fail();
  }

  template<bool Simd>
  const OutputType* propagate(const TransformedFeatures& features, char* buffer) const {
    const InputType* input = previousLayer.template propagate<Simd>(features, buffer + SelfBufferSize);
    OutputType* output = reinterpret_cast<OutputType*>(buffer);
    if (const Kernels* k = Simd ? active_kernels() : nullptr)
    {
      if constexpr (HasColumns)
        by_columns(k, features, input, output, ClippedSums{ nullptr, 0 });
      else
        for (IndexType j = 0; j < OutputDimensions; ++j)
          output[j] = OutputType(std::uint32_t(biases[j])
                                 + std::uint32_t(k->row_dot(input, weights + j * PaddedInputDimensions,
                                                            PaddedInputDimensions)));
      return output;
    }
    for (IndexType j = 0; j < OutputDimensions; ++j)
      output[j] = OutputType(std::uint32_t(biases[j])
                             + std::uint32_t(row_sum(input, weights + j * PaddedInputDimensions)));
    return output;
  }

  // The sums clipped by the vector code as ClippedSums describes, for the next layer; for
  // the layers that go by columns
  void propagate_clipped(const Kernels* k, const TransformedFeatures& features, char* buffer,
                         unsigned shift, std::uint8_t* clipped) const {
    static_assert(HasColumns, "the kernels of the other layers write their sums as they are");
    const InputType* input = previousLayer.template propagate<true>(features, buffer + SelfBufferSize);
    by_columns(k, features, input, nullptr, ClippedSums{ clipped, shift });
  }

  alignas(CacheLineSize) std::int32_t biases[OutputDimensions];
  alignas(CacheLineSize) std::int8_t weights[OutputDimensions * PaddedInputDimensions];

private:
  // The vector code of the layers that go by columns
  void by_columns(const Kernels* k, const TransformedFeatures& features, const InputType* input,
                  OutputType* output, const ClippedSums& clipped) const {
    if constexpr (Sparse)
      k->sparse_eight(columnWeights[unsigned(k->byteOrder)], biases, input, features.groups,
                      features.groupCount, stepsPerWidening, output, clipped);
    else
      k->dense_columns(columnWeights[0], biases, input, InputGroups, OutputDimensions, output, clipped);
  }

  // A 16-bit lane of a multiply-add step holds the two products of a pair of inputs (each
  // at most 127) and their weights, so the groups can be summed in 16 bits for as long as
  // the largest pair of weight magnitudes lets the total stay below 32768; only then are
  // they widened to 32 bits. Small weights thus save most widenings, and the sums stay
  // exact for any file.
  void set_widening_interval() {
    int largestPair = 1;
    for (std::size_t i = 0; i + 1 < sizeof(weights); i += 2)
      largestPair = std::max(largestPair, std::abs(int(weights[i])) + std::abs(int(weights[i + 1])));
    stepsPerWidening = std::max(1u, unsigned(32767 / (127 * largestPair)));
  }

  unsigned stepsPerWidening = 1;

  alignas(CacheLineSize) std::int8_t columnWeights[ColumnOrders][HasColumns ? InputGroups * OutputDimensions * 4 : 1];

  void set_column_weights() {
    if constexpr (HasColumns)
      for (unsigned order = 0; order < ColumnOrders; ++order)
        for (IndexType g = 0; g < InputGroups; ++g)
        {
          const IndexType from = Sparse ? natural_group(ByteOrder(order), g) : g;
          for (IndexType j = 0; j < OutputDimensions; ++j)
            for (IndexType b = 0; b < BytesPerGroup; ++b)
              columnWeights[order][(g * OutputDimensions + j) * BytesPerGroup + b] = weights[j * PaddedInputDimensions + BytesPerGroup * from + b];
        }
  }

  // The scalar reference: every input, exact for any weights; only the bias may wrap the sum
  static std::int32_t row_sum(const InputType* input, const std::int8_t* row) {
    std::int32_t sum = 0;
    for (IndexType i = 0; i < PaddedInputDimensions; ++i)
      sum += std::int32_t(row[i]) * std::int32_t(input[i]);
    return sum;
  }

  PreviousLayer previousLayer;
};

} // namespace Kordavin::Eval::NNUE::Layers

#endif // #ifndef NNUE_AFFINE_TRANSFORM_H_INCLUDED
