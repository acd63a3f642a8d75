#ifndef TESTS_EPD_SUITE_H_INCLUDED
#define TESTS_EPD_SUITE_H_INCLUDED

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace TestSupport {

struct PerftCase {
  std::string fen;
  std::vector<std::pair<int, uint64_t>> counts; // depth, leaf nodes
};

// Reads "FEN ;D1 n ;D2 n ..." lines; '#' lines are comments. Reading none fails the test.
std::vector<PerftCase> read_perft_suite(const std::string& path);

} // namespace TestSupport

#endif
