#include <algorithm>
#include <cmath>

#include "search/search.h"
#include "search/thread.h"
#include "search/time_management.h"
#include "board/options.h"

namespace Kordavin {

TimeManagement Time; // Our global time management object

namespace {

constexpr int MaxMovesToGo = 50;

// Sudden death: a share of the time left that grows slowly with the game ply
constexpr double SuddenDeathOptBase   = 0.0084;
constexpr double SuddenDeathOptPerPly = 0.0042;
constexpr double SuddenDeathOptCap    = 0.2;
constexpr double SuddenDeathMaxBase   = 4.0;
constexpr double SuddenDeathMaxPlies  = 12.0;
constexpr double SuddenDeathMaxCap    = 7.0;

// Moves to go: about the time left per move, a little more later in the game
constexpr double MovesToGoOptBase   = 0.8;
constexpr double MovesToGoOptPlies  = 128.0;
constexpr double MovesToGoOptCap    = 0.8;
constexpr double MovesToGoMaxBase   = 1.5;
constexpr double MovesToGoMaxPerMove = 0.11;
constexpr double MovesToGoMaxCap    = 6.3;

constexpr double MaximumShareOfClock = 0.8;
constexpr int PonderBonusDivisor = 4;

} // namespace


// Sets the optimum and maximum thinking time for the move about to be searched.
// In nodes-as-time mode the clock and increment are first turned into node counts.
void TimeManagement::init(Search::LimitsType& limits, Color us, int ply) {

  const Milliseconds moveOverhead = int(Options["Move Overhead"]);
  const Milliseconds slowMover    = int(Options["Slow Mover"]);
  const Milliseconds npmsec       = int(Options["nodestime"]);

  if (npmsec)
  {
      if (!availableNodes) // first move of a game
          availableNodes = npmsec * limits.time[us];

      limits.time[us] = availableNodes;
      limits.inc[us] *= npmsec;
      limits.npmsec = npmsec;
  }

  startTime = limits.startTime;

  const int mtg = limits.movestogo && limits.movestogo < MaxMovesToGo ? limits.movestogo
                                                                     : MaxMovesToGo;

  Milliseconds timeLeft = std::max(Milliseconds(1),
        limits.time[us] + limits.inc[us] * (mtg - 1) - moveOverhead * (2 + mtg));
  timeLeft = slowMover * timeLeft / 100;

  double optScale, maxScale;
  if (!limits.movestogo)
  {
      optScale = std::min(SuddenDeathOptBase + std::sqrt(ply + 3.0) * SuddenDeathOptPerPly,
                          SuddenDeathOptCap * limits.time[us] / double(timeLeft));
      maxScale = std::min(SuddenDeathMaxCap, SuddenDeathMaxBase + ply / SuddenDeathMaxPlies);
  }
  else
  {
      optScale = std::min((MovesToGoOptBase + ply / MovesToGoOptPlies) / mtg,
                          MovesToGoOptCap * limits.time[us] / double(timeLeft));
      maxScale = std::min(MovesToGoMaxCap, MovesToGoMaxBase + MovesToGoMaxPerMove * mtg);
  }

  optimumTime = Milliseconds(optScale * timeLeft);
  maximumTime = Milliseconds(std::min(MaximumShareOfClock * limits.time[us] - moveOverhead,
                                      maxScale * optimumTime));

  if (Options["Ponder"])
      optimumTime += optimumTime / PonderBonusDivisor;
}


// Milliseconds since "go", or nodes searched in nodes-as-time mode.
Milliseconds TimeManagement::elapsed() const {
  return Search::Limits.npmsec ? Milliseconds(Threads.nodes_searched())
                               : now() - startTime;
}

} // namespace Kordavin
