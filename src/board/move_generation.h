#ifndef MOVE_GENERATION_H_INCLUDED
#define MOVE_GENERATION_H_INCLUDED

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "board/types.h"

namespace Kordavin {

class Position;

enum GenType {
  CAPTURES,
  QUIETS,
  QUIET_CHECKS,
  EVASIONS,
  NON_EVASIONS,
  LEGAL
};

// A move with its ordering score.
struct ExtMove {
  Move move;
  int value;

  operator Move() const { return move; }
  void operator=(Move m) { move = m; }

  // Inhibit unwanted implicit conversions to Move with an ambiguity.
  operator float() const = delete;
};

inline bool operator<(const ExtMove& f, const ExtMove& s) {
  return f.value < s.value;
}

template<GenType>
ExtMove* generate(const Position& pos, ExtMove* moveList);

// The moves of one generation type, generated on construction.
template<GenType T>
struct GeneratedMoves {

  explicit GeneratedMoves(const Position& pos) : last(generate<T>(pos, moveList)) {}
  const ExtMove* begin() const { return moveList; }
  const ExtMove* end() const { return last; }
  size_t size() const { return last - moveList; }
  bool contains(Move move) const {
    return std::find(begin(), end(), move) != end();
  }

private:
  ExtMove moveList[MAX_MOVES], *last;
};

// Counts the leaves of the legal move tree; when stop turns true it returns what it has
// counted so far.
template<bool Root>
uint64_t perft(Position& pos, int depth, const std::atomic<bool>* stop = nullptr);

} // namespace Kordavin

#endif // #ifndef MOVE_GENERATION_H_INCLUDED
