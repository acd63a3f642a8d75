#ifndef SEARCH_H_INCLUDED
#define SEARCH_H_INCLUDED

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "board/misc.h"
#include "search/move_ordering.h"
#include "board/types.h"

namespace Experience { struct ExpEntryEx; }

namespace Kordavin {

class Position;
struct HashEntry;

namespace Search {

// One entry per ply of the search; the root sits at index 7 so that ss-7 .. ss-1 exist.
struct Stack {
  Move* pv;
  PieceDestHistory* continuationHistory;
  int ply;
  Move currentMove;
  Move excludedMove;
  Move killers[2];
  Value staticEval;
  int statScore;
  int moveCount;
  bool inCheck;
  bool ttPv;
  bool ttHit;
  int doubleExtensions;
};

constexpr int StackOffset = 7;
constexpr int StackSize = MAX_PLY + 10;

// A legal root move with the scores and principal variation of its last search.
struct RootMove {

  explicit RootMove(Move m) : pv(1, m) {}
  bool extract_ponder_from_tt(Position& pos);
  bool operator==(const Move& m) const { return pv[0] == m; }
  bool operator<(const RootMove& m) const { // Sort in descending order
    return m.score != score ? m.score < score
                            : m.previousScore < previousScore;
  }

  Value score = -VALUE_INFINITE;
  Value previousScore = -VALUE_INFINITE;
  int selDepth = 0;
  int tbRank = 0;
  Value tbScore = VALUE_ZERO;
  std::vector<Move> pv;
};

using RootMoves = std::vector<RootMove>;

// The limits of one "go" command.
struct LimitsType {

  LimitsType() {
    time[WHITE] = time[BLACK] = inc[WHITE] = inc[BLACK] = npmsec = movetime = TimePoint(0);
    startTime = TimePoint(0);
    movestogo = depth = mate = perft = infinite = 0;
    nodes = 0;
    timed = false;
  }

  // A "go" that names a clock is timed, even when the clock reads 0
  bool uses_clock() const { return timed; }

  std::vector<Move> searchmoves;
  TimePoint time[COLOR_COUNT], inc[COLOR_COUNT], npmsec, movetime, startTime;
  int movestogo, depth, mate, perft, infinite;
  int64_t nodes;
  bool timed;
  const std::atomic<bool>* perftStop = nullptr; // ends a perft early; null: nothing does
};

extern LimitsType Limits;

// Set per search from the options "Variety" and "multiPV Search"; a non-zero
// multiPvSearch searches 2^multiPvSearch lines in place of "MultiPV".
extern int openingVariety;
extern int multiPvSearch;

void init();
void clear();

Value value_to_tt(Value v, int ply);
Value value_from_tt(Value v, int ply, int r50);
void store_adopted(HashEntry* tte, uint8_t generation, Key key, const Experience::ExpEntryEx& e, Value value, int ply, Value beta);
int reduction_entry(int i);

} // namespace Search

namespace UCI {

// The "info" lines of the thread that owns pos, one per principal variation.
std::string pv(const Position& pos, Depth depth, Value alpha, Value beta);

} // namespace UCI

} // namespace Kordavin

#endif // #ifndef SEARCH_H_INCLUDED
