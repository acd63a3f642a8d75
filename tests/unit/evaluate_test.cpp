#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "engine_process.h"
#include "eval_support.h"
#include "evaluation/material.h"
#include "evaluation/pawns.h"
#include "evaluation/piece_square_tables.h"

using namespace Kordavin;
using namespace Kordavin::Eval::Trace;
using TestSupport::EvalBoard;

namespace {

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream is(text);
  for (std::string line; std::getline(is, line);)
    lines.push_back(line);
  return lines;
}

// Reads the shared trace table, so it describes the most recent trace, whichever board that was
// for.
bool all_terms_zero() {
  for (int t = 0; t < TERM_COUNT; ++t)
    if (scores[t][WHITE] != ZERO_SCORE || scores[t][BLACK] != ZERO_SCORE)
      return false;
  return true;
}

} // namespace


TEST(Evaluate, StartPositionIsExactlyBalanced) {
  EvalBoard board;
  EXPECT_EQ(board.eval_of("rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1"), 0);
}


TEST(Evaluate, BlackToMoveNegatesTheWhiteView) {
  const char* boards[] = {
    "r1bqkb1r/pppp1ppp/2n2n2/4p3/2B1P3/5N2/PPPP1PPP/RNBQK2R",
    "r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R",
    "8/2p5/3p4/KP5r/1R3p1k/8/4P1P1/8",
    "2r3k1/1q3pp1/p3p2p/1p1nP3/3P4/P4N1P/1P3PP1/2RQ2K1",
  };
  EvalBoard board;
  for (const char* b : boards)
  {
    std::string fen(b);
    int white = board.eval_of(fen + " w - - 0 1");
    int black = board.eval_of(fen + " b - - 0 1");
    EXPECT_EQ(black, -white) << fen;
    // Zero would satisfy the negation above whatever the code did, so these positions must be
    // unbalanced.
    EXPECT_NE(white, 0) << fen;
  }
}


TEST(Evaluate, TrendEntersTheScoreForWhite) {
  EvalBoard board;
  const std::string fen = "r1bqkb1r/pppp1ppp/2n2n2/4p3/2B1P3/5N2/PPPP1PPP/RNBQK2R w - - 0 1";
  int base = board.eval_of(fen);
  // The trend belongs to the thread, not the position, so it is still in force when the board is
  // set up again below.
  board.thread->trend = make_score(40, 40);
  EXPECT_GT(board.eval_of(fen), base);
  board.set(fen);
  // After the flip Black is to move in the mirrored position. Without a trend the value would
  // equal base; a trend in White's favour must now lower it, which shows that it is not taken as a
  // bonus for the side to move.
  board.pos.flip();
  EXPECT_LT(board.eval(), base);
}


TEST(Evaluate, ResultIsClampedInsideTheTablebaseBounds) {
  // Rook behind a seventh-rank pawn scales the endgame up to 124/64; with a large
  // trend the blended value passes the bound.
  EvalBoard board;
  board.thread->trend = make_score(0, 20000);
  EXPECT_EQ(board.eval_of("8/3P4/4K3/8/8/r7/7k/3R4 w - - 0 1"), 31509);
  EXPECT_EQ(board.eval_of("8/3P4/4K3/8/8/r7/7k/3R4 b - - 0 1"), -31509);
}


TEST(Evaluate, SpecialisedEndgameReplacesEveryTermEvenWhenTraced) {
  EvalBoard board;
  Position& pos = board.set("8/8/4k3/8/8/3K4/8/3R4 w - - 0 1");
  // White is to move, so the value is already White's view and can be printed below without a
  // change of sign.
  int v = board.eval();
  EXPECT_GT(v, 10000);

  std::string text = Eval::trace(pos);
  EXPECT_TRUE(all_terms_zero());
  std::ostringstream expected;
  expected.setf(std::ios::fixed);
  expected.precision(2);
  // Values are printed in units of 208, so a value of 10400 would read 50.00.
  expected << "Classical evaluation   +" << v / 208.0 << " (white side)";
  EXPECT_NE(text.find(expected.str()), std::string::npos) << text;
}


