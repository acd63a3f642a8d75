#include <cstdio>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "engine_process.h"
#include "evaluation/evaluate.h"

using TestSupport::EngineProcess;
using TestSupport::run_engine;

namespace {

// Every option in registration order, as "uci" must list it.
const char* const ExpectedOptions[] = {
  "option name Debug Log File type string default ",
  "option name Dynamic Contempt type check default true",
  "option name Threads type spin default 1 min 1 max 512",
  "option name BruteForceSearch type spin default 0 min 0 max 512",
  "option name Hash type spin default 16 min 1 max 33554432",
  "option name Clear Hash type button",
  "option name Clean Search type check default false",
  "option name Ponder type check default false",
  "option name MultiPV type spin default 1 min 1 max 500",
  "option name Move Overhead type spin default 10 min 0 max 5000",
  "option name Slow Mover type spin default 100 min 10 max 1000",
  "option name nodestime type spin default 0 min 0 max 10000",
  "option name UCI_Chess960 type check default false",
  "option name NeverClearHash type check default false",
  "option name HashFile type string default hash.hsh",
  "option name SaveHashtoFile type button",
  "option name LoadHashfromFile type button",
  "option name LoadEpdToHash type button",
  "option name UCI_AnalyseMode type check default false",
  "option name UCI_ShowWDL type check default false",
  "option name multiPV Search type spin default 0 min 0 max 8",
  "option name SyzygyPath type string default <empty>",
  "option name SyzygyProbeDepth type spin default 1 min 1 max 100",
  "option name Syzygy50MoveRule type check default true",
  "option name SyzygyProbeLimit type spin default 7 min 0 max 7",
  "option name Book1 type check default false",
  "option name Book1 File type string default <empty>",
  "option name Book1 BestBookMove type check default true",
  "option name Book1 Depth type spin default 100 min 1 max 350",
  "option name Book2 type check default false",
  "option name Book2 File type string default <empty>",
  "option name Book2 BestBookMove type check default true",
  "option name Book2 Depth type spin default 100 min 1 max 350",
  "option name Experience Enabled type check default true",
  "option name Experience File type string default Talox.exp",
  "option name Experience Readonly type check default false",
  "option name Experience Book type check default false",
  "option name Experience Book Best Move type check default true",
  "option name Experience Book Eval Importance type spin default 5 min 0 max 10",
  "option name Experience Book Min Depth type spin default 27 min 4 max 64",
  "option name Experience Book Max Moves type spin default 16 min 1 max 100",
  "option name Variety type spin default 0 min 0 max 40",
  "option name Use NNUE type check default true",
  ("option name EvalFile type string default " EvalFileDefaultName),
  "option name Materialistic Evaluation Strategy type spin default 0 min -12 max 12",
  "option name Positional Evaluation Strategy type spin default 0 min -12 max 12",
};

// The lines of the output, without the experience loader's report, which comes from
// its own thread at any point.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream ss(text);
  std::string l;
  // Empty lines are kept, because the option list test expects one at index 2. Searching with
  // rfind from position 0 can match only at the start of a line, so it serves as a prefix test.
  while (std::getline(ss, l))
    if (l.rfind("info string Could not open experience file: ", 0) != 0)
      lines.push_back(l);
  return lines;
}

// Output after the start-up banner, which ends with the line of the network loaded.
std::string after_banner(const std::string& out) {
  // The leading newline ties the label to the start of a line, and p points at that newline. The
  // second search therefore starts at p + 1 to find the end of the network line itself. Without
  // the label the whole output comes back, which keeps it visible in failure messages.
  size_t p = out.find("\nNetwork               : ");
  return p == std::string::npos ? out : out.substr(out.find('\n', p + 1) + 1);
}

} // namespace

