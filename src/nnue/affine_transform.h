/*
 * Computes one fully connected network layer and, by recursion through the layer it contains, all
 * the layers before it. Parameters are read and written in the same order, previous layer first,
 * and reading also derives how many vector steps may be summed in 16 bits. propagate asks the
 * previous layer for its bytes, then forms each output as bias plus the dot product of a weight
 * row with those bytes. Outputs are taken four at a time where vector code is available, with
 * single rows for the remainder, and both routes give the same integers as the scalar loop.
 */
#ifndef NNUE_AFFINE_TRANSFORM_H_INCLUDED
#define NNUE_AFFINE_TRANSFORM_H_INCLUDED

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <iostream>

#include "nnue_common.h"

namespace Kordavin::Eval::NNUE::Layers {

// Fully connected layer: unsigned byte inputs, signed byte weights, 32-bit sums.
template<typename PreviousLayer, IndexType OutDims>
class AffineTransform {
public:
  using InputType = typename PreviousLayer::OutputType;
  using OutputType = std::int32_t;
  // The vector loops advance through the input by byte offsets and multiply bytes, so a wider
  // input type would be misread.
  static_assert(sizeof(InputType) == 1, "inputs are bytes");

  static constexpr IndexType InputDimensions = PreviousLayer::OutputDimensions;
  static constexpr IndexType OutputDimensions = OutDims;
  // Every row is a whole number of 32-byte vectors; the padded inputs are zero
  static constexpr IndexType PaddedInputDimensions = ceil_to_multiple(InputDimensions, 32);
  // Rounding up to a cache line keeps the previous layer's part of the buffer on a line boundary
  // whenever the buffer itself starts on one.
  static constexpr std::size_t SelfBufferSize =
    ceil_to_multiple(OutputDimensions * sizeof(OutputType), CacheLineSize);
  // The caller's buffer must hold this many bytes: this layer's outputs come first, the previous
  // layers' scratch space follows.
  static constexpr std::size_t BufferSize = PreviousLayer::BufferSize + SelfBufferSize;

  // The stream holds the previous layer, then the biases, then the weights row by row including
  // their padding. The result is false if the stream has failed at any point, and the parameters
  // must not be used then.
  bool read_parameters(std::istream& stream) {
    if (!previousLayer.read_parameters(stream))
      return false;
    read_little_endian<std::int32_t>(stream, biases, OutputDimensions);
    read_little_endian<std::int8_t>(stream, weights, std::size_t(OutputDimensions) * PaddedInputDimensions);
    // Must follow the weights, as it scans them. The interval is derived and not part of the
    // stream, so changing the weights in any other way requires calling this again.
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

  // The returned pointer refers to the front of buffer, so the result lasts until that memory is
  // reused. The previous layer works behind it, which keeps its outputs intact while this layer
  // writes its own.
  template<bool Simd>
  const OutputType* propagate(const TransformedFeatureType* features, char* buffer) const {
    const InputType* input = previousLayer.template propagate<Simd>(features, buffer + SelfBufferSize);
    OutputType* output = reinterpret_cast<OutputType*>(buffer);
    IndexType j = 0;
#if defined(USE_AVX2) || defined(USE_SSSE3)
    // With 10 outputs this handles 0 to 7 and leaves 8 and 9 to the loop below; a layer with a
    // single output goes there directly.
    if constexpr (Simd)
      for ( ; j + 4 <= OutputDimensions; j += 4)
        four_row_sums(input, j, output + j);
#endif
    // Adding as unsigned makes an overflowing sum wrap, which matches the vector addition in
    // four_row_sums; signed overflow would be undefined.
    for ( ; j < OutputDimensions; ++j)
      output[j] = OutputType(std::uint32_t(biases[j])
                           + std::uint32_t(row_sum<Simd>(input, weights + j * PaddedInputDimensions)));
    return output;
  }

  alignas(CacheLineSize) std::int32_t biases[OutputDimensions];
  // Row j starts at j * PaddedInputDimensions, and its padding is stored as well.
  alignas(CacheLineSize) std::int8_t weights[OutputDimensions * PaddedInputDimensions];

private:
  // A 16-bit lane of a multiply-add step holds two products of an input (at most 127) and a
  // weight, so the steps of a row can be summed in 16 bits for as long as the largest weight
  // magnitude lets the total stay below 32768; only then are they widened to 32 bits.
  // Small weights thus save most widenings, and the sums stay exact for any file.
  void set_widening_interval() {
    // Starting at 1 avoids a division by zero when all weights are zero.
    int largest = 1;
    for (std::int8_t w : weights)
      largest = std::max(largest, std::abs(int(w)));
    // A largest magnitude of 10 gives 32767 / 2540 = 12 steps, at most 30480 per lane. A magnitude
    // of 128 gives 32767 / 32512 = 1, so a single step always fits.
    stepsPerWidening = std::max(IndexType(1), IndexType(32767 / (2 * 127 * largest)));
  }

  // One step per widening is valid for any weights, so the default is correct, if slow, until the
  // interval is derived.
  IndexType stepsPerWidening = 1;

#if defined(USE_AVX2) || defined(USE_SSSE3)
  // Four outputs at once: the input is loaded once per step and the sums are folded together.
  void four_row_sums(const InputType* input, IndexType j, OutputType* out) const {
    const std::int8_t* rows[4];
    for (int r = 0; r < 4; ++r)
      rows[r] = weights + (j + r) * PaddedInputDimensions;
#if defined(USE_AVX2)
    // Multiplying by ones with madd adds neighbouring 16-bit lanes into 32 bits, which is the
    // widening step.
    const __m256i ones = _mm256_set1_epi16(1);
    __m256i sums[4] = { _mm256_setzero_si256(), _mm256_setzero_si256(),
                        _mm256_setzero_si256(), _mm256_setzero_si256() };
    for (IndexType i = 0; i < PaddedInputDimensions; )
    {
      // The last block may be shorter; without the minimum the loop would read past the row.
      const IndexType end = std::min(PaddedInputDimensions, i + stepsPerWidening * 32);
      __m256i narrow[4] = { _mm256_setzero_si256(), _mm256_setzero_si256(),
                            _mm256_setzero_si256(), _mm256_setzero_si256() };
      for ( ; i < end; i += 32)
      {
        __m256i in = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(input + i));
        for (int r = 0; r < 4; ++r)
        {
          __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[r] + i));
          // maddubs takes its first operand as unsigned and its second as signed, so input and
          // weight must not be swapped.
          narrow[r] = _mm256_add_epi16(narrow[r], _mm256_maddubs_epi16(in, w));
        }
      }
      for (int r = 0; r < 4; ++r)
        sums[r] = _mm256_add_epi32(sums[r], _mm256_madd_epi16(narrow[r], ones));
    }
    // Two rounds of horizontal adds leave one partial sum per row in each 128-bit half, in row
    // order; adding the halves completes the four totals.
    __m256i folded = _mm256_hadd_epi32(_mm256_hadd_epi32(sums[0], sums[1]),
                                       _mm256_hadd_epi32(sums[2], sums[3]));
    __m128i total = _mm_add_epi32(_mm256_castsi256_si128(folded), _mm256_extracti128_si256(folded, 1));
#else
    const __m128i ones = _mm_set1_epi16(1);
    __m128i sums[4] = { _mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128() };
    for (IndexType i = 0; i < PaddedInputDimensions; )
    {
      // Half the vector width means 16 inputs per step, but a lane still gets two products per
      // step, so the same interval holds.
      const IndexType end = std::min(PaddedInputDimensions, i + stepsPerWidening * 16);
      __m128i narrow[4] = { _mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128() };
      for ( ; i < end; i += 16)
      {
        __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i*>(input + i));
        for (int r = 0; r < 4; ++r)
        {
          __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[r] + i));
          narrow[r] = _mm_add_epi16(narrow[r], _mm_maddubs_epi16(in, w));
        }
      }
      for (int r = 0; r < 4; ++r)
        sums[r] = _mm_add_epi32(sums[r], _mm_madd_epi16(narrow[r], ones));
    }
    // There is just one 128-bit lane here, so the horizontal adds already give the complete
    // totals.
    __m128i total = _mm_hadd_epi32(_mm_hadd_epi32(sums[0], sums[1]), _mm_hadd_epi32(sums[2], sums[3]));
