#include <gtest/gtest.h>

#include <string>

#include "search/search.h"
#include "support.h"
#include "search/thread.h"
#include "search/time_management.h"
#include "frontend/ucioption.h"

using namespace Kordavin;

namespace {

// Each test starts from the default options and a fresh game.
class TimeManagementTest : public ::testing::Test {
protected:
  void SetUp() override {
    TestSupport::init_engine_tables();
    restore_defaults();
  }
  void TearDown() override { restore_defaults(); }

  // A node budget other than zero is carried into the next init(), so it has to be zeroed along
  // with the options.
  static void restore_defaults() {
    set("Move Overhead", "10");
    set("Slow Mover", "100");
    set("nodestime", "0");
    set("Ponder", "false");
    Time.availableNodes = 0;
  }

  static void set(const char* name, const std::string& value) { Options[name] = value; }
};

TEST_F(TimeManagementTest, BudgetsOfTheClock) {
  struct Case {
    const char* what;
    Milliseconds time, inc;
    int movestogo, ply, overhead, slowMover;
    bool ponder;
    Milliseconds optimum, maximum;
  };
  const Case cases[] = {
    { "one minute, sudden death", 60000, 0, 0, 0, 10, 100, false, 932, 3728 },
    { "the same while pondering", 60000, 0, 0, 0, 10, 100, true, 1165, 3728 },
    { "last move before the control", 60000, 0, 1, 0, 10, 100, false, 47976, 47990 },
    { "1 ms left: negative maximum", 1, 0, 0, 0, 10, 100, false, 0, -9 },
    { "increment and 20 moves to go", 30000, 500, 20, 40, 10, 100, false, 2184, 8080 },
    { "more than 50 moves to go", 10000, 100, 60, 10, 10, 100, false, 252, 1587 },
    { "slow mover 50, overhead 100", 60000, 0, 0, 20, 100, 50, false, 782, 4431 },
    { "late in the game with increment", 180000, 2000, 0, 80, 10, 100, false, 12948, 90636 },
    { "empty clock: the increment only", 0, 2000, 0, 0, 10, 100, false, 399, 1590 },
  };

  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.what);
    set("Move Overhead", std::to_string(c.overhead));
    set("Slow Mover", std::to_string(c.slowMover));
    set("Ponder", c.ponder ? "true" : "false");

    for (Color us : { WHITE, BLACK })
    {
      Search::LimitsType limits;
      limits.time[us] = c.time;
      limits.inc[us] = c.inc;
      limits.time[~us] = 777777; // the opponent's clock plays no part
      limits.inc[~us] = 5000;
      limits.movestogo = c.movestogo;
      limits.startTime = 123456;

      Time.init(limits, us, c.ply);
      EXPECT_EQ(Time.optimum(), c.optimum);
      EXPECT_EQ(Time.maximum(), c.maximum);
      EXPECT_EQ(Time.startTime, 123456);
      EXPECT_EQ(limits.npmsec, 0);
      EXPECT_EQ(limits.time[us], c.time);
    }
  }
}

TEST_F(TimeManagementTest, NodesAsTimeBudgetsNodes) {
  set("nodestime", "100");

  // First move of a game: the clock becomes a node budget
  Search::LimitsType first;
  first.time[WHITE] = 1000;
  first.inc[WHITE] = 10;
  Time.init(first, WHITE, 0);
  EXPECT_EQ(Time.availableNodes, 100000);
  EXPECT_EQ(first.time[WHITE], 100000);
  EXPECT_EQ(first.inc[WHITE], 1000);
  EXPECT_EQ(first.npmsec, 100);
  EXPECT_EQ(Time.optimum(), 2327); // the increment counts as 1000 nodes a move
  EXPECT_EQ(Time.maximum(), 9308);

  // Later moves use what is left of the budget, whatever the clock says
  Time.availableNodes = 5000;
  Search::LimitsType later;
  later.time[WHITE] = 1000;
  Time.init(later, WHITE, 0);
  EXPECT_EQ(later.time[WHITE], 5000);
  EXPECT_EQ(Time.optimum(), 70);
  EXPECT_EQ(Time.maximum(), 280);

  // elapsed() counts the nodes of every thread instead of milliseconds
  Search::Limits = later;
  Search::Limits.startTime = now() - 100000;
  EXPECT_EQ(Time.elapsed(), Milliseconds(Threads.nodes_searched()));
}

