#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <vector>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "board/position.h"
#include "book_files.h"
#include "record_files.h"
#include "search/search.h"
#include "selfplay.h"
#include "support.h"
#include "search/tb_root_ranking.h"
#include "training_record.h"
#include "frontend/ucioption.h"

using namespace Kordavin;
using namespace Kordavin::Datagen;

namespace {

std::string board_part(const std::string& fen) {
  return fen.substr(0, fen.find(' '));
}

// The file is opened at its end, so the read position equals its size; -1 means that it could not
// be opened.
long long file_size(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  return in ? (long long)in.tellg() : -1;
}

// Gives the exit status of the command, or -1 if a signal ended it. Its output is discarded, so
// only the status can explain a failure.
int run(const std::string& cmd) {
  int st = std::system((cmd + " >/dev/null 2>&1").c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

} // namespace

TEST(TrainingRecord, PacksBoardSideAndCounters) {
  TestSupport::init_engine_tables();
  const char* fens[] = {
    "rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq e3 0 1",
    "8/8/4k3/8/8/3K4/8/8 w - - 37 80",
    "r3k2r/Pppp1ppp/1b3nbN/nP6/BBP1P3/q4N2/Pp1P2PP/R2Q1RK1 w kq - 0 1",
  };
  for (const char* fen : fens)
  {
    StateInfo st;
    Position pos;
    pos.set(fen, false, &st, nullptr);
    // Both numbers are larger than the record can hold: the score 40000 is stored as 32000, and
    // the ply 70000 as 65535, the largest unsigned 16-bit value.
    TrainingRecord r = pack(pos, 40000, 70000);
    EXPECT_EQ(r.occupancy, pos.pieces());
    EXPECT_EQ(r.score, 32000) << "scores are clamped to 16 bits";
    EXPECT_EQ(r.ply, 65535);
    EXPECT_EQ(r.stm, pos.side_to_move());
    EXPECT_EQ(r.rule50, pos.rule50_count());
    std::string back = fen_of(r);
    EXPECT_EQ(board_part(back), board_part(fen));
    // The side to move is the single letter after the first space of a FEN.
    EXPECT_EQ(back.substr(back.find(' ') + 1, 1), pos.side_to_move() == WHITE ? "w" : "b");
  }
}

namespace {

// The engine set up in this process as the generator sets it up, on the classical evaluation
void init_search(const std::string& syzygyPath) {
  TestSupport::init_engine_tables();
  Search::init();
  Options["Use NNUE"] = std::string("false");
  Options["SyzygyPath"] = syzygyPath;
  StateInfo st;
  Position full;
  full.set(StartPositionFen, false, &st, nullptr);
  Search::RootMoves none;
  Tablebases::rank_root_moves(full, none);
}

// The games' records, each game's own, played on one search thread
std::vector<GameData> play_games(const SelfPlayConfig& cfg, int count) {
  PolyBook book;
  std::string bookFile = TestSupport::write_opening_book("selfplay.bin");
  book.init(bookFile);
  std::mutex bookLock;
  std::mt19937_64 rng(7);
  std::vector<GameData> games;
  auto engine = std::make_unique<SearchThread>(1); // Too large for the stack
  engine->start([&] {
    while (int(games.size()) < count)
    {
      GameData g = play_game(cfg, *engine, book, bookLock, rng);
      if (!g.discarded)
        games.push_back(std::move(g));
    }
  });
  engine->wait_for_search_finished();
  std::remove(bookFile.c_str());
  return games;
}

// What the trainer sees of a record's position
std::string board_and_side(const TrainingRecord& r) {
  // The move counters are left out on purpose: the same board with the same side to move counts as
  // one position even when its counters differ.
  return board_part(fen_of(r)) + (r.stm == WHITE ? " w" : " b");
}

} // namespace

// Whole games at a few hundred nodes: quiet positions, one result per game, no position twice
TEST(SelfPlay, GamesRecordQuietPositionsOnceWithTheirResult) {
  init_search("");
  SelfPlayConfig cfg;
  cfg.move = SelfPlayConfig::node_limit(300);
  cfg.opening = SelfPlayConfig::node_limit(300);
  for (const GameData& g : play_games(cfg, 6))
  {
    ASSERT_FALSE(g.records.empty()) << g.end;
    EXPECT_GE(g.searches, int(g.records.size()));
    std::set<std::string> seen;
    int whiteResult = 2;
    for (const TrainingRecord& r : g.records)
    {
      std::string fen = fen_of(r);
      StateInfo st;
      Position pos;
      pos.set(fen, false, &st, nullptr);
      EXPECT_FALSE(pos.checkers()) << fen;
      int forWhite = r.stm == WHITE ? r.result : -r.result;
      if (whiteResult == 2)
        whiteResult = forWhite;
      EXPECT_EQ(forWhite, whiteResult) << "one result per game, " << g.end;
      EXPECT_TRUE(seen.insert(board_and_side(r)).second) << "recorded twice: " << fen;
    }
    if (g.end == "resignation")
    {
      EXPECT_NE(whiteResult, 0);
    }
  }
}

// A drawn ending shuffled until the rules end it: its positions come back, recorded once
TEST(SelfPlay, RepeatedPositionsAreRecordedOnlyWhenAsked) {
  init_search("");
  SelfPlayConfig cfg;
  cfg.move = SelfPlayConfig::node_limit(300);
  cfg.drawStartPly = cfg.maxPlies; // only the rules end it
  auto engine = std::make_unique<SearchThread>(1);
  for (bool repeats : { true, false })
  {
    cfg.recordRepeats = repeats;
    Match::Board board;
    ASSERT_EQ(board.set("8/8/3k4/8/5r2/8/1R1K4/8 w - - 0 1"), "");
    GameData g;
    engine->start([&] { play_on(cfg, *engine, board, g); });
    engine->wait_for_search_finished();
    std::set<std::string> seen;
    int twice = 0;
    for (const TrainingRecord& r : g.records)
      twice += !seen.insert(board_and_side(r)).second;
    EXPECT_FALSE(g.records.empty()) << g.end;
    EXPECT_EQ(twice > 0, repeats) << twice << " positions recorded again, " << g.end;
  }
}

// With tables given, a position they hold ends the game with their verdict, unsearched
TEST(SelfPlay, TablebasesEndTheGamesTheyKnow) {
  init_search(TestSupport::data_path("syzygy"));
  ASSERT_GE(Tablebases::MaxCardinality, 4);
  using Match::Outcome;
  const struct {
    const char* fen;
    Outcome outcome;
  } cases[] = {
    { "8/8/8/4k3/8/8/8/3QK3 w - - 0 1", Outcome::WHITE_WINS },
    { "8/8/8/4k3/8/8/8/3QK3 b - - 0 1", Outcome::WHITE_WINS },
    { "8/8/3k4/3r4/8/3R4/3K4/8 w - - 0 1", Outcome::DRAW },
    { "3qk3/8/8/4K3/8/8/8/8 w - - 0 1", Outcome::BLACK_WINS },
  };
  SelfPlayConfig cfg;
  cfg.move = SelfPlayConfig::node_limit(300);
  auto engine = std::make_unique<SearchThread>(1);
  for (bool adjudicate : { true, false })
    for (const auto& c : cases)
    {
      cfg.tablebaseAdjudication = adjudicate;
      Match::Board board;
      ASSERT_EQ(board.set(c.fen), "");
      GameData g;
      engine->start([&] { play_on(cfg, *engine, board, g); });
      engine->wait_for_search_finished();
      if (adjudicate)
      {
        EXPECT_EQ(g.end, "tablebases") << c.fen;
        EXPECT_EQ(g.outcome, c.outcome) << c.fen;
        EXPECT_EQ(g.searches, 0) << c.fen;
      }
      else
      {
        EXPECT_NE(g.end, "tablebases") << c.fen;
        EXPECT_GT(g.searches, 0) << c.fen;
      }
    }
}

// The generator itself: several games at once, whole records of legal check-free positions
TEST(TrainingRecord, DatagenWritesQuietPositions) {
  TestSupport::init_engine_tables();
  std::string build = std::string(TALOX_BINARY).substr(0, std::string(TALOX_BINARY).rfind('/'));
  std::string tool = build + "/tools/datagen/talox_datagen";
  std::string out = ::testing::TempDir() + "talox_datagen_" + std::to_string(getpid()) + ".bin";
  std::remove(out.c_str());
  std::string book = TestSupport::write_opening_book("datagen.bin");
  ASSERT_EQ(run(tool + " --output " + out + " --positions 2000 --concurrency 3 --nodes 200"
                                            " --opening-nodes 200 --option 'Use NNUE=false' --book "
                + book),
            0);
  std::vector<TrainingRecord> records = read_records(out);
  ASSERT_GE(records.size(), 2000u);
  EXPECT_EQ(file_size(out) % sizeof(TrainingRecord), 0);
  int results[3] = {};
  for (const auto& r : records)
  {
    std::string fen = fen_of(r);
    ASSERT_EQ(Position::fen_problem(fen, false), "") << fen;
    StateInfo st;
    Position pos;
    pos.set(fen, false, &st, nullptr);
    EXPECT_FALSE(pos.checkers()) << fen;
    ASSERT_TRUE(r.result >= -1 && r.result <= 1);
    results[r.result + 1]++;
  }
  // A decided game gives both signs, one per side to move
  EXPECT_EQ(results[0] > 0, results[2] > 0);

  // A run cut off in the middle of a record: the next one appends after the whole records
  std::ofstream(out, std::ios::binary | std::ios::app) << "torn";
  ASSERT_EQ(run(tool + " --output " + out + " --positions 10 --concurrency 1 --nodes 100"
                                            " --opening-nodes 100 --option 'Use NNUE=false'"),
            0);
  std::vector<TrainingRecord> more = read_records(out);
  EXPECT_EQ(file_size(out) % sizeof(TrainingRecord), 0);
  ASSERT_GE(more.size(), records.size() + 10);
  EXPECT_EQ(std::memcmp(more.data(), records.data(), records.size() * sizeof(TrainingRecord)), 0);
  std::remove(out.c_str());
  std::remove(book.c_str());

  // Bad arguments are refused before anything is written
  for (const char* bad : { " --nodes zero", " --option 'No Such Option=1'", " --option Hash" })
    EXPECT_EQ(run(tool + " --output " + out + bad), 1) << bad;
  EXPECT_EQ(run(tool + " --positions 10"), 1);
  std::ifstream none(out);
  EXPECT_FALSE(none.good());
}
