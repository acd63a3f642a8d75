#include <cstdlib>

#include "support.h"

namespace TestSupport {

std::string data_path(const std::string& relative) {
  return std::string(TALOX_DATA_DIR) + "/" + relative;
}

bool has_large_data() {
  const char* dir = std::getenv(LargeDataVariable);
  // A variable that is set but empty counts as not given.
  return dir && *dir;
}

std::string large_data_path(const std::string& relative) {
  const char* dir = std::getenv(LargeDataVariable);
  return std::string(dir ? dir : "") + "/" + relative;
}

std::string large_data_skip_reason() {
  return std::string("needs the large test data (5-piece Syzygy tables, polyglot/performance.bin):"
                     " set ")
         + LargeDataVariable + " to its folder, as .ci/run does";
}

} // namespace TestSupport
