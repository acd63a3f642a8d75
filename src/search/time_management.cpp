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

// Clocks are taken within [0, MaxClock] (about 115 days) and node budgets within
// [0, MaxNodeClock] (at the largest "nodestime"), so no budget below can overflow.
constexpr Milliseconds MaxClock = 10'000'000'000;
constexpr Milliseconds MaxNodeClock = MaxClock * 10000;

constexpr double MaximumShareOfClock = 0.8;
constexpr int PonderBonusDivisor = 4;

} // namespace


// Sets the optimum and maximum thinking time for the move about to be searched.
// In nodes-as-time mode the clock and increment are first turned into node counts.
void TimeManagement::init(Search::LimitsType& limits, Color us, int ply) {

  const Milliseconds moveOverhead = int(Options["Move Overhead"]);
  const Milliseconds slowMover    = int(Options["Slow Mover"]);
  const Milliseconds npmsec       = int(Options["nodestime"]);

  Milliseconds clock = std::clamp(limits.time[us], Milliseconds(0), MaxClock);
  Milliseconds inc   = std::clamp(limits.inc[us],  Milliseconds(0), MaxClock);

  if (npmsec)
  {
      if (!availableNodes) // first move of a game
          availableNodes = npmsec * clock;

      clock = std::clamp(availableNodes, Milliseconds(0), MaxNodeClock);
      inc *= npmsec;
      limits.time[us] = availableNodes;
      limits.inc[us] = inc;
      limits.npmsec = npmsec;
  }

  startTime = limits.startTime;

  // An empty clock with an increment is an increment-only control: the increment is the
  // time for this move
  if (clock == 0)
      clock = inc;

  const int mtg = limits.movestogo && limits.movestogo < MaxMovesToGo ? limits.movestogo
                                                                     : MaxMovesToGo;

  Milliseconds timeLeft = std::max(Milliseconds(1),
        clock + inc * (mtg - 1) - moveOverhead * (2 + mtg));
  timeLeft = std::max(Milliseconds(1), slowMover * timeLeft / 100);

  double optScale, maxScale;
  if (!limits.movestogo)
  {
      optScale = std::min(SuddenDeathOptBase + std::sqrt(ply + 3.0) * SuddenDeathOptPerPly,
                          SuddenDeathOptCap * clock / double(timeLeft));
      maxScale = std::min(SuddenDeathMaxCap, SuddenDeathMaxBase + ply / SuddenDeathMaxPlies);
  }
  else
  {
      optScale = std::min((MovesToGoOptBase + ply / MovesToGoOptPlies) / mtg,
                          MovesToGoOptCap * clock / double(timeLeft));
      maxScale = std::min(MovesToGoMaxCap, MovesToGoMaxBase + MovesToGoMaxPerMove * mtg);
  }

  optimumTime = Milliseconds(optScale * timeLeft);
  maximumTime = Milliseconds(std::min(MaximumShareOfClock * clock - moveOverhead,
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
