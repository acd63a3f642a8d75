#ifndef NNUE_AFFINE_TRANSFORM_H_INCLUDED
#define NNUE_AFFINE_TRANSFORM_H_INCLUDED

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <type_traits>

#include "evaluation/nnue/nnue_common.h"
#include "evaluation/nnue/vector_ops.h"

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
  // Every row is a whole number of 32-byte vectors; the padded inputs are zero
  static constexpr IndexType PaddedInputDimensions = ceil_to_multiple(InputDimensions, 32);
  static constexpr std::size_t SelfBufferSize =
    ceil_to_multiple(OutputDimensions * sizeof(OutputType), CacheLineSize);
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
  const OutputType* propagate(const TransformedFeatureType* features, char* buffer) const {
    const InputType* input = previousLayer.template propagate<Simd>(features, buffer + SelfBufferSize);
    OutputType* output = reinterpret_cast<OutputType*>(buffer);
    IndexType j = 0;
#if defined(USE_AVX2) || defined(USE_SSSE3)
    if constexpr (Simd && ByColumns)
    {
      column_sums(input, output);
      return output;
    }
    if constexpr (Simd)
      for ( ; j + 8 <= OutputDimensions; j += 8)
        eight_row_sums(input, j, output + j);
#endif
    for ( ; j < OutputDimensions; ++j)
      output[j] = OutputType(std::uint32_t(biases[j])
                           + std::uint32_t(row_sum<Simd>(input, weights + j * PaddedInputDimensions)));
    return output;
  }

  alignas(CacheLineSize) std::int32_t biases[OutputDimensions];
  alignas(CacheLineSize) std::int8_t weights[OutputDimensions * PaddedInputDimensions];

private:
  // A 16-bit lane of a multiply-add step holds two products of an input (at most 127) and a
  // weight, so the steps of a row can be summed in 16 bits for as long as the largest weight
  // magnitude lets the total stay below 32768; only then are they widened to 32 bits.
  // Small weights thus save most widenings, and the sums stay exact for any file.
  void set_widening_interval() {
    int largest = 1;
    for (std::int8_t w : weights)
      largest = std::max(largest, std::abs(int(w)));
    stepsPerWidening = std::max(IndexType(1), IndexType(32767 / (2 * 127 * largest)));
  }

  IndexType stepsPerWidening = 1;

  // A layer with few inputs goes by columns: each group of four inputs is broadcast and
  // multiplied with the weights of all outputs at once, so that no sums need folding.
  // The column copy holds the weights group by group, the outputs side by side.
  static constexpr IndexType InputGroups = (InputDimensions + 3) / 4;
  static constexpr bool ByColumns = InputDimensions <= 32 && OutputDimensions % 16 == 0;
  alignas(CacheLineSize) std::int8_t columnWeights[ByColumns ? InputGroups * OutputDimensions * 4 : 1];

  void set_column_weights() {
    if constexpr (ByColumns)
      for (IndexType g = 0; g < InputGroups; ++g)
        for (IndexType j = 0; j < OutputDimensions; ++j)
          for (IndexType b = 0; b < 4; ++b)
            columnWeights[(g * OutputDimensions + j) * 4 + b] = weights[j * PaddedInputDimensions + 4 * g + b];
  }

#if defined(USE_AVX2) || defined(USE_SSSE3)
  // The widest vector that divides a row
#if defined(USE_AVX512)
  using vec_t = typename VecOps::RowVector<PaddedInputDimensions % 64 == 0>::type;
#elif defined(USE_AVX2)
  using vec_t = __m256i;
#else
  using vec_t = __m128i;
#endif

#if defined(USE_AVX2) || defined(USE_SSSE3)
  // Exact with or without byte dot products into 32 bits: inputs are at most 127, so
  // a pair of products never saturates 16 bits.
  void column_sums(const InputType* input, OutputType* out) const {
    using V = typename VecOps::ColumnVector<OutputDimensions * 4>::type;
    constexpr IndexType OutputsPerVector = sizeof(V) / 4;
    constexpr IndexType Vectors = OutputDimensions / OutputsPerVector;
    V sums[Vectors];
    for (IndexType k = 0; k < Vectors; ++k)
      sums[k] = VecOps::loadu<V>(biases + k * OutputsPerVector);
    for (IndexType g = 0; g < InputGroups; ++g)
    {
      std::int32_t group;
      std::memcpy(&group, input + 4 * g, 4);
      const V in = VecOps::broadcast_32<V>(group);
      const std::int8_t* column = columnWeights + g * OutputDimensions * 4;
      for (IndexType k = 0; k < Vectors; ++k)
        sums[k] = VecOps::dot_add_32(sums[k], in, VecOps::loadu<V>(column + k * sizeof(V)));
    }
    for (IndexType k = 0; k < Vectors; ++k)
      VecOps::storeu(out + k * OutputsPerVector, sums[k]);
  }
