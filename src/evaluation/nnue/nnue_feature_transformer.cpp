#include "evaluation/nnue/nnue_feature_transformer.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <cstring>

#include "board/memory.h"
#include "board/position.h"

namespace Kordavin::Eval::NNUE {

namespace {

using Features::HalfKAv2_hm;
using ChangedList = HalfKAv2_hm::ChangedList;

#if defined(USE_AVX512)
using vec_t = __m512i;
// 16 of the 32 registers: two tiles cover a half, and a widened byte column never spills
constexpr IndexType RegsPerTile = 16;
constexpr IndexType ByteRegsPerTile = 16;
inline vec_t vec_load(const void* p) { return _mm512_load_si512(p); }
inline void vec_store(void* p, vec_t v) { _mm512_store_si512(p, v); }
inline vec_t vec_add_16(vec_t a, vec_t b) { return _mm512_add_epi16(a, b); }
inline vec_t vec_sub_16(vec_t a, vec_t b) { return _mm512_sub_epi16(a, b); }
inline vec_t vec_load_weights(const std::int8_t* p) {
  return _mm512_cvtepi8_epi16(_mm256_load_si256(reinterpret_cast<const __m256i*>(p)));
}
// Two vectors of sums clamped to [0, 127] bytes, in order
inline void vec_store_clipped(TransformedFeatureType* out, vec_t a, vec_t b) {
  const vec_t zero = _mm512_setzero_si512();
  const vec_t packed = _mm512_packs_epi16(_mm512_max_epi16(a, zero), _mm512_max_epi16(b, zero));
  // packs works per 128-bit lane; the permute puts the lanes back in order (the masked
  // form, as the plain one draws a false warning from GCC 12)
  const vec_t order = _mm512_setr_epi64(0, 2, 4, 6, 1, 3, 5, 7);
  _mm512_store_si512(out, _mm512_maskz_permutexvar_epi64(0xFF, order, packed));
}
#elif defined(USE_AVX2)
using vec_t = __m256i;
// Widening bytes takes a register of its own, so their tiles are half as high: the
// accumulating registers then never spill to memory.
constexpr IndexType RegsPerTile = 16;
constexpr IndexType ByteRegsPerTile = 8;
inline vec_t vec_load(const void* p) { return _mm256_load_si256(static_cast<const vec_t*>(p)); }
inline void vec_store(void* p, vec_t v) { _mm256_store_si256(static_cast<vec_t*>(p), v); }
inline vec_t vec_add_16(vec_t a, vec_t b) { return _mm256_add_epi16(a, b); }
inline vec_t vec_sub_16(vec_t a, vec_t b) { return _mm256_sub_epi16(a, b); }
inline vec_t vec_load_weights(const std::int8_t* p) {
  return _mm256_cvtepi8_epi16(_mm_load_si128(reinterpret_cast<const __m128i*>(p)));
}
inline void vec_store_clipped(TransformedFeatureType* out, vec_t a, vec_t b) {
  const vec_t zero = _mm256_setzero_si256();
  const vec_t packed = _mm256_packs_epi16(_mm256_max_epi16(a, zero), _mm256_max_epi16(b, zero));
  // packs works per 128-bit lane; the permute puts the quarters back in order
  _mm256_store_si256(reinterpret_cast<vec_t*>(out), _mm256_permute4x64_epi64(packed, 0b11011000));
}
#elif defined(USE_SSSE3)
using vec_t = __m128i;
constexpr IndexType RegsPerTile = 8;
constexpr IndexType ByteRegsPerTile = 4;
inline vec_t vec_load(const void* p) { return _mm_load_si128(static_cast<const vec_t*>(p)); }
inline void vec_store(void* p, vec_t v) { _mm_store_si128(static_cast<vec_t*>(p), v); }
inline vec_t vec_add_16(vec_t a, vec_t b) { return _mm_add_epi16(a, b); }
inline vec_t vec_sub_16(vec_t a, vec_t b) { return _mm_sub_epi16(a, b); }
inline vec_t vec_load_weights(const std::int8_t* p) {
  const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
  return _mm_srai_epi16(_mm_unpacklo_epi8(bytes, bytes), 8);  // each byte sign-extended
}
inline void vec_store_clipped(TransformedFeatureType* out, vec_t a, vec_t b) {
  const vec_t zero = _mm_setzero_si128();
  _mm_store_si128(reinterpret_cast<vec_t*>(out),
                  _mm_packs_epi16(_mm_max_epi16(a, zero), _mm_max_epi16(b, zero)));
}
#endif

constexpr IndexType Half = TransformedFeatureDimensions;

#if defined(USE_AVX2) || defined(USE_SSSE3)
// One vector of weights as 16-bit lanes, from 16-bit words (bytes are widened above)
inline vec_t vec_load_weights(const std::int16_t* p) { return vec_load(p); }

constexpr IndexType LanesPerVector = sizeof(vec_t) / sizeof(std::int16_t);

template<typename WeightType>
constexpr IndexType Regs = sizeof(WeightType) == 1 ? ByteRegsPerTile : RegsPerTile;
template<typename WeightType>
constexpr IndexType Tile = Regs<WeightType> * LanesPerVector;
static_assert(Half % Tile<std::int8_t> == 0 && Half % Tile<std::int16_t> == 0);
static_assert(Regs<std::int8_t> % 2 == 0, "clipping packs pairs of registers");

// mid = src - removed1 + added1, then, when dst is given, dst = mid - removed2 + added2,
// keeping one tile in registers through both steps; the last sums written are also
// clipped into bytes, when clipped is given, while they are at hand. A refresh is the first step alone, from the
// biases with every active feature added.
template<typename WeightType, typename List1>
void add_columns(const WeightType* weights, const std::int16_t* src, std::int16_t* mid,
                 const List1& removed1, const List1& added1,
                 std::int16_t* dst, const ChangedList& removed2, const ChangedList& added2,
                 TransformedFeatureType* clipped) {
  constexpr IndexType R = Regs<WeightType>;
  vec_t regs[R];
  auto apply = [&](IndexType offset, const auto& removed, const auto& added) {
    for (IndexType index : removed)
    {
      const WeightType* column = weights + std::size_t(index) * Half + offset;
      for (IndexType k = 0; k < R; ++k)
        regs[k] = vec_sub_16(regs[k], vec_load_weights(column + k * LanesPerVector));
    }
    for (IndexType index : added)
    {
      const WeightType* column = weights + std::size_t(index) * Half + offset;
      for (IndexType k = 0; k < R; ++k)
        regs[k] = vec_add_16(regs[k], vec_load_weights(column + k * LanesPerVector));
    }
  };
  for (IndexType offset = 0; offset < Half; offset += Tile<WeightType>)
  {
    for (IndexType k = 0; k < R; ++k)
      regs[k] = vec_load(src + offset + k * LanesPerVector);
    apply(offset, removed1, added1);
    for (IndexType k = 0; k < R; ++k)
      vec_store(mid + offset + k * LanesPerVector, regs[k]);
    if (dst)
    {
      apply(offset, removed2, added2);
      for (IndexType k = 0; k < R; ++k)
        vec_store(dst + offset + k * LanesPerVector, regs[k]);
    }
    for (IndexType k = 0; clipped && k < R; k += 2)
      vec_store_clipped(clipped + offset + k * LanesPerVector, regs[k], regs[k + 1]);
  }
}
#endif

// Accumulator arithmetic wraps like the vector instructions do; the 32-bit sums wrap too
// (unsigned), so that a file with absurd parameters gives wrong values but never undefined ones.
inline std::int16_t add16(std::int16_t a, std::int16_t b) { return std::int16_t(a + b); }
inline std::int16_t sub16(std::int16_t a, std::int16_t b) { return std::int16_t(a - b); }

// Clamps 1024 sums to [0, 127] bytes.
template<bool Simd>
void clip_half(const std::int16_t* in, TransformedFeatureType* out) {
#if defined(USE_AVX2) || defined(USE_SSSE3)
  if constexpr (Simd)
  {
    for (IndexType j = 0; j < Half; j += 2 * LanesPerVector)
      vec_store_clipped(out + j, vec_load(in + j), vec_load(in + j + LanesPerVector));
    return;
  }
#endif
  for (IndexType j = 0; j < Half; ++j)
    out[j] = TransformedFeatureType(std::clamp<int>(in[j], 0, 127));
}

} // namespace

bool FeatureTransformer::read_parameters(std::istream& stream) {
  read_little_endian<std::int16_t>(stream, biases, HalfDimensions);
  read_little_endian<std::int16_t>(stream, weights, std::size_t(HalfDimensions) * InputDimensions);
  read_little_endian<std::int32_t>(stream, psqtWeights, std::size_t(PSQTBuckets) * InputDimensions);
  if (stream.fail())
    return false;
  make_compact_weights();
  return true;
}

// The updates are bound by reading weight columns from memory: when every weight fits
// in a byte, a byte copy halves that traffic and the sums come out the same.
void FeatureTransformer::make_compact_weights() {
  compactWeights.reset();
#if defined(USE_AVX2) || defined(USE_SSSE3)
  constexpr std::size_t Count = std::size_t(HalfDimensions) * InputDimensions;
  const auto [lo, hi] = std::minmax_element(weights, weights + Count);
  if (*lo < INT8_MIN || *hi > INT8_MAX)
    return;
  compactWeights.reset(static_cast<std::int8_t*>(aligned_large_pages_alloc(Count)));
  if (compactWeights)
    std::copy(weights, weights + Count, compactWeights.get());
#endif
}

bool FeatureTransformer::write_parameters(std::ostream& stream) const {
  write_little_endian<std::int16_t>(stream, biases, HalfDimensions);
  write_little_endian<std::int16_t>(stream, weights, std::size_t(HalfDimensions) * InputDimensions);
  write_little_endian<std::int32_t>(stream, psqtWeights, std::size_t(PSQTBuckets) * InputDimensions);
  return !stream.fail();
}

template<bool Simd>
void FeatureTransformer::refresh_accumulator(const Position& pos, Color perspective,
                                             Accumulator& acc) const {
  HalfKAv2_hm::ActiveList active;
  HalfKAv2_hm::append_active_indices(pos, perspective, active);
  std::int16_t* out = acc.accumulation[perspective];

#if defined(USE_AVX2) || defined(USE_SSSE3)
  if constexpr (Simd)
  {
    const HalfKAv2_hm::ActiveList none{};
    const ChangedList noChanges{};
    if (compactWeights)
      add_columns(compactWeights.get(), biases, out, none, active, nullptr, noChanges, noChanges, nullptr);
    else
      add_columns(weights, biases, out, none, active, nullptr, noChanges, noChanges, nullptr);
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

  for (IndexType b = 0; b < PSQTBuckets; ++b)
  {
    std::uint32_t sum = 0;
    for (IndexType index : active)
      sum += std::uint32_t(psqtWeights[index * PSQTBuckets + b]);
    acc.psqtAccumulation[perspective][b] = std::int32_t(sum);
  }
  acc.computed[perspective] = true;
}

// mid = src - removed1 + added1, then, when dst is given, dst = mid - removed2 + added2;
// the last sums are clipped into bytes. The vector code keeps one tile in registers
// through all of it.
template<bool Simd>
void FeatureTransformer::apply_changes(const std::int16_t* src, std::int16_t* mid,
                                       const ChangedList& removed1, const ChangedList& added1,
                                       std::int16_t* dst,
                                       const ChangedList& removed2, const ChangedList& added2,
                                       TransformedFeatureType* clipped) const {
#if defined(USE_AVX2) || defined(USE_SSSE3)
  if constexpr (Simd)
  {
    if (compactWeights)
      add_columns(compactWeights.get(), src, mid, removed1, added1, dst, removed2, added2, clipped);
    else
      add_columns(weights, src, mid, removed1, added1, dst, removed2, added2, clipped);
    return;
  }
#endif
  auto apply = [&](const std::int16_t* from, std::int16_t* to,
                   const ChangedList& removed, const ChangedList& added) {
    if (to != from)
      std::memcpy(to, from, sizeof(std::int16_t) * HalfDimensions);
    for (IndexType index : removed)
    {
      const std::int16_t* column = weights + std::size_t(index) * HalfDimensions;
      for (IndexType j = 0; j < HalfDimensions; ++j)
        to[j] = sub16(to[j], column[j]);
    }
    for (IndexType index : added)
    {
      const std::int16_t* column = weights + std::size_t(index) * HalfDimensions;
      for (IndexType j = 0; j < HalfDimensions; ++j)
        to[j] = add16(to[j], column[j]);
    }
  };
  apply(src, mid, removed1, added1);
  if (dst)
    apply(mid, dst, removed2, added2);
  clip_half<false>(dst ? dst : mid, clipped);
}

// Feature by feature: the buckets of a feature lie side by side and are summed as one vector.
template<bool Simd>
void FeatureTransformer::apply_psqt_changes(const std::int32_t* src, std::int32_t* dst,
                                            const ChangedList& removed, const ChangedList& added) const {
#if defined(USE_AVX2)
  if constexpr (Simd)
  {
    static_assert(PSQTBuckets * sizeof(std::int32_t) == sizeof(__m256i));
    auto load = [](const std::int32_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); };
    __m256i sums = load(src);
    for (IndexType index : removed)
      sums = _mm256_sub_epi32(sums, load(psqtWeights + index * PSQTBuckets));
    for (IndexType index : added)
      sums = _mm256_add_epi32(sums, load(psqtWeights + index * PSQTBuckets));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), sums);
    return;
  }
