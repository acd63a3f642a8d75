#include <algorithm>
#include <chrono>
#include <deque>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine_process.h"
#include "board/move_generation.h"
#include "board/position.h"
#include "support.h"
#include "temp_dir.h"
#include "frontend/uci.h"

using namespace Kordavin;
using TestSupport::EngineProcess;

namespace {

constexpr int ReplyTimeoutMs = 120000;

// An engine process with the classical evaluation, ready for "go".
struct Engine : EngineProcess {
  explicit Engine(const std::vector<std::string>& options = {}) {
    send("setoption name Use NNUE value false");
    for (const auto& o : options)
      send("setoption name " + o);
    send("isready");
    read_until("readyok", ReplyTimeoutMs);
  }

  // Runs one "go" and returns every line up to and including "bestmove".
  std::vector<std::string> go(const std::string& position, const std::string& limits) {
    send(position);
    send("go " + limits);
    return read_until("bestmove", ReplyTimeoutMs);
  }
};

long long now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
           std::chrono::steady_clock::now().time_since_epoch())
    .count();
}

std::vector<std::string> words(const std::string& line) {
  std::istringstream ss(line);
  std::vector<std::string> w;
  std::string t;
  while (ss >> t)
    w.push_back(t);
  return w;
}

bool starts_with(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

// The value following a key word in an "info" line, or "" when absent.
std::string field(const std::string& line, const std::string& key) {
  auto w = words(line);
  for (size_t i = 0; i + 1 < w.size(); ++i)
    if (w[i] == key)
      return w[i + 1];
  return "";
}

std::vector<std::string> info_lines(const std::vector<std::string>& lines, const std::string& has = "") {
  std::vector<std::string> out;
  for (const auto& l : lines)
    if (starts_with(l, "info ") && (has.empty() || l.find(has) != std::string::npos))
      out.push_back(l);
  return out;
}

std::string bestmove_of(const std::vector<std::string>& lines) {
  return !lines.empty() && starts_with(lines.back(), "bestmove ") ? words(lines.back())[1] : "";
}

// A game record kept by the test with the engine's own board code.
struct Board {
  Board(const std::string& fen) {
    TestSupport::init_engine_tables();
    pos = std::make_unique<Position>();
    states = std::make_unique<std::deque<StateInfo>>(1);
    pos->set(fen, false, &states->back(), nullptr);
    startFen = fen;
  }

  // Plays the move if it is legal in the current position.
  bool play(std::string text) {
    Move m = UCI::to_move(*pos, text);
    if (m == MOVE_NONE)
      return false;
    states->emplace_back();
    pos->do_move(m, states->back());
    moves += " " + text;
    return true;
  }

  bool over() const {
    return GeneratedMoves<LEGAL>(*pos).size() == 0
           || pos->rule50_count() >= 100
           || pos->state()->repetition
           || popcount(pos->pieces()) <= 3;
  }

  std::string position_command() const {
    return "position fen " + startFen + (moves.empty() ? "" : " moves" + moves);
  }

  std::unique_ptr<Position> pos;
  std::unique_ptr<std::deque<StateInfo>> states;
  std::string startFen, moves;
};

const char* const Openings[] = {
  "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1",
  "r1bqkb1r/pppp1ppp/2n2n2/4p3/2B1P3/5N2/PPPP1PPP/RNBQK2R w KQkq - 4 4",
  "rnbqkb1r/pp2pppp/3p1n2/8/3NP3/8/PPP2PPP/RNBQKB1R w KQkq - 1 5",
  "8/5pk1/6p1/3R4/8/6P1/r4P1K/8 w - - 0 40",
};

// Plays one game between two engine processes. limits(board) gives the "go" arguments;
// done(elapsed) is told how long each move took. Returns the number of plies played.
template<typename Limits>
int play_game(const std::string& fen, Limits limits, int maxPlies) {

  Engine engines[2];
  for (auto& e : engines)
    e.send("ucinewgame");

  Board board(fen);
  int plies = 0;

  while (!board.over() && plies < maxPlies)
  {
    Engine& e = engines[board.pos->side_to_move()];
    auto lines = e.go(board.position_command(), limits(board));
    std::string move = bestmove_of(lines);
    EXPECT_FALSE(move.empty()) << "no bestmove after" << board.moves;
    if (move.empty())
      break;
    EXPECT_TRUE(board.play(move)) << "illegal move " << move << " after" << board.moves
                                  << " from " << fen;
    if (::testing::Test::HasFailure())
      break;
    ++plies;
  }

  return plies;
}

// Fixed-node games from several openings, both engines single-threaded.
void play_fixed_node_games(int games, int nodes, int maxPlies) {
  for (int i = 0; i < games; ++i)
  {
    int plies = play_game(
      Openings[i % 4],
      [&](const Board&) { return "nodes " + std::to_string(nodes); },
      maxPlies);
    EXPECT_GT(plies, 0);
  }
}

// Games on a clock with increment; the test's own clock is only used to feed the engines.
void play_clock_games(int games, int baseMs, int incMs, int maxPlies) {
  for (int i = 0; i < games; ++i)
  {
    long long clock[2] = { baseMs, baseMs };
    Color lastMover = BLACK;
    long long lastStart = 0;

    auto limits = [&](const Board& b) {
      Color us = b.pos->side_to_move();
      long long t = now_ms();
      if (lastStart)
        clock[lastMover] = std::max(1LL, clock[lastMover] - (t - lastStart) + incMs);
      lastStart = t;
      lastMover = us;
      return "wtime " + std::to_string(clock[WHITE]) + " btime " + std::to_string(clock[BLACK])
             + " winc " + std::to_string(incMs) + " binc " + std::to_string(incMs);
    };
    EXPECT_GT(play_game(Openings[i % 4], limits, maxPlies), 0);
  }
}

} // namespace


