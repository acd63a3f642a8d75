#include "evaluation/nnue/nnue_kernels.h"

namespace Kordavin::Eval::NNUE {

// The tables of the levels this build compiled (see the kernels folder)
#if defined(TALOX_DISPATCH)
extern const Kernels KernelsSsse3, KernelsAvx2, KernelsAvxVnni, KernelsAvx512, KernelsAvx512Vnni;
#else
extern const Kernels KernelsNative;
#endif

namespace {

const Kernels* const CompiledKernels[] = {
#if defined(TALOX_DISPATCH)
  &KernelsAvx512Vnni, &KernelsAvx512, &KernelsAvxVnni, &KernelsAvx2, &KernelsSsse3
#else
  &KernelsNative
#endif
};

const Kernels* initial_kernels() {
  return kernels_for(network_level());
}

const Kernels* activeKernels = initial_kernels();

} // namespace

unsigned natural_group(ByteOrder order, unsigned stored) {
  // A pair of registers of lanes 128-bit lanes is packed into one: each lane takes eight
  // bytes (two groups) of the first register's lane, then eight of the second's
  const unsigned lanes = 1u << unsigned(order); // Plain, TwoLanes, FourLanes: 1, 2, 4
  const unsigned pairGroups = 4 * lanes;
  const unsigned at = stored % pairGroups;
  const unsigned lane = at / 4, second = at % 4 / 2, within = at % 2;
  return stored - at + second * 2 * lanes + lane * 2 + within;
}

const Kernels* kernels_for(IsaLevel level) {
  if (level == IsaLevel::Generic || !cpu_supports(level))
    return nullptr;
  for (const Kernels* k : CompiledKernels)
    if (k->level == level)
      return k;
  return nullptr;
}

const Kernels* active_kernels() {
  return activeKernels;
}

bool use_kernels(IsaLevel level) {
  const Kernels* k = kernels_for(level);
  if (!k && level != IsaLevel::Generic)
    return false;
  activeKernels = k;
  return true;
}

} // namespace Kordavin::Eval::NNUE
