#include <algorithm>
#include <deque>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "board/bitboards.h"
#include "epd_suite.h"
#include "board/move_generation.h"
#include "board/position.h"
#include "support.h"
#include "frontend/uci.h"

using namespace Kordavin;

namespace {

class PositionTest : public testing::Test {
protected:
  void SetUp() override { TestSupport::init_engine_tables(); }

  // Replacing the deque destroys the states of the previous game, so moves made before this call
  // can no longer be undone. The position is linked to the new first state at once.
  Position& set(const std::string& fen, bool chess960 = false) {
    states = std::deque<StateInfo>(1);
    return pos.set(fen, chess960, &states.back(), nullptr);
  }

  // ASSERT_NE returns from play alone: after an unknown move the position is unchanged and the
  // calling test goes on with the failure recorded.
  void play(const std::string& uciMove) {
    std::string s = uciMove;
    Move m = UCI::to_move(pos, s);
    ASSERT_NE(m, MOVE_NONE) << uciMove << " in " << pos.fen();
    // Growing a deque at its end leaves references to its elements valid, so the states the
    // position already points to stay where they are. A vector could move them.
    states.emplace_back();
    pos.do_move(m, states.back());
  }

  Position pos;
  std::deque<StateInfo> states;
};

// Everything the position keeps incrementally must match a fresh set-up of its FEN.
void expect_matches_fresh(const Position& pos) {
  StateInfo si;
  Position fresh;
  fresh.set(pos.fen(), pos.is_chess960(), &si, nullptr);
  // Fatal on purpose: once the FENs differ, the comparisons below would be about two different
  // boards.
  ASSERT_EQ(fresh.fen(), pos.fen());
  EXPECT_EQ(fresh.key(), pos.key()) << pos.fen();
  // key() mixes in the fifty-move counter while the state's key is the raw value, so an error in
  // either one shows separately.
  EXPECT_EQ(fresh.state()->key, pos.state()->key) << pos.fen();
  EXPECT_EQ(fresh.pawn_key(), pos.pawn_key()) << pos.fen();
  EXPECT_EQ(fresh.material_key(), pos.material_key()) << pos.fen();
  EXPECT_EQ(fresh.non_pawn_material(WHITE), pos.non_pawn_material(WHITE)) << pos.fen();
  EXPECT_EQ(fresh.non_pawn_material(BLACK), pos.non_pawn_material(BLACK)) << pos.fen();
  EXPECT_EQ(fresh.psq_score(), pos.psq_score()) << pos.fen();
  EXPECT_EQ(fresh.checkers(), pos.checkers()) << pos.fen();
  for (Color c : { WHITE, BLACK })
  {
    EXPECT_EQ(fresh.blockers_for_king(c), pos.blockers_for_king(c)) << pos.fen();
    EXPECT_EQ(fresh.pinners(c), pos.pinners(c)) << pos.fen();
  }
  for (PieceType pt = PAWN; pt <= KING; ++pt)
    EXPECT_EQ(fresh.check_squares(pt), pos.check_squares(pt)) << pos.fen();
}

struct Snapshot {
  std::string fen;
  Key key, pawnKey, materialKey;
  Score psq;
  Bitboard checkers;
};

// The braces fill the fields by position. The three keys share one type, so a changed order here
// or in Snapshot would still compile and compare the wrong values.
Snapshot snapshot(const Position& pos) {
  return { pos.fen(), pos.key(), pos.pawn_key(), pos.material_key(), pos.psq_score(), pos.checkers() };
}

void expect_same(const Snapshot& a, const Snapshot& b) {
  EXPECT_EQ(a.fen, b.fen);
  EXPECT_EQ(a.key, b.key) << a.fen;
  EXPECT_EQ(a.pawnKey, b.pawnKey) << a.fen;
  EXPECT_EQ(a.materialKey, b.materialKey) << a.fen;
  EXPECT_EQ(a.psq, b.psq) << a.fen;
  EXPECT_EQ(a.checkers, b.checkers) << a.fen;
}

// Plays a random legal game, checking every state against a fresh set-up and on the way back.
void random_walk(Position& pos, std::mt19937& rng, int plies) {
  // These states live as long as the walk. On a normal end all moves are taken back before they
  // are destroyed; after an early return on a failure they are not, and the caller's ASSERT_FALSE
  // keeps the position from being used again.
  std::deque<StateInfo> st;
  std::vector<Move> played;
  std::vector<Snapshot> before;
  for (int i = 0; i < plies; ++i)
  {
    GeneratedMoves<LEGAL> moves(pos);
    // No legal move is mate or stalemate. Leaving the loop here also keeps the modulo below from
    // dividing by zero, and the moves played so far are still unwound and checked.
    if (!moves.size())
      break;
    Move m = moves.begin()[rng() % moves.size()];
    // Taken before the move, so that before.back() always belongs to played.back(): the two
    // vectors grow and shrink together.
    before.push_back(snapshot(pos));
    st.emplace_back();
    pos.do_move(m, st.back());
    played.push_back(m);
    expect_matches_fresh(pos);
    if (testing::Test::HasFailure())
      return;
  }
  while (!played.empty())
  {
    pos.undo_move(played.back());
    played.pop_back();
    expect_same(snapshot(pos), before.back());
    before.pop_back();
  }
}

} // namespace

