/*
 * Turns a position into the byte inputs of the network and a piece-square score, keeping running
 * sums per position state so that most work is incremental. transform brings the accumulators of
 * both colours up to date, then clips them into the output with the side to move first.
 * update_accumulator decides between applying the piece changes since an earlier computed state
 * and summing all active features anew. The computed flags in the chain of StateInfo objects tie
 * this together: a set flag promises that both the sums and the piece-square totals of that colour
 * are valid.
 */
#include "nnue_feature_transformer.h"

#include <algorithm>
#include <cstring>

#include "../position.h"

namespace Kordavin::Eval::NNUE {

namespace {

using Features::HalfKAv2_hm;

#if defined(USE_AVX2)
using vec_t = __m256i;
// A tile is the slice of the accumulator that fits in eight registers, so it can stay loaded while
// all feature columns are added to it.
constexpr IndexType TileHeight = 128; // 8 registers of 16 lanes
// Aligned loads and stores fault on a misaligned address, so the accumulators, biases and weights
// must lie on vector boundaries.
inline vec_t vec_load(const void* p) { return _mm256_load_si256(static_cast<const vec_t*>(p)); }
inline void vec_store(void* p, vec_t v) { _mm256_store_si256(static_cast<vec_t*>(p), v); }
inline vec_t vec_add_16(vec_t a, vec_t b) { return _mm256_add_epi16(a, b); }
inline vec_t vec_sub_16(vec_t a, vec_t b) { return _mm256_sub_epi16(a, b); }
#elif defined(USE_SSSE3)
using vec_t = __m128i;
constexpr IndexType TileHeight = 64;  // 8 registers of 8 lanes
inline vec_t vec_load(const void* p) { return _mm_load_si128(static_cast<const vec_t*>(p)); }
inline void vec_store(void* p, vec_t v) { _mm_store_si128(static_cast<vec_t*>(p), v); }
inline vec_t vec_add_16(vec_t a, vec_t b) { return _mm_add_epi16(a, b); }
inline vec_t vec_sub_16(vec_t a, vec_t b) { return _mm_sub_epi16(a, b); }
#endif

#if defined(USE_AVX2) || defined(USE_SSSE3)
constexpr IndexType LanesPerVector = sizeof(vec_t) / sizeof(std::int16_t);
constexpr IndexType RegsPerTile = TileHeight / LanesPerVector;
// The tile loops have no remainder pass; a width that is not a multiple of the tile would leave
// its last lanes unwritten.
static_assert(TransformedFeatureDimensions % TileHeight == 0);
#endif

// Accumulator arithmetic wraps like the vector instructions do.
inline std::int16_t add16(std::int16_t a, std::int16_t b) { return std::int16_t(a + b); }
// Because of the wrapping, a subtraction undoes an addition exactly: 32767 + 1 is stored as
// -32768, and taking 1 away gives 32767 again.
inline std::int16_t sub16(std::int16_t a, std::int16_t b) { return std::int16_t(a - b); }

// Clamps 1024 sums to [0, 127] bytes.
template<bool Simd>
void clip_half(const std::int16_t* in, TransformedFeatureType* out) {
  constexpr IndexType Half = TransformedFeatureDimensions;
#if defined(USE_AVX2)
  if constexpr (Simd)
  {
    // Only the lower bound needs an explicit maximum, since the signed pack already saturates at
    // 127: -5 becomes 0 and 300 becomes 127.
    const vec_t zero = _mm256_setzero_si256();
    for (IndexType j = 0; j < Half; j += 32)
    {
      vec_t a = _mm256_max_epi16(vec_load(in + j), zero);
      vec_t b = _mm256_max_epi16(vec_load(in + j + 16), zero);
      // packs works per 128-bit lane; the permute puts the quarters back in order
      vec_t packed = _mm256_permute4x64_epi64(_mm256_packs_epi16(a, b), 0b11011000);
      _mm256_store_si256(reinterpret_cast<vec_t*>(out + j), packed);
    }
    return;
  }
#elif defined(USE_SSSE3)
  if constexpr (Simd)
  {
    const vec_t zero = _mm_setzero_si128();
    for (IndexType j = 0; j < Half; j += 16)
    {
      vec_t a = _mm_max_epi16(vec_load(in + j), zero);
      vec_t b = _mm_max_epi16(vec_load(in + j + 8), zero);
      // Packing has a single 128-bit lane here, so the bytes are in order without a permute.
      _mm_store_si128(reinterpret_cast<vec_t*>(out + j), _mm_packs_epi16(a, b));
    }
    return;
  }
#endif
  for (IndexType j = 0; j < Half; ++j)
    out[j] = TransformedFeatureType(std::clamp<int>(in[j], 0, 127));
}

} // namespace

// The weights are stored feature by feature, HalfDimensions values each, and the piece-square
// weights likewise with PSQTBuckets values per feature. The index arithmetic below depends on that
// layout.
bool FeatureTransformer::read_parameters(std::istream& stream) {
  read_little_endian<std::int16_t>(stream, biases, HalfDimensions);
  read_little_endian<std::int16_t>(stream, weights, std::size_t(HalfDimensions) * InputDimensions);
  read_little_endian<std::int32_t>(stream, psqtWeights, std::size_t(PSQTBuckets) * InputDimensions);
  return !stream.fail();
}

// Must keep the order and counts of read_parameters, or a written network cannot be read back.
bool FeatureTransformer::write_parameters(std::ostream& stream) const {
  write_little_endian<std::int16_t>(stream, biases, HalfDimensions);
  write_little_endian<std::int16_t>(stream, weights, std::size_t(HalfDimensions) * InputDimensions);
  write_little_endian<std::int32_t>(stream, psqtWeights, std::size_t(PSQTBuckets) * InputDimensions);
  return !stream.fail();
}

// Builds one colour's sums from nothing: the biases plus the weight column of each active feature.
// It needs no earlier state, and its cost grows with the number of active features.
template<bool Simd>
void FeatureTransformer::refresh_accumulator(const Position& pos, Color perspective,
                                             Accumulator& acc) const {
  HalfKAv2_hm::ActiveList active;
  HalfKAv2_hm::append_active_indices(pos, perspective, active);
  std::int16_t* out = acc.accumulation[perspective];

#if defined(USE_AVX2) || defined(USE_SSSE3)
  // Each tile is loaded once, takes in all active columns and is stored once, instead of passing
  // through memory for every feature.
  if constexpr (Simd)
    for (IndexType j = 0; j < HalfDimensions / TileHeight; ++j)
    {
      vec_t regs[RegsPerTile];
      const std::int16_t* biasTile = biases + j * TileHeight;
      for (IndexType k = 0; k < RegsPerTile; ++k)
        regs[k] = vec_load(biasTile + k * LanesPerVector);
      for (IndexType index : active)
      {
        // The product is formed in size_t so that a large feature index cannot overflow the
        // narrower index type.
        const std::int16_t* column = weights + std::size_t(index) * HalfDimensions + j * TileHeight;
        for (IndexType k = 0; k < RegsPerTile; ++k)
          regs[k] = vec_add_16(regs[k], vec_load(column + k * LanesPerVector));
      }
      for (IndexType k = 0; k < RegsPerTile; ++k)
        vec_store(out + j * TileHeight + k * LanesPerVector, regs[k]);
    }
  else
#endif
  {
    std::memcpy(out, biases, sizeof(biases));
    for (IndexType index : active)
    {
      const std::int16_t* column = weights + std::size_t(index) * HalfDimensions;
      for (IndexType j = 0; j < HalfDimensions; ++j)
        out[j] = add16(out[j], column[j]);
    }
  }

  // The piece-square totals have no bias and start at zero, one total per bucket.
  for (IndexType b = 0; b < PSQTBuckets; ++b)
  {
    std::int32_t sum = 0;
    for (IndexType index : active)
      sum += psqtWeights[index * PSQTBuckets + b];
    acc.psqtAccumulation[perspective][b] = sum;
  }
  // Set last, once both sums are complete; update_accumulator trusts this flag and skips the work
  // next time.
  acc.computed[perspective] = true;
}

// Derives one colour's sums in to from those in from, which must already be computed for that
// colour. The two must be different accumulators, because the scalar path copies with memcpy.
template<bool Simd>
void FeatureTransformer::apply_changes(const Accumulator& from, Accumulator& to, Color perspective,
                                       const ChangedList& removed, const ChangedList& added) const {
  const std::int16_t* src = from.accumulation[perspective];
  std::int16_t* dst = to.accumulation[perspective];

#if defined(USE_AVX2) || defined(USE_SSSE3)
  if constexpr (Simd)
    for (IndexType j = 0; j < HalfDimensions / TileHeight; ++j)
    {
      vec_t regs[RegsPerTile];
      for (IndexType k = 0; k < RegsPerTile; ++k)
        regs[k] = vec_load(src + j * TileHeight + k * LanesPerVector);
      // The order of removals and additions does not matter: with wrapping arithmetic the final
      // sum is the same.
      for (IndexType index : removed)
      {
        const std::int16_t* column = weights + std::size_t(index) * HalfDimensions + j * TileHeight;
        for (IndexType k = 0; k < RegsPerTile; ++k)
          regs[k] = vec_sub_16(regs[k], vec_load(column + k * LanesPerVector));
      }
      for (IndexType index : added)
      {
        const std::int16_t* column = weights + std::size_t(index) * HalfDimensions + j * TileHeight;
        for (IndexType k = 0; k < RegsPerTile; ++k)
          regs[k] = vec_add_16(regs[k], vec_load(column + k * LanesPerVector));
      }
      for (IndexType k = 0; k < RegsPerTile; ++k)
        vec_store(dst + j * TileHeight + k * LanesPerVector, regs[k]);
    }
  else
#endif
  {
    std::memcpy(dst, src, sizeof(from.accumulation[perspective]));
    for (IndexType index : removed)
    {
      const std::int16_t* column = weights + std::size_t(index) * HalfDimensions;
      for (IndexType j = 0; j < HalfDimensions; ++j)
        dst[j] = sub16(dst[j], column[j]);
    }
    for (IndexType index : added)
    {
      const std::int16_t* column = weights + std::size_t(index) * HalfDimensions;
      for (IndexType j = 0; j < HalfDimensions; ++j)
        dst[j] = add16(dst[j], column[j]);
    }
  }

  for (IndexType b = 0; b < PSQTBuckets; ++b)
  {
    // The piece-square totals follow the same changes, so they always describe the same position
    // as the sums above.
    std::int32_t sum = from.psqtAccumulation[perspective][b];
    for (IndexType index : removed)
      sum -= psqtWeights[index * PSQTBuckets + b];
    for (IndexType index : added)
      sum += psqtWeights[index * PSQTBuckets + b];
    to.psqtAccumulation[perspective][b] = sum;
  }
  to.computed[perspective] = true;
}

// Makes the current state's accumulator valid for one colour, at the lowest cost it can find.
template<bool Simd>
void FeatureTransformer::update_accumulator(const Position& pos, Color perspective) const {
  StateInfo* cur = pos.state();
  if (cur->accumulator.computed[perspective])
    return;

  const Piece ownKing = make_piece(perspective, KING);
  // Feature indices depend on the square of the colour's own king, so a move of that king
  // invalidates all of them. A state without a predecessor has nothing to start from either.
  if (!cur->previous || cur->dirtyPiece.piece[0] == ownKing)
  {
    refresh_accumulator<Simd>(pos, perspective, cur->accumulator);
    return;
  }

  // Look back for a computed state while the changes stay cheaper than a refresh
  int budget = popcount(pos.pieces());
  StateInfo* st = cur;
  StateInfo* next = nullptr;
  do {
    // Each step back costs its changed pieces plus one. With 32 pieces and one changed piece per
    // move, 16 steps bring the budget to 0 and the 17th ends the search.
    budget -= st->dirtyPiece.dirty_num + 1;
    if (budget < 0)
      break;
    // next trails st by one and ends as the first state after the computed one.
    next = st;
    st = st->previous;
  } while (   st->previous
           && !st->accumulator.computed[perspective]
           && st->dirtyPiece.piece[0] != ownKing);

  // Covers each way of stopping without a usable base: budget spent, start of the chain, or a king
  // move. A state reached by a king move may serve as the base if it is computed, but the search
  // never steps across it.
  if (!st->accumulator.computed[perspective])
  {
    refresh_accumulator<Simd>(pos, perspective, cur->accumulator);
    return;
  }

  // No own king move lies between the base and the current state, so the present king square holds
  // for all their changes.
  Square ksq = pos.square<KING>(perspective);
  ChangedList removed1, added1, removed2, added2;
  // With states S0 to S3, S0 computed and S3 current, next is S1. The first lists take S0 to S1,
  // the second gather the changes of S3 and S2 and take S1 to S3; S2 itself stays uncomputed.
  HalfKAv2_hm::append_changed_indices(ksq, next, perspective, removed1, added1);
  for (StateInfo* s = cur; s != next; s = s->previous)
    HalfKAv2_hm::append_changed_indices(ksq, s, perspective, removed2, added2);

  // The intermediate state is kept too: its siblings in the search reuse it
  apply_changes<Simd>(st->accumulator, next->accumulator, perspective, removed1, added1);
  // When the base is the direct predecessor, next is the current state and the first call has
  // finished the job.
  if (next != cur)
    apply_changes<Simd>(next->accumulator, cur->accumulator, perspective, removed2, added2);
}

// Although const, this may write to the accumulators of the position's state chain. The output
// must hold 2 * HalfDimensions bytes, aligned for vector stores.
template<bool Simd>
std::int32_t FeatureTransformer::transform(const Position& pos, TransformedFeatureType* output,
                                           int bucket) const {
  update_accumulator<Simd>(pos, WHITE);
  update_accumulator<Simd>(pos, BLACK);

  const Accumulator& acc = pos.state()->accumulator;
  // The side to move fills the first half, so the network sees the position from the mover's point
  // of view.
  const Color perspectives[2] = { pos.side_to_move(), ~pos.side_to_move() };
  for (int p = 0; p < 2; ++p)
    clip_half<Simd>(acc.accumulation[perspectives[p]], output + p * HalfDimensions);

  // The division truncates toward zero, so swapping the two totals just flips the sign: 301 and
  // 100 give 100, and 100 and 301 give -100.
  return (  acc.psqtAccumulation[perspectives[0]][bucket]
          - acc.psqtAccumulation[perspectives[1]][bucket]) / 2;
}

// The template bodies live in this source file, so the variants used elsewhere must be
// instantiated here. apply_changes is called just from update_accumulator and needs no line of its
// own.
template std::int32_t FeatureTransformer::transform<true>(const Position&, TransformedFeatureType*, int) const;
template std::int32_t FeatureTransformer::transform<false>(const Position&, TransformedFeatureType*, int) const;
template void FeatureTransformer::update_accumulator<true>(const Position&, Color) const;
template void FeatureTransformer::update_accumulator<false>(const Position&, Color) const;
template void FeatureTransformer::refresh_accumulator<true>(const Position&, Color, Accumulator&) const;
template void FeatureTransformer::refresh_accumulator<false>(const Position&, Color, Accumulator&) const;

} // namespace Kordavin::Eval::NNUE
