#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "epd_suite.h"

namespace TestSupport {

std::vector<PerftCase> read_perft_suite(const std::string& path) {
  std::vector<PerftCase> cases;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line))
  {
    if (line.empty() || line[0] == '#')
      continue;
    PerftCase c;
    size_t semi = line.find(';');
    c.fen = line.substr(0, semi);
    while (!c.fen.empty() && c.fen.back() == ' ')
      c.fen.pop_back();
    std::istringstream rest(semi == std::string::npos ? "" : line.substr(semi));
    std::string tag;
    uint64_t n;
    while (rest >> tag >> n)
      c.counts.emplace_back(std::stoi(tag.substr(2)), n);
    cases.push_back(c);
  }
  // A missing or empty suite would let every test over it pass without checking anything
  if (cases.empty())
    ADD_FAILURE() << "no perft cases read from " << path;
  return cases;
}

} // namespace TestSupport
