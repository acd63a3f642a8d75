#include <algorithm>
#include <cmath>

#include "search/search.h"
#include "search/thread.h"
#include "search/time_management.h"

namespace Kordavin {

TimeManagement Time; // Our global time management object

namespace {

constexpr int MaxMovesToGo = 50;

// Sudden death: a share of the time left that grows slowly with the game ply
constexpr double SuddenDeathOptBase = 0.0084;
constexpr double SuddenDeathOptPerPly = 0.0042;
constexpr double SuddenDeathOptCap = 0.2;
constexpr double SuddenDeathMaxBase = 4.0;
constexpr double SuddenDeathMaxPlies = 12.0;
constexpr double SuddenDeathMaxCap = 7.0;

// Moves to go: about the time left per move, a little more later in the game
constexpr double MovesToGoOptBase = 0.8;
constexpr double MovesToGoOptPlies = 128.0;
constexpr double MovesToGoOptCap = 0.8;
constexpr double MovesToGoMaxBase = 1.5;
constexpr double MovesToGoMaxPerMove = 0.11;
constexpr double MovesToGoMaxCap = 6.3;

// Clocks are taken within [0, MaxClock] (about 115 days) and node budgets within
// [0, MaxNodeClock] (at the largest "nodestime"), so no budget below can overflow.
constexpr Milliseconds MaxClock = 10'000'000'000;
constexpr Milliseconds MaxNodeClock = MaxClock * 10000;

constexpr double MaximumShareOfClock = 0.8;
constexpr int PonderBonusDivisor = 4;

// After each iteration: the optimum time, scaled up when the value falls (against the
// previous move's and against four iterations ago), down when the best move has been
// stable for long, and up when it keeps changing
constexpr int FallingEvalBase = 318;
constexpr int FallingEvalPerValue = 6;
constexpr double FallingEvalDivisor = 825;
constexpr double FallingEvalMin = 0.5;
constexpr double FallingEvalMax = 1.5;
constexpr int StableBestMoveDepths = 9;
constexpr double StableTimeReduction = 1.92;
constexpr double UnstableTimeReduction = 0.95;
constexpr double PreviousReductionWeight = 1.47;
constexpr double TimeReductionDivisor = 2.32;
constexpr double InstabilityBase = 1.073;
constexpr double InstabilityScaleBase = 2.25;
constexpr double InstabilityScalePerDepth = 9.9;
constexpr int SingleMoveTimeDivisor = 16;   // With one legal move, this share of the optimum
constexpr double SameDepthTimeShare = 0.58; // Past this share the depth is searched again

} // namespace


// Sets the optimum and maximum thinking time for the move about to be searched.
// In nodes-as-time mode the clock and increment are first turned into node counts.
void TimeManagement::init(Search::LimitsType& limits, Color us, int ply) {

  const Milliseconds moveOverhead = settings.moveOverhead;
  const Milliseconds slowMover = settings.slowMover;
  const Milliseconds npmsec = settings.nodesTime;

  Milliseconds clock = std::clamp(limits.time[us], Milliseconds(0), MaxClock);
  Milliseconds inc = std::clamp(limits.inc[us], Milliseconds(0), MaxClock);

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

  if (settings.ponder)
    optimumTime += optimumTime / PonderBonusDivisor;
}


// Milliseconds since "go", or nodes searched in nodes-as-time mode.
Milliseconds TimeManagement::elapsed() const {
  return Search::Limits.npmsec ? Milliseconds(Threads.nodes_searched())
                               : now() - startTime;
}


// The time rule: stop when the time spent passes the optimum scaled by how the value
// falls, how stable the best move is and how often it changed; a single legal move
// stops early. Otherwise the next iteration repeats the depth once more than a share
// of that time is spent (unless pondering).
TimeVerdict TimeManagement::after_iteration(const IterationReport& r) const {

  double fallingEval = (FallingEvalBase + FallingEvalPerValue * int(r.previousScore - r.bestValue)
                        + FallingEvalPerValue * int(r.earlierValue - r.bestValue))
                       / FallingEvalDivisor;
  fallingEval = std::clamp(fallingEval, FallingEvalMin, FallingEvalMax);

  const double timeReduction = r.lastBestMoveDepth + StableBestMoveDepths < r.completedDepth
                                 ? StableTimeReduction
                                 : UnstableTimeReduction;
  double reduction = (PreviousReductionWeight + r.previousTimeReduction)
                     / (TimeReductionDivisor * timeReduction);

  double bestMoveInstability = InstabilityBase
                               + std::max(1.0, InstabilityScaleBase - InstabilityScalePerDepth / r.rootDepth)
                                   * r.bestMoveChanges / r.threads;

  double totalTime = double(optimum()) * fallingEval * reduction * bestMoveInstability;

  TimeVerdict verdict = { false, r.increaseDepth, timeReduction };

  if ((r.rootMoves == 1 && elapsed() > optimum() / SingleMoveTimeDivisor)
      || elapsed() > totalTime)
    verdict.stop = true;
  else
    verdict.increaseDepth = !(r.increaseDepth
                              && !r.ponder
                              && elapsed() > totalTime * SameDepthTimeShare);
  return verdict;
}

} // namespace Kordavin
