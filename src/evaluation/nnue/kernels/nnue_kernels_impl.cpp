// The network's vector code for one instruction-set level, the one the compiler targets.
// The build compiles this file once per level, naming the table it exports by
// TALOX_KERNELS_NAME. Everything else here has internal linkage and no inline code of a
// shared header or of the standard library is used, so no function compiled for a wide
// level can be picked by the linker for a caller elsewhere.
#include <cstdint>

#if defined(__SSSE3__)
#include <immintrin.h>
#endif

#include "evaluation/nnue/nnue_kernels.h"

#if !defined(TALOX_KERNELS_NAME)
#error "TALOX_KERNELS_NAME names the table of this level"
#endif

#if defined(__AVX512F__) && defined(__AVX512BW__) && defined(__AVX512VL__)
#define KERNELS_AVX512
#endif
#if defined(KERNELS_AVX512) && defined(__AVX512VNNI__)
#define KERNELS_VNNI512
#elif defined(__AVX2__) && defined(__AVXVNNI__)
#define KERNELS_AVXVNNI
#endif
#if defined(__AVX2__)
#define KERNELS_AVX2
#endif
#if defined(__SSSE3__)
#define KERNELS_SSSE3
#endif

namespace Kordavin::Eval::NNUE {

#if defined(KERNELS_SSSE3)

namespace {

constexpr unsigned Half = 1024;

// For each mask of eight groups, the byte offsets of its set bits' groups in order
struct GroupOffsetTable {
  alignas(16) std::uint16_t offsets[256][8];
  constexpr GroupOffsetTable() : offsets() {
    for (unsigned mask = 0; mask < 256; ++mask)
    {
      unsigned n = 0;
      for (unsigned bit = 0; bit < 8; ++bit)
        if (mask & (1u << bit))
          offsets[mask][n++] = std::uint16_t(bit * BytesPerGroup);
    }
  }
};
constexpr GroupOffsetTable GroupOffsets;

// Lists non-zero groups eight at a time: one store of eight offsets, of which the count
// of set bits in the mask are kept. The offset of the next eight groups stays in a register.
struct GroupLister {
  std::uint16_t* groups;
  unsigned count;
  __m128i next;

  GroupLister(std::uint16_t* list, unsigned listed, unsigned firstGroup)
      : groups(list), count(listed), next(_mm_set1_epi16(short(firstGroup * BytesPerGroup))) {
#if defined(KERNELS_AVX512)
    static_assert(BytesPerGroup == 4);
    next16 = _mm512_add_epi32(_mm512_set1_epi32(int(firstGroup * BytesPerGroup)),
                              _mm512_setr_epi32(0, 4, 8, 12, 16, 20, 24, 28, 32, 36, 40, 44, 48, 52, 56, 60));
#endif
  }

