#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "board.h"
#include "engine_process.h"
#include "match.h"
#include "openings.h"
#include "stats.h"
#include "support.h"

using namespace Kordavin;
using namespace Kordavin::Match;

namespace {

struct ToolRun {
  std::string out;
  int status;
};

ToolRun run_tool(const std::string& args) {
  TestSupport::RunResult r = TestSupport::run_command(std::string(TALOX_MATCH_BINARY) + " " + args);
  return { r.out, r.status };
}

// One pair of double quotes goes around the engine's path and its own arguments together, so that
// the tool gets them as the single value of --engine1 or --engine2.
std::string dummy(const std::string& args = "") {
  return std::string("\"") + TALOX_DUMMY_ENGINE + " " + args + "\"";
}

// The process id keeps test processes that run at the same time out of each other's files. Within
// one process the name alone has to differ.
std::string temp_path(const std::string& name) {
  return ::testing::TempDir() + "talox_match_" + std::to_string(getpid()) + "_" + name;
}

// A file that cannot be opened gives an empty string, so the caller's checks on the content are
// what fails.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The search goes on one character after each hit, so overlapping hits count too: "aa" is found
// twice in "aaa".
int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t i = text.find(what); i != std::string::npos; i = text.find(what, i + 1))
    ++n;
  return n;
}

// Each move is parsed against the position the earlier ones led to, so their order matters; an
// empty list leaves the position of the FEN. The ASSERT macros need a void function and return
// only from this one, so the caller still runs its own checks after a failure.
void setup(Board& b, const std::string& fen, const std::string& moves) {
  ASSERT_EQ(b.set(fen), "");
  std::istringstream is(moves);
  std::string m;
  while (is >> m)
  {
    Move move = b.parse(m);
    ASSERT_NE(move, MOVE_NONE) << m;
    b.play(move);
  }
}

class MatchBoard : public ::testing::Test {
protected:
  void SetUp() override { TestSupport::init_engine_tables(); }
};

} // namespace

TEST_F(MatchBoard, VerdictsFollowTheRules) {
  const std::string Start = StartPositionFen;
  const std::string Knights = "g1f3 g8f6 f3g1 f6g8 ";
  struct Case {
    std::string fen, moves;
    Outcome outcome;
    std::string reason;
  };
  const Case cases[] = {
    { Start, "f2f3 e7e5 g2g4 d8h4", Outcome::BLACK_WINS, "checkmate" },
    { "7k/5Q2/6K1/8/8/8/8/8 b - - 0 1", "", Outcome::DRAW, "stalemate" },
    { Start, Knights + Knights, Outcome::DRAW, "threefold repetition" },
    { Start, Knights + "g1f3 g8f6 f3g1", Outcome::NONE, "" },
    // The same squares with castling rights lost are a different position
    { "r3k2r/8/8/8/8/8/8/R3K2R w KQkq - 0 1", "e1d1 e8d8 d1e1 d8e8 e1d1 e8d8 d1e1 d8e8",
      Outcome::NONE, "" },
    { "8/8/8/8/8/8/R7/K6k w - - 100 80", "", Outcome::DRAW, "fifty-move rule" },
    { "8/8/8/8/8/8/R7/K6k w - - 99 80", "", Outcome::NONE, "" },
    // Mate on the hundredth quiet ply still counts
    { "7k/8/6K1/8/8/8/8/R7 w - - 99 80", "a1a8", Outcome::WHITE_WINS, "checkmate" },
    { "8/8/4k3/8/8/3K4/8/8 w - - 0 1", "", Outcome::DRAW, "insufficient material" },
    { "8/8/4k3/8/8/3K4/8/6N1 w - - 0 1", "", Outcome::DRAW, "insufficient material" },
    { "8/8/4k3/8/2b5/3K4/8/5B2 w - - 0 1", "", Outcome::DRAW, "insufficient material" },
    { "8/8/4k3/2b5/8/3K4/8/5B2 w - - 0 1", "", Outcome::NONE, "" },
    { "8/8/4k3/8/8/3K4/8/5NN1 w - - 0 1", "", Outcome::NONE, "" },
    { "8/8/4k3/8/8/3K4/7P/8 w - - 0 1", "", Outcome::NONE, "" },
  };
  for (const auto& c : cases)
  {
    Board b;
    setup(b, c.fen, c.moves);
    Verdict v = b.verdict();
    EXPECT_EQ(v.outcome, c.outcome) << c.fen << " " << c.moves;
    EXPECT_EQ(v.reason, c.reason) << c.fen << " " << c.moves;
  }
}

