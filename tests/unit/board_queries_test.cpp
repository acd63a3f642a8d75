#include <deque>

#include <gtest/gtest.h>

#include "board/bitboards.h"
#include "epd_suite.h"
#include "board/move_generation.h"
#include "board/position.h"
#include "support.h"
#include "frontend/uci.h"

using namespace Kordavin;

namespace {

class BoardQueries : public testing::Test {
protected:
  void SetUp() override { TestSupport::init_engine_tables(); }

  // Starts over with a single state, so moves played before this call cannot count as repetitions.
  Position& set(const std::string& fen) {
    states = std::deque<StateInfo>(1);
    return pos.set(fen, false, &states.back(), nullptr);
  }

  // A move that does not parse stops this helper before the position is touched.
  void play(const std::string& uciMove) {
    std::string s = uciMove;
    Move m = UCI::to_move(pos, s);
    ASSERT_NE(m, MOVE_NONE) << uciMove;
    states.emplace_back();
    pos.do_move(m, states.back());
  }

  // Parses without playing, and gives MOVE_NONE for a move that is not possible; the caller checks
  // for it.
  Move move(const std::string& uciMove) {
    std::string s = uciMove;
    return UCI::to_move(pos, s);
  }

  Position pos;
  // A deque, because adding at its end leaves references to earlier states valid. The position
  // goes on using those states, and a vector would move them as it grows.
  std::deque<StateInfo> states;
};

} // namespace

TEST_F(BoardQueries, StaticExchangeThresholds) {
  struct Case {
    const char* fen;
    const char* move;
    int threshold;
    bool expected;
  };
  const Case cases[] = {
    // Pawn takes an undefended knight
    { "4k3/8/8/3n4/4P3/8/8/4K3 w - - 0 1", "e4d5", 0, true },
    { "4k3/8/8/3n4/4P3/8/8/4K3 w - - 0 1", "e4d5", KnightValueMg, true },
    { "4k3/8/8/3n4/4P3/8/8/4K3 w - - 0 1", "e4d5", KnightValueMg + 1, false },
    // Queen takes a pawn defended by a pawn
    { "4k3/8/2p5/3p4/8/8/8/3QK3 w - - 0 1", "d1d5", 0, false },
    // Rook takes a knight: free, or defended by a pawn
    { "4k3/8/3n4/8/8/8/8/3RK3 w - - 0 1", "d1d6", 0, true },
    { "4k3/4p3/3n4/8/8/8/8/3RK3 w - - 0 1", "d1d6", 0, false },
    // The defending pawn is pinned to its king while the bishop stays on the board
    { "2k5/8/4p3/3n4/8/7B/8/3RK3 w - - 0 1", "d1d5", 0, true },
    { "2k5/8/4p3/3n4/8/8/8/3RK3 w - - 0 1", "d1d5", 0, false },
    // A quiet knight move onto a square a pawn attacks
    { "4k3/8/8/8/3p4/8/8/3NK3 w - - 0 1", "d1c3", 0, false },
    { "4k3/8/8/8/3p4/8/8/3NK3 w - - 0 1", "d1f2", 0, true },
    // Promotions and castling are not exchanged
    { "4k3/1P6/8/8/8/8/8/4K3 w - - 0 1", "b7b8q", 0, true },
    { "4k3/1P6/8/8/8/8/8/4K3 w - - 0 1", "b7b8q", 1, false },
  };
  for (const auto& c : cases)
  {
    set(c.fen);
    Move m = move(c.move);
    ASSERT_NE(m, MOVE_NONE) << c.fen << " " << c.move;
    EXPECT_EQ(pos.see_ge(m, Value(c.threshold)), c.expected) << c.fen << " " << c.move << " " << c.threshold;
  }
}

TEST_F(BoardQueries, FiftyMoveDrawNeedsOneMorePlyInCheck) {
  struct Case {
    const char* fen;
    bool draw;
  };
  const Case cases[] = {
    { "4k3/8/8/8/8/8/8/R3K3 w - - 99 80", false },
    { "4k3/8/8/8/8/8/8/R3K3 w - - 100 80", true },
    { "4k3/8/8/8/8/8/8/4K2r w - - 100 80", false }, // in check
    { "4k3/8/8/8/8/8/8/4K2r w - - 101 80", true },
  };
  for (const auto& c : cases)
  {
    set(c.fen);
    EXPECT_EQ(pos.is_draw(1), c.draw) << c.fen;
  }
}

