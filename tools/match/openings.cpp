#include <fstream>
#include <sstream>

#include "openings.h"
#include "board/position.h"

namespace Kordavin::Match {

namespace {

constexpr int BoardFields = 4;

bool is_number(const std::string& s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

} // namespace

std::string fen_of_line(const std::string& line) {
  std::istringstream is(line);
  std::vector<std::string> words;
  std::string w;
  while (is >> w)
    words.push_back(w);
  if (words.size() < BoardFields)
    return "";
  std::string fen = words[0] + " " + words[1] + " " + words[2] + " " + words[3];
  // EPD operations may follow the fourth field, so words five and six are taken as counters only
  // if both are all digits.
  bool counters = words.size() >= 6 && is_number(words[4]) && is_number(words[5]);
  return fen + (counters ? " " + words[4] + " " + words[5] : std::string(" 0 1"));
}

bool read_openings(const std::string& path, OpeningFile& out) {
  std::ifstream in(path);
  if (!in)
    return false;
  std::string line;
  int number = 0;
  while (std::getline(in, line))
  {
    ++number;
    size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos || line[first] == '#')
      continue;
    std::string fen = fen_of_line(line);
    std::string problem = fen.empty() ? "too few fields" : Position::fen_problem(fen, false);
    if (problem.empty())
      out.fens.push_back(fen);
    else
      out.problems.push_back(path + ":" + std::to_string(number) + ": " + problem);
  }
  return true;
}

} // namespace Kordavin::Match