  void append(unsigned mask) {
    const __m128i offsets = _mm_load_si128(reinterpret_cast<const __m128i*>(GroupOffsets.offsets[mask]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(groups + count), _mm_add_epi16(next, offsets));
    count += unsigned(__builtin_popcount(mask));
    next = _mm_add_epi16(next, _mm_set1_epi16(8 * BytesPerGroup));
  }
#if defined(KERNELS_AVX512)
  // Sixteen groups at once: the offsets of the set bits compressed to the front (the
  // masked narrowing, as the plain one draws a false warning from GCC 12)
  void append_sixteen(unsigned mask) {
    const __m512i packed = _mm512_maskz_compress_epi32(__mmask16(mask), next16);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(groups + count),
                        _mm512_maskz_cvtepi32_epi16(0xFFFF, packed));
    count += unsigned(__builtin_popcount(mask));
    next16 = _mm512_add_epi32(next16, _mm512_set1_epi32(16 * BytesPerGroup));
  }
  __m512i next16;
#endif
  // Four groups: the next offset moves on by four groups only
  void append_four(unsigned mask) {
    const __m128i offsets = _mm_load_si128(reinterpret_cast<const __m128i*>(GroupOffsets.offsets[mask]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(groups + count), _mm_add_epi16(next, offsets));
    count += unsigned(__builtin_popcount(mask));
    next = _mm_add_epi16(next, _mm_set1_epi16(4 * BytesPerGroup));
  }
};

inline std::int32_t load_group(const std::uint8_t* p) {
  std::int32_t v;
  __builtin_memcpy(&v, p, sizeof(v));
  return v;
}

// ---- Accumulator vectors ----

#if defined(KERNELS_AVX512)
using vec_t = __m512i;
// 16 of the 32 registers: two tiles cover a half, and a widened byte column never spills
constexpr unsigned RegsPerTile = 16;
constexpr unsigned ByteRegsPerTile = 16;
inline vec_t vec_load(const void* p) { return _mm512_load_si512(p); }
inline void vec_store(void* p, vec_t v) { _mm512_store_si512(p, v); }
inline vec_t vec_add_16(vec_t a, vec_t b) { return _mm512_add_epi16(a, b); }
inline vec_t vec_sub_16(vec_t a, vec_t b) { return _mm512_sub_epi16(a, b); }
inline vec_t vec_load_weights(const std::int8_t* p) {
  return _mm512_cvtepi8_epi16(_mm256_load_si256(reinterpret_cast<const __m256i*>(p)));
}
constexpr ByteOrder PackOrder = ByteOrder::FourLanes;
// Two vectors of sums clamped to [0, 127] bytes, in the order packs leaves them (per
// 128-bit lane), and their non-zero groups listed
inline void store_clipped(std::uint8_t* out, vec_t a, vec_t b, GroupLister& lister) {
  const vec_t zero = _mm512_setzero_si512();
  const vec_t bytes = _mm512_packs_epi16(_mm512_max_epi16(a, zero), _mm512_max_epi16(b, zero));
  _mm512_store_si512(out, bytes);
  // Bytes are at most 127, so a group is non-zero exactly when it is positive
  const unsigned mask = _mm512_cmpgt_epi32_mask(bytes, zero);
  lister.append_sixteen(mask);
}
#elif defined(KERNELS_AVX2)
using vec_t = __m256i;
// Widening bytes takes a register of its own, so their tiles are half as high: the
// accumulating registers then never spill to memory.
constexpr unsigned RegsPerTile = 16;
constexpr unsigned ByteRegsPerTile = 8;
inline vec_t vec_load(const void* p) { return _mm256_load_si256(static_cast<const vec_t*>(p)); }
inline void vec_store(void* p, vec_t v) { _mm256_store_si256(static_cast<vec_t*>(p), v); }
inline vec_t vec_add_16(vec_t a, vec_t b) { return _mm256_add_epi16(a, b); }
inline vec_t vec_sub_16(vec_t a, vec_t b) { return _mm256_sub_epi16(a, b); }
inline vec_t vec_load_weights(const std::int8_t* p) {
  return _mm256_cvtepi8_epi16(_mm_load_si128(reinterpret_cast<const __m128i*>(p)));
}
constexpr ByteOrder PackOrder = ByteOrder::TwoLanes;
inline void store_clipped(std::uint8_t* out, vec_t a, vec_t b, GroupLister& lister) {
  const vec_t zero = _mm256_setzero_si256();
  const vec_t bytes = _mm256_packs_epi16(_mm256_max_epi16(a, zero), _mm256_max_epi16(b, zero));
  _mm256_store_si256(reinterpret_cast<vec_t*>(out), bytes);
  lister.append(unsigned(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(bytes, zero)))));
}
#else
using vec_t = __m128i;
constexpr unsigned RegsPerTile = 8;
constexpr unsigned ByteRegsPerTile = 4;
inline vec_t vec_load(const void* p) { return _mm_load_si128(static_cast<const vec_t*>(p)); }
inline void vec_store(void* p, vec_t v) { _mm_store_si128(static_cast<vec_t*>(p), v); }
inline vec_t vec_add_16(vec_t a, vec_t b) { return _mm_add_epi16(a, b); }
inline vec_t vec_sub_16(vec_t a, vec_t b) { return _mm_sub_epi16(a, b); }
inline vec_t vec_load_weights(const std::int8_t* p) {
  const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
  return _mm_srai_epi16(_mm_unpacklo_epi8(bytes, bytes), 8); // each byte sign-extended
}
constexpr ByteOrder PackOrder = ByteOrder::Plain;
inline void store_clipped(std::uint8_t* out, vec_t a, vec_t b, GroupLister& lister) {
  const vec_t zero = _mm_setzero_si128();
  const vec_t bytes = _mm_packs_epi16(_mm_max_epi16(a, zero), _mm_max_epi16(b, zero));
  _mm_store_si128(reinterpret_cast<vec_t*>(out), bytes);
  lister.append_four(unsigned(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpgt_epi32(bytes, zero)))));
}
#endif