TEST(SearchSelfPlay, FixedNodeGamesOnlyLegalMoves) {
  play_fixed_node_games(2, 2000, 60);
}

TEST(SearchSelfPlay, ClockGamesOnlyLegalMoves) {
  play_clock_games(1, 2000, 50, 60);
}

TEST(SearchSelfPlay, SlowManyGames) {
  play_fixed_node_games(8, 20000, 400);
  play_clock_games(4, 10000, 100, 400);
}


TEST(SearchE2E, DepthOneWithTwoMovesPrintsOneLinePerPv) {
  // White has only the two pawn moves h2h3 and h2h4
  const std::string pos = "position fen 1r2k3/8/8/8/8/2n5/7P/K7 w - - 0 1";
  for (int multiPV : { 1, 2 })
  {
    Engine e({ "MultiPV value " + std::to_string(multiPV) });
    auto lines = e.go(pos, "depth 1");
    auto infos = info_lines(lines, " multipv ");
    ASSERT_EQ(infos.size(), size_t(multiPV)) << multiPV;
    for (int i = 0; i < multiPV; ++i)
    {
      EXPECT_EQ(field(infos[i], "depth"), "1");
      EXPECT_EQ(field(infos[i], "multipv"), std::to_string(i + 1));
    }
    EXPECT_EQ(field(infos[0], "pv"), bestmove_of(lines));
  }
}

TEST(SearchE2E, MultiPvReportsDistinctLinesInOrder) {
  // Shown scores are smoothed with the previous iteration, so only the order of
  // the lines and their moves are checked
  Engine e({ "MultiPV value 4" });
  auto lines = e.go("position startpos", "depth 8");
  auto infos = info_lines(lines, " depth 8 ");
  ASSERT_EQ(infos.size(), 4u);
  std::vector<std::string> firstMoves;
  for (size_t i = 0; i < infos.size(); ++i)
  {
    EXPECT_EQ(field(infos[i], "multipv"), std::to_string(i + 1));
    firstMoves.push_back(field(infos[i], "pv"));
  }
  std::sort(firstMoves.begin(), firstMoves.end());
  EXPECT_EQ(std::unique(firstMoves.begin(), firstMoves.end()), firstMoves.end());
  EXPECT_EQ(field(infos[0], "pv"), bestmove_of(lines));

  // With "multiPV Search" the search widens but reports only "MultiPV" lines
  Engine wide({ "multiPV Search value 2" });
  auto wideLines = wide.go("position startpos", "depth 6");
  EXPECT_EQ(info_lines(wideLines, " depth 6 ").size(), 1u);
}

