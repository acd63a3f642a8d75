// Commands sent while a search runs: nothing may hang the loop or change what the search reads.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <unistd.h>

#include "engine_process.h"
#include "support.h"
#include "temp_dir.h"

using TestSupport::EngineProcess;
using TestSupport::TempDir;

namespace {

constexpr int ReplyTimeoutMs = 60000;

bool starts_with(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

size_t count_starting(const std::vector<std::string>& lines, const std::string& prefix) {
  return size_t(std::count_if(lines.begin(), lines.end(),
                              [&](const std::string& l) { return starts_with(l, prefix); }));
}

// An engine with the classical evaluation.
struct Engine : EngineProcess {
  explicit Engine(const std::string& workDir = "") : EngineProcess({}, workDir) {
    send("setoption name Use NNUE value false");
  }

  // Starts a search that only "stop" ends and returns once it reports.
  void go_infinite(const std::string& position = "position startpos") {
    send(position);
    send("go infinite");
    read_until("info depth", ReplyTimeoutMs);
  }

  // "isready" and every line up to its answer.
  std::vector<std::string> ready() {
    send("isready");
    return read_until("readyok", ReplyTimeoutMs);
  }
};

// After "stop": the searches answer, the engine is ready again and quits cleanly.
void stops_and_stays_ready(Engine& e, size_t bestmoves) {
  for (size_t i = 0; i < bestmoves; ++i)
  {
    auto lines = e.read_until("bestmove", ReplyTimeoutMs);
    ASSERT_FALSE(lines.empty());
    ASSERT_TRUE(starts_with(lines.back(), "bestmove")) << lines.back();
  }
  auto rest = e.ready();
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(rest.back(), "readyok");
  EXPECT_EQ(count_starting(rest, "bestmove"), 0u);
  e.send("quit");
  EXPECT_EQ(e.wait_exit(ReplyTimeoutMs), 0);
}

std::string file_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

} // namespace


// Each of these used to wait for the search inside the loop, which then never read "stop".
TEST(BusyEngineE2E, CommandsThatNeedTheSearchToEndLetStopThrough) {
  struct Case {
    std::string command;
    size_t bestmoves;
  };
  const Case cases[] = {
    { "setoption name Hash value 32", 1 },
    { "setoption name Threads value 2", 1 },
    { "setoption name Clear Hash", 1 },
    { "setoption name Experience File value other.exp", 1 },
    { "setoption name Experience Enabled value false", 1 },
    { "ucinewgame", 1 },
    { "go depth 1", 2 },                 // it starts once the first search has stopped
    { "bench 16 1 1 current depth", 2 }, // one search of its own
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.command);
    Engine e;
    e.go_infinite();
    e.send(c.command);
    e.send("stop");
    stops_and_stays_ready(e, c.bestmoves);
  }
}

TEST(BusyEngineE2E, QuitEndsTheEngineWhileACommandWaitsForTheSearch) {
  // Sent at once, "stop" and "quit" are read before the search they end has started
  for (bool atOnce : { false, true })
    for (const std::string last : { "quit", "stop" })
    {
      SCOPED_TRACE(last + (atOnce ? " sent at once" : " sent during the search"));
      Engine e;
      e.send("position startpos");
      if (atOnce)
        e.send("go infinite\nsetoption name Hash value 32\n" + last);
      else
      {
        e.go_infinite();
        e.send("setoption name Hash value 32");
        e.send(last);
      }
      auto lines = e.read_until("bestmove", ReplyTimeoutMs);
      ASSERT_FALSE(lines.empty());
      EXPECT_TRUE(starts_with(lines.back(), "bestmove"));
      if (last == "stop")
      {
        EXPECT_EQ(e.ready().back(), "readyok");
      }
      e.send("quit");
      EXPECT_EQ(e.wait_exit(ReplyTimeoutMs), 0);
    }
}

TEST(BusyEngineE2E, IsreadyAndPonderhitAreAnsweredWhileACommandWaits) {
  Engine e;
  e.send("position startpos");
  e.send("go ponder wtime 2000 btime 2000");
  e.read_until("info depth", ReplyTimeoutMs);
  e.send("setoption name Hash value 32");
  auto ready = e.ready();
  ASSERT_FALSE(ready.empty());
  EXPECT_EQ(ready.back(), "readyok");
  EXPECT_EQ(count_starting(ready, "bestmove"), 0u) << "the ponder search goes on";
  // Turned into a timed search, it ends by itself
  e.send("ponderhit");
  auto lines = e.read_until("bestmove", ReplyTimeoutMs);
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(starts_with(lines.back(), "bestmove"));
  EXPECT_EQ(e.ready().back(), "readyok");
}