inline vec_t vec_load_weights(const std::int16_t* p) { return vec_load(p); }

constexpr unsigned LanesPerVector = sizeof(vec_t) / sizeof(std::int16_t);

template<typename WeightType>
constexpr unsigned Regs = sizeof(WeightType) == 1 ? ByteRegsPerTile : RegsPerTile;
template<typename WeightType>
constexpr unsigned Tile = Regs<WeightType>* LanesPerVector;
static_assert(Half % Tile<std::int8_t> == 0 && Half % Tile<std::int16_t> == 0);
static_assert(Regs<std::int8_t> % 2 == 0, "clipping packs pairs of registers");

// Applies the removed and added columns of one step to a tile held in registers
template<typename WeightType, unsigned R>
inline void apply_columns(vec_t* regs, const WeightType* weights, unsigned offset,
                          FeatureList removed, FeatureList added) {
  for (unsigned i = 0; i < removed.count; ++i)
  {
    const WeightType* column = weights + std::size_t(removed.index[i]) * Half + offset;
    for (unsigned k = 0; k < R; ++k)
      regs[k] = vec_sub_16(regs[k], vec_load_weights(column + k * LanesPerVector));
  }
  for (unsigned i = 0; i < added.count; ++i)
  {
    const WeightType* column = weights + std::size_t(added.index[i]) * Half + offset;
    for (unsigned k = 0; k < R; ++k)
      regs[k] = vec_add_16(regs[k], vec_load_weights(column + k * LanesPerVector));
  }
}

// The material sums of a perspective: eight 32-bit values, side by side for each feature
#if defined(KERNELS_AVX2)
constexpr unsigned PsqtVectors = 1;
using pvec_t = __m256i;
inline pvec_t pvec_load(const std::int32_t* p) { return _mm256_loadu_si256(reinterpret_cast<const pvec_t*>(p)); }
inline void pvec_store(std::int32_t* p, pvec_t v) { _mm256_storeu_si256(reinterpret_cast<pvec_t*>(p), v); }
inline pvec_t pvec_add(pvec_t a, pvec_t b) { return _mm256_add_epi32(a, b); }
inline pvec_t pvec_sub(pvec_t a, pvec_t b) { return _mm256_sub_epi32(a, b); }
#else
constexpr unsigned PsqtVectors = 2;
using pvec_t = __m128i;
inline pvec_t pvec_load(const std::int32_t* p) { return _mm_loadu_si128(reinterpret_cast<const pvec_t*>(p)); }
inline void pvec_store(std::int32_t* p, pvec_t v) { _mm_storeu_si128(reinterpret_cast<pvec_t*>(p), v); }
inline pvec_t pvec_add(pvec_t a, pvec_t b) { return _mm_add_epi32(a, b); }
inline pvec_t pvec_sub(pvec_t a, pvec_t b) { return _mm_sub_epi32(a, b); }
#endif
constexpr unsigned PsqtLanes = sizeof(pvec_t) / 4;

inline void apply_psqt(pvec_t* sums, const std::int32_t* weights, FeatureList removed, FeatureList added) {
  for (unsigned i = 0; i < removed.count; ++i)
    for (unsigned k = 0; k < PsqtVectors; ++k)
      sums[k] = pvec_sub(sums[k], pvec_load(weights + std::size_t(removed.index[i]) * 8 + k * PsqtLanes));
  for (unsigned i = 0; i < added.count; ++i)
    for (unsigned k = 0; k < PsqtVectors; ++k)
      sums[k] = pvec_add(sums[k], pvec_load(weights + std::size_t(added.index[i]) * 8 + k * PsqtLanes));
}

