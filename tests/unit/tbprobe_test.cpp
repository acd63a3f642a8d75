#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>

#include "engine_process.h"
#include "evaluation/kpk_bitbase.h"
#include "board/move_generation.h"
#include "board/position.h"
#include "search/search.h"
#include "frontend/uci.h"
#include "frontend/ucioption.h"
#include "search/tb_root_ranking.h"
#include "stores/syzygy/tbprobe.h"
#include "support.h"

using namespace Kordavin;
using namespace Kordavin::Tablebases;
namespace fs = std::filesystem;

namespace {

struct ReferenceLine {
  std::string fen;
  int wdl;
  int dtz;
};

// The reference probes of the tables in the same folder.
std::vector<ReferenceLine> read_reference(const std::string& tables) {

  std::vector<ReferenceLine> lines;
  std::ifstream in(tables + "/reference.epd");
  std::string line;

  while (std::getline(in, line))
  {
    if (line.empty() || line[0] == '#')
      continue;

    // A line reads: FEN, blank, ";wdl n", then ";dtz n". w - 1 cuts the blank before the first
    // tag, and + 5 skips the five characters of a tag; stoi stops behind the number by itself.
    // Both tags have to be present.
    size_t w = line.find(";wdl "), d = line.find(";dtz ");
    ReferenceLine r;
    r.fen = line.substr(0, w - 1);
    r.wdl = std::stoi(line.substr(w + 5));
    r.dtz = std::stoi(line.substr(d + 5));
    lines.push_back(r);
  }
  // An empty list would let the loops over it pass without a comparison. ADD_FAILURE is used
  // because the ASSERT macros need a function that returns void.
  if (lines.empty())
    ADD_FAILURE() << "no reference probes read from " << tables << "/reference.epd";
  return lines;
}

// A directory under /tmp, removed with its contents at the end of the test.
struct TempDir {
  fs::path path;

  TempDir() {
    // mkdtemp writes the chosen name over the six X characters, so it needs a writable buffer that
    // lives until path has been assigned.
    std::string templ = (fs::temp_directory_path() / "talox_tb_XXXXXX").string();
    path = mkdtemp(templ.data());
  }
  ~TempDir() { fs::remove_all(path); }

  void copy_table(const std::string& name, const std::string& from = TestSupport::data_path("syzygy")) const {
    fs::copy_file(from + "/" + name, path / name);
  }
};

struct Probe {
  WDLScore wdl;
  ProbeState wdlState;
  int dtz;
  ProbeState dtzState;
};

// Both probes run whatever the first one returns, so each value has to be read together with its
// own state. Position and state are local, which lets several threads call this at the same time.
Probe probe(const std::string& fen) {
  StateInfo st;
  Position pos;
  pos.set(fen, false, &st, nullptr);
  Probe p;
  p.wdl = probe_wdl(pos, &p.wdlState);
  p.dtz = probe_dtz(pos, &p.dtzState);
  return p;
}

class Tablebase : public ::testing::Test {
protected:
  static void SetUpTestSuite() { TestSupport::init_engine_tables(); }
  // Runs after the test body, when a local TempDir has already been deleted. Without it the next
  // test would start with a registry that refers to files of this one.
  void TearDown() override { init("<empty>"); }

  // Silences the "Found" line of init.
  static void quiet_init(const std::string& paths) {
    testing::internal::CaptureStdout();
    init(paths);
    testing::internal::GetCapturedStdout();
  }

  // Every 3- and 4-piece table, in the repository
  static std::string tables() { return TestSupport::data_path("syzygy"); }
  // Those and five 5-piece tables, from the large test data
  static std::string five_piece_tables() { return TestSupport::large_data_path("syzygy"); }

  // Every reference probe of the folder gives its values with a successful state.
  static void expect_reference_values(const std::string& folder, size_t minimumLines) {
    quiet_init(folder);
    std::vector<ReferenceLine> lines = read_reference(folder);
    ASSERT_GE(lines.size(), minimumLines);

    int wrong = 0;
    for (const ReferenceLine& r : lines)
    {
      Probe p = probe(r.fen);
      bool good = p.wdl == r.wdl && p.dtz == r.dtz
                  && (p.wdlState == OK || p.wdlState == ZEROING_BEST_MOVE)
                  && (p.dtzState == OK || p.dtzState == ZEROING_BEST_MOVE);
      if (!good && ++wrong <= 10)
        ADD_FAILURE() << r.fen << ": wdl " << p.wdl << " (" << p.wdlState << ") dtz " << p.dtz
                      << " (" << p.dtzState << "), expected wdl " << r.wdl << " dtz " << r.dtz;
    }
    EXPECT_EQ(wrong, 0);
  }
};

} // namespace

