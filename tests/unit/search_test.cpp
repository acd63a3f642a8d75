#include <deque>
#include <sstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "search/search.h"
#include "support.h"
#include "search/thread.h"
#include "search/time_management.h"
#include "search/tt.h"
#include "frontend/uci.h"
#include "frontend/ucioption.h"

using namespace Kordavin;

namespace {

// A pool of n threads, joined again at the end of the test.
struct PoolFixture : ::testing::Test {
  void SetUp() override { TestSupport::init_engine_tables(); }
  void TearDown() override { Threads.set(0); }
};

// Reads exactly the form e2e4, two characters a square. A promotion letter after them would be
// ignored, and shorter text must not be passed.
Move move_of(const char* uci) {
  return make_move(make_square(File(uci[0] - 'a'), Rank(uci[1] - '1')),
                   make_square(File(uci[2] - 'a'), Rank(uci[3] - '1')));
}

// Gives thread idx a finished search with the given best move, score and depth.
void report(size_t idx, const char* move, Value score, int depth) {
  Thread* th = Threads[idx];
  // assign leaves a single root move, so the planted move is the thread's first and therefore its
  // best.
  th->rootMoves.assign(1, Search::RootMove(move_of(move)));
  th->rootMoves[0].score = score;
  th->completedDepth = depth;
}

} // namespace


TEST(SearchScores, HashConversionsKeepMatesRelativeToTheNode) {
  struct Case {
    Value v;
    int ply;
    Value stored;
  };
  const Case cases[] = {
    { Value(500), 7, Value(500) },
    { mate_in(10), 4, mate_in(6) },
    { mated_in(10), 4, mated_in(6) },
    { VALUE_TB_WIN_BOUND, 3, VALUE_TB_WIN_BOUND + 3 },
    { VALUE_TB_LOSS_BOUND, 3, VALUE_TB_LOSS_BOUND - 3 },
  };
  for (const auto& c : cases)
  {
    EXPECT_EQ(Search::value_to_tt(c.v, c.ply), c.stored) << c.v;
    EXPECT_EQ(Search::value_from_tt(c.stored, c.ply, 0), c.v) << c.v;
  }
}

TEST(SearchScores, MatesTheFiftyMoveRuleCouldPreventAreNotMates) {
  struct Case {
    Value stored;
    int ply;
    int r50;
    Value expected;
  };
  const Case cases[] = {
    { VALUE_NONE, 3, 0, VALUE_NONE },
    { mate_in(10), 3, 95, Value(31754) }, // 10 plies to mate, only 4 left before the rule
    { mated_in(10), 3, 95, Value(-31754) },
    { mate_in(4), 3, 95, mate_in(7) }, // fits exactly
    { mated_in(4), 3, 95, mated_in(7) },
    { Value(31600), 2, 99, Value(31598) }, // tablebase wins keep their distance
    { Value(0), 9, 99, Value(0) },
  };
  for (const auto& c : cases)
    EXPECT_EQ(Search::value_from_tt(c.stored, c.ply, c.r50), c.expected)
      << c.stored << " at r50 " << c.r50;
}

TEST(SearchReductions, TableFollowsTheLogarithm) {
  Search::init();
  const std::pair<int, int> cases[] = {
    { 0, 0 }, { 1, 0 }, { 2, 15 }, { 3, 24 }, { 4, 30 }, { 5, 35 }, { 10, 50 }, { 255, 121 }
  };
  for (auto [i, r] : cases)
    EXPECT_EQ(Search::reduction_entry(i), r) << i;
}


TEST_F(PoolFixture, BruteForceMarksTheLastThreads) {
  struct Case {
    size_t count;
    std::vector<bool> marks;
  };
  const Case cases[] = {
    { 0, { false, false, false, false } },
    { 1, { false, false, false, true } },
    { 3, { false, true, true, true } },
    { 4, { true, true, true, true } },
    { 9, { true, true, true, true } },
  };
  Threads.set(4);
  for (const auto& c : cases)
  {
    Threads.set_brute_force(c.count);
    for (size_t i = 0; i < 4; ++i)
      EXPECT_EQ(Threads[i]->fullSearch, c.marks[i]) << c.count << " thread " << i;
  }

  // A new pool starts unmarked until the option is set again
  Threads.set(4);
  for (Thread* th : Threads)
    EXPECT_FALSE(th->fullSearch);
}

