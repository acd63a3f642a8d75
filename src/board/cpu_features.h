#ifndef CPU_FEATURES_H_INCLUDED
#define CPU_FEATURES_H_INCLUDED

namespace Kordavin {

// Instruction-set levels of the network code, each including the ones before it.
enum class IsaLevel {
  Generic,
  SSSE3,
  AVX2,
  AVXVNNI,
  AVX512,
  AVX512VNNI
};

// Whether this processor (and its operating system, for the wide registers) runs the level.
bool cpu_supports(IsaLevel level);

// The level the network code runs at: in a dispatching build the widest one the processor
// has, else the one the whole build was compiled for.
IsaLevel network_level();

// The level's name as the start-up lines and "compiler" show it.
const char* isa_name(IsaLevel level);

// True when the network code was compiled for several levels and is chosen at start-up.
bool dispatches_network_code();

} // namespace Kordavin

#endif // #ifndef CPU_FEATURES_H_INCLUDED