// First, so that their scattered loads are under way while the columns are summed
void update_psqt(const ColumnUpdate& u) {
  pvec_t sums[PsqtVectors];
  for (unsigned k = 0; k < PsqtVectors; ++k)
    sums[k] = pvec_load(u.psqtSrc + k * PsqtLanes);
  apply_psqt(sums, u.psqtWeights, u.removed1, u.added1);
  for (unsigned k = 0; k < PsqtVectors; ++k)
    pvec_store(u.psqtMid + k * PsqtLanes, sums[k]);
  if (!u.dst)
    return;
  apply_psqt(sums, u.psqtWeights, u.removed2, u.added2);
  for (unsigned k = 0; k < PsqtVectors; ++k)
    pvec_store(u.psqtDst + k * PsqtLanes, sums[k]);
}

// One tile stays in registers while all removed and added columns of both steps are
// applied and both targets written; the last sums are clipped while they are at hand.
// The fields are copied first: the vector stores may alias anything in memory, so they
// would have to be read again after each store.
template<typename WeightType>
void update_tiles(const WeightType* weights, const ColumnUpdate& u) {
  constexpr unsigned R = Regs<WeightType>;
  const std::int16_t* const src = u.src;
  std::int16_t* const mid = u.mid;
  std::int16_t* const dst = u.dst;
  const FeatureList removed1 = u.removed1, added1 = u.added1;
  const FeatureList removed2 = u.removed2, added2 = u.added2;
  std::uint8_t* const clipped = u.clipped;
  GroupLister lister(u.groups, u.groupCount ? *u.groupCount : 0, u.firstGroup);

  vec_t regs[R];
  for (unsigned offset = 0; offset < Half; offset += Tile<WeightType>)
  {
    for (unsigned k = 0; k < R; ++k)
      regs[k] = vec_load(src + offset + k * LanesPerVector);
    apply_columns<WeightType, R>(regs, weights, offset, removed1, added1);
    for (unsigned k = 0; k < R; ++k)
      vec_store(mid + offset + k * LanesPerVector, regs[k]);
    if (dst)
    {
      apply_columns<WeightType, R>(regs, weights, offset, removed2, added2);
      for (unsigned k = 0; k < R; ++k)
        vec_store(dst + offset + k * LanesPerVector, regs[k]);
    }
    // Unrolled, or the tile would have to live in memory to be indexed
    if (clipped)
#if defined(__clang__)
#pragma unroll
#else
#pragma GCC unroll 16
#endif
      for (unsigned k = 0; k < R; k += 2)
        store_clipped(clipped + offset + k * LanesPerVector, regs[k], regs[k + 1], lister);
  }
  if (u.groupCount)
    *u.groupCount = lister.count;
}

void update_columns(const ColumnUpdate& u) {
  if (u.psqtWeights)
    update_psqt(u);
  if (u.byteWeights)
    update_tiles(u.byteWeights, u);
  else
    update_tiles(u.wordWeights, u);
}

void clip(const std::int16_t* sums, std::uint8_t* out, std::uint16_t* groups, unsigned* groupCount,
          unsigned firstGroup) {
  GroupLister lister(groups, *groupCount, firstGroup);
  for (unsigned j = 0; j < Half; j += 2 * LanesPerVector)
    store_clipped(out + j, vec_load(sums + j), vec_load(sums + j + LanesPerVector), lister);
  *groupCount = lister.count;
}

// ---- Byte dot products of the layers ----

// Groups of four input times weight products added into 32-bit sums: one instruction
// with VNNI, else through 16-bit pairs, which inputs of at most 127 never saturate
// (GCC copies every sum to a fresh register around the intrinsics, so it gets the
// instruction itself)
#if defined(KERNELS_AVX2)
inline __m256i dot_add_32(__m256i sum, __m256i in, __m256i w) {
#if defined(KERNELS_VNNI512)
#if defined(__GNUC__) && !defined(__clang__)
  asm("vpdpbusd %2, %1, %0"
      : "+v"(sum)
      : "v"(in), "vm"(w));
  return sum;
#else
  return _mm256_dpbusd_epi32(sum, in, w);
#endif
#elif defined(KERNELS_AVXVNNI)
#if defined(__GNUC__) && !defined(__clang__)
  asm("%{vex%} vpdpbusd %2, %1, %0"
      : "+x"(sum)
      : "x"(in), "xm"(w));
  return sum;
#else
  return _mm256_dpbusd_avx_epi32(sum, in, w);
#endif
#else
  return _mm256_add_epi32(sum, _mm256_madd_epi16(_mm256_maddubs_epi16(in, w), _mm256_set1_epi16(1)));
#endif
}
#endif