// Options whose change touches what the search reads take effect once it has stopped.
TEST(BusyEngineE2E, OptionsChangedDuringASearchWaitForIt) {
  TempDir dir;
  const std::string net = TALOX_DEFAULT_NETWORK;
  const std::string netCopy = dir.file("copy.nnue");
  std::filesystem::copy_file(net, netCopy);
  const std::string syzygy = TestSupport::data_path("syzygy");

  struct Case {
    std::string why, setup, position;
    std::vector<std::string> changes;
  };
  const Case cases[] = {
    { "tables reloaded under the probes", "setoption name SyzygyPath value " + syzygy, "position fen 8/8/4k3/3p4/3P4/4K3/2R5/5r2 w - - 0 1", { "setoption name SyzygyPath value " + syzygy, "setoption name SyzygyPath value <empty>", "setoption name SyzygyPath value " + syzygy } },
    { "network replaced under the evaluation",
      "setoption name Use NNUE value true\nsetoption name EvalFile value " + net,
      "position startpos",
      { "setoption name EvalFile value " + netCopy, "setoption name EvalFile value " + net } },
    { "network switched on under a classical search", "", "position startpos", { "setoption name Use NNUE value true" } },
    { "debug log switched while the search prints", "setoption name MultiPV value 8", "position startpos", { "setoption name Debug Log File value " + dir.file("a.log"), "setoption name Debug Log File value " + dir.file("b.log"), "setoption name Debug Log File value " + dir.file("a.log") } },
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.why);
    Engine e;
    if (!c.setup.empty())
      e.send(c.setup);
    e.go_infinite(c.position);
    for (int round = 0; round < 10; ++round)
      for (const auto& change : c.changes)
        e.send(change);
    e.send("stop");
    stops_and_stays_ready(e, 1);
  }
  // The last switch of the log took effect after the search: it holds nothing of the search
  const std::string log = file_text(dir.file("a.log"));
  EXPECT_TRUE(starts_with(log, ">> stop\n")) << log;
  EXPECT_EQ(log.find("bestmove"), std::string::npos) << log;
}

TEST(BusyEngineE2E, UnopenableDebugLogEndsTheEngineOnlyAfterTheSearch) {
  Engine e;
  e.go_infinite();
  e.send("setoption name Debug Log File value /nonexistent/dir/log.txt");
  e.send("stop");
  auto lines = e.read_until("bestmove", ReplyTimeoutMs);
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(starts_with(lines.back(), "bestmove"));
  EXPECT_EQ(e.wait_exit(ReplyTimeoutMs), 1);
}


// A perft or a bench of many positions runs for hours; "stop" ends it and leaves the engine
// ready, "quit" ends the program.
TEST(BusyEngineE2E, StopAndQuitEndALongPerftOrBench) {
  TempDir dir;
  const std::string positions = dir.file("positions.epd");
  {
    std::ofstream out(positions);
    for (int i = 0; i < 5000; ++i)
      out << "r1bqkbnr/pppp1ppp/2n5/4p3/4P3/5N2/PPPP1PPP/RNBQKB1R w KQkq - 2 3\n";
  }
  const std::string partial = "info string Perft stopped: the counts are partial";
  // A "stop" or "quit" read before the command started waits for its end (piped input):
  // each case waits for a sign that it runs. The loop answers "isready" after a "go".
  struct Case {
    std::string command, then, firstReply, stopNote, stopReply;
  };
  const Case cases[] = {
    { "go perft 2147483647", "", "info string Perft depth 2147483647 is above the limit: counting to depth 20",
      partial, "Nodes searched" },
    { "go perft 9", "isready", "readyok", partial, "Nodes searched" },
    { "bench 16 1 40 " + positions + " depth classical", "", "info depth", "", "bestmove" },
  };
  for (const Case& c : cases)
    for (const std::string last : { "stop", "quit" })
    {
      SCOPED_TRACE(c.command + " then " + last);
      Engine e;
      e.send("position startpos");
      e.send(c.command);
      if (!c.then.empty())
        e.send(c.then);
      auto first = e.read_until(c.firstReply, ReplyTimeoutMs);
      ASSERT_FALSE(first.empty());
      ASSERT_TRUE(starts_with(first.back(), c.firstReply)) << first.back();
      usleep(100000);
      e.send(last);
      if (last == "quit")
      {
        EXPECT_EQ(e.wait_exit(ReplyTimeoutMs), 0);
        continue;
      }
      auto lines = e.read_until(c.stopReply, ReplyTimeoutMs);
      ASSERT_FALSE(lines.empty());
      ASSERT_TRUE(starts_with(lines.back(), c.stopReply)) << lines.back();
      if (!c.stopNote.empty())
      {
        EXPECT_NE(std::find(lines.begin(), lines.end(), c.stopNote), lines.end());
      }
      auto rest = e.ready();
      ASSERT_FALSE(rest.empty());
      EXPECT_EQ(rest.back(), "readyok");
      EXPECT_EQ(count_starting(rest, "info depth"), 0u) << "the bench went on";
      e.send("quit");
      EXPECT_EQ(e.wait_exit(ReplyTimeoutMs), 0);
    }
}
