#ifndef MATCH_PGN_H_INCLUDED
#define MATCH_PGN_H_INCLUDED

#include <string>

#include "game.h"

namespace Kordavin::Match {

struct PgnHeader {
  std::string event;
  std::string date; // YYYY.MM.DD
  int round = 1;
  std::string timeControl[2]; // of the first and the second engine
};

// One game as PGN text, tags, movetext with comments and result, ending in a blank line.
std::string format_pgn(const GameRecord& g, const PgnHeader& h);

std::string pgn_termination(Termination t);

} // namespace Kordavin::Match

#endif