#endif
  std::uint32_t sums[PSQTBuckets];
  for (IndexType b = 0; b < PSQTBuckets; ++b)
    sums[b] = std::uint32_t(src[b]);
  for (IndexType index : removed)
    for (IndexType b = 0; b < PSQTBuckets; ++b)
      sums[b] -= std::uint32_t(psqtWeights[index * PSQTBuckets + b]);
  for (IndexType index : added)
    for (IndexType b = 0; b < PSQTBuckets; ++b)
      sums[b] += std::uint32_t(psqtWeights[index * PSQTBuckets + b]);
  for (IndexType b = 0; b < PSQTBuckets; ++b)
    dst[b] = std::int32_t(sums[b]);
}

// The sums last computed for each king square, per thread: a refresh then applies only
// the pieces that differ from that board, giving the same values as summing from scratch.
struct alignas(CacheLineSize) RefreshEntry {
  std::int16_t accumulation[TransformedFeatureDimensions];
  std::int32_t psqtAccumulation[PSQTBuckets];
  Bitboard byPiece[PIECE_COUNT];
};

struct RefreshCache {
  RefreshEntry entries[SQUARE_COUNT][COLOR_COUNT];
  std::uint64_t serial;  // of the transformer the entries were summed with
};

namespace {

struct RefreshCacheDeleter {
  void operator()(RefreshCache* c) const { std_aligned_free(c); }
};

thread_local std::unique_ptr<RefreshCache, RefreshCacheDeleter> threadCache;

std::atomic<std::uint64_t> nextSerial{1};

constexpr Piece AllPieces[] = { W_PAWN, W_KNIGHT, W_BISHOP, W_ROOK, W_QUEEN, W_KING,
                                B_PAWN, B_KNIGHT, B_BISHOP, B_ROOK, B_QUEEN, B_KING };

} // namespace