TEST(MatchStats, EloAndInterval) {
  EXPECT_NEAR(elo_from_score(0.5), 0.0, 1e-9);
  EXPECT_NEAR(elo_from_score(0.75), 190.849, 1e-3);
  EXPECT_NEAR(elo_from_score(0.25), -190.849, 1e-3);
  EXPECT_NEAR(score_from_elo(elo_from_score(0.6)), 0.6, 1e-12);

  // 60 wins, 40 losses: score 0.6, per-game sd 0.49, margin 1.96 * 0.049
  Tally t{ 60, 0, 40 };
  EloEstimate e = estimate_elo(t);
  EXPECT_NEAR(e.elo, 70.437, 1e-3);
  EXPECT_NEAR(e.low, elo_from_score(0.6 - 1.959964 * 0.049), 0.05);
  EXPECT_NEAR(e.high, elo_from_score(0.6 + 1.959964 * 0.049), 0.05);

  // Draws shrink the interval but not the estimate
  EloEstimate withDraws = estimate_elo(Tally{ 60, 100, 40 });
  EXPECT_NEAR(withDraws.elo, elo_from_score(0.55), 1e-9);
  EXPECT_LT(withDraws.high - withDraws.low, e.high - e.low);

  EloEstimate allWon = estimate_elo(Tally{ 10, 0, 0 });
  EXPECT_TRUE(std::isinf(allWon.elo) && allWon.elo > 0);
}

TEST(MatchStats, PairsCountByTheFirstEnginesPoints) {
  struct Case {
    int first, second, category;
  };
  for (const Case& c : std::vector<Case>{
         { 1, 1, 4 }, { 1, 0, 3 }, { 0, 1, 3 }, { 1, -1, 2 }, { -1, 1, 2 }, { 0, 0, 2 }, { 0, -1, 1 }, { -1, -1, 0 } })
  {
    Pentanomial p;
    p.add(c.first, c.second);
    EXPECT_EQ(p.pairs[c.category], 1) << c.first << " " << c.second;
    EXPECT_EQ(p.count(), 1);
  }
}

TEST(MatchStats, SprtDecidesOnClearEvidence) {
  SprtParams p; // 0 vs 5 Elo, 5% errors
  EXPECT_NEAR(sprt(Pentanomial{}, p).upper, std::log(0.95 / 0.05), 1e-12);
  EXPECT_NEAR(sprt(Pentanomial{}, p).lower, std::log(0.05 / 0.95), 1e-12);
  EXPECT_EQ(sprt(Pentanomial{}, p).verdict, SprtVerdict::CONTINUE);
  EXPECT_EQ(sprt(Pentanomial{ { 200, 1500, 4000, 2500, 600 } }, p).verdict, SprtVerdict::ACCEPT_H1);
  EXPECT_EQ(sprt(Pentanomial{ { 600, 2500, 4000, 1500, 200 } }, p).verdict, SprtVerdict::ACCEPT_H0);
  EXPECT_EQ(sprt(Pentanomial{ { 2, 10, 20, 10, 2 } }, p).verdict, SprtVerdict::CONTINUE);
  // Hand-computed: 100 pairs, mean score 0.8, variance of the pair scores 0.06; s0 0.5, s1 score_from_elo(5).
  // tools/cluster/test_cluster_units.py checks the cluster's pooled verdict on the same pairs.
  double s1 = score_from_elo(5);
  double llr = 100 * (s1 - 0.5) * (1.6 - 0.5 - s1) / (2 * 0.06);
  EXPECT_NEAR(sprt(Pentanomial{ { 0, 0, 40, 0, 60 } }, p).llr, llr, 1e-9);
}

