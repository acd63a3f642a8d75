#include <deque>
#include <sstream>

#include <gtest/gtest.h>

#include "board/notation.h"
#include "board/position.h"
#include "support.h"
#include "frontend/uci.h"

using namespace Kordavin;

TEST(Notation, ScoresInCentipawnsAndMates) {
  struct Case {
    int v, prev;
    const char* text;
  };
  const Case cases[] = {
    { VALUE_MATE - 1, 0, "mate 1" },
    { VALUE_MATE - 3, 0, "mate 2" },
    { -VALUE_MATE + 2, 0, "mate -1" },
    { -VALUE_MATE, 0, "mate 0" },
    { VALUE_MATE_BOUND, 0, "mate 123" },
    { 31754, 31754, "cp 15266" },
    { 100, 150, "cp 60" }, // smoothed: average 125
    { 100, 400, "cp 48" }, // too far apart to smooth
    { -100, -150, "cp -60" },
    { 208, 0, "cp 100" }, // 208 - 0 is not below a pawn
    { 0, 0, "cp 0" },
  };
  for (const auto& c : cases)
    EXPECT_EQ(UCI::value(Value(c.v), Value(c.prev)), c.text) << c.v << " " << c.prev;
}

TEST(Notation, WinDrawLossModel) {
  int w = UCI::win_rate_model(VALUE_ZERO, 0);
  EXPECT_EQ(UCI::wdl(VALUE_ZERO, 0), " wdl " + std::to_string(w) + " " + std::to_string(1000 - 2 * w)
                                       + " " + std::to_string(w));
  EXPECT_GT(UCI::win_rate_model(Value(600), 60), 900);
  EXPECT_LT(UCI::win_rate_model(Value(-600), 60), 10);
  // Beyond the clamp the result no longer changes
  EXPECT_EQ(UCI::win_rate_model(Value(20000), 400), UCI::win_rate_model(Value(30000), 240));
}

TEST(Notation, MovesInAndOut) {
  TestSupport::init_engine_tables();
  EXPECT_EQ(UCI::move(MOVE_NONE, false), "(none)");
  EXPECT_EQ(UCI::move(MOVE_NULL, false), "0000");

  std::deque<StateInfo> st(1);
  Position pos;
  pos.set("r3k2r/1P6/8/8/8/8/8/R3K2R w KQkq - 0 1", false, &st.back(), nullptr);
  Move shortCastle = make<CASTLING>(SQ_E1, SQ_H1);
  EXPECT_EQ(UCI::move(shortCastle, false), "e1g1");
  EXPECT_EQ(UCI::move(shortCastle, true), "e1h1");
  EXPECT_EQ(UCI::move(make<PROMOTION>(SQ_B7, SQ_A8, KNIGHT), false), "b7a8n");

  struct Case {
    const char* text;
    Move expected;
  };
  const Case cases[] = {
    { "e1g1", shortCastle },
    { "e1c1", make<CASTLING>(SQ_E1, SQ_A1) },
    { "e1h1", MOVE_NONE }, // Chess960 form in standard chess
    { "b7b8Q", make<PROMOTION>(SQ_B7, SQ_B8, QUEEN) },
    { "b7b8q", make<PROMOTION>(SQ_B7, SQ_B8, QUEEN) },
    { "b7a8r", make<PROMOTION>(SQ_B7, SQ_A8, ROOK) },
    { "b7b8", MOVE_NONE }, // promotions always carry a letter
    { "e2e4", MOVE_NONE },
    { "", MOVE_NONE },
    { "zzzzzzzz", MOVE_NONE },
  };
  for (const auto& c : cases)
  {
    std::string s = c.text;
    EXPECT_EQ(UCI::to_move(pos, s), c.expected) << c.text;
  }

  pos.set("r3k2r/1P6/8/8/8/8/8/R3K2R w KQkq - 0 1", true, &st.back(), nullptr);
  std::string s = "e1h1";
  EXPECT_EQ(UCI::to_move(pos, s), shortCastle);
}

// The writer names each move as the reader reads it back.
TEST(Notation, StandardAlgebraicNotationWrittenAndReadBack) {
  TestSupport::init_engine_tables();
  struct Case {
    std::string fen, move, san;
  };
  const Case cases[] = {
    { StartPositionFen, "g1f3", "Nf3" },
    { StartPositionFen, "e2e4", "e4" },
    { "4k3/8/8/3p4/4P3/8/8/4K3 w - - 0 1", "e4d5", "exd5" },
    { "4k3/8/8/3pP3/8/8/8/4K3 w - d6 0 2", "e5d6", "exd6" },
    { "2k5/4P3/8/8/8/8/8/4K3 w - - 0 1", "e7e8q", "e8=Q+" },
    { "2k5/4P3/8/8/8/8/8/4K3 w - - 0 1", "e7e8n", "e8=N" },
    { "4k3/8/8/8/8/8/8/R3K2R w KQ - 0 1", "e1g1", "O-O" },
    { "3k4/8/8/8/8/8/8/R3K2R w KQ - 0 1", "e1c1", "O-O-O+" },
    // Knights on b1 and f3 both reach d2: the file tells them apart
    { "4k3/8/8/8/8/5N2/8/1N2K3 w - - 0 1", "b1d2", "Nbd2" },
    // Rooks on a1 and a5 share the file: the rank tells them apart
    { "4k3/8/8/R7/8/8/8/R3K3 w - - 0 1", "a1a3", "R1a3" },
    // Queens on e4, h4 and h1 all reach e1: only file and rank together name h4
    { "1k6/8/8/8/4Q2Q/8/K7/7Q w - - 0 1", "h4e1", "Qh4e1" },
    { "6k1/5ppp/8/8/8/8/8/R3K3 w - - 0 1", "a1a8", "Ra8#" },
    // A pinned knight does not need telling apart
    { "4k3/8/8/3b4/8/5N2/8/1N5K w - - 0 1", "b1d2", "Nd2" },
  };
  for (const auto& c : cases)
  {
    StateInfo st;
    Position pos;
    pos.set(c.fen, false, &st, nullptr);
    std::string word = c.move;
    Move m = UCI::to_move(pos, word);
    ASSERT_NE(m, MOVE_NONE) << c.fen << " " << c.move;
    EXPECT_EQ(move_to_san(pos, m), c.san) << c.fen << " " << c.move;
    EXPECT_EQ(san_to_move(pos, c.san), m) << c.fen << " " << c.san;
  }
}