TEST_F(PositionTest, StartPositionKeyAndFen) {
  set(StartPositionFen);
  // The keys are compared with literals, so the test fails when the random numbers behind the
  // Zobrist tables change, even if all positions still agree with one another.
  EXPECT_EQ(pos.key(), 0xB4D30CD15A43432DULL);
  EXPECT_EQ(pos.fen(), StartPositionFen);
  EXPECT_EQ(Zobrist::psq[W_PAWN][SQ_A1], 0x083610FB1CD7C6A5ULL);
  EXPECT_EQ(Zobrist::side, 0x4416F6191E3975A5ULL);
  EXPECT_EQ(Zobrist::noPawns, 0x0C6F19A61656271DULL);
  // The two armies mirror each other, so their piece-square terms cancel.
  EXPECT_EQ(pos.psq_score(), ZERO_SCORE);
}

TEST_F(PositionTest, FenFieldsAreNormalised) {
  struct Case {
    std::string in, out;
    bool chess960;
    int gamePly;
  };
  const Case cases[] = {
    // No black pawn can take on e3, so the square is dropped
    { "rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq e3 0 1",
      "rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq - 0 1", false, 1 },
    // A real en-passant square stays
    { "rnbqkbnr/ppp1p1pp/8/3pPp2/8/8/PPPP1PPP/RNBQKBNR w KQkq f6 0 3",
      "rnbqkbnr/ppp1p1pp/8/3pPp2/8/8/PPPP1PPP/RNBQKBNR w KQkq f6 0 3", false, 4 },
    { "8/8/8/8/8/8/8/K6k w - - 0 10", "8/8/8/8/8/8/8/K6k w - - 0 10", false, 18 },
    { "rk5r/8/8/8/8/8/8/RK5R w HAha - 0 1", "rk5r/8/8/8/8/8/8/RK5R w HAha - 0 1", true, 0 },
    // Standard chess castles only with the king on the e-file and a rook in the corner
    { "rk5r/8/8/8/8/8/8/RK5R w HAha - 0 1", "rk5r/8/8/8/8/8/8/RK5R w - - 0 1", false, 0 },
    { "4k3/8/8/8/8/8/8/5K1R w K - 0 1", "4k3/8/8/8/8/8/8/5K1R w - - 0 1", false, 0 },
    { "4k3/8/8/8/8/8/8/5K1R w K - 0 1", "4k3/8/8/8/8/8/8/5K1R w H - 0 1", true, 0 },
    { "r3k2r/8/8/8/8/8/8/1R2K1R1 w KQkq - 0 1", "r3k2r/8/8/8/8/8/8/1R2K1R1 w kq - 0 1", false, 0 },
    { "1r2k1r1/8/8/8/8/8/8/R3K2R b KQkq - 0 1", "1r2k1r1/8/8/8/8/8/8/R3K2R b KQ - 0 1", false, 1 },
    { "4k3/8/8/8/8/8/8/1R2K2R w BH - 0 1", "4k3/8/8/8/8/8/8/1R2K2R w K - 0 1", false, 0 },
    { "r3k2r/8/8/8/8/8/8/R3K2R w HAha - 0 1", "r3k2r/8/8/8/8/8/8/R3K2R w KQkq - 0 1", false, 0 },
    // Missing clocks default to zero
    { "8/8/8/8/8/8/8/K6k b -", "8/8/8/8/8/8/8/K6k b - - 0 1", false, 1 },
    // A castling letter without a rook behind it is skipped
    { "4k3/8/8/8/8/8/8/4K2R w KQ - 0 1", "4k3/8/8/8/8/8/8/4K2R w K - 0 1", false, 0 },
  };
  for (const auto& c : cases)
  {
    set(c.in, c.chess960);
    EXPECT_EQ(pos.fen(), c.out) << c.in;
    EXPECT_EQ(pos.game_ply(), c.gamePly) << c.in;
  }
}

