#ifndef NNUE_AFFINE_TRANSFORM_H_INCLUDED
#define NNUE_AFFINE_TRANSFORM_H_INCLUDED

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <iostream>

#include "evaluation/nnue/nnue_common.h"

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

#if defined(USE_AVX2) || defined(USE_SSSE3)
#if defined(USE_AVX2)
  using vec_t = __m256i;
  static vec_t vec_zero() { return _mm256_setzero_si256(); }
  static vec_t vec_loadu(const void* p) { return _mm256_loadu_si256(static_cast<const vec_t*>(p)); }
  static vec_t vec_dot_16(vec_t in, vec_t w) { return _mm256_maddubs_epi16(in, w); }
  static vec_t vec_add_16(vec_t a, vec_t b) { return _mm256_add_epi16(a, b); }
  static vec_t vec_widen_add(vec_t sum, vec_t narrow) {
    return _mm256_add_epi32(sum, _mm256_madd_epi16(narrow, _mm256_set1_epi16(1)));
  }
  // The four sums of each register added up, in row order
  static __m128i vec_fold(vec_t a, vec_t b, vec_t c, vec_t d) {
    vec_t folded = _mm256_hadd_epi32(_mm256_hadd_epi32(a, b), _mm256_hadd_epi32(c, d));
    return _mm_add_epi32(_mm256_castsi256_si128(folded), _mm256_extracti128_si256(folded, 1));
  }
#else
  using vec_t = __m128i;
  static vec_t vec_zero() { return _mm_setzero_si128(); }
  static vec_t vec_loadu(const void* p) { return _mm_loadu_si128(static_cast<const vec_t*>(p)); }
  static vec_t vec_dot_16(vec_t in, vec_t w) { return _mm_maddubs_epi16(in, w); }
  static vec_t vec_add_16(vec_t a, vec_t b) { return _mm_add_epi16(a, b); }
  static vec_t vec_widen_add(vec_t sum, vec_t narrow) {
    return _mm_add_epi32(sum, _mm_madd_epi16(narrow, _mm_set1_epi16(1)));
  }
  static __m128i vec_fold(vec_t a, vec_t b, vec_t c, vec_t d) {
    return _mm_hadd_epi32(_mm_hadd_epi32(a, b), _mm_hadd_epi32(c, d));
  }
#endif

  // Eight outputs at once: the input is loaded once per step, the 16-bit sums stay in
  // registers and the widened ones are folded together at the end.
  void eight_row_sums(const InputType* input, IndexType j, OutputType* out) const {
    constexpr IndexType Step = sizeof(vec_t);
    constexpr IndexType Row = PaddedInputDimensions;
    constexpr int Rows = 8;
    const std::int8_t* w = weights + j * Row;
    vec_t sums[Rows];
    for (int r = 0; r < Rows; ++r)
      sums[r] = vec_zero();
    for (IndexType i = 0; i < Row; )
    {
      const IndexType end = std::min(Row, i + stepsPerWidening * Step);
      vec_t narrow[Rows];
      for (int r = 0; r < Rows; ++r)
        narrow[r] = vec_zero();
      for ( ; i < end; i += Step)
      {
        const vec_t in = vec_loadu(input + i);
        for (int r = 0; r < Rows; ++r)
          narrow[r] = vec_add_16(narrow[r], vec_dot_16(in, vec_loadu(w + r * Row + i)));
      }
      for (int r = 0; r < Rows; ++r)
        sums[r] = vec_widen_add(sums[r], narrow[r]);
    }
    for (int half = 0; half < 2; ++half)
    {
      const vec_t* s = sums + 4 * half;
      __m128i total = vec_fold(s[0], s[1], s[2], s[3]);
      total = _mm_add_epi32(total, _mm_loadu_si128(reinterpret_cast<const __m128i*>(biases + j + 4 * half)));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * half), total);
    }
  }
#endif

  template<bool Simd>
  static std::int32_t row_sum(const InputType* input, const std::int8_t* row) {
    // Widened after every step, so exact for any weights; only the bias may wrap the sum
#if defined(USE_AVX2) || defined(USE_SSSE3)
    if constexpr (Simd)
    {
      vec_t sum = vec_zero();
      for (IndexType i = 0; i < PaddedInputDimensions; i += sizeof(vec_t))
        sum = vec_widen_add(sum, vec_dot_16(vec_loadu(input + i), vec_loadu(row + i)));
      const vec_t zero = vec_zero();
      return _mm_cvtsi128_si32(vec_fold(sum, zero, zero, zero));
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
