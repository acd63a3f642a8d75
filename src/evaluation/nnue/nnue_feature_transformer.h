#ifndef NNUE_FEATURE_TRANSFORMER_H_INCLUDED
#define NNUE_FEATURE_TRANSFORMER_H_INCLUDED

#include <cstdint>
#include <iostream>
#include <memory>

#include "evaluation/nnue/half_ka_v2_hm.h"
#include "board/nnue_accumulator.h"
#include "evaluation/nnue/nnue_common.h"
#include "evaluation/nnue/nnue_kernels.h"

namespace Kordavin {
class Position;
}

namespace Kordavin::Eval::NNUE {

struct RefreshCache;

// The transformer's output: both clipped halves, side to move first, and the groups of
// four bytes that hold a non-zero byte, by the offset of their first byte in ascending
// order, for the first layer.
struct TransformedFeatures {
  static constexpr IndexType Bytes = 2 * TransformedFeatureDimensions;
  alignas(CacheLineSize) TransformedFeatureType bytes[Bytes];
  alignas(CacheLineSize) std::uint16_t groups[Bytes / BytesPerGroup + GroupListSpare];
  unsigned groupCount;
};

// Appends the non-zero groups of length bytes, numbered from firstGroup on, to out's list
// (as byte offsets: group number times four).
void list_nonzero_groups(const TransformedFeatureType* bytes, IndexType length,
                         unsigned firstGroup, TransformedFeatures& out);

// Sparse input features to the two clipped 1024-byte halves, plus the material estimate.
class FeatureTransformer {
public:
  static constexpr IndexType HalfDimensions = TransformedFeatureDimensions;
  static constexpr IndexType InputDimensions = Features::HalfKAv2_hm::Dimensions;
  static constexpr IndexType OutputDimensions = 2 * HalfDimensions;

  FeatureTransformer();

  bool read_parameters(std::istream& stream);
  bool write_parameters(std::ostream& stream) const;

  // Brings both accumulators up to date, writes the 2048 clipped bytes with their list of
  // non-zero groups and returns the halved material estimate of the side to move for the
  // given bucket. Simd selects the fast path (the active vector kernels, when there are
  // any, and a per-thread cache of earlier refreshes); the other path is the plain scalar
  // reference.
  template<bool Simd>
  std::int32_t transform(const Position& pos, TransformedFeatures& output, int bucket) const;

  // Sums from scratch into acc, whatever the states hold; the reference for the updates.
  template<bool Simd>
  void refresh_accumulator(const Position& pos, Color perspective, Accumulator& acc) const;

  alignas(CacheLineSize) std::int16_t biases[HalfDimensions];
  alignas(CacheLineSize) std::int16_t weights[HalfDimensions * InputDimensions];
  alignas(CacheLineSize) std::int32_t psqtWeights[InputDimensions * PSQTBuckets];

private:
  using ChangedList = Features::HalfKAv2_hm::ChangedList;

  // Both bring the perspective's sums up to date and write them clipped as half 0 or 1
  // of out; without kernels they run the scalar code
  void update_accumulator(const Kernels* kernels, const Position& pos, Color perspective,
                          TransformedFeatures& out, int half) const;
  void refresh(const Kernels* kernels, const Position& pos, Color perspective, Accumulator& acc,
               TransformedFeatures& out, int half) const;
  RefreshCache* refresh_cache() const;

  std::uint64_t serial; // tells the networks apart for the refresh caches

  struct LargePagesDeleter {
    void operator()(std::int8_t* p) const;
  };
  // The weights as bytes when they all fit, else empty; read by the vector code only
  std::unique_ptr<std::int8_t[], LargePagesDeleter> compactWeights;
  void make_compact_weights();

  // The sums of one perspective and, in the same pass, its material sums
  struct Sums {
    const std::int16_t* src;
    std::int16_t* mid;
    std::int16_t* dst;
    const std::int32_t* psqtSrc;
    std::int32_t* psqtMid;
    std::int32_t* psqtDst;
  };
  void apply_changes(const Kernels* kernels, const Sums& sums,
                     const ChangedList& removed1, const ChangedList& added1,
                     const ChangedList& removed2, const ChangedList& added2,
                     TransformedFeatures& out, int half) const;
  void apply_psqt_changes(const std::int32_t* src, std::int32_t* dst,
                          const ChangedList& removed, const ChangedList& added) const;
};

} // namespace Kordavin::Eval::NNUE

#endif // #ifndef NNUE_FEATURE_TRANSFORMER_H_INCLUDED