// A right the king cannot use would add a second king move to the same square.
TEST_F(PositionTest, NoMoveIsGeneratedTwice) {
  const char* fens[] = {
    "4k3/8/8/8/8/8/8/5K1R w K - 0 1",
    "4k3/8/8/8/8/8/8/R4K2 w Q - 0 1",
    "r6k/8/8/8/8/8/8/3K4 b q - 0 1",
    "r3k2r/8/8/8/8/8/8/R3K2R w KQkq - 0 1",
  };
  for (const char* fen : fens)
    for (bool chess960 : { false, true })
    {
      set(fen, chess960);
      std::vector<std::string> texts;
      for (const auto& m : GeneratedMoves<LEGAL>(pos))
        texts.push_back(UCI::move(m, chess960));
      std::sort(texts.begin(), texts.end());
      EXPECT_EQ(std::adjacent_find(texts.begin(), texts.end()), texts.end())
        << fen << (chess960 ? " (960)" : "");
    }
}

TEST_F(PositionTest, EnPassantNeedsEmptySquaresBehindTheMovedPawn) {
  // f7 occupied: the black pawn on f5 cannot have come from f7
  set("rnbqkbnr/ppp1pppp/8/3pPp2/8/8/PPPP1PPP/RNBQKBNR w KQkq f6 0 3");
  EXPECT_EQ(pos.ep_square(), SQ_NONE);
  set("rnbqkbnr/ppp1p1pp/8/3pPp2/8/8/PPPP1PPP/RNBQKBNR w KQkq f6 0 3");
  // Here f7 and f6 are empty and the pawn on e5 can take on f6, so the square is kept.
  EXPECT_EQ(pos.ep_square(), SQ_F6);
}

// The counters sit on the edges of the steps: 13 leaves the raw key, 14 and 21 share one altered
// key, and 22 starts the next, which makes the step eight wide.
TEST_F(PositionTest, KeyFoldsInTheFiftyMoveCounter) {
  set("8/8/8/8/8/8/8/K6k w - - 13 40");
  EXPECT_EQ(pos.key(), pos.state()->key);
  set("8/8/8/8/8/8/8/K6k w - - 14 40");
  EXPECT_NE(pos.key(), pos.state()->key);
  Key k14 = pos.key();
  set("8/8/8/8/8/8/8/K6k w - - 21 40");
  EXPECT_EQ(pos.key(), k14);
  set("8/8/8/8/8/8/8/K6k w - - 22 40");
  EXPECT_NE(pos.key(), k14);
}

TEST_F(PositionTest, DoublePushWithoutCaptureLeavesNoEpSquare) {
  set(StartPositionFen);
  play("e2e4");
  EXPECT_EQ(pos.ep_square(), SQ_NONE);
}

TEST_F(PositionTest, KingShuffleMarksRepetition) {
  set("4k3/8/8/8/8/8/8/4K3 w - - 0 1");
  for (const char* m : { "e1f1", "e8f8", "f1e1", "f8e8" })
    play(m);
  // After four plies the first position is back, and repetition holds the distance 4. Four plies
  // later it stands for the third time, and the minus sign marks that the earlier occurrence was
  // itself a repetition.
  EXPECT_EQ(pos.state()->repetition, 4);
  for (const char* m : { "e1f1", "e8f8", "f1e1", "f8e8" })
    play(m);
  EXPECT_EQ(pos.state()->repetition, -4);
}