TEST_F(TimeManagementTest, ElapsedFollowsTheClockFromGo) {
  Search::LimitsType limits;
  limits.startTime = now() - 2500;
  Time.init(limits, WHITE, 0);
  Search::Limits = limits;
  const Milliseconds e = Time.elapsed();
  EXPECT_GE(e, 2500);
  EXPECT_LT(e, 2500 + 60000); // generous: only the origin matters
}

} // namespace

namespace {

// Clocks no game has, and a slow mover that would round the budget to nothing.
TEST_F(TimeManagementTest, AbsurdClocksGiveBoundedBudgets) {
  constexpr Milliseconds Huge = INT64_MAX, Low = INT64_MIN;
  struct Case {
    const char* what;
    Milliseconds time, inc;
    int movestogo, slowMover, nodestime;
  };
  const Case cases[] = {
    { "largest clock", Huge, 0, 0, 100, 0 },
    { "largest clock and increment", Huge, Huge, 0, 100, 0 },
    { "largest, moves to go, slow 1000", Huge, Huge, 30, 1000, 0 },
    { "largest clock counted in nodes", Huge, Huge, 0, 1000, 10000 },
    { "negative clock, slow mover 10", -5000, 0, 0, 10, 0 },
    { "negative clock and increment", Low, Low, 10, 10, 0 },
    { "negative clock counted in nodes", -1, 0, 0, 10, 10000 },
    { "1 ms, slow mover 10", 1, 0, 0, 10, 0 },
  };

  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.what);
    set("Slow Mover", std::to_string(c.slowMover));
    set("nodestime", std::to_string(c.nodestime));
    Time.availableNodes = 0;

    Search::LimitsType limits;
    limits.time[WHITE] = c.time;
    limits.inc[WHITE] = c.inc;
    limits.movestogo = c.movestogo;
    Time.init(limits, WHITE, 30);

    EXPECT_GE(Time.optimum(), 0);
    if (c.time > 1)
    {
      EXPECT_GT(Time.optimum(), 0);
      EXPECT_GT(Time.maximum(), 0);
      EXPECT_LT(Time.optimum(), c.time);
      EXPECT_LT(Time.maximum(), c.time);
    }
    else
      EXPECT_LE(Time.maximum(), 0);
  }
}

// The rule after each iteration, with an optimum of one second: how the value, the
// stability of the best move and the number of legal moves move the point where the
// search stops or repeats its depth.
TEST_F(TimeManagementTest, AfterIterationTheRuleStopsOrRepeatsTheDepth) {
  struct Case {
    const char* what;
    Milliseconds elapsed;
    size_t rootMoves;
    int valueFall;
    Depth lastBestMoveDepth;
    double bestMoveChanges;
    bool ponder;
    bool stop, increaseDepth;
    double timeReduction;
  };
  // Neutral: about 601 ms in all, the depth is repeated past 349 ms
  const Case cases[] = {
    { "early: go deeper", 100, 20, 0, 20, 0, false, false, true, 0.95 },
    { "a single legal move stops early", 100, 1, 0, 20, 0, false, true, true, 0.95 },
    { "past the share: repeat the depth", 450, 20, 0, 20, 0, false, false, false, 0.95 },
    { "pondering never repeats the depth", 450, 20, 0, 20, 0, true, false, true, 0.95 },
    { "a best move stable for long: stop", 450, 20, 0, 5, 0, false, true, true, 1.92 },
    { "past the neutral time: stop", 700, 20, 0, 20, 0, false, true, true, 0.95 },
    { "a falling value buys time", 700, 20, 100, 20, 0, false, false, true, 0.95 },
    { "a best move that keeps changing, too", 700, 20, 0, 20, 4, false, false, true, 0.95 },
  };

  Search::Limits = Search::LimitsType();
  Time.optimumTime = 1000;
  const Value best = Value(50);

  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.what);
    Time.startTime = now() - c.elapsed;
    const IterationReport report = { best, best + c.valueFall, best + c.valueFall, 20, 20,
                                     c.lastBestMoveDepth, 1.0, c.bestMoveChanges, 1,
                                     c.rootMoves, c.ponder, true };
    const TimeVerdict verdict = Time.after_iteration(report);
    EXPECT_EQ(verdict.stop, c.stop);
    if (!verdict.stop)
    {
      EXPECT_EQ(verdict.increaseDepth, c.increaseDepth);
    }
    EXPECT_DOUBLE_EQ(verdict.timeReduction, c.timeReduction);
  }
}

} // namespace