TEST(MatchOpenings, FenAndEpdLines) {
  TestSupport::init_engine_tables();
  // A line with all six fields passes through unchanged, even though no black pawn could capture
  // on e3.
  EXPECT_EQ(fen_of_line("rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq e3 0 1"),
            "rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq e3 0 1");
  // An EPD line has operations where the two counters would be: they are dropped and "0 1" is
  // filled in.
  EXPECT_EQ(fen_of_line("4k3/8/8/8/8/8/8/4K2R w K - bm O-O; id \"x\";"),
            "4k3/8/8/8/8/8/8/4K2R w K - 0 1");
  EXPECT_EQ(fen_of_line("4k3/8/8/8/8/8/8/4K2R w K - 7 40"), "4k3/8/8/8/8/8/8/4K2R w K - 7 40");
  // An empty string is the answer to a line that holds no valid position.
  EXPECT_EQ(fen_of_line("4k3/8/8/8 w"), "");

  std::string path = temp_path("openings.epd");
  // The temporary stream is closed at the end of this statement, so the whole file is on disk
  // before it is read. Its last line ends in CR LF and must still be accepted.
  std::ofstream(path) << "# comment\n\n"
                      << "4k3/8/8/8/8/8/8/4K2R w K - bm O-O;\n"
                      << "not a position at all\n"
                      << "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1\r\n";
  OpeningFile f;
  ASSERT_TRUE(read_openings(path, f));
  EXPECT_EQ(f.fens.size(), 2u);
  ASSERT_EQ(f.problems.size(), 1u);
  // The comment and the blank line are skipped without a report but still counted, which makes the
  // bad line number 4.
  EXPECT_NE(f.problems[0].find(":4:"), std::string::npos) << f.problems[0];
  EXPECT_FALSE(read_openings(path + ".missing", f));
  std::remove(path.c_str());
}

TEST(MatchArguments, RefusesWhatCannotBePlayed) {
  const std::string e = "--engine1 a --engine2 b ";
  struct Case {
    std::string args, error;
  };
  const Case cases[] = {
    { "--engine1 a --tc 10", "both --engine1 and --engine2 are needed" },
    { e, "give either --tc or a fixed search (--nodes, --depth)" },
    { e + "--tc 10+0.1 --nodes 100", "give either --tc or a fixed search (--nodes, --depth)" },
    { e + "--tc 10+x", "bad value for --tc: 10+x" },
    { e + "--tc 0+1", "bad value for --tc: 0+1" },
    { e + "--tc1 30+0.3", "give --tc or --tc2 as well: the other engine has no clock" },
    { e + "--tc2 1 --depth 3", "give either --tc or a fixed search (--nodes, --depth)" },
    { e + "--tc 1 --tc1 1+y", "bad value for --tc1: 1+y" },
    { e + "--nodes -5", "bad value for --nodes: -5 (need a whole number of at least 1)" },
    { e + "--nodes 10 --concurrency 0", "bad value for --concurrency: 0 (need a whole number from 1 to 256)" },
    { e + "--nodes 10 --games 99999999999", "bad value for --games: 99999999999 (need a whole number from 1 to 2147483647)" },
    { e + "--nodes 10 --option Hash", "bad value for --option: Hash" },
    { e + "--nodes 10 --sprt 5,0", "bad value for --sprt: 5,0" },
    { e + "--nodes 10 --colour white", "unknown argument --colour" },
    { e + "--nodes", "missing value for --nodes" },
  };
  for (const auto& c : cases)
  {
    std::istringstream is(c.args);
    std::vector<std::string> args;
    std::string w;
    while (is >> w)
      args.push_back(w);
    MatchConfig cfg;
    std::string error;
    EXPECT_FALSE(parse_arguments(args, cfg, error)) << c.args;
    EXPECT_EQ(error, c.error) << c.args;
  }

  MatchConfig cfg;
  std::string error;
  ASSERT_TRUE(parse_arguments({ "--engine1", "x -v 'a b'", "--engine2", "y", "--tc", "40/60+0.5",
                                "--option1", "Use NNUE=false", "--sprt", "0,5,0.1,0.2" },
                              cfg, error));
  EXPECT_EQ(cfg.engines[0].argv, (std::vector<std::string>{ "x", "-v", "a b" }));
  EXPECT_EQ(cfg.tc.movesToGo, 40);
  EXPECT_EQ(cfg.tc.baseMs, 60000);
  EXPECT_EQ(cfg.tc.incMs, 500);
  EXPECT_EQ(cfg.tc.pgn_tag(), "40/60+0.5");
  ASSERT_EQ(cfg.engines[0].options.size(), 1u);
  EXPECT_EQ(cfg.engines[0].options[0].first, "Use NNUE");
  EXPECT_EQ(cfg.engines[0].options[0].second, "false");
  EXPECT_TRUE(cfg.engines[1].options.empty());
  EXPECT_DOUBLE_EQ(cfg.sprt.beta, 0.2);
  EXPECT_EQ(cfg.engineTc[1].pgn_tag(), "40/60+0.5");

  // Time odds: the second engine's own clock; margin and timeouts stay common
  ASSERT_TRUE(parse_arguments({ "--engine1", "x", "--engine2", "y", "--tc", "10+0.1", "--tc2", "30+0.3",
                                "--margin", "50" },
                              cfg, error));
  EXPECT_EQ(cfg.engineTc[0].pgn_tag(), "10+0.1");
  EXPECT_EQ(cfg.engineTc[1].pgn_tag(), "30+0.3");
  EXPECT_EQ(cfg.engineTc[1].movesToGo, 0);
  EXPECT_EQ(cfg.engineTc[1].marginMs, 50);
}

