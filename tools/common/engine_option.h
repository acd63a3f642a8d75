#ifndef TOOLS_COMMON_ENGINE_OPTION_H_INCLUDED
#define TOOLS_COMMON_ENGINE_OPTION_H_INCLUDED

#include <string>
#include <utility>

namespace Kordavin::Tools {

// An engine option given as NAME=VALUE on a tool's command line: false without a name or '='.
// The value may be empty or hold further '=' signs.
inline bool parse_engine_option(const std::string& text, std::pair<std::string, std::string>& option) {
  const std::size_t eq = text.find('=');
  if (eq == std::string::npos || eq == 0)
    return false;
  option = { text.substr(0, eq), text.substr(eq + 1) };
  return true;
}

} // namespace Kordavin::Tools

#endif