TEST_F(PoolFixture, BestThreadByVote) {
  struct Report {
    const char* move;
    Value score;
    int depth;
  };
  struct Case {
    std::vector<Report> reports;
    size_t best;
    const char* why;
  };
  const Case cases[] = {
    { { { "e2e4", Value(30), 12 } }, 0, "a single thread" },
    { { { "e2e4", Value(10), 10 }, { "d2d4", Value(20), 10 } }, 1, "higher score, same depth" },
    { { { "e2e4", Value(10), 10 }, { "d2d4", Value(10), 10 } }, 0, "a tie keeps the earlier thread" },
    { { { "e2e4", Value(10), 10 }, { "d2d4", Value(30), 5 }, { "e2e4", Value(10), 10 } }, 2, "votes of one move add up across threads" },
    { { { "e2e4", mate_in(5), 10 }, { "d2d4", mate_in(3), 8 } }, 1, "the shorter mate" },
    { { { "e2e4", Value(50), 20 }, { "d2d4", Value(31600), 4 } }, 1, "a tablebase win" },
    { { { "e2e4", mated_in(3), 10 }, { "d2d4", mated_in(9), 10 } }, 1, "the longest defence" },
  };
  for (const auto& c : cases)
  {
    Threads.set(c.reports.size());
    for (size_t i = 0; i < c.reports.size(); ++i)
      report(i, c.reports[i].move, c.reports[i].score, c.reports[i].depth);
    EXPECT_EQ(Threads.get_best_thread(), Threads[c.best]) << c.why;
  }
}

TEST_F(PoolFixture, FourThreadSearchFindsTheMateAndStops) {
  // Run also under ThreadSanitizer: the threads share only the table and the counters
  Options["Use NNUE"] = std::string("false");
  Threads.set(4);
  Search::clear();

  StateListPtr states(new std::deque<StateInfo>(1));
  auto pos = std::make_unique<Position>();
  pos->set("kbK5/pp6/1P6/8/8/8/8/R7 w - - 0 1", false, &states->back(), Threads.main());

  Search::LimitsType limits;
  limits.mate = 2;
  limits.startTime = now();
  Threads.start_thinking(*pos, states, limits);
  // The root moves belong to the running threads until the search has ended; reading them earlier
  // would race with it.
  Threads.main()->wait_for_search_finished();

  Thread* best = Threads.get_best_thread(); // As the driver chooses its "bestmove"
  EXPECT_EQ(best->rootMoves[0].pv[0], move_of("a1a6"));
  // Mate in two moves is three plies, White, Black, White, while limits.mate counts moves.
  EXPECT_EQ(best->rootMoves[0].score, mate_in(3));
  EXPECT_GT(Threads.nodes_searched(), 0u);
}


TEST(TimeBudget, WorkedExamples) {
  TestSupport::init_engine_tables();
  struct Case {
    int64_t time, inc;
    int movestogo;
    bool ponder;
    int ply;
    int64_t optimum, maximum;
  };
  const Case cases[] = {
    { 60000, 0, 0, false, 0, 932, 3728 },
    { 60000, 0, 0, true, 0, 1165, 3728 }, // pondering stretches only the optimum
    { 1, 0, 0, false, 0, 0, -9 },         // a nearly empty clock stops at the first check
  };
  for (const auto& c : cases)
  {
    Options["Ponder"] = std::string(c.ponder ? "true" : "false");
    Search::LimitsType limits;
    limits.time[WHITE] = c.time;
    limits.inc[WHITE] = c.inc;
    limits.movestogo = c.movestogo;
    Time.init(limits, WHITE, c.ply);
    EXPECT_EQ(Time.optimum(), c.optimum) << c.time << " ponder " << c.ponder;
    EXPECT_EQ(Time.maximum(), c.maximum) << c.time << " ponder " << c.ponder;
  }
  Options["Ponder"] = std::string("false");

  // One move to go: the whole clock less three overheads is the base, maxScale 1.61
  Search::LimitsType limits;
  limits.time[BLACK] = 10000;
  limits.movestogo = 1;
  Time.init(limits, BLACK, 20);
  int64_t timeLeft = 10000 - 10 * 3;
  EXPECT_EQ(Time.optimum(), int64_t(std::min((0.8 + 20 / 128.0) / 1, 0.8 * 10000 / timeLeft) * timeLeft));
  EXPECT_EQ(Time.maximum(), int64_t(std::min(0.8 * 10000 - 10, 1.61 * Time.optimum())));
}

TEST(TimeBudget, NodesAsTime) {
  TestSupport::init_engine_tables();
  Options["nodestime"] = std::string("100");
  // The node budget carries over between calls of init, so it is cleared before the test and again
  // after it.
  Time.availableNodes = 0;
  Search::LimitsType limits;
  limits.time[WHITE] = 1000;
  limits.inc[WHITE] = 10;
  // init rewrites the limits it is given: at 100 nodes per millisecond, 1000 ms become 100000
  // nodes and the increment of 10 becomes 1000.
  Time.init(limits, WHITE, 0);
  EXPECT_EQ(Time.availableNodes, 100000);
  EXPECT_EQ(limits.time[WHITE], 100000);
  EXPECT_EQ(limits.inc[WHITE], 1000);
  EXPECT_EQ(limits.npmsec, 100);
  Options["nodestime"] = std::string("0");
  Time.availableNodes = 0;
}