#if !defined(KERNELS_AVX2)
inline __m128i dot_add_32(__m128i sum, __m128i in, __m128i w) {
  return _mm_add_epi32(sum, _mm_madd_epi16(_mm_maddubs_epi16(in, w), _mm_set1_epi16(1)));
}
#endif

#if defined(KERNELS_VNNI512) || defined(KERNELS_AVXVNNI)
constexpr bool HasDotInstruction = true;
#else
constexpr bool HasDotInstruction = false;
#endif

#if defined(KERNELS_AVX2)
using lvec_t = __m256i; // the layers' vectors: eight outputs of four bytes fill one
inline lvec_t lvec_load(const void* p) { return _mm256_loadu_si256(static_cast<const lvec_t*>(p)); }
inline void lvec_store(void* p, lvec_t v) { _mm256_storeu_si256(static_cast<lvec_t*>(p), v); }
inline lvec_t lvec_broadcast(std::int32_t x) { return _mm256_set1_epi32(x); }
inline lvec_t lvec_zero() { return _mm256_setzero_si256(); }
// The 16-bit sums, which a dot instruction makes unneeded
[[maybe_unused]] inline lvec_t lvec_add_16(lvec_t a, lvec_t b) { return _mm256_add_epi16(a, b); }
inline lvec_t lvec_add_32(lvec_t a, lvec_t b) { return _mm256_add_epi32(a, b); }
[[maybe_unused]] inline lvec_t lvec_dot_16(lvec_t in, lvec_t w) { return _mm256_maddubs_epi16(in, w); }
[[maybe_unused]] inline lvec_t lvec_widen_add(lvec_t sum, lvec_t narrow) {
  return _mm256_add_epi32(sum, _mm256_madd_epi16(narrow, _mm256_set1_epi16(1)));
}
inline std::int32_t lvec_total(lvec_t v) {
  __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4E));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xB1));
  return _mm_cvtsi128_si32(s);
}
#else
using lvec_t = __m128i;
inline lvec_t lvec_load(const void* p) { return _mm_loadu_si128(static_cast<const lvec_t*>(p)); }
inline void lvec_store(void* p, lvec_t v) { _mm_storeu_si128(static_cast<lvec_t*>(p), v); }
inline lvec_t lvec_broadcast(std::int32_t x) { return _mm_set1_epi32(x); }
inline lvec_t lvec_zero() { return _mm_setzero_si128(); }
inline lvec_t lvec_add_16(lvec_t a, lvec_t b) { return _mm_add_epi16(a, b); }
inline lvec_t lvec_add_32(lvec_t a, lvec_t b) { return _mm_add_epi32(a, b); }
inline lvec_t lvec_dot_16(lvec_t in, lvec_t w) { return _mm_maddubs_epi16(in, w); }
inline lvec_t lvec_widen_add(lvec_t sum, lvec_t narrow) {
  return _mm_add_epi32(sum, _mm_madd_epi16(narrow, _mm_set1_epi16(1)));
}
inline std::int32_t lvec_total(lvec_t s) {
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4E));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xB1));
  return _mm_cvtsi128_si32(s);
}
#endif

// Up to 32 sums held in registers clipped into 32 bytes: the saturating narrowings do the
// upper clamp, a maximum the lower one.
#if defined(KERNELS_AVX2)
template<unsigned Vectors>
inline void clip_sums(const lvec_t* sums, const ClippedSums& clipped) {
  static_assert(Vectors <= 4);
  const __m128i bits = _mm_cvtsi32_si128(int(clipped.shift));
  auto shifted = [&](unsigned k) { return k < Vectors ? _mm256_sra_epi32(sums[k], bits) : lvec_zero(); };
  const __m256i words01 = _mm256_packs_epi32(shifted(0), shifted(1));
  const __m256i words23 = _mm256_packs_epi32(shifted(2), shifted(3));
  const __m256i bytes = _mm256_max_epi8(_mm256_packs_epi16(words01, words23), lvec_zero());
  // The packs work per 128-bit lane: the runs of four come as 0, 2, 4, 6, 1, 3, 5, 7
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  lvec_store(clipped.bytes, _mm256_permutevar8x32_epi32(bytes, order));
}
#else
template<unsigned Vectors>
inline void clip_sums(const lvec_t* sums, const ClippedSums& clipped) {
  static_assert(Vectors % 2 == 0 && Vectors <= 8);
  const __m128i bits = _mm_cvtsi32_si128(int(clipped.shift));
  __m128i words[4] = { lvec_zero(), lvec_zero(), lvec_zero(), lvec_zero() };
  for (unsigned k = 0; k < Vectors; k += 2)
    words[k / 2] = _mm_max_epi16(_mm_packs_epi32(_mm_sra_epi32(sums[k], bits), _mm_sra_epi32(sums[k + 1], bits)),
                                 lvec_zero());
  lvec_store(clipped.bytes, _mm_packs_epi16(words[0], words[1]));
  lvec_store(clipped.bytes + 16, _mm_packs_epi16(words[2], words[3]));
}
#endif

