#ifndef TIME_MANAGEMENT_H_INCLUDED
#define TIME_MANAGEMENT_H_INCLUDED

#include <cstdint>

#include "board/clock.h"
#include "board/types.h"

namespace Kordavin {

namespace Search {
struct LimitsType;
}

using Milliseconds = TimePoint;

// What the time rule reads after each iteration of the main thread's search.
struct IterationReport {
  Value bestValue;     // This iteration's value
  Value previousScore; // The value of the previous move's search
  Value earlierValue;  // The value of the iteration four before
  Depth rootDepth, completedDepth;
  Depth lastBestMoveDepth;      // The depth at which the best move last changed
  double previousTimeReduction; // The previous move's timeReduction
  double bestMoveChanges;       // Changes of the best move over all threads, decaying
  size_t threads, rootMoves;
  bool ponder, increaseDepth;
};

// What the time rule decides after an iteration.
struct TimeVerdict {
  bool stop;            // The time for this move is spent
  bool increaseDepth;   // The next iteration goes one deeper (else it repeats the depth)
  double timeReduction; // Less time when the best move has been stable for long
};

// The time budget of one move. In nodes-as-time mode every "time" is a node count.
class TimeManagement {
public:
  void init(Search::LimitsType& limits, Color us, int ply);
  Milliseconds optimum() const { return optimumTime; }
  Milliseconds maximum() const { return maximumTime; }
  Milliseconds elapsed() const;
  TimeVerdict after_iteration(const IterationReport& report) const;

  // The time options, pushed in by the front end; init reads them at the start of a search.
  struct Settings {
    Milliseconds moveOverhead = 10; // "Move Overhead"
    Milliseconds slowMover = 100;   // "Slow Mover", in percent
    Milliseconds nodesTime = 0;     // "nodestime": nodes per millisecond, 0 for the clock
    bool ponder = false;            // "Ponder": pondering earns more time
  };
  Settings settings;

  Milliseconds startTime = 0;
  Milliseconds optimumTime = 0;
  Milliseconds maximumTime = 0;
  int64_t availableNodes = 0;
};

extern TimeManagement Time;

} // namespace Kordavin

#endif // #ifndef TIME_MANAGEMENT_H_INCLUDED