TEST(Evaluate, LargeMaterialEdgeSkipsTheDetailedTerms) {
  EvalBoard board;
  // Three queens against a lone pawn is lopsided enough to end the evaluation before the piece
  // terms. Their entries must be zero, not leftovers, while the material and total rows are still
  // filled.
  Position& pos = board.set("k7/p7/8/8/8/8/8/QQQ1K3 w - - 0 1");
  Eval::trace(pos);
  for (int t : { int(KNIGHT), int(BISHOP), int(ROOK), int(QUEEN), int(KING),
                 int(TERM_MOBILITY), int(TERM_THREAT), int(TERM_PASSED), int(TERM_SPACE) })
  {
    EXPECT_EQ(scores[t][WHITE], ZERO_SCORE) << t;
    EXPECT_EQ(scores[t][BLACK], ZERO_SCORE) << t;
  }
  EXPECT_NE(scores[TERM_MATERIAL][WHITE], ZERO_SCORE);
  EXPECT_NE(scores[TERM_TOTAL][WHITE], ZERO_SCORE);

  // Near balance every group is computed
  board.set("r1bqkb1r/pppp1ppp/2n2n2/4p3/2B1P3/5N2/PPPP1PPP/RNBQK2R w KQkq - 0 1");
  Eval::trace(board.pos);
  EXPECT_NE(scores[TERM_MOBILITY][WHITE], ZERO_SCORE);
  EXPECT_NE(scores[KING][WHITE], ZERO_SCORE);
  EXPECT_NE(scores[TERM_SPACE][WHITE], ZERO_SCORE);
}


TEST(Evaluate, TraceLayout) {
  EvalBoard board;
  Position& pos = board.set("r1bqkb1r/pppp1ppp/2n2n2/4p3/2B1P3/5N2/PPPP1PPP/RNBQK2R b KQkq - 0 1");
  board.thread->trend = make_score(100, 100);
  std::vector<std::string> lines = lines_of(Eval::trace(pos));
  EXPECT_EQ(board.thread->trend, ZERO_SCORE);

  const std::string sep = "+------------+-------------+-------------+-------------+";
  const std::vector<std::string> head = {
    " Contributing terms for the classical eval:", sep,
    "|    Term    |    White    |    Black    |    Total    |",
    "|            |   MG    EG  |   MG    EG  |   MG    EG  |", sep
  };
  const char* labels[] = { "|   Material | ", "|  Imbalance | ", "|      Pawns | ", "|    Knights | ",
                           "|    Bishops | ", "|      Rooks | ", "|     Queens | ", "|   Mobility | ",
                           "|King safety | ", "|    Threats | ", "|     Passed | ", "|      Space | ",
                           "|   Winnable | " };

  ASSERT_EQ(lines.size(), 5u + 13 + 3 + 3);
  for (size_t i = 0; i < head.size(); ++i)
    EXPECT_EQ(lines[i], head[i]);
  for (size_t i = 0; i < 13; ++i)
  {
    EXPECT_EQ(lines[5 + i].rfind(labels[i], 0), 0u) << lines[5 + i];
    EXPECT_EQ(lines[5 + i].size(), sep.size()) << lines[5 + i];
  }
  EXPECT_EQ(lines[5].substr(15, 25), " ----  ---- |  ----  ----");
  EXPECT_EQ(lines[18], sep);
  EXPECT_EQ(lines[19].rfind("|      Total |  ----  ---- |  ----  ---- | ", 0), 0u);
  EXPECT_EQ(lines[20], sep);
  EXPECT_EQ(lines[21], "");

  // Black to move: both values are shown for White, and they agree with the classical path
  int white = -board.eval();
  std::ostringstream v;
  v.setf(std::ios::fixed | std::ios::showpos);
  v.precision(2);
  v << white / 208.0;
  EXPECT_EQ(lines[22], "Classical evaluation   " + v.str() + " (white side)");
  EXPECT_EQ(lines[23], "Final evaluation       " + v.str() + " (white side)");

  // The pawns row: White and Black columns, then their difference
  std::ostringstream pawns;
  pawns.setf(std::ios::fixed | std::ios::showpoint);
  pawns.precision(2);
  auto cell = [&](Score s) {
    pawns.width(5);
    pawns << int(mg_value(s)) / 208.0;
    pawns << " ";
    pawns.width(5);
    pawns << int(eg_value(s)) / 208.0;
  };
  pawns << "|      Pawns | ";
  cell(scores[PAWN][WHITE]);
  pawns << " | ";
  cell(scores[PAWN][BLACK]);
  pawns << " | ";
  cell(scores[PAWN][WHITE] - scores[PAWN][BLACK]);
  pawns << " |";
  EXPECT_EQ(lines[7], pawns.str());
}


TEST(Evaluate, TraceInCheckIsOneLine) {
  EvalBoard board;
  Position& pos = board.set("rnbqkbnr/ppppp2p/5p2/6pQ/4P3/8/PPPP1PPP/RNB1KBNR b KQkq - 1 3");
  EXPECT_EQ(Eval::trace(pos), "Final evaluation: none (in check)");
}