TEST(SearchE2E, SearchmovesRestrictTheRoot) {
  struct Case {
    std::string moves;
    std::vector<std::string> allowed;
  };
  const Case cases[] = {
    { "a2a3", { "a2a3" } },
    { "h2h4 g1h3", { "h2h4", "g1h3" } },
    { "e2e4 xx depth 3", { "e2e4" } }, // words after searchmoves are all move words
  };
  Engine e;
  for (const auto& c : cases)
  {
    auto lines = e.go("position startpos", "depth 6 searchmoves " + c.moves);
    std::string best = bestmove_of(lines);
    EXPECT_NE(std::find(c.allowed.begin(), c.allowed.end(), best), c.allowed.end())
      << c.moves << " gave " << best;
  }
}

TEST(SearchE2E, NoLegalMoveAnswersNone) {
  struct Case {
    std::string fen, score;
  };
  const Case cases[] = {
    { "7k/6Q1/6K1/8/8/8/8/8 b - - 0 1", "mate 0" }, // checkmated
    { "7k/5Q2/6K1/8/8/8/8/8 b - - 0 1", "cp 0" },   // stalemate
  };
  Engine e;
  for (const auto& c : cases)
  {
    auto lines = e.go("position fen " + c.fen, "depth 5");
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "info depth 0 score " + c.score);
    EXPECT_EQ(lines.back(), "bestmove (none)");
  }
  // (A searchmoves list with no legal move searches every move: UciE2E.SearchmovesKeepsOnlyLegalMoves.)
}

TEST(SearchE2E, MateSearchesFindAndStop) {
  struct Case {
    std::string fen, limits, best, score;
  };
  const Case cases[] = {
    // Mate in one: a rook to the back rank
    { "6k1/5ppp/8/8/8/8/8/R5K1 w - - 0 1", "mate 1", "a1a8", "mate 1" },
    // Mate in two with a quiet first move
    { "kbK5/pp6/1P6/8/8/8/8/R7 w - - 0 1", "mate 2", "a1a6", "mate 2" },
    // The same limit also ends a normal depth-limited search early
    { "6k1/5ppp/8/8/8/8/8/R5K1 w - - 0 1", "depth 30 mate 1", "a1a8", "mate 1" },
  };
  Engine e;
  for (const auto& c : cases)
  {
    auto lines = e.go("position fen " + c.fen, c.limits);
    EXPECT_EQ(bestmove_of(lines), c.best) << c.fen;
    auto infos = info_lines(lines, " score ");
    ASSERT_FALSE(infos.empty());
    EXPECT_NE(infos.back().find(" score " + c.score + " "), std::string::npos) << infos.back();
  }
}

TEST(SearchE2E, VarietyNeverChangesMateScores) {
  // White's only move Kh2 allows Rh8#, which the quiescence search finds as a quiet check
  Engine e({ "Variety value 40" });
  for (const char* depth : { "1", "2", "5" })
    for (int run = 0; run < 5; ++run)
    {
      auto lines = e.go("position fen r7/8/8/8/8/8/5k2/7K w - - 0 1", std::string("depth ") + depth);
      auto infos = info_lines(lines, " score ");
      ASSERT_FALSE(infos.empty());
      EXPECT_NE(infos.back().find(" score mate -1 "), std::string::npos) << infos.back();
      EXPECT_EQ(bestmove_of(lines), "h1h2");
    }
}

TEST(SearchE2E, StopEndsInfiniteAndPonderSearches) {
  for (const std::string limits : { "infinite", "ponder wtime 1000 btime 1000" })
  {
    Engine e({ "Threads value 2" });
    e.send("position startpos moves e2e4");
    e.send("go " + limits);
    // The loop answers while the search runs
    e.send("isready");
    auto ready = e.read_until("readyok", ReplyTimeoutMs);
    ASSERT_FALSE(ready.empty());
    EXPECT_EQ(ready.back(), "readyok");
    for (const auto& l : ready)
      EXPECT_FALSE(starts_with(l, "bestmove")) << limits;
    e.send("stop");
    auto lines = e.read_until("bestmove", ReplyTimeoutMs);
    Board b("rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq - 0 1");
    EXPECT_TRUE(b.play(bestmove_of(lines))) << limits;
  }
}

TEST(SearchE2E, ImmediateStopStillAnswersWithASearchedMove) {
  // The first iteration always completes: the mate in one is found, not the first move made
  for (const std::string limits : { "infinite", "ponder wtime 1000 btime 1000", "nodes 1" })
  {
    Engine e({ "Threads value 2" });
    e.send("position fen 6k1/5ppp/8/8/8/8/8/R5K1 w - - 0 1");
    e.send("go " + limits);
    e.send("stop");
    auto lines = e.read_until("bestmove", ReplyTimeoutMs);
    EXPECT_EQ(bestmove_of(lines), "a1a8") << limits;
    EXPECT_FALSE(info_lines(lines, " depth 1 ").empty()) << limits;
  }
}