// The sums written as they are, or clipped when the next layer wants bytes
template<unsigned Vectors>
inline void store_sums(const lvec_t* sums, std::int32_t* out, const ClippedSums& clipped) {
  if (clipped.bytes)
    return clip_sums<Vectors>(sums, clipped);
  for (unsigned k = 0; k < Vectors; ++k)
    lvec_store(out + k * sizeof(lvec_t) / 4, sums[k]);
}

constexpr unsigned SparseOutputs = 8;
constexpr unsigned ShortestNarrowRun = 8;
constexpr unsigned ColumnBytes = SparseOutputs * BytesPerGroup;
constexpr unsigned SparseVectors = ColumnBytes / sizeof(lvec_t);
// A group's weights lie at this multiple of its byte offset, a scale the addressing takes
constexpr unsigned ColumnScale = ColumnBytes / BytesPerGroup;

// The sums stay in registers: one vector holds all eight outputs (two without AVX2).
// Without a dot instruction into 32 bits the products of up to stepsPerWidening groups
// are added in 16 bits before they are widened. Independent chains keep more products in
// flight; the loops run to precomputed ends, as the list is read by byte offsets that
// address the input and the weights without further arithmetic.
void sparse_eight(const std::int8_t* columns, const std::int32_t* biases,
                  const std::uint8_t* input, const std::uint16_t* groups, unsigned count,
                  unsigned stepsPerWidening, std::int32_t* out, const ClippedSums& clipped) {
  constexpr unsigned Chains = 4;
  constexpr unsigned NarrowChains = 2;
  lvec_t sums[Chains][SparseVectors];
  for (unsigned c = 0; c < Chains; ++c)
    for (unsigned k = 0; k < SparseVectors; ++k)
      sums[c][k] = c == 0 ? lvec_load(biases + k * sizeof(lvec_t) / 4) : lvec_zero();
  auto in = [&](std::size_t offset) {
    return lvec_broadcast(load_group(input + offset));
  };
  auto weights = [&](std::size_t offset, unsigned k) {
    return lvec_load(columns + offset * ColumnScale + k * sizeof(lvec_t));
  };

  const std::uint16_t* g = groups;
  const std::uint16_t* const end = groups + count;
  // Short runs of 16-bit sums cost more loop control than the widenings they save
  // (measured with 2 to 4 groups per widening), so they start at a longer run
  if (HasDotInstruction || stepsPerWidening < ShortestNarrowRun)
  {
    const std::uint16_t* const chainsEnd = groups + count / Chains * Chains;
    for (; g != chainsEnd; g += Chains)
      for (unsigned c = 0; c < Chains; ++c)
      {
        const lvec_t x = in(g[c]);
        for (unsigned k = 0; k < SparseVectors; ++k)
          sums[c][k] = dot_add_32(sums[c][k], x, weights(g[c], k));
      }
  }
  else
    while (end - g >= NarrowChains)
    {
      const std::size_t rounds = std::size_t(end - g) / NarrowChains;
      const std::size_t n = rounds < stepsPerWidening ? rounds : stepsPerWidening;
      lvec_t narrow[NarrowChains][SparseVectors];
      for (unsigned c = 0; c < NarrowChains; ++c)
        for (unsigned k = 0; k < SparseVectors; ++k)
          narrow[c][k] = lvec_zero();
      for (std::size_t r = 0; r < n; ++r, g += NarrowChains)
        for (unsigned c = 0; c < NarrowChains; ++c)
        {
          const lvec_t x = in(g[c]);
          for (unsigned k = 0; k < SparseVectors; ++k)
            narrow[c][k] = lvec_add_16(narrow[c][k], lvec_dot_16(x, weights(g[c], k)));
        }
      for (unsigned c = 0; c < NarrowChains; ++c)
        for (unsigned k = 0; k < SparseVectors; ++k)
          sums[c][k] = lvec_widen_add(sums[c][k], narrow[c][k]);
    }
  for (; g != end; ++g)
  {
    const lvec_t x = in(*g);
    for (unsigned k = 0; k < SparseVectors; ++k)
      sums[0][k] = dot_add_32(sums[0][k], x, weights(*g, k));
  }
  lvec_t totals[SparseVectors];
  for (unsigned k = 0; k < SparseVectors; ++k)
  {
    totals[k] = sums[0][k];
    for (unsigned c = 1; c < Chains; ++c)
      totals[k] = lvec_add_32(totals[k], sums[c][k]);
  }
  store_sums<SparseVectors>(totals, out, clipped);
}