FeatureTransformer::FeatureTransformer() : serial(nextSerial++) {}

void FeatureTransformer::LargePagesDeleter::operator()(std::int8_t* p) const {
  aligned_large_pages_free(p);
}

// The calling thread's cache for this transformer; null when memory is short.
RefreshCache* FeatureTransformer::refresh_cache() const {
  if (!threadCache)
  {
    threadCache.reset(static_cast<RefreshCache*>(std_aligned_alloc(CacheLineSize, sizeof(RefreshCache))));
    if (threadCache)
      threadCache->serial = 0;  // no transformer has this serial
  }
  RefreshCache* cache = threadCache.get();
  if (cache && cache->serial != serial)
  {
    for (auto& square : cache->entries)
      for (RefreshEntry& e : square)
      {
        std::memcpy(e.accumulation, biases, sizeof(biases));
        std::memset(e.psqtAccumulation, 0, sizeof(e.psqtAccumulation));
        std::memset(e.byPiece, 0, sizeof(e.byPiece));
      }
    cache->serial = serial;
  }
  return cache;
}

template<bool Simd>
void FeatureTransformer::refresh(const Position& pos, Color perspective, Accumulator& acc,
                                 TransformedFeatureType* clipped) const {
  RefreshCache* cache = Simd ? refresh_cache() : nullptr;
  if (!cache)
  {
    refresh_accumulator<Simd>(pos, perspective, acc);
    clip_half<Simd>(acc.accumulation[perspective], clipped);
    return;
  }

  const Square ksq = pos.square<KING>(perspective);
  RefreshEntry& e = cache->entries[ksq][perspective];
  ChangedList removed, added, none;
  for (Piece pc : AllPieces)
  {
    const Bitboard now = pos.pieces(color_of(pc), type_of(pc));
    for (Bitboard gone = e.byPiece[pc] & ~now; gone; )
      removed.push_back(HalfKAv2_hm::make_index(perspective, pop_lsb(gone), pc, ksq));
    for (Bitboard come = now & ~e.byPiece[pc]; come; )
      added.push_back(HalfKAv2_hm::make_index(perspective, pop_lsb(come), pc, ksq));
    e.byPiece[pc] = now;
  }

  // One pass writes both the state and the cache entry
  apply_changes<Simd>(e.accumulation, acc.accumulation[perspective], removed, added,
                      e.accumulation, none, none, clipped);
  apply_psqt_changes<Simd>(e.psqtAccumulation, e.psqtAccumulation, removed, added);
  std::memcpy(acc.psqtAccumulation[perspective], e.psqtAccumulation, sizeof(e.psqtAccumulation));
  acc.computed[perspective] = true;
}

