#include <gtest/gtest.h>

#include <string>

#include "evaluation/endgame.h"
#include "eval_support.h"
#include "evaluation/material.h"

using namespace Kordavin;
using TestSupport::EvalBoard;

namespace {

enum Expect {
  NO_RULE,
  VALUE_RULE,
  WHITE_SCALING,
  BLACK_SCALING,
  BOTH_SCALING
};

struct MaterialCase {
  const char* fen;
  Expect rule;
  int phase;
  int factorWhite, factorBlack;
};

} // namespace


TEST(Material, EntryFieldsFollowThePieceCounts) {

  const MaterialCase cases[] = {
    // Bare kings: phase 0, no rule, both factors 0
    { "8/8/4k3/8/8/3K4/8/8 w - - 0 1", NO_RULE, 0, 0, 0 },
    // Start position: full middlegame, normal factors
    { "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1", NO_RULE, 128, 64, 64 },
    // A knight against a bare king is enough for the lone-king rule, for either colour
    { "8/8/4k3/8/8/3KN3/8/8 w - - 0 1", VALUE_RULE, 0, 64, 64 },
    { "8/8/4kn2/8/8/3K4/8/8 w - - 0 1", VALUE_RULE, 0, 64, 64 },
    // Two light bishops and a pawn against a bare king: the lone-king rule comes first
    { "8/8/4k3/8/8/3K4/1P6/5B1B w - - 0 1", VALUE_RULE, 0, 64, 64 },
    // The same bishops against king and pawn: the bishop-and-pawns scaling
    { "8/7p/4k3/8/8/3K4/1P6/5B1B w - - 0 1", WHITE_SCALING, 0, 64, 64 },
    { "5b1b/1p6/3k4/8/8/4K3/7P/8 w - - 0 1", BLACK_SCALING, 0, 64, 64 },
    // Bishops on both colours share the entry (the key holds counts only); the rule declines
    { "8/7p/4k3/8/8/3K4/1P6/4BB2 w - - 0 1", WHITE_SCALING, 0, 64, 64 },
    // Queen against rook and pawn
    { "8/8/4k3/4p3/4r3/3K4/8/3Q4 w - - 0 1", WHITE_SCALING, 0, 64, 64 },
    // Pawns only: one side without pawns, or a pawn each
    { "8/8/4k3/8/8/3K4/1PP5/8 w - - 0 1", WHITE_SCALING, 0, 64, 0 },
    { "8/1pp5/4k3/8/8/3K4/8/8 w - - 0 1", BLACK_SCALING, 0, 0, 64 },
    { "8/1p6/4k3/8/8/3K4/6P1/8 w - - 0 1", BOTH_SCALING, 0, 64, 64 },
    // Rook and pawn against rook: the registered rule, for the side with the pawn only
    { "8/8/4k3/8/8/3K4/1P6/R6r w - - 0 1", WHITE_SCALING, 0, 64, 64 },
    { "r6R/1p6/8/8/4k3/8/3K4/8 w - - 0 1", BLACK_SCALING, 0, 64, 64 },
    // Rook against bishop: the registered value rule comes first
    { "8/8/4k3/8/8/3K4/8/R5b1 w - - 0 1", VALUE_RULE, 0, 64, 64 },
    // Without pawns a small material edge gets a drawish factor
    { "8/8/4k3/8/8/3K4/8/R4bn1 w - - 0 1", NO_RULE, 0, 14, 14 },
    { "8/8/4k3/8/8/3K4/8/RR3bn1 w - - 0 1", NO_RULE, 2, 64, 14 },
    { "8/8/4k3/8/8/3K4/6p1/R4b2 w - - 0 1", BLACK_SCALING, 0, 4, 64 },
    { "8/8/4k3/8/8/3K4/8/N4b2 w - - 0 1", NO_RULE, 0, 0, 0 },
  };

  EvalBoard board;
  for (const auto& c : cases)
  {
    Position& pos = board.set(c.fen);
    Material::Entry* e = Material::probe(pos);
    SCOPED_TRACE(c.fen);

    EXPECT_EQ(e->key, pos.material_key());
    EXPECT_EQ(int(e->game_phase()), c.phase);
    EXPECT_EQ(e->specialized_eval_exists(), c.rule == VALUE_RULE);
    EXPECT_EQ(e->scalingFunction[WHITE] != nullptr, c.rule == WHITE_SCALING || c.rule == BOTH_SCALING);
    EXPECT_EQ(e->scalingFunction[BLACK] != nullptr, c.rule == BLACK_SCALING || c.rule == BOTH_SCALING);
    if (c.rule != VALUE_RULE)
    {
      EXPECT_EQ(int(e->factor[WHITE]), c.factorWhite);
      EXPECT_EQ(int(e->factor[BLACK]), c.factorBlack);
    }
    for (Color side : { WHITE, BLACK })
      if (e->scalingFunction[side])
      {
        EXPECT_EQ(e->scalingFunction[side]->strongSide, side);
      }
  }
}