TEST(UciE2E, StartupBannerInOrder) {
  auto r = run_engine({}, "quit\n");
  EXPECT_EQ(r.status, 0);
  size_t id = r.out.find("Talox AI Qerv 2.40  by ");
  size_t os = r.out.find("Operating System (OS) : N/A\n");
  // npos is the largest size_t, so a missing text must stop the test here; otherwise the order
  // comparisons below could pass or fail for the wrong reason.
  ASSERT_NE(id, std::string::npos);
  ASSERT_NE(os, std::string::npos);
  EXPECT_LT(id, os);
  for (const char* label : { "CPU Brand             : N/A\n", "NUMA Nodes            : N/A\n",
                             "L1/L2/L3 cache size   : N/A/N/A/N/A\n", "Memory installed (RAM): N/A\n" })
    EXPECT_NE(r.out.find(label), std::string::npos) << label;
  // The network is loaded last; no file of its name lies in the test's working directory
  size_t network = r.out.find("\nNetwork               : " EvalFileDefaultName " (built into the engine)\n");
  ASSERT_NE(network, std::string::npos) << r.out;
  EXPECT_GT(network, os);
}

TEST(UciE2E, UciListsEveryOptionBetweenIdAndUciok) {
  auto r = run_engine({}, "uci\nquit\n");
  auto lines = lines_of(after_banner(r.out));
  // Guards the three fixed indexes read next: name, author and the empty line before the options.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "id name Talox AI Qerv 2.40 ");
  EXPECT_EQ(lines[1].rfind("id author ", 0), 0u);
  EXPECT_EQ(lines[2], "");
  const size_t count = sizeof(ExpectedOptions) / sizeof(ExpectedOptions[0]);
  // Pins the size of the table itself, so an entry lost or added by mistake is noticed here and
  // not as a shifted comparison further down.
  ASSERT_EQ(count, 46u);
  // With 46 options at least 50 lines are needed: indexes 0 to 2 for the header, 3 to 48 for the
  // options and 49 for uciok.
  ASSERT_GE(lines.size(), 3 + count + 1);
  for (size_t i = 0; i < count; ++i)
    EXPECT_EQ(lines[3 + i], ExpectedOptions[i]);
  EXPECT_EQ(lines[3 + count], "uciok");
}

TEST(UciE2E, CommandLoopAnswers) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
    { "isready\n", "readyok\n" },
    { "foo bar\n", "Unknown command: foo bar\n" },
    { "# a comment\n\n   \nisready\n", "readyok\n" },
    { "setoption name Foo value 1\n", "No such option: Foo\n" },
    { "setoption name UCI_Chess960 value TRUE\nsetoption name hash value 2\nisready\n", "readyok\n" },
    { "position startpos moves e2e4 e7e5 xx e2e4\nd\n", "Fen: rnbqkbnr/pppp1ppp/8/4p3/4P3/8/PPPP1PPP/RNBQKBNR w KQkq - 0 2\n" },
    { "position fen 8/8/8/8/8/8/8/K6k w - - 0 1 moves\nd\n", "Fen: 8/8/8/8/8/8/8/K6k w - - 0 1\n" },
    { "position foo\nd\n", "Fen: rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1\n" },
    { "position startpos moves e2e4\nflip\nd\n", "Fen: rnbqkbnr/pppp1ppp/8/4p3/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1\n" },
  };
  for (const auto& c : cases)
  {
    auto r = run_engine({}, c.input + "quit\n");
    std::string out = after_banner(r.out);
    EXPECT_NE(out.find(c.expected), std::string::npos) << c.input << "\n---\n"
                                                       << out;
    EXPECT_EQ(r.status, 0) << c.input;
  }
}

TEST(UciE2E, IllegalMoveEndsTheMoveListWithOneLine) {
  auto info_lines = [](const std::string& out) {
    std::vector<std::string> found;
    for (const std::string& l : lines_of(after_banner(out)))
      if (l.rfind("info string", 0) == 0)
        found.push_back(l);
    return found;
  };

  auto r = run_engine({}, "position startpos moves e2e4 e7e5 xx e2e4 \x01zz\nd\nquit\n");
  EXPECT_EQ(info_lines(r.out),
            std::vector<std::string>{ "info string Illegal move xx: the rest of the move list is ignored" });
  EXPECT_NE(r.out.find("Fen: rnbqkbnr/pppp1ppp/8/4p3/4P3/8/PPPP1PPP/RNBQKBNR w KQkq - 0 2\n"),
            std::string::npos)
    << r.out;

  // Unprintable words are not echoed; a complete list says nothing
  r = run_engine({}, "position startpos moves e2e4 \x1b[2J\nposition startpos moves e2e4 e7e5\nquit\n");
  EXPECT_EQ(info_lines(r.out),
            std::vector<std::string>{ "info string Illegal move ?[2J: the rest of the move list is ignored" });
}