// Each group of four inputs is broadcast and multiplied with the weights of all outputs at
// once, so no sums need folding; exact, as a pair of products never saturates 16 bits.
template<unsigned Outputs>
void dense_columns_of(const std::int8_t* columns, const std::int32_t* biases,
                      const std::uint8_t* input, unsigned inputGroups, std::int32_t* out,
                      const ClippedSums& clipped) {
  constexpr unsigned PerVector = sizeof(lvec_t) / 4;
  constexpr unsigned Vectors = Outputs / PerVector;
  lvec_t sums[Vectors];
  for (unsigned k = 0; k < Vectors; ++k)
    sums[k] = lvec_load(biases + k * PerVector);
  for (unsigned g = 0; g < inputGroups; ++g)
  {
    const lvec_t in = lvec_broadcast(load_group(input + g * BytesPerGroup));
    const std::int8_t* column = columns + std::size_t(g) * Outputs * BytesPerGroup;
    for (unsigned k = 0; k < Vectors; ++k)
      sums[k] = dot_add_32(sums[k], in, lvec_load(column + k * sizeof(lvec_t)));
  }
  store_sums<Vectors>(sums, out, clipped);
}

void dense_columns(const std::int8_t* columns, const std::int32_t* biases,
                   const std::uint8_t* input, unsigned inputGroups, unsigned outputs,
                   std::int32_t* out, const ClippedSums& clipped) {
  if (outputs == 32)
    dense_columns_of<32>(columns, biases, input, inputGroups, out, clipped);
  else
    dense_columns_of<16>(columns, biases, input, inputGroups, out, clipped);
}

std::int32_t row_dot(const std::uint8_t* input, const std::int8_t* row, unsigned length) {
  lvec_t sum = lvec_zero();
  for (unsigned i = 0; i < length; i += sizeof(lvec_t))
    sum = dot_add_32(sum, lvec_load(input + i), lvec_load(row + i));
  return lvec_total(sum);
}

#if defined(KERNELS_VNNI512)
constexpr IsaLevel Level = IsaLevel::AVX512VNNI;
#elif defined(KERNELS_AVX512)
constexpr IsaLevel Level = IsaLevel::AVX512;
#elif defined(KERNELS_AVXVNNI)
constexpr IsaLevel Level = IsaLevel::AVXVNNI;
#elif defined(KERNELS_AVX2)
constexpr IsaLevel Level = IsaLevel::AVX2;
#else
constexpr IsaLevel Level = IsaLevel::SSSE3;
#endif

} // namespace

extern const Kernels TALOX_KERNELS_NAME;
const Kernels TALOX_KERNELS_NAME = { Level, PackOrder, update_columns, clip, sparse_eight, dense_columns, row_dot };

#else

// A target without vector code has no kernels: the scalar code runs.
extern const Kernels TALOX_KERNELS_NAME;
const Kernels TALOX_KERNELS_NAME = { IsaLevel::Generic, ByteOrder::Plain, nullptr, nullptr, nullptr, nullptr, nullptr };

#endif

} // namespace Kordavin::Eval::NNUE