TEST(Material, ImbalanceIsAntisymmetricAndZeroWhenBalanced) {

  EvalBoard board;

  board.set("rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1");
  EXPECT_EQ(Material::probe(board.pos)->imbalance(), ZERO_SCORE);

  // The bishop pair against bishop and knight is worth something in both halves
  board.set("4k3/pppppppp/8/8/8/8/PPPPPPPP/2B1KB2 w - - 0 1");
  Score pairOnly = Material::probe(board.pos)->imbalance();
  board.set("4k3/pppppppp/8/8/8/8/PPPPPPPP/2N1KB2 w - - 0 1");
  Score noPair = Material::probe(board.pos)->imbalance();
  EXPECT_GT(mg_value(pairOnly), mg_value(noPair));
  EXPECT_GT(eg_value(pairOnly), eg_value(noPair));

  // A registered scaling rule ends the probe before the imbalance is computed
  board.set("8/8/4k3/8/8/3K4/1P6/R6r w - - 0 1");
  EXPECT_EQ(Material::probe(board.pos)->imbalance(), ZERO_SCORE);

  board.set("r1b1k2r/ppp2ppp/8/8/8/8/PPPP1PPP/RN2K1NR w KQkq - 0 1");
  Score s = Material::probe(board.pos)->imbalance();
  board.pos.flip();
  EXPECT_EQ(Material::probe(board.pos)->imbalance(), -s);
  EXPECT_NE(s, ZERO_SCORE);
}


TEST(Material, ImbalanceOfASingleKnightMatchesTheTables) {

  // White: one knight and a pawn, Black: a pawn.
  // White: pawn 37*1 + 33*0 -> 1*37; knight: -49*1 + 249*1 + 106*1 -> 306. Sum mg 343.
  // Endgame: pawn 39; knight -62 + 187 + 84 = 209. Sum 248.
  // Black: pawn 37 (mg), 39 (eg). Difference / 16: (306 / 16, 209 / 16) = (19, 13).
  EvalBoard board;
  board.set("4k3/p7/8/8/8/8/P7/1N2K3 w - - 0 1");
  Score s = Material::probe(board.pos)->imbalance();
  EXPECT_EQ(mg_value(s), 306 / 16);
  EXPECT_EQ(eg_value(s), 209 / 16);
}


// The entry is cached by piece counts, so the bishops' colours must not leak between positions.
TEST(Material, BishopColoursDoNotLeakThroughTheCache) {

  const char* sameColour = "8/7p/4k3/8/8/3K4/1P6/5B1B w - - 0 1";
  const char* bothColours = "8/7p/4k3/8/8/3K4/1P6/4BB2 w - - 0 1";
  const char* wrongRookPawn = "k7/7p/8/8/8/3K4/P7/4B1B1 w - - 0 1";
  const char* wrongRookPawnBoth = "k7/7p/8/8/8/3K4/P7/4BB2 w - - 0 1";

  auto fresh_factor = [](const char* fen) {
    EvalBoard board;
    Position& pos = board.set(fen);
    return Material::probe(pos)->scale_factor(pos, WHITE);
  };

  EvalBoard shared;
  for (const char* first : { sameColour, bothColours })
    for (const char* second : { sameColour, bothColours })
    {
      Material::probe(shared.set(first));
      Position& pos = shared.set(second);
      EXPECT_EQ(Material::probe(pos)->scale_factor(pos, WHITE), fresh_factor(second)) << first << " then " << second;
    }

  // Dark bishops cannot drive the king from a8; a light one can
  EXPECT_EQ(fresh_factor(wrongRookPawn), SCALE_DRAW);
  Material::probe(shared.set(wrongRookPawn));
  Position& pos = shared.set(wrongRookPawnBoth);
  EXPECT_EQ(Material::probe(pos)->scale_factor(pos, WHITE), SCALE_NORMAL);
}
