#ifndef TESTS_SUPPORT_H_INCLUDED
#define TESTS_SUPPORT_H_INCLUDED

#include <string>

namespace TestSupport {

// Fills the static tables once per test process.
void init_engine_tables();

// Path of a file below ../shared/data.
std::string data_path(const std::string& relative);

} // namespace TestSupport

#endif