TEST_F(PositionTest, IncrementalStateMatchesFreshSetupAlongRandomGames) {
  // A fixed seed and a plain modulo on the output of mt19937 give the same numbers with any
  // standard library, so a failing game can be replayed.
  std::mt19937 rng(20261222);
  for (const char* file : { "perft/standard.epd", "perft/chess960.epd" })
  {
    bool chess960 = std::string(file).find("960") != std::string::npos;
    for (const auto& c : TestSupport::read_perft_suite(TestSupport::data_path(file)))
    {
      set(c.fen, chess960);
      StateInfo si;
      Position fresh;
      fresh.set(pos.fen(), chess960, &si, nullptr);
      EXPECT_EQ(fresh.fen(), pos.fen());
      // Each walk takes its moves back, so the eight games start from the same position, while the
      // generator runs on between them.
      for (int game = 0; game < 8; ++game)
      {
        random_walk(pos, rng, 120);
        ASSERT_FALSE(HasFailure()) << c.fen;
      }
    }
  }
}

TEST_F(PositionTest, ImpossiblePositionsAreRefused) {
  const char* refused[] = {
    "8/8/8/8/8/8/8/K7 w - - 0 1",                      // no black king
    "kk6/8/8/8/8/8/8/K7 w - - 0 1",                    // two black kings
    "k7/8/8/8/8/8/PPPPPPPP/NNNNNNNN w - - 0 1",        // 16 pieces and no king
    "k7/8/8/8/8/QQQQQQQQ/PPPPPPPP/K1NNNNNN w - - 0 1", // 24 white pieces
    "k6P/8/8/8/8/8/8/K7 w - - 0 1",                    // pawn on the last rank
    "k7/8/8/8/8/8/8/K6p w - - 0 1",                    // pawn on the first rank
    "k6R/8/8/8/8/8/8/K7 w - - 0 1",                    // side not to move in check
    "r3k2r/8/8/8/8/8/4K3/R6R w KQkq - 0 1",            // castling king off its rank
    "",
  };
  for (const char* fen : refused)
    EXPECT_FALSE(Position::fen_problem(fen, false).empty()) << fen;

  const char* accepted[] = {
    StartPositionFen,
    "8/8/8/8/8/8/8/K6k w - - 0 1",
    "k6R/8/8/8/8/8/8/K7 b - - 0 1", // side to move in check
    "r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 10",
  };
  for (const char* fen : accepted)
    EXPECT_EQ(Position::fen_problem(fen, false), "") << fen;
}

TEST_F(PositionTest, RandomFenLikeStringsNeverBreakTheBoard) {
  std::mt19937 rng(7);
  // Mostly characters that occur in FENs, so that many strings get past the first fields. About
  // one in sixteen is replaced by an arbitrary byte, zero included.
  const std::string alphabet = "pnbrqkPNBRQK12345678/ -wbKQkqA-Hah36";
  for (int i = 0; i < 20000; ++i)
  {
    std::string fen;
    int len = int(rng() % 90);
    for (int j = 0; j < len; ++j)
      fen += (rng() % 16 == 0) ? char(rng() % 256) : alphabet[rng() % alphabet.size()];

    // set also runs on the strings that were refused, and the board has to stay consistent for
    // those too. The parity of i switches between standard chess and Chess960.
    std::string problem = Position::fen_problem(fen, i % 2);
    set(fen, i % 2);
    // Whatever came in, the pieces are consistent with the board
    Bitboard seen = 0;
    // Rebuilds the occupancy from piece_on alone, so a square known to one view of the board and
    // not to the other breaks the comparison with pieces().
    for (Square s = SQ_A1; s <= SQ_H8; ++s)
      if (pos.piece_on(s) != NO_PIECE)
        seen |= s;
    ASSERT_EQ(seen, pos.pieces()) << fen;
    ASSERT_EQ(pos.pieces(WHITE) & pos.pieces(BLACK), 0u) << fen;

    if (problem.empty())
    {
      // A playable position: every legal move makes and unmakes cleanly
      std::string before = pos.fen();
      for (const auto& m : GeneratedMoves<LEGAL>(pos))
      {
        StateInfo st;
        pos.do_move(m, st);
        pos.undo_move(m);
      }
      ASSERT_EQ(pos.fen(), before);
    }
  }
}

