#ifndef MATCH_BOARD_H_INCLUDED
#define MATCH_BOARD_H_INCLUDED

#include <string>
#include <vector>

#include "board/position.h"

namespace Kordavin::Match {

enum class Outcome {
  NONE,
  WHITE_WINS,
  BLACK_WINS,
  DRAW
};

// How a game ended by the rules; NONE while it goes on.
struct Verdict {
  Outcome outcome = Outcome::NONE;
  std::string reason;
};

// A game in progress on the engine's own board: legality, notation and the rules of the end.
class Board {
public:
  Board();
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  // Sets a FEN; returns why it was refused, or "" when it was set.
  std::string set(const std::string& fen);

  // The move named in UCI notation if it is legal here, else MOVE_NONE.
  Move parse(const std::string& uciMove) const;

  void play(Move m);

  // Mate, stalemate, threefold repetition, the fifty-move rule or a dead draw by material.
  Verdict verdict() const;

  const Position& position() const { return pos_; }
  const std::string& start_fen() const { return startFen_; }
  const std::vector<std::string>& uci_moves() const { return uciMoves_; }

private:
  bool threefold() const;

  Position pos_;
  StateListPtr states_;
  std::vector<Key> keys_;
  std::vector<std::string> uciMoves_;
  std::string startFen_;
};

bool insufficient_material(const Position& pos);

} // namespace Kordavin::Match

#endif