TEST_F(Tablebase, ReferenceValuesOfTheThreeAndFourPieceTables) {
  expect_reference_values(tables(), 700);
}

TEST_F(Tablebase, ReferenceValuesOfTheFivePieceTables) {
  SKIP_WITHOUT_LARGE_DATA();
  expect_reference_values(five_piece_tables(), 1000);
}

TEST_F(Tablebase, EmptyPathRegistersNothingSilently) {

  for (const char* paths : { "", "<empty>" })
  {
    testing::internal::CaptureStdout();
    init(paths);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << paths;
    EXPECT_EQ(MaxCardinality, 0) << paths;
    EXPECT_EQ(registry_slots(), 0) << paths;
    EXPECT_EQ(probe("8/8/8/8/8/2k5/8/KQ6 w - - 0 1").wdlState, FAIL) << paths;
  }
}

TEST_F(Tablebase, FoundLineCountsTheWdlFiles) {

  int wdlFiles = 0;
  for (const auto& f : fs::directory_iterator(tables()))
    wdlFiles += f.path().extension() == ".rtbw";
  // Five tables have one piece besides the kings. With two there are 15 with both on one side and
  // 15 with one on each, 35 together.
  ASSERT_EQ(wdlFiles, 35);

  testing::internal::CaptureStdout();
  init(tables());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "info string Found 35 tablebases\n");
  EXPECT_EQ(MaxCardinality, 4);
}

TEST_F(Tablebase, MissingDirectoryRegistersNothing) {

  testing::internal::CaptureStdout();
  init("/nonexistent/talox/tables");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "info string Found 0 tablebases\n");
  EXPECT_EQ(MaxCardinality, 0);
  EXPECT_EQ(registry_slots(), 0);
}

TEST_F(Tablebase, LaterDirectoriesOfThePathAreSearched) {

  TempDir empty, second;
  second.copy_table("KQvK.rtbw");
  second.copy_table("KQvK.rtbz");

  testing::internal::CaptureStdout();
  // The colon separates directories. The first one is empty, so finding the table proves that the
  // scan goes on after a miss.
  init(empty.path.string() + ":" + second.path.string());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "info string Found 1 tablebases\n");
  EXPECT_EQ(MaxCardinality, 3);

  Probe p = probe("8/8/8/8/8/2k5/8/KQ6 w - - 0 1");
  EXPECT_EQ(p.wdl, WDLWin);
  EXPECT_EQ(p.wdlState, OK);
  EXPECT_GT(p.dtz, 0);
  EXPECT_EQ(p.dtzState, OK);
}

TEST_F(Tablebase, SymmetricSignaturesShareOneRegistrySlot) {

  struct Case {
    std::vector<std::string> tables;
    int slots;
  };
  const Case cases[] = {
    { { "KRvKR" }, 1 },
    { { "KRvKN" }, 2 },
    { { "KRvKR", "KRvKN", "KPvKP" }, 4 },
  };

  for (const Case& c : cases)
  {
    TempDir dir;
    for (const std::string& t : c.tables)
      dir.copy_table(t + ".rtbw");
    quiet_init(dir.path.string());
    EXPECT_EQ(registry_slots(), c.slots) << c.tables[0];
  }
}

TEST_F(Tablebase, SymmetricTableAnswersBothSidesToMove) {

  // Black to move in a symmetric table is probed as the colour-flipped position
  quiet_init(tables());
  // The same board with either side to move. The result is told from the mover's view, so both
  // probes have to say win, not one win and one loss.
  for (const char* fen : { "8/8/8/3k4/8/3K4/8/R6r w - - 0 1", "8/8/8/3k4/8/3K4/8/R6r b - - 0 1" })
  {
    Probe p = probe(fen);
    EXPECT_EQ(p.wdl, WDLWin) << fen; // The side to move takes the other rook
    EXPECT_EQ(p.wdlState, ZEROING_BEST_MOVE) << fen;
  }
}