TEST_F(BoardQueries, RepetitionDrawOnlyInsideTheSearchPath) {
  set("4k3/8/8/8/8/8/8/4K3 w - - 0 1");
  for (const char* m : { "e1f1", "e8f8", "f1e1", "f8e8" })
    play(m);
  // The start position lies four plies back, and the argument must be greater than that distance:
  // 4 is too small and 5 is enough.
  EXPECT_FALSE(pos.is_draw(4));
  EXPECT_TRUE(pos.is_draw(5));
}

TEST_F(BoardQueries, UpcomingRepetition) {
  set("4k3/8/8/8/8/8/8/R3K3 w - - 0 1");
  // The position that Black can restore lies three plies back, so the same strict comparison
  // refuses 3 and accepts 4.
  for (const char* m : { "a1a2", "e8e7", "a2a1" })
    play(m);
  // Black can play Ke7-e8 and repeat the start
  EXPECT_FALSE(pos.has_upcoming_repetition(3));
  EXPECT_TRUE(pos.has_upcoming_repetition(4));

  // A piece in the way stops the cycle
  set("4k3/8/8/8/8/8/8/R3K3 w - - 0 1");
  // From d7 the king can step straight back to e8, so the start is again one move away.
  for (const char* m : { "a1a2", "e8d7", "a2a1" })
    play(m);
  EXPECT_TRUE(pos.has_upcoming_repetition(4));
  set("4k3/8/8/8/8/8/8/R3K3 w - - 0 1");
  // No single white move leads back to an earlier position. The generous argument of 10 makes sure
  // that the distance is not what decides.
  for (const char* m : { "a1a2", "e8d8", "a2a1", "d8c8" })
    play(m);
  EXPECT_FALSE(pos.has_upcoming_repetition(10)); // white to move: rook a1 can't undo c8
}

TEST_F(BoardQueries, RecentRepetition) {
  set("4k3/8/8/8/8/8/8/4K3 w - - 0 1");
  for (const char* m : { "e1f1", "e8f8", "f1e1" })
    play(m);
  // Three plies have not yet brought back any position. The fourth restores the start, and one
  // earlier occurrence is enough here, without a search distance.
  EXPECT_FALSE(pos.has_recent_repetition());
  play("f8e8");
  EXPECT_TRUE(pos.has_recent_repetition());
}

TEST_F(BoardQueries, KingDanger) {
  struct Case {
    const char* fen;
    bool danger;
  };
  const Case cases[] = {
    { StartPositionFen, false },
    // Every ring square attacked or own: queen and rook next to the boxed king
    { "6rk/5Qpp/8/8/8/8/8/K7 b - - 0 1", true },
    // Two free squares and one attacker seen: not in danger
    { "7k/8/8/8/8/8/8/K5r1 w - - 0 1", false },
    // Two attackers seen and one free square
    { "8/8/8/8/8/2k5/8/K6r w - - 0 1", true },
    // Bare kings apart
    { "8/8/8/3k4/8/8/8/K7 w - - 0 1", false },
  };
  for (const auto& c : cases)
  {
    set(c.fen);
    EXPECT_EQ(pos.king_danger(), c.danger) << c.fen;
  }
}

TEST_F(BoardQueries, FlipMirrorsColours) {
  set(StartPositionFen);
  // Flipping swaps the colours and turns the ranks over, so the start position changes only in the
  // side to move. Flipping twice must restore it in full.
  pos.flip();
  EXPECT_EQ(pos.fen(), "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR b KQkq - 0 1");
  pos.flip();
  EXPECT_EQ(pos.fen(), StartPositionFen);

  set("rnbqkbnr/ppp1p1pp/8/3pPp2/8/8/PPPP1PPP/RNBQKBNR w KQkq f6 0 3");
  pos.flip();
  EXPECT_EQ(pos.fen(), "rnbqkbnr/pppp1ppp/8/8/3PpP2/8/PPP1P1PP/RNBQKBNR b KQkq f3 0 3");
  // The en passant square keeps its file and changes rank, from f6 to f3.
  EXPECT_EQ(pos.ep_square(), SQ_F3);
}