// Words that are not legal moves are dropped from searchmoves; with none left every move counts.
TEST(UciE2E, SearchmovesKeepsOnlyLegalMoves) {
  struct Case {
    std::string position, go, expected;
  };
  const Case cases[] = {
    { "startpos", "go depth 5 searchmoves xx", "" },
    { "startpos", "go depth 5 searchmoves e2e5 0000 a1a1", "" },
    { "startpos", "go depth 5 searchmoves xx a2a3 e7e5", "bestmove a2a3" },
    { "fen 4k3/8/8/8/8/8/8/5K1R w K - 0 1", "go depth 5 searchmoves f1g1", "bestmove f1g1" },
  };
  for (const auto& c : cases)
  {
    TestSupport::EngineProcess e;
    e.send("setoption name Use NNUE value false");
    e.send("position " + c.position);
    e.send(c.go);
    std::vector<std::string> lines = e.read_until("bestmove", 60000);
    ASSERT_FALSE(lines.empty()) << c.go;
    const std::string& best = lines.back();
    EXPECT_EQ(best.rfind("bestmove ", 0), 0u) << c.go << ": " << best;
    EXPECT_EQ(best.find("(none)"), std::string::npos) << c.go << ": " << best;
    if (!c.expected.empty())
    {
      EXPECT_EQ(best.substr(0, c.expected.size()), c.expected) << c.go;
    }
    e.send("quit");
    EXPECT_EQ(e.wait_exit(), 0) << c.go;
  }
}

TEST(UciE2E, StandardCastlingNeedsTheKingOnTheEFile) {
  // The end of the input waits for the count; a "quit" read while it runs would end it
  auto r = run_engine({}, "position fen 4k3/8/8/8/8/8/8/5K1R w K - 0 1\ngo perft 1\nd\n");
  std::string out = after_banner(r.out);
  size_t first = out.find("f1g1: 1\n");
  ASSERT_NE(first, std::string::npos) << out;
  EXPECT_EQ(out.find("f1g1: 1\n", first + 1), std::string::npos) << out;
  EXPECT_NE(out.find("Fen: 4k3/8/8/8/8/8/8/5K1R w - - 0 1\n"), std::string::npos) << out;
}

// A limit that would not end the searches is refused before any of them starts.
TEST(UciE2E, BenchRefusesLimitsThatNeverEnd) {
  struct Case {
    std::string args, message;
  };
  const Case cases[] = {
    { "16 1 3 current xyz", "info string Unknown bench limit type: xyz" },
    { "16 1 3 current infinite", "info string Unknown bench limit type: infinite" },
    { "16 1 3 current winc", "info string Unknown bench limit type: winc" },
    { "16 1 0 current depth", "info string Bench limit is not a positive number: 0" },
    { "16 1 -5 current nodes", "info string Bench limit is not a positive number: -5" },
    { "16 1 x current movetime", "info string Bench limit is not a positive number: x" },
  };
  for (const Case& c : cases)
  {
    auto r = run_engine({}, "bench " + c.args + "\nisready\nquit\n", "", 20000);
    std::string out = after_banner(r.out);
    EXPECT_NE(out.find(c.message + "\nreadyok\n"), std::string::npos) << c.args << "\n"
                                                                      << out;
    EXPECT_EQ(out.find("bestmove"), std::string::npos) << c.args; // no search started
    EXPECT_EQ(r.status, 0) << c.args;
  }

  // As program arguments the refusal is an exit status; a good limit still runs
  auto r = run_engine({ "bench", "16", "1", "3", "current", "xyz" }, "", "", 20000);
  EXPECT_EQ(r.status, 1) << r.out;
  r = run_engine({ "bench", "16", "1", "2", "current", "depth", "classical" }, "", "", 60000);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("bestmove "), std::string::npos) << r.out;
}

