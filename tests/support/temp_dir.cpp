/*
 * Creates a uniquely named directory and removes it with its content on destruction; if creation
 * fails, the path stays empty and nothing is removed.
 */
#include "temp_dir.h"

#include <cstdlib>
#include <filesystem>
#include <vector>

#include <gtest/gtest.h>

namespace TestSupport {

TempDir::TempDir() {
  std::string templ = testing::TempDir() + "talox_nnue_XXXXXX";
  // mkdtemp replaces the X characters in place, so it needs a writable copy ending in a null
  // character.
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  const char* made = mkdtemp(buf.data());
  path_ = made ? made : "";
}

TempDir::~TempDir() {
  if (!path_.empty())
  {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
}

} // namespace TestSupport