TEST(Evaluate, EvalCommandPrintsTheTrace) {
  auto r = TestSupport::run_engine({}, "setoption name Use NNUE value false\nposition startpos\neval\n"
                                       "position fen 4k3/8/8/8/8/8/3q4/4K3 w - - 0 1\neval\nquit\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("\n\n Contributing terms for the classical eval:\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Classical evaluation   +0.00 (white side)\n"
                       "Final evaluation       +0.00 (white side)\n"),
            std::string::npos)
    << r.out;
  EXPECT_NE(r.out.find("\nFinal evaluation: none (in check)\n"), std::string::npos) << r.out;
}


// With a large trend the evaluation exits early, so the value is the corrected endgame
// half scaled by the factor: (psq + imbalance + pawns + trend + complexity) * sf / 64 at phase 0.
TEST(Evaluate, EndgameScaleFactorsOfTheGenericCases) {

  struct Case {
    const char* fen;
    int complexity;
    int sf;
  };
  const Case cases[] = {
    // Opposite bishops only, no passers, pawns on both flanks: 18
    { "8/3b4/4k3/p6p/P6P/4K3/3B4/8 w - - 0 1", 4 * 12 - 27 + 21 - 110, 18 },
    // The same with the pawns on one flank: 14
    { "8/3b4/4k3/p1p5/P1P5/4K3/3B4/8 w - - 0 1", 4 * 12 - 27 - 43 - 110, 14 },
    // Knights, two pawns on one flank: min(64, 36 + 14) - 4, and 4 once more
    { "6n1/8/4k3/p1p5/P1P5/4K3/8/1N6 w - - 0 1", 4 * 12 - 27 - 43 - 110, 42 },
  };

  const int trendEg = 6400;
  EvalBoard board;
  board.thread->trend = make_score(0, trendEg);
  for (const auto& c : cases)
  {
    Position& pos = board.set(c.fen);
    Pawns::Entry* pe = Pawns::probe(pos);
    int eg = eg_value(pos.psq_score())
             + eg_value(Material::probe(pos)->imbalance())
             + eg_value(pe->pawn_score(WHITE) - pe->pawn_score(BLACK))
             + trendEg;
    EXPECT_EQ(pe->passed_pawns(WHITE) | pe->passed_pawns(BLACK), 0u) << c.fen;
    EXPECT_EQ(board.eval(), (eg + c.complexity) * c.sf / 64) << c.fen;
  }
}


TEST(Evaluate, CorneredBishopCostsMoreInChess960) {

  struct Case {
    const char* fen;
    int times;
  };
  const Case cases[] = {
    { "4k3/pppppppp/8/8/8/8/1PPPPPPP/B3K3 w - - 0 1", 3 },   // b3 empty
    { "4k3/pppppppp/8/8/8/1P6/1PPPPPPP/B3K3 w - - 0 1", 4 }, // b3 taken
    { "4k3/pppppppp/8/8/8/8/P1PPPPPP/B3K3 w - - 0 1", 0 },   // no pawn on b2
  };

  EvalBoard board;
  for (const auto& c : cases)
  {
    Eval::trace(board.set(c.fen, false));
    Score standard = scores[BISHOP][WHITE];
    Eval::trace(board.set(c.fen, true));
    EXPECT_EQ(standard - scores[BISHOP][WHITE], make_score(50, 50) * c.times) << c.fen;
  }
}


// Fourteen or fifteen queens carry more material than a 16-bit half holds.
TEST(Evaluate, ScoresOfManyQueensDoNotOverflow) {
  const char* fens[] = {
    "QQQQQQQQ/QQQQQQQ1/8/8/8/8/p7/K6k b - - 0 1", // the pawn keeps the general evaluation
    "qqqqqqqq/qqqqqq2/8/8/8/8/P7/k6K w - - 0 1",
  };
  EvalBoard board;
  for (const char* fen : fens)
  {
    const Position& pos = board.set(fen);
    int mg = 0, eg = 0;
    for (Square s = SQ_A1; s <= SQ_H8; ++s)
      if (pos.piece_on(s) != NO_PIECE)
      {
        // The table entries already carry the sign of the piece's colour, so a plain sum gives
        // White's view. Adding in int gives a total that cannot wrap at 16 bits, to compare with
        // the packed score.
        mg += mg_value(PSQT::psq[pos.piece_on(s)][s]);
        eg += eg_value(PSQT::psq[pos.piece_on(s)][s]);
      }
    // Makes sure the position really exceeds the 16-bit range; abs is needed because the sum is
    // negative when Black owns the queens.
    EXPECT_GT(std::abs(eg), INT16_MAX) << fen;
    EXPECT_EQ(mg_value(pos.psq_score()), mg) << fen;
    EXPECT_EQ(eg_value(pos.psq_score()), eg) << fen;
    EXPECT_LT(board.eval(), -10 * PawnValueEg) << fen; // the side to move faces the queens
  }
}