TEST(UciE2E, ImpossibleFenIsRefusedAndThePositionKept) {
  // The refused FEN has no black king. Playing d2d4 first makes the kept position differ from the
  // starting one, so a silent reset would be noticed.
  auto r = run_engine({}, "position startpos moves d2d4\nposition fen 8/8/8/8/8/8/8/K7 w - - 0 1\nd\nquit\n");
  std::string out = after_banner(r.out);
  EXPECT_NE(out.find("info string FEN refused"), std::string::npos) << out;
  EXPECT_NE(out.find("Fen: rnbqkbnr/pppppppp/8/8/3P4/8/PPP1PPPP/RNBQKBNR b KQkq - 0 1"), std::string::npos) << out;
}

TEST(UciE2E, ProgramArgumentsRunOnce) {
  // No quit is given, as the arguments are the whole job. White's 20 first moves with 20 replies
  // each make 400 nodes, of which e2e4 accounts for 20.
  auto r = run_engine({ "go", "perft", "2" }, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("\nNodes searched: 400\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("e2e4: 20\n"), std::string::npos);
}

TEST(UciE2E, PerftDepthIsBounded) {
  // Absurd depths must neither overflow nor exhaust the stack; a checkmated side has no moves
  auto r = run_engine({}, "position fen 7k/6Q1/6K1/8/8/8/8/8 b - - 0 1\ngo perft 100000\nisready\nquit\n");
  std::string out = after_banner(r.out);
  EXPECT_NE(out.find("info string Perft depth 100000 is above the limit: counting to depth 20\n"),
            std::string::npos)
    << out;
  EXPECT_NE(out.find("Nodes searched: 0"), std::string::npos) << out;
  EXPECT_NE(out.find("readyok"), std::string::npos);
}

TEST(UciE2E, HostileInputNeverCrashes) {
  std::string junk;
  for (int i = 0; i < 4000; ++i)
    junk += char(1 + (i * 7919 + 13) % 255);
  std::string longLine(1 << 20, 'x');
  std::string input = "position fen " + junk + "\n"
                                               "position fen rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 99999999999999 99999999999999\n"
                                               "position fen "
                      + std::string(5000, '8') + "\n"
                                                 "position fen ////////////////////////////////////// w KQkqABCDEFGH h6 -5 -7\n"
                      + longLine + "\n"
                                   "setoption name Hash value abc\n"
                                   "setoption name Threads value 0\n"
                                   "setoption name Threads value 513\n"
                                   "setoption name\n"
                                   "setoption\n"
                                   "d\nisready\n";
  auto r = run_engine({}, input);
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("readyok"), std::string::npos);
  EXPECT_NE(r.out.find("Unknown command: xxxx"), std::string::npos);
}

TEST(UciE2E, DebugLogCopiesBothDirections) {
  std::string log = testing::TempDir() + "talox_debug_log.txt";
  std::remove(log.c_str());
  auto r = run_engine({}, "setoption name Debug Log File value " + log + "\nisready\n"
                                                                         "setoption name Debug Log File value\nisready\nquit\n");
  EXPECT_EQ(r.status, 0);
  std::ifstream in(log);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), ">> isready\n<< readyok\n>> setoption name Debug Log File value\n");
  std::remove(log.c_str());
}

TEST(UciE2E, DebugLogThatCannotBeOpenedEndsTheEngine) {
  EngineProcess e;
  e.send("setoption name Debug Log File value /nonexistent/dir/log.txt");
  // No quit was sent, so the engine must end by itself, with status 1.
  EXPECT_EQ(e.wait_exit(10000), 1);
}

// Piped commands get every count: the end of the input waits for the perft.
TEST(UciE2E, EndOfInputWaitsForThePerft) {
  auto r = run_engine({}, "go perft 5\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("\nNodes searched: 4865609\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Perft stopped"), std::string::npos) << r.out;
}
