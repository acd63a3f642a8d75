/*
 * Counts the leaves of the legal move tree and compares them with the counts listed in suite
 * files. A listed count belongs to either the fast or the slow run, split by its size, so the two
 * tests of a suite together cover all its depths. The last test checks the version that prints at
 * the root.
 */
#include <gtest/gtest.h>

#include "epd_suite.h"
#include "board/move_generation.h"
#include "board/position.h"
#include "support.h"

using namespace Kordavin;

namespace {

// Counts without the root's printing.
uint64_t count_leaves(Position& pos, int depth) {
  if (depth == 0)
    return 1;
  GeneratedMoves<LEGAL> moves(pos);
  // The legal moves are the leaves here, so they are counted without being played.
  if (depth == 1)
    return moves.size();
  uint64_t total = 0;
  StateInfo st;
  for (const auto& m : moves)
  {
    // One state per level is enough, since each move is undone before the next reuses it.
    pos.do_move(m, st);
    total += count_leaves(pos, depth - 1);
    pos.undo_move(m);
  }
  return total;
}

// Standard chess drops a castling right whose king is off the e-file; the published
// counts of such positions keep it, as Chess960 does.
bool keeps_rights_only_in_chess960(const std::string& fen) {
  StateInfo a, b;
  Position standard, chess960;
  standard.set(fen, false, &a, nullptr);
  chess960.set(fen, true, &b, nullptr);
  for (Color c : { WHITE, BLACK })
    if (standard.castling_rights(c) != chess960.castling_rights(c))
      return true;
  return false;
}

constexpr uint64_t FastLimit = 20'000'000;

void run_suite(const std::string& file, bool chess960, bool slow) {
  TestSupport::init_engine_tables();
  auto cases = TestSupport::read_perft_suite(TestSupport::data_path(file));
  ASSERT_FALSE(cases.empty()) << file;
  int checked = 0;
  for (const auto& c : cases)
    for (const auto& [depth, expected] : c.counts)
    {
      // A count of exactly 20,000,000 is still fast.
      if ((expected > FastLimit) != slow)
        continue;
      StateInfo si;
      Position pos;
      pos.set(c.fen, chess960 || keeps_rights_only_in_chess960(c.fen), &si, nullptr);
      EXPECT_EQ(count_leaves(pos, depth), expected) << c.fen << " depth " << depth;
      ++checked;
    }
  // Fails a run in which the size filter left nothing to check.
  EXPECT_GT(checked, 0);
}

} // namespace

TEST(Perft, StandardSuite) { run_suite("perft/standard.epd", false, false); }
TEST(Perft, Chess960Suite) { run_suite("perft/chess960.epd", true, false); }
TEST(Perft, SlowStandardSuiteDeep) { run_suite("perft/standard.epd", false, true); }
TEST(Perft, SlowChess960SuiteDeep) { run_suite("perft/chess960.epd", true, true); }

TEST(Perft, RootPrintsPerMoveLinesInGenerationOrder) {
  TestSupport::init_engine_tables();
  StateInfo si;
  Position pos;
  pos.set(StartPositionFen, false, &si, nullptr);
  testing::internal::CaptureStdout();
  uint64_t n = perft<true>(pos, 3);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(n, 8902u);
  // One line for each of the 20 first moves and none for the total.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 20);
  EXPECT_EQ(out.substr(0, 10), "a2a3: 380\n");
}