#endif
    total = _mm_add_epi32(total, _mm_loadu_si128(reinterpret_cast<const __m128i*>(biases + j)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), total);
  }
#endif

  // Widens after every step and so needs no interval, which lets it be static. The bias is left to
  // the caller.
  template<bool Simd>
  static std::int32_t row_sum(const InputType* input, const std::int8_t* row) {
    // Byte products summed pairwise into 16 bits cannot saturate: inputs are at most 127,
  // and 2048 products stay far inside 32 bits; only the bias may wrap the sum
#if defined(USE_AVX2)
    if constexpr (Simd)
    {
      const __m256i ones = _mm256_set1_epi16(1);
      __m256i sum = _mm256_setzero_si256();
      for (IndexType i = 0; i < PaddedInputDimensions; i += 32)
      {
        __m256i in = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(input + i));
        __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + i));
        sum = _mm256_add_epi32(sum, _mm256_madd_epi16(_mm256_maddubs_epi16(in, w), ones));
      }
      // Folds eight lanes to one: the two 128-bit halves are added, then the halves of that
      // result, then the remaining pair.
      __m128i s = _mm_add_epi32(_mm256_castsi256_si128(sum), _mm256_extracti128_si256(sum, 1));
      s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4E));
      s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xB1));
      return _mm_cvtsi128_si32(s);
    }
#elif defined(USE_SSSE3)
    if constexpr (Simd)
    {
      const __m128i ones = _mm_set1_epi16(1);
      __m128i sum = _mm_setzero_si128();
      for (IndexType i = 0; i < PaddedInputDimensions; i += 16)
      {
        __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i*>(input + i));
        __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i));
        sum = _mm_add_epi32(sum, _mm_madd_epi16(_mm_maddubs_epi16(in, w), ones));
      }
      sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, 0x4E));
      sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, 0xB1));
      return _mm_cvtsi128_si32(sum);
    }
#endif
    std::int32_t sum = 0;
    // Runs over the padding too; zero inputs add nothing there, so the total agrees with the
    // vector versions.
    for (IndexType i = 0; i < PaddedInputDimensions; ++i)
      sum += std::int32_t(row[i]) * std::int32_t(input[i]);
    return sum;
  }

  PreviousLayer previousLayer;
};

} // namespace Kordavin::Eval::NNUE::Layers

#endif // #ifndef NNUE_AFFINE_TRANSFORM_H_INCLUDED