TEST_F(Tablebase, MissingDtzFileKeepsWdlResults) {

  TempDir dir;
  dir.copy_table("KRvK.rtbw");
  quiet_init(dir.path.string());

  Probe p = probe("8/8/8/8/8/2k5/8/KR6 w - - 0 1");
  EXPECT_EQ(p.wdl, WDLWin);
  EXPECT_EQ(p.wdlState, OK);
  // This 0 is no draw: WDL and DTZ come from separate files, only the first was copied, and the
  // state alone tells the failure apart.
  EXPECT_EQ(p.dtz, 0);
  EXPECT_EQ(p.dtzState, FAIL);
}

TEST_F(Tablebase, WinningCaptureNeedsNoTableOfItsOwn) {

  // Only KQvK is present: the queen takes the rook and the KQvKR table is never read
  TempDir dir;
  dir.copy_table("KQvK.rtbw");
  dir.copy_table("KQvK.rtbz");
  quiet_init(dir.path.string());

  Probe p = probe("8/8/8/8/8/2k5/8/KQ4r1 w - - 0 1");
  EXPECT_EQ(p.wdl, WDLWin);
  EXPECT_EQ(p.wdlState, ZEROING_BEST_MOVE);
  // The capture itself resets the counter, so the distance is a single ply.
  EXPECT_EQ(p.dtz, 1);
  EXPECT_EQ(p.dtzState, ZEROING_BEST_MOVE);

  // Without the winning capture the missing table makes the probe fail
  EXPECT_EQ(probe("7r/8/8/8/8/2k5/8/KQ6 w - - 0 1").wdlState, FAIL);
}

TEST_F(Tablebase, KingsAloneAreADrawWithoutAnyTable) {

  quiet_init("<empty>");
  Probe p = probe("8/8/8/3k4/8/3K4/8/8 w - - 0 1");
  EXPECT_EQ(p.wdl, WDLDraw);
  EXPECT_EQ(p.wdlState, OK);
  EXPECT_EQ(p.dtz, 0);
  EXPECT_EQ(p.dtzState, OK);
}

TEST_F(Tablebase, WrongMagicDisablesOnlyThatTable) {

  TempDir dir;
  for (const char* t : { "KQvK.rtbw", "KQvK.rtbz", "KRvK.rtbw", "KRvK.rtbz" })
    dir.copy_table(t);
  {
    // Opening with in and out together keeps the rest of the file, where out alone would cut it to
    // nothing. The inner block closes the stream, so the changed bytes are written before the
    // table is read.
    std::fstream f(dir.path / "KQvK.rtbw", std::ios::in | std::ios::out | std::ios::binary);
    f.write("XXXX", 4);
  }
  quiet_init(dir.path.string());

  // The contents are examined at the first probe and not by init, so the message is captured
  // around the probe.
  testing::internal::CaptureStderr();
  Probe bad = probe("8/8/8/8/8/2k5/8/KQ6 w - - 0 1");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(bad.wdlState, FAIL);
  EXPECT_NE(err.find("Corrupted table in file "), std::string::npos) << err;

  Probe good = probe("8/8/8/8/8/2k5/8/KR6 w - - 0 1");
  EXPECT_EQ(good.wdl, WDLWin);
  EXPECT_EQ(good.wdlState, OK);
}

TEST_F(Tablebase, TruncatedTableFailsWithoutReadingPastTheFile) {

  // Right magic and a size of 16 modulo 64, but far too short for its headers
  for (size_t size : { 16, 80, 208 })
  {
    TempDir dir;
    dir.copy_table("KQvK.rtbw");
    fs::resize_file(dir.path / "KQvK.rtbw", size);
    quiet_init(dir.path.string());

    testing::internal::CaptureStderr();
    Probe p = probe("8/8/8/8/8/2k5/8/KQ6 w - - 0 1");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(p.wdlState, FAIL) << size;
    EXPECT_NE(err.find("Corrupted table in file "), std::string::npos) << size;
  }
}

TEST_F(Tablebase, PrintedNamesOfResults) {

  const std::pair<int, const char*> wdls[] = {
    { -2, "Loss" }, { -1, "Blessed loss" }, { 0, "Draw" }, { 1, "Cursed win" }, { 2, "Win" }, { 3, "None" }
  };
  for (auto [v, name] : wdls)
  {
    std::ostringstream os;
    os << WDLScore(v);
    EXPECT_EQ(os.str(), name);
  }

  const std::pair<int, const char*> states[] = {
    { -1, "Probed opponent side" }, { 0, "Failed" }, { 1, "Success" }, { 2, "Best move zeroes DTZ" }, { 5, "None" }
  };
  for (auto [v, name] : states)
  {
    std::ostringstream os;
    os << ProbeState(v);
    EXPECT_EQ(os.str(), name);
  }
}

