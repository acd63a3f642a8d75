#ifndef TESTS_SUPPORT_H_INCLUDED
#define TESTS_SUPPORT_H_INCLUDED

#include <string>

#include "frontend/startup.h"

namespace TestSupport {

using Kordavin::init_engine_tables;

// Path of a file below tests/data in the repository.
std::string data_path(const std::string& relative);

// The data too large for the repository (5-piece tables, a real book) lies in the folder named
// by this environment variable; the tests that need it skip without it.
constexpr const char* LargeDataVariable = "TALOX_TEST_DATA";
bool has_large_data();
std::string large_data_path(const std::string& relative);
std::string large_data_skip_reason();

} // namespace TestSupport

// Skips the running test when the large test data is not given.
#define SKIP_WITHOUT_LARGE_DATA()     \
  if (!TestSupport::has_large_data()) \
  GTEST_SKIP() << TestSupport::large_data_skip_reason()

#endif