// End to end: the real tool against the dummy engine
TEST(MatchTool, PlaysBothColoursAndWritesThePgn) {
  std::string pgnPath = temp_path("games.pgn");
  std::string openings = temp_path("two.epd");
  std::ofstream(openings) << "rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq - 0 1\n"
                          << "8/8/4k3/8/8/3K4/8/6N1 w - - 0 1\n";
  ToolRun r = run_tool("--engine1 " + dummy("--seed 3 --name One") + " --engine2 " + dummy("--seed 4 --name Two")
                       + " --nodes 1 --concurrency 3 --openings " + openings + " --pgn " + pgnPath);
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("Score of One vs Two: "), std::string::npos) << r.out;
  EXPECT_EQ(count_of(r.out, "Finished game"), 4) << r.out;
  EXPECT_NE(r.out.find("] 4\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Elo difference: "), std::string::npos) << r.out;

  std::string pgn = read_file(pgnPath);
  EXPECT_EQ(count_of(pgn, "[Event "), 4);
  EXPECT_EQ(count_of(pgn, "[White \"One\"]"), 2);
  EXPECT_EQ(count_of(pgn, "[White \"Two\"]"), 2);
  // The dead-drawn opening ends before a move, for both colours
  EXPECT_EQ(count_of(pgn, "[PlyCount \"0\"]"), 2);
  EXPECT_GE(count_of(pgn, "{insufficient material} 1/2-1/2"), 2);
  EXPECT_EQ(count_of(pgn, "[FEN \"8/8/4k3/8/8/3K4/8/6N1 w - - 0 1\"]"), 2);
  EXPECT_NE(pgn.find("1... "), std::string::npos);
  std::remove(pgnPath.c_str());
  std::remove(openings.c_str());
}

TEST(MatchTool, FaultsLoseTheGame) {
  struct Case {
    std::string faulty, limits, reason, summary;
  };
  const Case cases[] = {
    { "--illegal-at 3", "--nodes 1", "played an illegal move: a1a1", "by illegal move 2" },
    { "--crash-at 2", "--nodes 1", "engine exited (crash)", "by crash 2" },
    { "--hang-at 2", "--nodes 1 --timeout 1500", "engine stopped answering", "by not answering 2" },
    { "--delay 400", "--tc 0.2", "lost on time", "lost on time 2" },
    { "--delay 400", "--tc 10 --tc1 0.2", "lost on time", "lost on time 2" },
  };
  for (const auto& c : cases)
  {
    ToolRun r = run_tool("--engine1 " + dummy(c.faulty + " --name Faulty") + " --engine2 " + dummy("--name Sound")
                         + " " + c.limits + " --games 2 --concurrency 2");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(count_of(r.out, c.reason + "}"), 2) << c.faulty << "\n"
                                                  << r.out;
    EXPECT_NE(r.out.find("Score of Faulty vs Sound: 0 - 2 - 0"), std::string::npos) << c.faulty << "\n"
                                                                                    << r.out;
    size_t faults = r.out.find("Faulty lost on time");
    ASSERT_NE(faults, std::string::npos) << r.out;
    std::string line = r.out.substr(faults, r.out.find('\n', faults) - faults);
    EXPECT_NE(line.find(c.summary), std::string::npos) << line;
  }
}

