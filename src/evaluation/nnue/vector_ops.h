#ifndef NNUE_VECTOR_OPS_H_INCLUDED
#define NNUE_VECTOR_OPS_H_INCLUDED

#include <cstdint>

#include "evaluation/nnue/nnue_common.h"

// Byte dot products of the layers, one overload per vector width the build target has.
namespace Kordavin::Eval::NNUE::VecOps {

#if defined(USE_AVX2) || defined(USE_SSSE3)

template<typename V> V zero();
template<typename V> V loadu(const void* p);
template<typename V> V broadcast_32(std::int32_t x);

template<> inline __m128i zero<__m128i>() { return _mm_setzero_si128(); }
template<> inline __m128i loadu<__m128i>(const void* p) {
  return _mm_loadu_si128(static_cast<const __m128i*>(p));
}
template<> inline __m128i broadcast_32<__m128i>(std::int32_t x) { return _mm_set1_epi32(x); }
inline void storeu(void* p, __m128i v) { _mm_storeu_si128(static_cast<__m128i*>(p), v); }
// Pairs of unsigned input times signed weight, summed into 16 bits
inline __m128i dot_16(__m128i in, __m128i w) { return _mm_maddubs_epi16(in, w); }
inline __m128i add_16(__m128i a, __m128i b) { return _mm_add_epi16(a, b); }
inline __m128i add_32(__m128i a, __m128i b) { return _mm_add_epi32(a, b); }
inline __m128i widen_add(__m128i sum, __m128i narrow) {
  return _mm_add_epi32(sum, _mm_madd_epi16(narrow, _mm_set1_epi16(1)));
}
// The four sums of each register added up, in register order
inline __m128i fold(__m128i a, __m128i b, __m128i c, __m128i d) {
  return _mm_hadd_epi32(_mm_hadd_epi32(a, b), _mm_hadd_epi32(c, d));
}

#if defined(USE_AVX2)
template<> inline __m256i zero<__m256i>() { return _mm256_setzero_si256(); }
template<> inline __m256i loadu<__m256i>(const void* p) {
  return _mm256_loadu_si256(static_cast<const __m256i*>(p));
}
template<> inline __m256i broadcast_32<__m256i>(std::int32_t x) { return _mm256_set1_epi32(x); }
inline void storeu(void* p, __m256i v) { _mm256_storeu_si256(static_cast<__m256i*>(p), v); }
inline __m256i dot_16(__m256i in, __m256i w) { return _mm256_maddubs_epi16(in, w); }
inline __m256i add_16(__m256i a, __m256i b) { return _mm256_add_epi16(a, b); }
inline __m256i add_32(__m256i a, __m256i b) { return _mm256_add_epi32(a, b); }
inline __m256i widen_add(__m256i sum, __m256i narrow) {
  return _mm256_add_epi32(sum, _mm256_madd_epi16(narrow, _mm256_set1_epi16(1)));
}
inline __m128i fold(__m256i a, __m256i b, __m256i c, __m256i d) {
  const __m256i folded = _mm256_hadd_epi32(_mm256_hadd_epi32(a, b), _mm256_hadd_epi32(c, d));
  return _mm_add_epi32(_mm256_castsi256_si128(folded), _mm256_extracti128_si256(folded, 1));
}
#endif

#if defined(USE_AVX512)
template<> inline __m512i zero<__m512i>() { return _mm512_setzero_si512(); }
template<> inline __m512i loadu<__m512i>(const void* p) { return _mm512_loadu_si512(p); }
template<> inline __m512i broadcast_32<__m512i>(std::int32_t x) { return _mm512_set1_epi32(x); }
inline void storeu(void* p, __m512i v) { _mm512_storeu_si512(p, v); }
inline __m512i dot_16(__m512i in, __m512i w) { return _mm512_maddubs_epi16(in, w); }
inline __m512i add_16(__m512i a, __m512i b) { return _mm512_add_epi16(a, b); }
inline __m512i add_32(__m512i a, __m512i b) { return _mm512_add_epi32(a, b); }
inline __m512i widen_add(__m512i sum, __m512i narrow) {
  return _mm512_add_epi32(sum, _mm512_madd_epi16(narrow, _mm512_set1_epi16(1)));
}
// Masked extracts, as the plain ones and the cast draw a false warning from GCC 12
inline __m256i halves_added(__m512i a) {
  return _mm256_add_epi32(_mm512_maskz_extracti64x4_epi64(0xF, a, 0),
                          _mm512_maskz_extracti64x4_epi64(0xF, a, 1));
}

// Rows of whole 64-byte steps take 512-bit vectors, shorter ones 256-bit ones
template<bool Wide> struct RowVector { using type = __m256i; };
template<> struct RowVector<true> { using type = __m512i; };
inline __m128i fold(__m512i a, __m512i b, __m512i c, __m512i d) {
  return fold(halves_added(a), halves_added(b), halves_added(c), halves_added(d));
}
#endif

// Groups of four input times weight products added into 32-bit sums: one instruction
// with VNNI, else through 16-bit pairs, which inputs of at most 127 never saturate
// (GCC copies every sum to a fresh register around the intrinsics, so it gets the
// instruction itself)
#if defined(USE_VNNI) && defined(USE_AVX512)
inline __m512i dot_add_32(__m512i sum, __m512i in, __m512i w) {
#if defined(__GNUC__) && !defined(__clang__)
  asm("vpdpbusd %2, %1, %0" : "+v"(sum) : "v"(in), "vm"(w));
  return sum;
#else
  return _mm512_dpbusd_epi32(sum, in, w);
#endif
}
inline __m256i dot_add_32(__m256i sum, __m256i in, __m256i w) {
#if defined(__GNUC__) && !defined(__clang__)
  asm("vpdpbusd %2, %1, %0" : "+v"(sum) : "v"(in), "vm"(w));
  return sum;
#else
  return _mm256_dpbusd_epi32(sum, in, w);
#endif
}
#elif defined(USE_VNNI)
inline __m256i dot_add_32(__m256i sum, __m256i in, __m256i w) {
#if defined(__GNUC__) && !defined(__clang__)
  asm("%{vex%} vpdpbusd %2, %1, %0" : "+x"(sum) : "x"(in), "xm"(w));
  return sum;
#else
  return _mm256_dpbusd_avx_epi32(sum, in, w);
#endif
}
#else
#if defined(USE_AVX512)
inline __m512i dot_add_32(__m512i sum, __m512i in, __m512i w) { return widen_add(sum, dot_16(in, w)); }
#endif
#if defined(USE_AVX2)
inline __m256i dot_add_32(__m256i sum, __m256i in, __m256i w) { return widen_add(sum, dot_16(in, w)); }
#endif
inline __m128i dot_add_32(__m128i sum, __m128i in, __m128i w) { return widen_add(sum, dot_16(in, w)); }
#endif

// The widest vector that divides a layer's column of output weights
#if defined(USE_AVX512)
template<std::size_t Bytes> struct ColumnVector : RowVector<Bytes % 64 == 0> {};
#elif defined(USE_AVX2)
template<std::size_t Bytes> struct ColumnVector { using type = __m256i; };
#else
template<std::size_t Bytes> struct ColumnVector { using type = __m128i; };
#endif

#endif

} // namespace Kordavin::Eval::NNUE::VecOps

#endif // #ifndef NNUE_VECTOR_OPS_H_INCLUDED