TEST_F(Tablebase, BoardDisplayShowsProbesWithinTheTables) {

  quiet_init(tables());

  struct Case {
    const char* fen;
    const char* lines;
  };
  const Case cases[] = {
    { "8/8/8/8/8/2k5/8/KQ4r1 w - - 0 1",
      "\nTablebases WDL:  Win (Best move zeroes DTZ)\nTablebases DTZ:    1 (Best move zeroes DTZ)" },
    { "8/8/8/3k4/8/3K4/8/8 b - - 0 1",
      "\nTablebases WDL: Draw (Success)\nTablebases DTZ:    0 (Success)" },
    { "4k3/8/8/8/8/8/8/R3K3 w Q - 0 1", nullptr },    // Castling right
    { "4k3/8/8/8/8/8/PPP5/R3K3 w - - 0 1", nullptr }, // Six pieces
  };

  for (const Case& c : cases)
  {
    StateInfo st;
    Position pos;
    pos.set(c.fen, false, &st, nullptr);
    std::ostringstream os;
    os << pos;
    std::string text = os.str();
    size_t at = text.find("\nTablebases");
    if (c.lines)
      EXPECT_EQ(at == std::string::npos ? "" : text.substr(at), c.lines) << c.fen;
    else
      EXPECT_EQ(at, std::string::npos) << c.fen;
  }
}

TEST_F(Tablebase, ProbesFromManyThreadsAgree) {

  // A fresh registry, so that the threads race to map the tables
  quiet_init(tables());
  std::vector<ReferenceLine> lines = read_reference(tables());
  std::atomic<int> wrong{ 0 };
  std::vector<std::thread> threads;

  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (size_t i = 0; i < lines.size(); ++i)
      {
        const ReferenceLine& r = lines[(i * 7 + t * 131) % lines.size()];
        Probe p = probe(r.fen);
        if (p.wdl != r.wdl || p.dtz != r.dtz || p.wdlState == FAIL || p.dtzState == FAIL)
          ++wrong;
      }
    });

  for (auto& th : threads)
    th.join();
  EXPECT_EQ(wrong, 0);
}

TEST_F(Tablebase, FileSizeOffTheFormatEndsTheEngine) {

  TempDir dir;
  dir.copy_table("KQvK.rtbw");
  dir.copy_table("KQvK.rtbz");
  fs::resize_file(dir.path / "KQvK.rtbw", fs::file_size(dir.path / "KQvK.rtbw") - 1);

  fs::path input = dir.path / "commands.txt";
  std::ofstream(input) << "setoption name SyzygyPath value " << dir.path.string() << "\n"
                       << "position fen 8/8/8/8/8/2k5/8/KQ6 w - - 0 1\n"
                       << "d\n"
                       << "quit\n";

  std::string command = std::string("\"") + TALOX_BINARY + "\" < \"" + input.string() + "\" 2>&1";
  FILE* engine = popen(command.c_str(), "r");
  ASSERT_NE(engine, nullptr);

  std::string out;
  char buffer[4096];
  while (size_t n = fread(buffer, 1, sizeof(buffer), engine))
    out.append(buffer, n);
  int status = pclose(engine);

  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_NE(out.find("Corrupt tablebase file " + (dir.path / "KQvK.rtbw").string()), std::string::npos)
    << out;
  EXPECT_EQ(out.find("Tablebases WDL"), std::string::npos) << out;
}

namespace {

// FEN of a board given as (piece letter, square) pairs.
std::string fen_of(const std::vector<std::pair<char, Square>>& pieces, Color stm) {

  char board[64];
  std::fill(board, board + 64, '\0');
  for (auto [pc, s] : pieces)
    board[s] = pc;

  std::string fen;
  // FEN lists rank 8 first and each rank from file a. The index 8 * r + f relies on squares being
  // numbered a1, b1 and so on, rank by rank. A run of empty squares becomes one digit, at most 8:
  // a lone king on a1 gives K7.
  for (int r = 7; r >= 0; --r)
  {
    int empty = 0;
    for (int f = 0; f < 8; ++f)
    {
      char pc = board[8 * r + f];
      if (!pc)
        ++empty;
      else
      {
        if (empty)
          fen += char('0' + empty);
        fen += pc;
        empty = 0;
      }
    }
    // Writes the run that reaches the h-file, which no piece has closed.
    if (empty)
      fen += char('0' + empty);
    if (r)
      fen += '/';
  }
  return fen + (stm == WHITE ? " w" : " b") + " - - 0 1";
}

} // namespace

