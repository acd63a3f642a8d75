#include "evaluation/embedded_network.h"

#include "evaluation/evaluate.h"

// The build names the folder of the default network file; the assembler copies the file in,
// so the engine plays with it from any working directory
#ifndef TALOX_NETWORK_DIR
#error "TALOX_NETWORK_DIR must name the folder of the default network file"
#endif

asm(".section .rodata\n"
    ".balign 64\n"
    "talox_embedded_network_begin:\n"
    ".incbin \"" TALOX_NETWORK_DIR "/" EvalFileDefaultName "\"\n"
    "talox_embedded_network_end:\n"
    ".previous\n");

extern "C" {
__attribute__((visibility("hidden"))) extern const char talox_embedded_network_begin[];
__attribute__((visibility("hidden"))) extern const char talox_embedded_network_end[];
}

namespace Kordavin::Eval::NNUE {

std::string_view embedded_network() {
  return std::string_view(talox_embedded_network_begin,
                          std::size_t(talox_embedded_network_end - talox_embedded_network_begin));
}

} // namespace Kordavin::Eval::NNUE
