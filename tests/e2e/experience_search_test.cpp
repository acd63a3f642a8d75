#include <gtest/gtest.h>

#include <algorithm>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "engine_process.h"
#include "experience_support.h"
#include "support.h"

using namespace ExpTest;
using TestSupport::EngineProcess;

namespace {

// Two kings and a pawn. A search here counts as a decided game, so the engine saves at once and
// then pauses learning.
const std::string FewPieces = "8/8/4k3/8/8/3K4/4P3/8 w - - 0 1";

class ExperienceInPlay : public ::testing::Test {
protected:
  void SetUp() override {
    TestSupport::init_engine_tables();
    file = tmp.path("play.exp");
  }

  // An engine that learns into the test's file.
  std::unique_ptr<EngineProcess> engine(const std::vector<std::string>& setup = {}) {
    auto e = std::make_unique<EngineProcess>();
    // With the classical evaluation no network file is needed. The caller's options are sent last,
    // so they can override these two.
    e->send("setoption name Use NNUE value false");
    e->send("setoption name Experience File value " + file);
    for (const std::string& s : setup)
      e->send(s);
    return e;
  }

  // Runs one search and returns every line up to "bestmove".
  std::vector<std::string> go(EngineProcess& e, const std::string& position, const std::string& limits) {
    e.send("position " + position);
    e.send("go " + limits);
    return e.read_until("bestmove", 60000);
  }

  // Waiting for the exit matters as much as the status, because the records are saved on the way
  // out.
  void quit(EngineProcess& e) {
    e.send("quit");
    EXPECT_EQ(e.wait_exit(30000), 0);
  }

  // A missing file gives an empty list, which the tests read as nothing saved. A file that exists
  // must parse as V2.
  std::vector<Rec> records() {
    std::vector<Rec> recs;
    if (exists(file))
    {
      EXPECT_TRUE(parse_v2(read_file(file), recs));
    }
    return recs;
  }

  // Takes the second word of the last line, so lines must not be empty.
  static std::string best_of(const std::vector<std::string>& lines) {
    std::istringstream ss(lines.back());
    std::string word, move;
    ss >> word >> move;
    return move;
  }

  TempDir tmp;
  std::string file;
};

} // namespace


TEST_F(ExperienceInPlay, DeepSearchIsLearnedAndSavedAtExit) {
  auto e = engine();
  auto lines = go(*e, "startpos", "depth 6");
  EXPECT_TRUE(records().empty()) << "saved only at exit or when the game is decided";
  quit(*e);

  std::vector<Rec> recs = records();
  ASSERT_FALSE(recs.empty());
  EXPECT_EQ(recs[0].key, key_after({}));
  EXPECT_EQ(recs[0].move, move_of({}, best_of(lines)));
  // The record keeps the depth of the search that was asked for, and its count starts at 1.
  EXPECT_EQ(recs[0].depth, 6);
  EXPECT_EQ(recs[0].count, 1);
}


TEST_F(ExperienceInPlay, NothingLearnedWhenTheConditionsFail) {
  struct Case {
    const char* what;
    std::vector<std::string> setup;
    std::string limits;
  };
  const std::vector<Case> cases = {
    { "depth 3", {}, "depth 3" },
    { "read only", { "setoption name Experience Readonly value true" }, "depth 6" },
    { "Chess960", { "setoption name UCI_Chess960 value true" }, "depth 6" },
  };
  for (const Case& c : cases)
  {
    auto e = engine(c.setup);
    go(*e, "startpos", c.limits);
    quit(*e);
    EXPECT_TRUE(records().empty()) << c.what;
  }
}


TEST_F(ExperienceInPlay, DecidedGamePausesLearningUntilANewGame) {
  auto e = engine();
  go(*e, "fen " + FewPieces, "depth 6");
  size_t afterFirst = records().size();
  EXPECT_GE(afterFirst, 1u) << "a decided game saves at once";

  go(*e, "fen " + FewPieces + " moves e2e4", "depth 6");
  // The reply shows that the engine has moved on from the search, so a save made at its end would
  // be visible in the file by now.
  e->send("isready");
  e->read_until("readyok");
  EXPECT_EQ(records().size(), afterFirst) << "paused";

  e->send("ucinewgame");
  go(*e, "fen " + FewPieces + " moves e2e4", "depth 6");
  EXPECT_GT(records().size(), afterFirst) << "learning again";
  quit(*e);
}