TEST_F(Tablebase, KpkBitbaseAgreesWithTheKPvKTable) {

  quiet_init(tables());
  int positions = 0, disagreements = 0;

  for (Square wk = SQ_A1; wk <= SQ_H8; ++wk)
    for (Square wp = SQ_A2; wp <= SQ_D7; ++wp)
      for (Square bk = SQ_A1; bk <= SQ_H8; ++bk)
        for (Color stm : { WHITE, BLACK })
        {
          if (file_of(wp) > FILE_D || wk == wp || bk == wp || wk == bk
              || distance(wk, bk) <= 1
              || (stm == WHITE && (pawn_attacks_bb(WHITE, wp) & square_bb(bk))))
            continue;

          bool bitbaseWin = Bitbases::probe(wk, wp, bk, stm);

          // The position as given, and with colours exchanged and the board mirrored
          const std::string fens[] = {
            fen_of({ { 'K', wk }, { 'P', wp }, { 'k', bk } }, stm),
            fen_of({ { 'k', flip_rank(wk) }, { 'p', flip_rank(wp) }, { 'K', flip_rank(bk) } }, ~stm)
          };

          for (const std::string& fen : fens)
          {
            Probe p = probe(fen);
            WDLScore pawnSide = stm == WHITE ? p.wdl : WDLScore(-p.wdl);
            ++positions;
            if ((p.wdlState == FAIL || (pawnSide == WDLWin) != bitbaseWin) && ++disagreements <= 10)
              ADD_FAILURE() << fen << ": table " << p.wdl << " (" << p.wdlState
                            << "), bitbase " << (bitbaseWin ? "win" : "no win");
          }
        }

  EXPECT_GT(positions, 300000);
  EXPECT_EQ(disagreements, 0);
}

namespace {

// The legal root moves of a position, ranked by the tables.
struct RankedRoot {
  // The position keeps a pointer to this state, so the two have to live in the same object for as
  // long as moves are made and taken back.
  StateInfo st;
  Position pos;
  Search::RootMoves moves;

  explicit RankedRoot(const std::string& fen) {
    pos.set(fen, false, &st, nullptr);
    for (const auto& m : GeneratedMoves<LEGAL>(pos))
    {
      moves.emplace_back(m);
      moves.back().tbRank = 12345; // Must be overwritten
    }
    rank_root_moves(pos, moves);
  }
};

// Sets options for one test and restores their defaults afterwards.
struct OptionGuard {
  std::vector<std::string> names;

  void set(const std::string& name, const std::string& value) {
    names.push_back(name);
    Options[name] = value;
  }
  ~OptionGuard() {
    for (const std::string& n : names)
      Options[n] = std::string(n == "Syzygy50MoveRule" ? "true" : n == "SyzygyProbeLimit" ? "7"
                                                                                          : "1");
  }
};

} // namespace

TEST_F(Tablebase, RootRankingPutsTheFastestWinFirst) {

  quiet_init(tables());
  RankedRoot root("8/8/8/8/8/2k5/8/KQ6 w - - 0 1");

  ASSERT_TRUE(RootInTB);
  EXPECT_EQ(Cardinality, 4); // The limit of 7 falls to the largest table present
  EXPECT_EQ(ProbeDepth, 0);

  ASSERT_FALSE(root.moves.empty());
  EXPECT_EQ(root.moves[0].tbRank, 1000);
  // A certain win scores 20800 - 208 = 20592.
  EXPECT_EQ(root.moves[0].tbScore, 20800 - 208 * 1);
  for (size_t i = 1; i < root.moves.size(); ++i)
    EXPECT_GE(root.moves[i - 1].tbRank, root.moves[i].tbRank);

  // The first move keeps the win; a queen left en prise ranks as a draw
  StateInfo st;
  ProbeState state;
  root.pos.do_move(root.moves[0].pv[0], st);
  // After White's move the probe speaks for Black, so a loss there means that White still wins.
  EXPECT_EQ(probe_wdl(root.pos, &state), WDLLoss);
  root.pos.undo_move(root.moves[0].pv[0]);

  // b3 is next to the black king on c3 and out of reach of the king on a1, so Black takes the
  // queen and bare kings remain.
  std::string text = "b1b3";
  Move hanging = UCI::to_move(root.pos, text);
  auto it = std::find(root.moves.begin(), root.moves.end(), hanging);
  ASSERT_NE(it, root.moves.end());
  EXPECT_EQ(it->tbRank, 0);
  EXPECT_EQ(it->tbScore, 0);
}