TEST(Bitboards, AttackTablesOnEdgeCases) {
  TestSupport::init_engine_tables();
  EXPECT_EQ(attacks_bb<ROOK>(SQ_A1, 0), (FileABB | Rank1BB) & ~square_bb(SQ_A1));
  EXPECT_EQ(popcount(attacks_bb<ROOK>(SQ_A1, 0)), 14);
  // The blocker's own square is included, since it may be captured, and nothing behind it is.
  EXPECT_EQ(attacks_bb<ROOK>(SQ_A1, square_bb(SQ_A4)) & FileABB, SQ_A2 | SQ_A3 | square_bb(SQ_A4));
  // The second square belongs to the result and the first does not. For squares that share no
  // line, only the second remains.
  EXPECT_EQ(between_bb(SQ_A1, SQ_H8), (attacks_bb<BISHOP>(SQ_A1, 0) & ~square_bb(SQ_H8)) | SQ_H8);
  EXPECT_EQ(between_bb(SQ_A1, SQ_B3), square_bb(SQ_B3));
  EXPECT_EQ(between_bb(SQ_E4, SQ_E4), square_bb(SQ_E4));
  EXPECT_EQ(line_bb(SQ_A1, SQ_B3), 0u);
  // The line runs from edge to edge through both squares, so c3 and e5 give the whole diagonal
  // from a1 to h8.
  EXPECT_EQ(line_bb(SQ_C3, SQ_E5), attacks_bb<BISHOP>(SQ_A1, 0) | SQ_A1);
  EXPECT_EQ(attacks_bb<KNIGHT>(SQ_H1), SQ_F2 | square_bb(SQ_G3));
  EXPECT_EQ(attacks_bb<KING>(SQ_A1), SQ_A2 | SQ_B1 | square_bb(SQ_B2));
  EXPECT_EQ(pawn_attacks_bb(WHITE, SQ_A8), 0u);
  EXPECT_EQ(pawn_attacks_bb(BLACK, SQ_A8), square_bb(SQ_B7));
  EXPECT_EQ(distance(SQ_A1, SQ_H8), 7);
  // Distance counts king steps, the larger of the file and rank differences: here 1 and 2, so 2.
  EXPECT_EQ(distance(SQ_B2, SQ_C4), 2);

  // The magics come out the same on every run
  Magic saved[SQUARE_COUNT];
  std::copy(std::begin(RookMagics), std::end(RookMagics), saved);
  Bitboards::init();
  for (Square s = SQ_A1; s <= SQ_H8; ++s)
    EXPECT_EQ(RookMagics[s].magic, saved[s].magic);
}

// Two signed values share one number, so a negative one must not disturb the other when they are
// packed, added, scaled or negated. The values of 45000 are beyond a signed 16-bit half, whose
// limit is 32767, and must still come back whole.
TEST(CoreTypes, ScorePackingAndMoveEncoding) {
  EXPECT_EQ(eg_value(make_score(-1, -1)), -1);
  EXPECT_EQ(mg_value(make_score(-1, -1)), -1);
  EXPECT_EQ(eg_value(make_score(100, -300)), -300);
  EXPECT_EQ(mg_value(make_score(-32000, 32000)), -32000);
  EXPECT_EQ(eg_value(make_score(7, 9) * 3), 27);
  // Division rounds towards zero, so -7 / 2 is -3 and not -4.
  EXPECT_EQ(mg_value(make_score(-7, 9) / 2), -3);
  EXPECT_EQ(mg_value(make_score(-45000, 45000)), -45000);
  EXPECT_EQ(eg_value(make_score(-45000, 45000)), 45000);
  EXPECT_EQ(eg_value(make_score(1, -45000) + make_score(-2, -1000)), -46000);
  EXPECT_EQ(mg_value(-make_score(40000, -3)), -40000);
  EXPECT_EQ(relative_square(BLACK, SQ_A1), SQ_A8);
  EXPECT_EQ(relative_rank(BLACK, RANK_2), RANK_7);
  Move knightPromo = make<PROMOTION>(SQ_B7, SQ_B8, KNIGHT);
  // The two bits from 12 up hold the promotion piece counted from the knight, which is therefore
  // 0. The move type has to be what tells this move from an ordinary one.
  EXPECT_EQ((knightPromo >> 12) & 3, 0);
  EXPECT_EQ(type_of(knightPromo), PROMOTION);
  EXPECT_EQ(promotion_type(knightPromo), KNIGHT);
  EXPECT_FALSE(is_ok(MOVE_NONE));
  EXPECT_FALSE(is_ok(MOVE_NULL));
  EXPECT_EQ(VALUE_MATE_BOUND, 31755);
  EXPECT_EQ(VALUE_TB_WIN_BOUND, 31510);
}
