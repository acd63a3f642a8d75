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