template<bool Simd>
void FeatureTransformer::update_accumulator(const Position& pos, Color perspective,
                                            TransformedFeatureType* clipped) const {
  StateInfo* cur = pos.state();
  if (cur->accumulator.computed[perspective])
  {
    clip_half<Simd>(cur->accumulator.accumulation[perspective], clipped);
    return;
  }

  const Piece ownKing = make_piece(perspective, KING);
  if (!cur->previous || cur->dirtyPiece.piece[0] == ownKing)
  {
    refresh<Simd>(pos, perspective, cur->accumulator, clipped);
    return;
  }

  // Look back for a computed state while the changes stay cheaper than a refresh
  int budget = popcount(pos.pieces());
  StateInfo* st = cur;
  StateInfo* next = nullptr;
  do {
    budget -= st->dirtyPiece.dirty_num + 1;
    if (budget < 0)
      break;
    next = st;
    st = st->previous;
  } while (   st->previous
           && !st->accumulator.computed[perspective]
           && st->dirtyPiece.piece[0] != ownKing);

  if (!st->accumulator.computed[perspective])
  {
    refresh<Simd>(pos, perspective, cur->accumulator, clipped);
    return;
  }

  Square ksq = pos.square<KING>(perspective);
  ChangedList removed1, added1, removed2, added2;
  HalfKAv2_hm::append_changed_indices(ksq, next, perspective, removed1, added1);
  for (StateInfo* s = cur; s != next; s = s->previous)
    HalfKAv2_hm::append_changed_indices(ksq, s, perspective, removed2, added2);

  // The intermediate state is kept too: its siblings in the search reuse it
  const Color p = perspective;
  Accumulator& from = st->accumulator;
  Accumulator& mid = next->accumulator;
  Accumulator& to = cur->accumulator;
  const bool twoSteps = next != cur;
  apply_changes<Simd>(from.accumulation[p], mid.accumulation[p], removed1, added1,
                      twoSteps ? to.accumulation[p] : nullptr, removed2, added2, clipped);
  apply_psqt_changes<Simd>(from.psqtAccumulation[p], mid.psqtAccumulation[p], removed1, added1);
  if (twoSteps)
    apply_psqt_changes<Simd>(mid.psqtAccumulation[p], to.psqtAccumulation[p], removed2, added2);
  mid.computed[p] = to.computed[p] = true;
}

template<bool Simd>
std::int32_t FeatureTransformer::transform(const Position& pos, TransformedFeatureType* output,
                                           int bucket) const {
  // The side to move's half comes first
  const Color perspectives[2] = { pos.side_to_move(), ~pos.side_to_move() };
  for (int p = 0; p < 2; ++p)
    update_accumulator<Simd>(pos, perspectives[p], output + p * HalfDimensions);

  const Accumulator& acc = pos.state()->accumulator;
  return std::int32_t((  std::int64_t(acc.psqtAccumulation[perspectives[0]][bucket])
                       - acc.psqtAccumulation[perspectives[1]][bucket]) / 2);
}

template std::int32_t FeatureTransformer::transform<true>(const Position&, TransformedFeatureType*, int) const;
template std::int32_t FeatureTransformer::transform<false>(const Position&, TransformedFeatureType*, int) const;
template void FeatureTransformer::refresh_accumulator<true>(const Position&, Color, Accumulator&) const;
template void FeatureTransformer::refresh_accumulator<false>(const Position&, Color, Accumulator&) const;

} // namespace Kordavin::Eval::NNUE