TEST(SearchE2E, PonderhitTurnsPonderIntoTimedSearch) {
  Engine e;
  e.send("position startpos");
  e.send("go ponder wtime 200 btime 200");
  e.send("isready");
  auto ready = e.read_until("readyok", ReplyTimeoutMs);
  for (const auto& l : ready)
    EXPECT_FALSE(starts_with(l, "bestmove"));
  e.send("ponderhit");
  auto lines = e.read_until("bestmove", ReplyTimeoutMs);
  Board b(StartPositionFen);
  EXPECT_TRUE(b.play(bestmove_of(lines)));
}

TEST(SearchE2E, ClocksAtZeroStillMakeATimedSearch) {
  // What an increment-only control ("level 0 0 2") becomes: the engine moves without "stop"
  Engine e;
  auto lines = e.go("position startpos", "wtime 0 btime 0 winc 2000 binc 2000");
  ASSERT_FALSE(lines.empty());
  Board b(StartPositionFen);
  EXPECT_TRUE(b.play(bestmove_of(lines)));
}

TEST(SearchE2E, QuitDuringSearchEndsCleanly) {
  for (const std::string limits : { "infinite", "ponder wtime 1000 btime 1000", "depth 30" })
  {
    Engine e({ "Threads value 3" });
    e.send("position startpos");
    e.send("go " + limits);
    e.send("quit");
    EXPECT_EQ(e.wait_exit(ReplyTimeoutMs), 0) << limits;
  }
  // End of input counts as quit
  Engine e;
  e.send("go infinite");
  e.close_input();
  EXPECT_EQ(e.wait_exit(ReplyTimeoutMs), 0);
}

TEST(SearchE2E, OutputLinesNeverInterleave) {
  Engine e({ "Threads value 4", "MultiPV value 3" });
  e.send("position startpos");
  e.send("go movetime 1500");
  for (int i = 0; i < 200; ++i)
    e.send("isready");
  auto lines = e.read_until("bestmove", ReplyTimeoutMs);
  ASSERT_FALSE(lines.empty());
  for (const auto& l : lines)
    EXPECT_TRUE(l == "readyok"
                || (starts_with(l, "info ") && l.find("readyok") == std::string::npos
                    && l.find("info", 1) == std::string::npos)
                || starts_with(l, "bestmove "))
      << l;
}

TEST(SearchE2E, NodeLimitedSearchIsRepeatable) {
  // One thread and a cleared hash: the same search visits the same nodes
  std::string first;
  for (int run = 0; run < 2; ++run)
  {
    Engine e;
    auto lines = e.go("position startpos moves e2e4 c7c5", "nodes 20000");
    auto infos = info_lines(lines, " nodes ");
    ASSERT_FALSE(infos.empty());
    std::string summary = field(infos.back(), "nodes") + " " + bestmove_of(lines);
    if (run == 0)
      first = summary;
    else
      EXPECT_EQ(summary, first);
  }
}

// Node counts and moves of every line of a single-threaded classical bench, without
// the times that vary; out receives the whole standard output.
static std::string bench_signature(const std::string& depth, std::string& out) {
  auto r = TestSupport::run_engine({ "bench", "16", "1", depth, "default", "depth", "classical" }, "",
                                   "", 30 * ReplyTimeoutMs);
  EXPECT_EQ(r.status, 0);
  out = r.out;
  std::string sig;
  std::istringstream ss(r.out);
  for (std::string l; std::getline(ss, l);)
    // A slow search also prints "currmove" lines, which carry no node count, and the
    // bound lines of failed aspiration windows, which depend on the time taken
    if (starts_with(l, "info depth ") && l.find(" nodes ") != std::string::npos
        && l.find("bound ") == std::string::npos)
      sig += field(l, "nodes") + " " + field(l, "pv") + "\n";
    else if (starts_with(l, "bestmove"))
      sig += l + "\n";
  return sig;
}

