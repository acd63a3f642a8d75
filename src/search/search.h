#ifndef SEARCH_H_INCLUDED
#define SEARCH_H_INCLUDED

#include <atomic>
#include <cassert>
#include <cstdint>
#include <string>
#include <vector>

#include "board/clock.h"
#include "search/move_ordering.h"
#include "board/types.h"

// The search, one job per file: search.cpp drives it (books, iterative deepening, the
// aspiration window, the best thread's "bestmove"); node_search.cpp is the alpha-beta
// search of one node in named steps; quiescence.cpp the quiescence search;
// search_output.cpp the "info" lines; time_management.cpp the budget of a move and the
// rule that ends an iteration; thread.cpp the pool of threads.

namespace Kordavin {

namespace Experience {
struct ExpEntryEx;
}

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

// The search's options, pushed in by the front end whenever one changes. The search reads
// each where it read the option itself: at the start of a search, or, for the output,
// whenever it writes "info" lines.
struct Settings {
  int multiPV = 1;                    // "MultiPV"
  int multiPvSearch = 0;              // "multiPV Search"
  int variety = 0;                    // "Variety"
  bool dynamicContempt = true;        // "Dynamic Contempt"
  bool showWDL = false;               // "UCI_ShowWDL"
  bool neverClearHash = false;        // "NeverClearHash"
  std::string syzygyPath = "<empty>"; // "SyzygyPath", read again by clear()
};

extern Settings Config;

// Set per search from the settings' variety and multiPvSearch; a non-zero
// multiPvSearch searches 2^multiPvSearch lines in place of multiPV.
extern int openingVariety;
extern int multiPvSearch;

void init();
void clear();

// Mate and tablebase scores are stored relative to the node, not the root.
inline Value value_to_tt(Value v, int ply) {

  assert(v != VALUE_NONE);

  return v >= VALUE_TB_WIN_BOUND    ? v + ply
         : v <= VALUE_TB_LOSS_BOUND ? v - ply
                                    : v;
}

// A mate that the fifty-move rule could prevent comes back as a plain win.
inline Value value_from_tt(Value v, int ply, int r50) {

  if (v == VALUE_NONE)
    return VALUE_NONE;

  if (v >= VALUE_TB_WIN_BOUND)
  {
    if (v >= VALUE_MATE_BOUND && VALUE_MATE - v > 99 - r50)
      return VALUE_MATE_BOUND - 1;
    return v - ply;
  }

  if (v <= VALUE_TB_LOSS_BOUND)
  {
    if (v <= VALUE_MATED_BOUND && VALUE_MATE + v > 99 - r50)
      return VALUE_MATED_BOUND + 1;
    return v + ply;
  }

  return v;
}
void store_adopted(HashEntry* tte, uint8_t generation, Key key, const Experience::ExpEntryEx& e, Value value, int ply, Value beta);
int reduction_entry(int i);

} // namespace Search

namespace UCI {

// The "info" lines of the thread that owns pos, one per principal variation.
std::string pv(const Position& pos, Depth depth, Value alpha, Value beta);

} // namespace UCI

} // namespace Kordavin

#endif // #ifndef SEARCH_H_INCLUDED
