#ifndef NNUE_FEATURE_TRANSFORMER_H_INCLUDED
#define NNUE_FEATURE_TRANSFORMER_H_INCLUDED

#include <cstdint>
#include <iostream>
#include <memory>

#include "evaluation/nnue/half_ka_v2_hm.h"
#include "board/nnue_accumulator.h"
#include "evaluation/nnue/nnue_common.h"

namespace Kordavin {
class Position;
}

namespace Kordavin::Eval::NNUE {

struct RefreshCache;

// Sparse input features to the two clipped 1024-byte halves, plus the material estimate.
class FeatureTransformer {
public:
  static constexpr IndexType HalfDimensions = TransformedFeatureDimensions;
  static constexpr IndexType InputDimensions = Features::HalfKAv2_hm::Dimensions;
  static constexpr IndexType OutputDimensions = 2 * HalfDimensions;
  static constexpr std::size_t BufferSize = OutputDimensions * sizeof(TransformedFeatureType);

  FeatureTransformer();

  bool read_parameters(std::istream& stream);
  bool write_parameters(std::ostream& stream) const;

  // Brings both accumulators up to date, writes the 2048 clipped bytes and returns
  // the halved material estimate of the side to move for the given bucket.
  // Simd selects the fast path (vector code where compiled, and a per-thread cache
  // of earlier refreshes); the other path is the plain scalar reference.
  template<bool Simd>
  std::int32_t transform(const Position& pos, TransformedFeatureType* output, int bucket) const;

  // Sums from scratch into acc, whatever the states hold; the reference for the updates.
  template<bool Simd>
  void refresh_accumulator(const Position& pos, Color perspective, Accumulator& acc) const;

  alignas(CacheLineSize) std::int16_t biases[HalfDimensions];
  alignas(CacheLineSize) std::int16_t weights[HalfDimensions * InputDimensions];
  alignas(CacheLineSize) std::int32_t psqtWeights[InputDimensions * PSQTBuckets];

private:
  using ChangedList = Features::HalfKAv2_hm::ChangedList;

  // Both bring the perspective's sums up to date and write them clipped into bytes
  template<bool Simd>
  void update_accumulator(const Position& pos, Color perspective, TransformedFeatureType* clipped) const;
  template<bool Simd>
  void refresh(const Position& pos, Color perspective, Accumulator& acc,
               TransformedFeatureType* clipped) const;
  RefreshCache* refresh_cache() const;

  std::uint64_t serial;  // tells the networks apart for the refresh caches

  struct LargePagesDeleter {
    void operator()(std::int8_t* p) const;
  };
  // The weights as bytes when they all fit, else empty; read by the vector code only
  std::unique_ptr<std::int8_t[], LargePagesDeleter> compactWeights;
  void make_compact_weights();

  template<bool Simd>
  void apply_changes(const std::int16_t* src, std::int16_t* mid,
                     const ChangedList& removed1, const ChangedList& added1,
                     std::int16_t* dst, const ChangedList& removed2, const ChangedList& added2,
                     TransformedFeatureType* clipped) const;
  template<bool Simd>
  void apply_psqt_changes(const std::int32_t* src, std::int32_t* dst,
                          const ChangedList& removed, const ChangedList& added) const;
};

} // namespace Kordavin::Eval::NNUE

#endif // #ifndef NNUE_FEATURE_TRANSFORMER_H_INCLUDED
