#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <vector>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "board/position.h"
#include "book_files.h"
#include "support.h"
#include "training_record.h"

using namespace Kordavin;
using namespace Kordavin::Datagen;

namespace {

std::string board_part(const std::string& fen) {
  return fen.substr(0, fen.find(' '));
}

std::vector<TrainingRecord> read_records(const std::string& path) {
  std::vector<TrainingRecord> v;
  std::ifstream in(path, std::ios::binary);
  TrainingRecord r;
  while (in.read(reinterpret_cast<char*>(&r), sizeof r))
    v.push_back(r);
  return v;
}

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
    TrainingRecord r = pack(pos, 40000, 70000);
    EXPECT_EQ(r.occupancy, pos.pieces());
    EXPECT_EQ(r.score, 32000) << "scores are clamped to 16 bits";
    EXPECT_EQ(r.ply, 65535);
    EXPECT_EQ(r.stm, pos.side_to_move());
    EXPECT_EQ(r.rule50, pos.rule50_count());
    std::string back = fen_of(r);
    EXPECT_EQ(board_part(back), board_part(fen));
    EXPECT_EQ(back.substr(back.find(' ') + 1, 1), pos.side_to_move() == WHITE ? "w" : "b");
  }
}

// Self-play with the random-moving dummy engine: whole records of quiet, check-free positions
TEST(TrainingRecord, DatagenWritesQuietPositions) {
  TestSupport::init_engine_tables();
  std::string build = std::string(TALOX_BINARY).substr(0, std::string(TALOX_BINARY).rfind('/'));
  std::string out = ::testing::TempDir() + "talox_datagen_" + std::to_string(getpid()) + ".bin";
  std::remove(out.c_str());
  std::string book = TestSupport::write_opening_book("datagen.bin");
  // The dummy ends every search on a bound line; the exact score before it is the one recorded
  ASSERT_EQ(run(build + "/tools/datagen/talox_datagen --engine '" + TALOX_DUMMY_ENGINE + " --bounds 1'"
                + " --output " + out + " --positions 3000 --concurrency 3 --book " + book), 0);
  std::vector<TrainingRecord> records = read_records(out);
  ASSERT_GE(records.size(), 3000u);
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
    ASSERT_LE(std::abs(r.score), 20 * 208 / 100) << fen;
    results[r.result + 1]++;
  }
  // Random games mostly end drawn; a decided game gives both signs, one per side to move
  EXPECT_GT(results[1], 0);
  EXPECT_EQ(results[0] > 0, results[2] > 0);
  std::remove(out.c_str());
  std::remove(book.c_str());

  // An engine that keeps crashing is restarted a few times, then the run stops with an error
  EXPECT_EQ(run(build + "/tools/datagen/talox_datagen --engine '" + TALOX_DUMMY_ENGINE + " --crash-at 30'"
                + " --output " + out + " --positions 1000000 --concurrency 2"), 1);
  EXPECT_NE(run(build + "/tools/datagen/talox_datagen --engine /nonexistent --output " + out), 0);
  EXPECT_NE(run(build + "/tools/datagen/talox_datagen --engine x --output " + out + " --nodes zero"), 0);
  std::remove(out.c_str());
}