TEST_F(Tablebase, RootRankingNeedsTheRootInsideTheLimits) {

  quiet_init(tables());
  OptionGuard options;
  options.set("SyzygyProbeLimit", "4");
  options.set("SyzygyProbeDepth", "6");

  struct Case {
    const char* fen;
    bool inTB;
  };
  const Case cases[] = {
    { "4k3/8/8/8/8/8/8/R3K3 w - - 0 1", true },      // KRvK
    { "4k3/8/8/8/8/8/8/R3K3 w Q - 0 1", false },     // Castling right left
    { "8/8/8/3k4/8/3K4/1r6/R4N2 w - - 0 1", false }, // Five pieces, limit four
  };

  for (const Case& c : cases)
  {
    RankedRoot root(c.fen);
    EXPECT_EQ(RootInTB, c.inTB) << c.fen;
    EXPECT_EQ(Cardinality, 4) << c.fen;
    EXPECT_EQ(ProbeDepth, 6) << c.fen;
    if (!c.inTB)
    {
      for (const auto& m : root.moves)
        EXPECT_EQ(m.tbRank, 0) << c.fen;
    }
  }
}

TEST_F(Tablebase, RootRankOfAWinNearTheFiftyMoveLimit) {

  quiet_init(tables());
  const std::string board = "8/8/8/8/8/2k5/8/KQ6 w - - ";

  ProbeState state;
  StateInfo st;
  Position pos;
  pos.set(board + "0 1", false, &st, nullptr);
  int dtz = probe_dtz(pos, &state);
  ASSERT_GT(dtz, 1);

  // The best move needs dtz plies to zero: rank 1000 only while the counter allows it
  struct Case {
    int counter;
    int rank;
    int score;
  };
  const Case cases[] = {
    { 99 - dtz, 1000, 20800 - 208 },
    { 100 - dtz, 900, 20800 - 208 },
    { 101 - dtz, 899, (899 * 208 - 166400) / 200 },
  };

  for (const Case& c : cases)
  {
    RankedRoot root(board + std::to_string(c.counter) + " 1");
    ASSERT_TRUE(RootInTB) << c.counter;
    EXPECT_EQ(root.moves[0].tbRank, c.rank) << c.counter;
    EXPECT_EQ(root.moves[0].tbScore, c.score) << c.counter;
  }
}

TEST_F(Tablebase, WdlRankingScoresCursedWinsByTheFiftyMoveOption) {

  // Without DTZ files the root falls back to WDL ranking
  SKIP_WITHOUT_LARGE_DATA();
  TempDir dir;
  for (const auto& f : fs::directory_iterator(five_piece_tables()))
    if (f.path().extension() == ".rtbw")
      dir.copy_table(f.path().filename().string(), five_piece_tables());
  quiet_init(dir.path.string());

  const std::string cursedWin = "5K2/8/3p4/2N5/N7/8/k7/8 w - - 0 1";
  OptionGuard options;

  struct Case {
    const char* rule50;
    int score;
  };
  for (const Case& c : { Case{ "true", 2 }, Case{ "false", 19760 } })
  {
    options.set("Syzygy50MoveRule", c.rule50);
    RankedRoot root(cursedWin);
    ASSERT_TRUE(RootInTB) << c.rule50;
    EXPECT_EQ(UseRule50, std::string(c.rule50) == "true");
    EXPECT_EQ(root.moves[0].tbRank, 899) << c.rule50;
    EXPECT_EQ(root.moves[0].tbScore, c.score) << c.rule50;
  }
}

