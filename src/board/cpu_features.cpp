#include "board/cpu_features.h"

#include <cpuid.h>

namespace Kordavin {

namespace {

// Register bits of the cpuid leaves
constexpr unsigned Leaf1EcxSsse3 = 1u << 9;
constexpr unsigned Leaf1EcxOsxsave = 1u << 27;
constexpr unsigned Leaf1EcxAvx = 1u << 28;
constexpr unsigned Leaf7EbxAvx2 = 1u << 5;
constexpr unsigned Leaf7EbxAvx512F = 1u << 16;
constexpr unsigned Leaf7EbxAvx512BW = 1u << 30;
constexpr unsigned Leaf7EbxAvx512VL = 1u << 31;
constexpr unsigned Leaf7EcxAvx512Vnni = 1u << 11;
constexpr unsigned Leaf7Sub1EaxAvxVnni = 1u << 4;
// Register state the operating system saves: SSE and AVX halves, then the AVX-512 ones
constexpr unsigned long long XcrYmm = 0x6;
constexpr unsigned long long XcrZmm = 0xE6;

struct Features {
  bool ssse3 = false, avx2 = false, avxVnni = false, avx512 = false, avx512Vnni = false;
};

// Read without the xgetbv intrinsic, which needs a target flag the baseline lacks
unsigned long long extended_control_register() {
  unsigned eax, edx;
  __asm__ volatile("xgetbv"
                   : "=a"(eax), "=d"(edx)
                   : "c"(0));
  return (static_cast<unsigned long long>(edx) << 32) | eax;
}

Features detect() {
  Features f;
  unsigned eax, ebx, ecx, edx;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx))
    return f;
  f.ssse3 = ecx & Leaf1EcxSsse3;
  const bool osSaves = (ecx & Leaf1EcxOsxsave) && (ecx & Leaf1EcxAvx);
  const unsigned long long xcr = osSaves ? extended_control_register() : 0;
  const bool ymm = (xcr & XcrYmm) == XcrYmm;
  const bool zmm = (xcr & XcrZmm) == XcrZmm;

  if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx))
    return f;
  f.avx2 = ymm && (ebx & Leaf7EbxAvx2);
  f.avx512 = f.avx2 && zmm && (ebx & Leaf7EbxAvx512F) && (ebx & Leaf7EbxAvx512BW)
             && (ebx & Leaf7EbxAvx512VL);
  f.avx512Vnni = f.avx512 && (ecx & Leaf7EcxAvx512Vnni);
  if (__get_cpuid_count(7, 1, &eax, &ebx, &ecx, &edx))
    f.avxVnni = f.avx2 && (eax & Leaf7Sub1EaxAvxVnni);
  return f;
}

const Features& features() {
  static const Features f = detect();
  return f;
}

// The level the compiler's target gives every file
constexpr IsaLevel CompiledLevel =
#if defined(__AVX512F__) && defined(__AVX512BW__) && defined(__AVX512VNNI__)
  IsaLevel::AVX512VNNI;
#elif defined(__AVX512F__) && defined(__AVX512BW__)
  IsaLevel::AVX512;
#elif defined(__AVX2__) && defined(__AVXVNNI__)
  IsaLevel::AVXVNNI;
#elif defined(__AVX2__)
  IsaLevel::AVX2;
#elif defined(__SSSE3__)
  IsaLevel::SSSE3;
#else
  IsaLevel::Generic;
#endif

IsaLevel widest_supported() {
  constexpr IsaLevel WidestFirst[] = { IsaLevel::AVX512VNNI, IsaLevel::AVX512, IsaLevel::AVXVNNI,
                                       IsaLevel::AVX2, IsaLevel::SSSE3 };
  for (IsaLevel level : WidestFirst)
    if (cpu_supports(level))
      return level;
  return IsaLevel::Generic;
}

} // namespace

bool cpu_supports(IsaLevel level) {
  const Features& f = features();
  switch (level)
  {
    case IsaLevel::Generic:
      return true;
    case IsaLevel::SSSE3:
      return f.ssse3;
    case IsaLevel::AVX2:
      return f.avx2;
    case IsaLevel::AVXVNNI:
      return f.avxVnni;
    case IsaLevel::AVX512:
      return f.avx512;
    case IsaLevel::AVX512VNNI:
      return f.avx512Vnni;
  }
  return false;
}

bool dispatches_network_code() {
#if defined(TALOX_DISPATCH)
  return true;
#else
  return false;
#endif
}

IsaLevel network_level() {
  static const IsaLevel level = dispatches_network_code() ? widest_supported() : CompiledLevel;
  return level;
}

const char* isa_name(IsaLevel level) {
  switch (level)
  {
    case IsaLevel::Generic:
      return "portable";
    case IsaLevel::SSSE3:
      return "ssse3";
    case IsaLevel::AVX2:
      return "avx2";
    case IsaLevel::AVXVNNI:
      return "avx-vnni";
    case IsaLevel::AVX512:
      return "avx512";
    case IsaLevel::AVX512VNNI:
      return "avx512-vnni";
  }
  return "unknown";
}

} // namespace Kordavin