TEST_F(PositionTest, GivesCheckAgreesWithTheResultingPosition) {
  std::mt19937 rng(99);
  for (const auto& c : TestSupport::read_perft_suite(TestSupport::data_path("perft/standard.epd")))
  {
    set(c.fen);
    for (const auto& m : GeneratedMoves<LEGAL>(pos))
    {
      bool predicted = pos.gives_check(m);
      StateInfo st;
      pos.do_move(m, st, predicted);
      EXPECT_EQ(predicted, bool(pos.attackers_to(pos.square<KING>(pos.side_to_move()))
                                & pos.pieces(~pos.side_to_move())))
        << c.fen << " " << UCI::move(m, false);
      pos.undo_move(m);
    }
  }
}

TEST_F(PositionTest, PseudoLegalAcceptsExactlyTheGeneratedMoves) {
  for (const auto& c : TestSupport::read_perft_suite(TestSupport::data_path("perft/standard.epd")))
  {
    set(c.fen);
    GeneratedMoves<LEGAL> legal(pos);
    // Every from-to pair, with and without the special move types
    for (Square from = SQ_A1; from <= SQ_H8; ++from)
      for (Square to = SQ_A1; to <= SQ_H8; ++to)
      {
        if (from == to)
          continue;
        Move m = make_move(from, to);
        // The && keeps legal from being asked about a move that pseudo_legal refused; many of
        // these pairs start on an empty square or on an enemy piece.
        if (legal.contains(m))
          EXPECT_TRUE(pos.pseudo_legal(m) && pos.legal(m)) << c.fen << " " << UCI::move(m, false);
        else
          EXPECT_FALSE(pos.pseudo_legal(m) && pos.legal(m)) << c.fen << " " << UCI::move(m, false);
      }
  }
}

TEST_F(PositionTest, EndgameCodePutsTheStrongSideOnTheGivenColour) {
  StateInfo si;
  // The second K splits the code: KBP is the strong side, KN the other. Passing BLACK exchanges
  // the colours, and the material key changes with them.
  pos.set("KBPKN", WHITE, &si);
  EXPECT_EQ(pos.count<BISHOP>(WHITE), 1);
  EXPECT_EQ(pos.count<PAWN>(WHITE), 1);
  EXPECT_EQ(pos.count<KNIGHT>(BLACK), 1);
  Key white = pos.material_key();
  pos.set("KBPKN", BLACK, &si);
  EXPECT_EQ(pos.count<BISHOP>(BLACK), 1);
  EXPECT_EQ(pos.count<KNIGHT>(WHITE), 1);
  EXPECT_NE(pos.material_key(), white);
  pos.set("KQvK", BLACK, &si);
  EXPECT_EQ(pos.count<QUEEN>(BLACK), 1);
  EXPECT_EQ(pos.count<ALL_PIECES>(WHITE), 1);
}

TEST_F(PositionTest, BoardDisplay) {
  set("k6R/8/8/8/8/8/8/K7 b - - 0 1");
  std::ostringstream ss;
  ss << pos;
  const std::string out = ss.str();
  // 39 characters are the line break, the 34 of the border, another line break and the three that
  // open the first row.
  EXPECT_EQ(out.substr(0, 39), "\n +---+---+---+---+---+---+---+---+\n | ");
  EXPECT_NE(out.find(" | k |   |   |   |   |   |   | R | 8\n"), std::string::npos);
  EXPECT_NE(out.find("   a   b   c   d   e   f   g   h\n\nFen: k6R/8/8/8/8/8/8/K7 b - - 0 1\nKey: "), std::string::npos);
  EXPECT_NE(out.find("\nCheckers: h8 "), std::string::npos);
}
