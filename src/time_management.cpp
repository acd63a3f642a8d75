#include <algorithm>
#include <cmath>

#include "search.h"
#include "thread.h"
#include "time_management.h"
#include "ucioption.h"

namespace Kordavin {

TimeManagement Time; // Our global time management object

namespace {

constexpr int MaxMovesToGo = 50;

} // namespace


// Sets the optimum and maximum time for this move from the clock, the increment,
// the moves to the next control and the options.
void TimeManagement::init(Search::LimitsType& limits, Color us, int ply) {

  TimePoint moveOverhead = TimePoint(Options["Move Overhead"]);
  TimePoint slowMover    = TimePoint(Options["Slow Mover"]);
  TimePoint npmsec       = TimePoint(Options["nodestime"]);

  // Nodes as time: every "time" below is a node count
  if (npmsec)
  {
      if (!availableNodes) // Only once at game start
          availableNodes = npmsec * limits.time[us];

      limits.time[us] = TimePoint(availableNodes);
      limits.inc[us] *= npmsec;
      limits.npmsec = npmsec;
  }

  startTime = limits.startTime;

  int mtg = limits.movestogo && limits.movestogo < MaxMovesToGo ? limits.movestogo : MaxMovesToGo;

  TimePoint timeLeft = std::max(TimePoint(1),
      limits.time[us] + limits.inc[us] * (mtg - 1) - moveOverhead * (2 + mtg));

  timeLeft = slowMover * timeLeft / 100;

  double optScale, maxScale;

  if (limits.movestogo == 0)
  {
      optScale = std::min(0.0084 + std::pow(ply + 3.0, 0.5) * 0.0042,
                          0.2 * limits.time[us] / double(timeLeft));
      maxScale = std::min(7.0, 4.0 + ply / 12.0);
  }
  else
  {
      optScale = std::min((0.8 + ply / 128.0) / mtg,
                          0.8 * limits.time[us] / double(timeLeft));
      maxScale = std::min(6.3, 1.5 + 0.11 * mtg);
  }

  optimumTime = TimePoint(optScale * timeLeft);
  maximumTime = TimePoint(std::min(0.8 * limits.time[us] - moveOverhead, maxScale * optimumTime));

  if (Options["Ponder"])
      optimumTime += optimumTime / 4;
}


// Milliseconds since "go", or nodes searched in nodes-as-time mode.
Milliseconds TimeManagement::elapsed() const {
  return Search::Limits.npmsec ? Milliseconds(Threads.nodes_searched()) : now() - startTime;
}

} // namespace Kordavin