TEST_F(ExperienceInPlay, BookPlaysAStoredMoveWithoutSearching) {
  uint64_t k = key_after({});
  // Two records for the start position, with depths 30 and 28. The stored 50 and 40 appear below
  // as cp 24 and cp 19, and the better move is printed last, just before "bestmove".
  write_file(file, v2_file({ { k, move_of({}, "d2d4"), 50, 30, 3 },
                             { k, move_of({}, "e2e4"), 40, 28, 1 } }));
  std::string original = read_file(file);

  auto e = engine({ "setoption name Experience Book value true",
                    "setoption name Experience Book Eval Importance value 0" });
  auto lines = go(*e, "startpos", "depth 8");
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[lines.size() - 3], "info depth 28 seldepth 28 multipv 1 score cp 19 nodes 1 nps 0 tbhits 0 time 0 pv e2e4");
  EXPECT_EQ(lines[lines.size() - 2], "info depth 30 seldepth 30 multipv 1 score cp 24 nodes 2 nps 0 tbhits 0 time 0 pv d2d4");
  EXPECT_EQ(best_of(lines), "d2d4");
  for (const std::string& l : lines)
    EXPECT_NE(l.rfind("info depth 1 ", 0), 0u) << "no search: " << l;

  // Too shallow for the book: a normal search.
  e->send("setoption name Experience Book Min Depth value 31");
  lines = go(*e, "startpos", "depth 5");
  EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                         [](const std::string& l) { return l.rfind("info depth 5 ", 0) == 0; }),
            lines.end());
  quit(*e);

  // Only the searched move was learned; the book move was not.
  std::vector<Rec> recs = records();
  // New records go after the old bytes, which must stay untouched: two written by the test plus
  // one from the depth 5 search make three.
  EXPECT_EQ(read_file(file).substr(0, original.size()), original);
  EXPECT_EQ(recs.size(), 3u);
}


TEST_F(ExperienceInPlay, SearchWaitsForALargeFileToLoad) {
  std::vector<Rec> recs;
  // Multiplying by an odd constant modulo 2^64 never maps two numbers to the same key, so the
  // engine must report exactly 3000000 moves.
  for (uint64_t i = 1; i <= 3000000; ++i)
    recs.push_back({ i * 0x9E3779B97F4A7C15ULL, 1, 10, 20 });
  write_file(file, v2_file(recs));

  auto e = engine({ "setoption name Experience Readonly value true" });
  auto lines = go(*e, "startpos", "depth 1");
  auto loaded = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("-> Total moves: 3000000.") != std::string::npos;
  });
  EXPECT_NE(loaded, lines.end()) << "the load ends before the search answers";
  quit(*e);
}


// The benchmark's searches learn nothing, so the file stays as it was.
TEST_F(ExperienceInPlay, BenchLearnsNothing) {
  auto e = engine();
  e->send("bench 16 1 5 default depth classical");
  e->send("isready");
  e->read_until("readyok", 120000);
  e->send("setoption name Use NNUE value false"); // the benchmark ends on the network
  // Depth 5 is enough to be learned, which shows that learning itself still works after the
  // benchmark.
  go(*e, "startpos", "depth 5");
  quit(*e);
  std::vector<Rec> recs = records();
  ASSERT_EQ(recs.size(), 1u) << "only the search after the benchmark";
  EXPECT_EQ(recs[0].key, key_after({}));
}


// Nor does it read the store: its node count is the same with a deep record of its position
// in the file as without the store, and the file stays as it was.
TEST_F(ExperienceInPlay, BenchReadsNothingFromTheStore) {
  auto learner = engine();
  // Deeper than the benchmark's depth 8, so the record would be good enough to change that search
  // if it were read.
  go(*learner, "startpos", "depth 10");
  quit(*learner);
  ASSERT_EQ(records().size(), 1u);
  const std::string learned = read_file(file);

  auto bench_nodes = [&](const std::string& setup) {
    auto e = engine({ setup });
    e->send("bench 16 1 8 current depth classical");
    std::string nodes;
    // The last depth 8 line wins. The 7 is the length of " nodes ", so the cut keeps just the
    // digits between it and " nps ".
    for (const std::string& line : e->read_until("bestmove", 120000))
      if (line.rfind("info depth 8 ", 0) == 0)
        nodes = line.substr(line.find(" nodes ") + 7, line.find(" nps ") - line.find(" nodes ") - 7);
    quit(*e);
    return nodes;
  };
  const std::string withRecord = bench_nodes("setoption name Experience Enabled value true");
  // Two empty strings would compare equal, so a bench line that was not found must fail here.
  ASSERT_FALSE(withRecord.empty());
  EXPECT_EQ(withRecord, bench_nodes("setoption name Experience Enabled value false"));
  EXPECT_TRUE(read_file(file) == learned);
}


// While a defrag or merge holds the file, "ucinewgame" answers at once and keeps the
// records; the save at exit waits for the file and writes them.
TEST_F(ExperienceInPlay, NewGameDoesNotWaitForARewriteOfTheFile) {
  write_file(file, v2_file({}));
  auto e = engine();
  auto lines = go(*e, "startpos", "depth 6");

  int held = open(file.c_str(), O_RDONLY);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  e->send("ucinewgame");
  const std::string busy = "info string Experience file [" + file + "] is being rewritten: 1 entries wait for the next save";
  auto reply = e->read_until(busy, 30000);
  ASSERT_FALSE(reply.empty());
  EXPECT_EQ(reply.back(), busy);
  e->send("isready");
  EXPECT_EQ(e->read_until("readyok", 30000).back(), "readyok");
  EXPECT_TRUE(records().empty());

  close(held);
  quit(*e);
  std::vector<Rec> recs = records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].move, move_of({}, best_of(lines)));
}
