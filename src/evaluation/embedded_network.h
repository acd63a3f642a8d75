#ifndef EMBEDDED_NETWORK_H_INCLUDED
#define EMBEDDED_NETWORK_H_INCLUDED

#include <string_view>

namespace Kordavin::Eval::NNUE {

// The bytes of the default network file, built into the binary.
std::string_view embedded_network();

} // namespace Kordavin::Eval::NNUE

#endif // #ifndef EMBEDDED_NETWORK_H_INCLUDED