TEST_F(Tablebase, EngineShowsTablebaseLinesAfterSettingThePath) {

  auto r = TestSupport::run_engine({}, "setoption name SyzygyPath value " + tables() + "\n"
                                                                                       "position fen 8/8/8/8/8/2k5/8/KQ4r1 w - - 0 1\n"
                                                                                       "d\n"
                                                                                       "setoption name SyzygyPath value <empty>\n"
                                                                                       "d\n"
                                                                                       "quit\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("info string Found 35 tablebases\n"), std::string::npos) << r.out;

  // Shown once: the second display comes after the tables were dropped
  size_t first = r.out.find("Tablebases WDL:  Win (Best move zeroes DTZ)\n"
                            "Tablebases DTZ:    1 (Best move zeroes DTZ)");
  EXPECT_NE(first, std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Tablebases WDL", first + 1), std::string::npos) << r.out;
}

TEST_F(Tablebase, SevenPieceNamesAreRegistered) {

  // Registration only looks for the files: empty stand-ins are enough
  struct Case {
    const char* name;
    int found;
    int maxCardinality;
  };
  const Case cases[] = {
    { "KQRBNvKQ", 1, 7 },
    { "KRRvKRR", 1, 6 },
    { "KRRPvKRR", 1, 7 },
    { "KPPPPPvK", 1, 7 },
    { "KRNvKBN", 1, 6 },
    { "KQvKRRRR", 0, 0 }, // The weaker side is never listed first
  };

  for (const Case& c : cases)
  {
    TempDir dir;
    std::ofstream(dir.path / (std::string(c.name) + ".rtbw"));
    testing::internal::CaptureStdout();
    init(dir.path.string());
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "info string Found " + std::to_string(c.found) + " tablebases\n")
      << c.name;
    EXPECT_EQ(MaxCardinality, c.maxCardinality) << c.name;
  }
}

namespace {

constexpr int SearchReplyMs = 60000;

// The engine with the classical evaluation and the tables of a folder.
struct TablebaseEngine : TestSupport::EngineProcess {

  explicit TablebaseEngine(const std::vector<std::string>& options = {},
                           const std::string& tables = TestSupport::data_path("syzygy")) {
    // The caller's options follow the defaults and can override them. readyok arrives after the
    // earlier commands have been handled, so the tables are loaded before the first search starts.
    send("setoption name Use NNUE value false");
    send("setoption name SyzygyPath value " + tables);
    for (const auto& o : options)
      send("setoption name " + o);
    send("isready");
    read_until("readyok", SearchReplyMs);
  }

  // The last "info" line with a score and the move of "bestmove".
  std::pair<std::string, std::string> go(const std::string& position, const std::string& limits) {
    send(position);
    send("go " + limits);
    // Later info lines overwrite earlier ones, which leaves the deepest report. The move starts at
    // 9, behind "bestmove ", and ends at the next blank; without one, the length is larger than
    // the rest and substr takes all of it.
    std::string info, best;
    for (const std::string& line : read_until("bestmove", SearchReplyMs))
      if (line.rfind("info depth", 0) == 0 && line.find(" score ") != std::string::npos)
        info = line;
      else if (line.rfind("bestmove", 0) == 0)
        best = line.substr(9, line.find(' ', 9) - 9);
    return { info, best };
  }
};

// Returns the word behind key, such as the number after cp. The result is empty when key is absent
// or stands last, so check it before stoi, which throws on empty text.
std::string info_field(const std::string& line, const std::string& key) {
  std::istringstream ss(line);
  std::string w;
  while (ss >> w)
    if (w == key && ss >> w)
      return w;
  return "";
}

} // namespace

TEST_F(Tablebase, EngineWinsTheEndgameItIsGiven) {

  // Both sides are played by the engine. Bishop and knight mate in time only when
  // the table-ranked root keeps the distance to mate within the 50-move counter.
  quiet_init(tables());
  const std::string start = "8/8/8/4k3/8/8/8/2B1KN2 w - - 0 1";

  TablebaseEngine engine;
  std::deque<StateInfo> states(1);
  Position pos;
  pos.set(start, false, &states.back(), nullptr);
  std::string moves;

  // Sixty moves for each side. If the limit is reached without mate, the final check after the
  // loop fails.
  for (int ply = 0; ply < 120; ++ply)
  {
    if (GeneratedMoves<LEGAL>(pos).size() == 0)
      break;
    ASSERT_FALSE(pos.is_draw(ply + 1)) << "draw after" << moves;

    // The whole game is sent each time, so the engine knows the earlier positions and the counter
    // needed for repetitions and the fifty-move rule.
    auto [info, best] = engine.go("position fen " + start + (moves.empty() ? "" : " moves" + moves),
                                  "depth 4");
    Move m = UCI::to_move(pos, best);
    ASSERT_NE(m, MOVE_NONE) << best << " after" << moves;

    // The winner's score is the tables' win (or a mate), the loser's a loss
    std::string cp = info_field(info, "cp"), mate = info_field(info, "mate");
    // A line with a mate score has no cp field. Its sign tells who mates, and 30000 lies beyond
    // the bound of 5000 on either side.
    int score = cp.empty() ? (std::stoi(mate) > 0 ? 30000 : -30000) : std::stoi(cp);
    if (pos.side_to_move() == WHITE)
      EXPECT_GT(score, 5000) << info;
    else
      EXPECT_LT(score, -5000) << info;
    EXPECT_GT(std::stoll(info_field(info, "tbhits")), 0) << info;

    states.emplace_back();
    pos.do_move(m, states.back());
    moves += " " + best;
  }

  // Having no legal move could also be stalemate; the checkers make it mate.
  EXPECT_TRUE(pos.checkers() && GeneratedMoves<LEGAL>(pos).size() == 0) << "no mate after" << moves;
}

TEST_F(Tablebase, CursedWinsScoreAsWinsWithoutTheFiftyMoveRule) {

  SKIP_WITHOUT_LARGE_DATA();
  quiet_init(five_piece_tables());
  const std::string position = "position fen 5K2/8/3p4/2N5/N7/8/k7/8 w - - 0 1"; // Cursed win, dtz 106

  // Shown scores are smoothed with the previous iteration's: bounds, not exact values
  struct Case {
    const char* rule50;
    int minCp, maxCp;
  };
  for (const Case& c : { Case{ "true", 1, 49 }, Case{ "false", 5000, 9800 } })
  {
    TablebaseEngine engine({ std::string("Syzygy50MoveRule value ") + c.rule50 }, five_piece_tables());
    auto [info, best] = engine.go(position, "depth 8");
    std::string cp = info_field(info, "cp");
    ASSERT_FALSE(cp.empty()) << info;
    EXPECT_GE(std::stoi(cp), c.minCp) << c.rule50 << ": " << info;
    EXPECT_LE(std::stoi(cp), c.maxCp) << c.rule50 << ": " << info;

    // The move played keeps the (cursed) win
    StateInfo st[2];
    Position pos;
    pos.set(position.substr(13), false, &st[0], nullptr);
    Move m = UCI::to_move(pos, best);
    ASSERT_NE(m, MOVE_NONE) << best;
    pos.do_move(m, st[1]);
    ProbeState state;
    EXPECT_LT(probe_wdl(pos, &state), WDLDraw) << c.rule50 << ": " << best;
  }
}

TEST_F(Tablebase, TreeProbesFollowTheProbeLimit) {

  // Five pieces: the root is not in the tables, positions after a capture are
  const std::string position = "position fen 8/8/3k4/8/4K3/5n2/1r6/R7 w - - 0 1";

  struct Case {
    const char* limit;
    bool probes;
  };
  for (const Case& c : { Case{ "7", true }, Case{ "0", false } })
  {
    TablebaseEngine engine({ std::string("SyzygyProbeLimit value ") + c.limit });
    auto [info, best] = engine.go(position, "depth 6");
    std::string hits = info_field(info, "tbhits");
    ASSERT_FALSE(hits.empty()) << info;
    EXPECT_EQ(std::stoll(hits) > 0, c.probes) << c.limit << ": " << info;
  }
}

// A megabyte of missing folders costs one check each: the engine stays responsive and
// finds the tables in the folder at the end of the list.
TEST_F(Tablebase, LongListOfMissingFoldersIsSkipped) {

  std::string paths;
  for (int i = 0; paths.size() < 1000000; ++i)
    paths += "/nonexistent/tablebase/folder" + std::to_string(i) + ":";
  paths += tables() + ":" + tables();

  auto r = TestSupport::run_engine({}, "setoption name SyzygyPath value " + paths + "\n"
                                                                                    "isready\n"
                                                                                    "position fen 8/8/8/8/8/2k5/8/KQ4r1 w - - 0 1\n"
                                                                                    "d\n"
                                                                                    "quit\n",
                                   "", 60000);
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("info string Found 35 tablebases\nreadyok\n"), std::string::npos);
  EXPECT_NE(r.out.find("Tablebases WDL:  Win (Best move zeroes DTZ)\n"), std::string::npos);
}