TEST(MatchTool, SendsOptionsAndRunsTheClock) {
  std::string log = temp_path("commands.log");
  ToolRun r = run_tool("--engine1 " + dummy("--log " + log) + " --engine2 " + dummy()
                       + " --tc 3/5+0 --games 1 --hash 8 --threads 2 --option1 \"Skill Level=3\"");
  ASSERT_EQ(r.status, 0) << r.out;
  std::string sent = read_file(log);
  // Hash is listed by the engine, Threads is not
  EXPECT_NE(sent.find("setoption name Hash value 8\n"), std::string::npos) << sent;
  EXPECT_EQ(sent.find("setoption name Threads"), std::string::npos) << sent;
  EXPECT_NE(sent.find("setoption name Skill Level value 3\n"), std::string::npos) << sent;
  EXPECT_NE(sent.find("ucinewgame\nisready\n"), std::string::npos) << sent;

  // Moves to go count down 3, 2, 1 and start again with a fresh control
  std::vector<std::string> togo;
  std::istringstream is(sent);
  std::string line;
  while (std::getline(is, line))
    if (line.rfind("go ", 0) == 0)
      togo.push_back(line.substr(line.find("movestogo") + 10));
  ASSERT_GE(togo.size(), 4u) << sent;
  EXPECT_EQ(togo[0], "3");
  EXPECT_EQ(togo[1], "2");
  EXPECT_EQ(togo[2], "1");
  EXPECT_EQ(togo[3], "3");
  EXPECT_NE(sent.find("go wtime 5000 btime 5000 winc 0 binc 0 movestogo 3"), std::string::npos) << sent;
  std::remove(log.c_str());
}

TEST(MatchTool, GivesEachEngineItsOwnClock) {
  std::string log = temp_path("odds.log"), pgnPath = temp_path("odds.pgn");
  ToolRun r = run_tool("--engine1 " + dummy("--log " + log + " --name Fast") + " --engine2 " + dummy("--name Slow")
                       + " --tc 1+0.1 --tc2 3+0.3 --games 2 --pgn " + pgnPath);
  ASSERT_EQ(r.status, 0) << r.out;
  std::string sent = read_file(log);
  // With White, then with Black: each clock and increment belongs to its engine
  EXPECT_NE(sent.find("go wtime 1000 btime 3000 winc 100 binc 300\n"), std::string::npos) << sent;
  EXPECT_NE(sent.find(" btime 1000 winc 300 binc 100\n"), std::string::npos) << sent;
  EXPECT_EQ(sent.find("movestogo"), std::string::npos) << sent;

  std::string pgn = read_file(pgnPath);
  EXPECT_EQ(count_of(pgn, "[WhiteTimeControl \"1+0.1\"]\n[BlackTimeControl \"3+0.3\"]"), 1) << pgn;
  EXPECT_EQ(count_of(pgn, "[WhiteTimeControl \"3+0.3\"]\n[BlackTimeControl \"1+0.1\"]"), 1) << pgn;
  EXPECT_EQ(count_of(pgn, "[TimeControl "), 0) << pgn;
  std::remove(log.c_str());
  std::remove(pgnPath.c_str());
}

TEST(MatchTool, ReportsEnginesThatCannotStart) {
  ToolRun r = run_tool("--engine1 /nonexistent/engine --engine2 " + dummy() + " --nodes 1");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("engine 1 (/nonexistent/engine) could not be started"), std::string::npos) << r.out;

  // Both engines can start here, which leaves the openings file as the one reason for status 1.
  ToolRun bad = run_tool("--engine1 " + dummy() + " --engine2 " + dummy() + " --nodes 1 --openings /nonexistent.epd");
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.out.find("cannot read the openings file /nonexistent.epd"), std::string::npos) << bad.out;
}

// Opt-in: the real engine against itself, at fixed nodes and on a fast clock
TEST(MatchTool, SlowTaloxSelfPlay) {
  const std::string engine = std::string("--engine1 ") + TALOX_BINARY + " --engine2 " + TALOX_BINARY
                             + " --option \"Use NNUE=false\" --option \"Experience Enabled=false\" --quiet";
  for (const std::string limits : { "--nodes 3000 --games 16 --concurrency 8",
                                    "--tc 2+0.05 --games 8 --concurrency 8",
                                    "--tc 5/1 --games 8 --concurrency 8" })
  {
    ToolRun r = run_tool(engine + " " + limits);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(count_of(r.out, "lost on time 0, by illegal move 0, by crash 0, by not answering 0"), 2)
      << limits << "\n"
      << r.out;
  }
}