#endif

  // Eight outputs at once: the input is loaded once per step and the sums stay in
  // registers, to be folded together at the end. Without byte dot products into 32 bits
  // the products are summed in 16 bits first and widened only now and then.
  void eight_row_sums(const InputType* input, IndexType j, OutputType* out) const {
    constexpr IndexType Step = sizeof(vec_t);
    constexpr IndexType Row = PaddedInputDimensions;
    constexpr int Rows = 8;
    const std::int8_t* w = weights + j * Row;
    vec_t sums[Rows];
    for (int r = 0; r < Rows; ++r)
      sums[r] = VecOps::zero<vec_t>();
#if defined(USE_VNNI)
    // Two sums per row when the row has an even number of steps, so that twice as many
    // dot products are in flight
    constexpr bool Paired = Row % (2 * Step) == 0;
    vec_t odd[Rows];
    for (int r = 0; r < Rows; ++r)
      odd[r] = VecOps::zero<vec_t>();
    for (IndexType i = 0; i < Row; i += (Paired ? 2 : 1) * Step)
    {
      const vec_t in = VecOps::loadu<vec_t>(input + i);
      for (int r = 0; r < Rows; ++r)
        sums[r] = VecOps::dot_add_32(sums[r], in, VecOps::loadu<vec_t>(w + r * Row + i));
      if constexpr (Paired)
      {
        const vec_t in2 = VecOps::loadu<vec_t>(input + i + Step);
        for (int r = 0; r < Rows; ++r)
          odd[r] = VecOps::dot_add_32(odd[r], in2, VecOps::loadu<vec_t>(w + r * Row + i + Step));
      }
    }
    if constexpr (Paired)
      for (int r = 0; r < Rows; ++r)
        sums[r] = VecOps::add_32(sums[r], odd[r]);
#else
    for (IndexType i = 0; i < Row; )
    {
      const IndexType end = std::min(Row, i + stepsPerWidening * Step);
      vec_t narrow[Rows];
      for (int r = 0; r < Rows; ++r)
        narrow[r] = VecOps::zero<vec_t>();
      for ( ; i < end; i += Step)
      {
        const vec_t in = VecOps::loadu<vec_t>(input + i);
        for (int r = 0; r < Rows; ++r)
          narrow[r] = VecOps::add_16(narrow[r], VecOps::dot_16(in, VecOps::loadu<vec_t>(w + r * Row + i)));
      }
      for (int r = 0; r < Rows; ++r)
        sums[r] = VecOps::widen_add(sums[r], narrow[r]);
    }
#endif
    for (int half = 0; half < 2; ++half)
    {
      const vec_t* s = sums + 4 * half;
      __m128i total = VecOps::fold(s[0], s[1], s[2], s[3]);
      total = _mm_add_epi32(total, _mm_loadu_si128(reinterpret_cast<const __m128i*>(biases + j + 4 * half)));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * half), total);
    }
  }
#endif

  template<bool Vector>
  static std::int32_t row_sum(const InputType* input, const std::int8_t* row) {
    // Widened after every step, so exact for any weights; only the bias may wrap the sum
#if defined(USE_AVX2) || defined(USE_SSSE3)
    if constexpr (Vector)
    {
      vec_t sum = VecOps::zero<vec_t>();
      for (IndexType i = 0; i < PaddedInputDimensions; i += sizeof(vec_t))
      {
        const vec_t in = VecOps::loadu<vec_t>(input + i), w = VecOps::loadu<vec_t>(row + i);
#if defined(USE_VNNI)
        sum = VecOps::dot_add_32(sum, in, w);
#else
        sum = VecOps::widen_add(sum, VecOps::dot_16(in, w));
#endif
      }
      const vec_t zero = VecOps::zero<vec_t>();
      return _mm_cvtsi128_si32(VecOps::fold(sum, zero, zero, zero));
    }
#endif
    std::int32_t sum = 0;
    for (IndexType i = 0; i < PaddedInputDimensions; ++i)
      sum += std::int32_t(row[i]) * std::int32_t(input[i]);
    return sum;
  }

  PreviousLayer previousLayer;
};

} // namespace Kordavin::Eval::NNUE::Layers

#endif // #ifndef NNUE_AFFINE_TRANSFORM_H_INCLUDED