TEST_F(PoolFixture, ClearingFollowsNeverClearHashAndCleanSearch) {
  Threads.set(2);
  const Key key = 0x9E3779B97F4A7C15ULL;
  // Leaves two marks, a hash entry and a history value of the second thread. kept also demands
  // that both share one fate, so clearing just one of them fails.
  auto store = [&] {
    bool found;
    TT.probe(key, found)->save(key, Value(10), false, BOUND_EXACT, 5, MOVE_NONE, VALUE_NONE, TT.generation());
    Threads[1]->quietHistory[WHITE][100] = 77;
  };
  auto kept = [&] {
    bool found;
    TT.probe(key, found);
    EXPECT_EQ(found, Threads[1]->quietHistory[WHITE][100] == 77);
    return found;
  };
  auto position_command = [] {
    StateListPtr states(new std::deque<StateInfo>(1));
    Position pos;
    std::istringstream is("startpos moves e2e4");
    UCI::position(pos, is, states);
  };

  // The NeverClearHash case comes first because it leaves the marks in place for the clear after
  // it; the later part has to store them anew.
  store();
  Options["NeverClearHash"] = std::string("true");
  Search::clear();
  EXPECT_TRUE(kept()) << "NeverClearHash keeps everything";
  Options["NeverClearHash"] = std::string("false");
  Search::clear();
  EXPECT_FALSE(kept());

  store();
  position_command();
  EXPECT_TRUE(kept()) << "a position command alone clears nothing";
  Options["Clean Search"] = std::string("true");
  position_command();
  EXPECT_FALSE(kept()) << "Clean Search clears on every position command";
  Options["Clean Search"] = std::string("false");
}

TEST_F(PoolFixture, InfoLineGivesTheBoundRightAfterTheScore) {
  Threads.set(1);
  StateListPtr states(new std::deque<StateInfo>(1));
  Position pos;
  pos.set(StartPositionFen, false, &states->back(), Threads.main());
  report(0, "e2e4", Value(89), 5); // 89 internal units show as 42 centipawns
  Threads.main()->pvIdx = 0;

  struct Case {
    bool wdl;
    Value alpha, beta;
    const char* expected;
  };
  const Case cases[] = {
    { true, Value(-50), Value(80), "score cp 42 lowerbound wdl " },
    { true, Value(100), Value(300), "score cp 42 upperbound wdl " },
    { true, Value(50), Value(100), "score cp 42 wdl " },
    { false, Value(-50), Value(80), "score cp 42 lowerbound nodes " },
  };
  for (const auto& c : cases)
  {
    Options["UCI_ShowWDL"] = std::string(c.wdl ? "true" : "false");
    std::string line = UCI::pv(pos, 5, c.alpha, c.beta);
    EXPECT_NE(line.find(c.expected), std::string::npos) << line;
  }
  Options["UCI_ShowWDL"] = std::string("false");
}

// The front end pushes an option into the search's settings when it is set; the search
// takes it at its next start, so the search after the change shows it and the one before
// does not. Hash reaches the table again when the pool is rebuilt.
TEST_F(PoolFixture, OptionsSetBetweenSearchesCountFromTheNextSearch) {
  Options["Use NNUE"] = std::string("false");
  Threads.set(1);

  auto search_output = [] {
    StateListPtr states(new std::deque<StateInfo>(1));
    auto pos = std::make_unique<Position>();
    pos->set(StartPositionFen, false, &states->back(), Threads.main());
    Search::LimitsType limits;
    limits.depth = 4;
    limits.startTime = now();
    testing::internal::CaptureStdout();
    Threads.start_thinking(*pos, states, limits);
    Threads.main()->wait_for_search_finished();
    return testing::internal::GetCapturedStdout();
  };

  struct Case {
    const char* option;
    const char* before;
    const char* after;
    const char* shown;
  };
  const Case cases[] = {
    { "MultiPV", "1", "3", " multipv 3 " },
    { "UCI_ShowWDL", "false", "true", " wdl " },
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.option);
    Options[c.option] = std::string(c.before);
    EXPECT_EQ(search_output().find(c.shown), std::string::npos);
    Options[c.option] = std::string(c.after);
    EXPECT_NE(search_output().find(c.shown), std::string::npos);
    Options[c.option] = std::string(c.before);
  }

  // Variety and multiPV Search are taken for the whole search when it starts
  Options["Variety"] = std::string("0");
  Options["multiPV Search"] = std::string("0");
  search_output();
  Options["Variety"] = std::string("7");
  Options["multiPV Search"] = std::string("1");
  EXPECT_EQ(Search::openingVariety, 0) << "not before the next search";
  EXPECT_EQ(Search::multiPvSearch, 0);
  search_output();
  EXPECT_EQ(Search::openingVariety, 7);
  EXPECT_EQ(Search::multiPvSearch, 1);
  Options["Variety"] = std::string("0");
  Options["multiPV Search"] = std::string("0");

  Options["Hash"] = std::string("2");
  Options["Threads"] = std::string("2");
  EXPECT_EQ(Threads.size(), 2u);
  EXPECT_EQ(TT.cluster_count(), 2u * 32768) << "the rebuilt pool sizes the table from Hash";
  Options["Hash"] = std::string("16");
  Options["Threads"] = std::string("1");
}