TEST(SearchE2E, BenchIsDeterministicAndReportsOnStandardError) {
  std::string outA, outB;
  std::string a = bench_signature("6", outA), b = bench_signature("6", outB);
  // The summary goes to standard error; standard output holds the searches' own lines
  EXPECT_EQ(outA.find("Nodes searched  :"), std::string::npos);
  size_t searches = 0;
  for (size_t p = 0; (p = outA.find("bestmove", p)) != std::string::npos; ++p)
    ++searches;
  EXPECT_EQ(searches, 47u);
  EXPECT_EQ(a, b);
}

// The bench lines of the README with the node count each must report, e.g.
// "./build/talox bench 16 1 13 default depth classical   # Nodes searched  : 24572562".
static std::vector<std::pair<std::string, std::string>> readme_bench_signatures() {
  const std::string command = "./build/talox bench ", marker = "# Nodes searched  : ";
  std::vector<std::pair<std::string, std::string>> found;
  std::ifstream readme(std::string(TALOX_SOURCE_DIR) + "/README.md");
  for (std::string line; std::getline(readme, line);)
  {
    size_t at = line.find(marker);
    if (line.rfind(command, 0) != 0 || at == std::string::npos)
      continue;
    std::string args = line.substr(command.size(), at - command.size());
    args.erase(args.find_last_not_of(' ') + 1);
    std::string nodes = line.substr(at + marker.size());
    nodes = nodes.substr(0, nodes.find_first_not_of("0123456789")); // a remark may follow
    found.emplace_back(args, nodes);
  }
  return found;
}

// A change of search behaviour cannot land unnoticed: every bench signature the README states
// is what the engine reports. Depth 13 takes minutes under the sanitizers: Release only.
TEST(SearchE2E, BenchSearchesTheNodesTheReadmeStates) {
#ifndef TALOX_RELEASE_BUILD
  GTEST_SKIP() << "runs in the Release build only: the README's benches are too slow here";
#endif
  auto signatures = readme_bench_signatures();
  ASSERT_FALSE(signatures.empty()) << "no bench line with its node count in README.md";
  for (const auto& [args, nodes] : signatures)
    ASSERT_FALSE(nodes.empty()) << args;
  EXPECT_NE(signatures[0].first.find(" classical"), std::string::npos) << signatures[0].first;

  TestSupport::TempDir dir;
  for (const auto& [args, nodes] : signatures)
  {
    auto r = TestSupport::run_command("cd '" + dir.path() + "' && '" TALOX_BINARY "' bench " + args);
    EXPECT_EQ(r.status, 0) << args;
    EXPECT_NE(r.out.find("\nNodes searched  : " + nodes + "\n"), std::string::npos)
      << "bench " << args << " should search " << nodes << " nodes:"
      << r.out.substr(r.out.find("\n===") == std::string::npos ? 0 : r.out.find("\n==="));
  }
}

TEST(SearchE2E, SlowBenchSignatureAtDepth13IsStable) {
  std::string outA, outB;
  EXPECT_EQ(bench_signature("13", outA), bench_signature("13", outB));
}

TEST(SearchE2E, BruteForceThreadSearchesWithoutPruning) {
  // The main thread marked as brute force: no pruning, reduction or extension
  auto nodes_at_depth = [](const std::vector<std::string>& options) {
    Engine e(options);
    auto lines = e.go("position startpos moves d2d4 g8f6 c2c4", "depth 7");
    auto infos = info_lines(lines, " depth 7 ");
    EXPECT_FALSE(infos.empty());
    return infos.empty() ? 0LL : std::stoll(field(infos.back(), "nodes"));
  };
  long long normal = nodes_at_depth({});
  long long brute = nodes_at_depth({ "BruteForceSearch value 1" });
  EXPECT_GT(brute, 3 * normal) << normal << " vs " << brute;
}

TEST(SearchE2E, RebuiltPoolLeavesNoStaleThreadBehind) {
  // The command loop's position must not keep the thread a rebuilt pool deleted
  Engine e({ "Threads value 3" });
  for (const char* cmd : { "eval", "flip", "eval", "setoption name Threads value 1", "d", "eval",
                           "bench 1 2 2 current depth classical",
                           "setoption name Use NNUE value false", "eval" })
    e.send(cmd);
  auto lines = e.go("position startpos moves e2e4", "depth 4");
  Board b("rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq - 0 1");
  EXPECT_TRUE(b.play(bestmove_of(lines)));
  e.send("quit");
  EXPECT_EQ(e.wait_exit(ReplyTimeoutMs), 0);
}
