#ifndef MATCH_OPENINGS_H_INCLUDED
#define MATCH_OPENINGS_H_INCLUDED

#include <string>
#include <vector>

namespace Kordavin::Match {

struct OpeningFile {
  std::vector<std::string> fens;
  std::vector<std::string> problems; // one message per refused line
};

// Turns one FEN or EPD line into a full FEN (EPD lines get "0 1" counters); "" if it has too few fields.
std::string fen_of_line(const std::string& line);

// Reads FEN or EPD lines; empty lines and lines starting with '#' are skipped.
bool read_openings(const std::string& path, OpeningFile& out);

} // namespace Kordavin::Match

#endif
