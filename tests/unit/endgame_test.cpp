#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "evaluation/endgame.h"
#include "eval_support.h"
#include "evaluation/material.h"

using namespace Kordavin;
using TestSupport::EvalBoard;

namespace {

template<EndgameCode E>
bool is_rule(const void* f) {
  using T = eg_type<E>;
  return f && dynamic_cast<const Endgame<E>*>(static_cast<const EndgameBase<T>*>(f));
}

struct RuleCase {
  const char* name;
  const char* whiteStrong;
  const char* blackStrong;
  bool valueRule;
  std::function<bool(const void*)> matches;
};

const void* found_rule(const Material::Entry* e, bool valueRule, Color strong) {
  return valueRule ? static_cast<const void*>(e->evaluationFunction)
                   : static_cast<const void*>(e->scalingFunction[strong]);
}

Color rule_side(const void* f, bool valueRule) {
  return valueRule ? static_cast<const EndgameBase<Value>*>(f)->strongSide
                   : static_cast<const EndgameBase<ScaleFactor>*>(f)->strongSide;
}

} // namespace


TEST(Endgames, EveryRuleIsReachedThroughTheMaterialKeyForEitherColour) {

  const RuleCase cases[] = {
    { "KPK", "8/8/4k3/8/8/3K4/3P4/8 w - - 0 1", "8/3p4/3k4/8/8/4K3/8/8 w - - 0 1", true, is_rule<KPK> },
    { "KNNK", "8/8/4k3/8/8/3K4/8/3NN3 w - - 0 1", "3nn3/8/3k4/8/8/4K3/8/8 w - - 0 1", true, is_rule<KNNK> },
    { "KBNK", "8/8/4k3/8/8/3K4/8/3BN3 w - - 0 1", "3bn3/8/3k4/8/8/4K3/8/8 w - - 0 1", true, is_rule<KBNK> },
    { "KRKP", "8/1p6/4k3/8/8/3K4/8/3R4 w - - 0 1", "3r4/8/3k4/8/8/4K3/1P6/8 w - - 0 1", true, is_rule<KRKP> },
    { "KRKB", "8/1b6/4k3/8/8/3K4/8/3R4 w - - 0 1", "3r4/8/3k4/8/8/4K3/1B6/8 w - - 0 1", true, is_rule<KRKB> },
    { "KRKN", "8/1n6/4k3/8/8/3K4/8/3R4 w - - 0 1", "3r4/8/3k4/8/8/4K3/1N6/8 w - - 0 1", true, is_rule<KRKN> },
    { "KQKP", "8/1p6/4k3/8/8/3K4/8/3Q4 w - - 0 1", "3q4/8/3k4/8/8/4K3/1P6/8 w - - 0 1", true, is_rule<KQKP> },
    { "KQKR", "8/1r6/4k3/8/8/3K4/8/3Q4 w - - 0 1", "3q4/8/3k4/8/8/4K3/1R6/8 w - - 0 1", true, is_rule<KQKR> },
    { "KNNKP", "8/1p6/4k3/8/8/3K4/8/3NN3 w - - 0 1", "3nn3/8/3k4/8/8/4K3/1P6/8 w - - 0 1", true, is_rule<KNNKP> },
    { "KXK", "8/8/4k3/8/8/3K4/8/3RR3 w - - 0 1", "3rr3/8/3k4/8/8/4K3/8/8 w - - 0 1", true, is_rule<KXK> },
    { "KRPKR", "8/1r6/4k3/8/8/3K4/3P4/3R4 w - - 0 1", "3r4/3p4/3k4/8/8/4K3/1R6/8 w - - 0 1", false, is_rule<KRPKR> },
    { "KRPKB", "8/1b6/4k3/8/8/3K4/3P4/3R4 w - - 0 1", "3r4/3p4/3k4/8/8/4K3/1B6/8 w - - 0 1", false, is_rule<KRPKB> },
    { "KBPKB", "8/1b6/4k3/8/8/3K4/3P4/3B4 w - - 0 1", "3b4/3p4/3k4/8/8/4K3/1B6/8 w - - 0 1", false, is_rule<KBPKB> },
    { "KBPKN", "8/1n6/4k3/8/8/3K4/3P4/3B4 w - - 0 1", "3b4/3p4/3k4/8/8/4K3/1N6/8 w - - 0 1", false, is_rule<KBPKN> },
    { "KBPPKB", "8/1b6/4k3/8/8/3K4/3PP3/3B4 w - - 0 1", "3b4/3pp3/3k4/8/8/4K3/1B6/8 w - - 0 1", false, is_rule<KBPPKB> },
    { "KRPPKRP", "8/1r5p/4k3/8/8/3K4/3PP3/3R4 w - - 0 1", "3r4/3pp3/3k4/8/8/4K3/1R5P/8 w - - 0 1", false, is_rule<KRPPKRP> },
    { "KBPsK", "8/6p1/4k3/8/8/3K4/3PP3/3B4 w - - 0 1", "3b4/3pp3/3k4/8/8/4K3/6P1/8 w - - 0 1", false, is_rule<KBPsK> },
    { "KQKRPs", "8/1r4p1/4k3/8/8/3K4/8/3Q4 w - - 0 1", "3q4/8/3k4/8/8/4K3/1R4P1/8 w - - 0 1", false, is_rule<KQKRPs> },
    { "KPsK", "8/8/4k3/8/8/3K4/3PP3/8 w - - 0 1", "8/3pp3/3k4/8/8/4K3/8/8 w - - 0 1", false, is_rule<KPsK> },
    { "KPKP", "8/6p1/4k3/8/8/3K4/3P4/8 w - - 0 1", "8/3p4/3k4/8/8/4K3/6P1/8 w - - 0 1", false, is_rule<KPKP> },
  };

  EvalBoard board;
  for (const auto& c : cases)
    for (Color strong : { WHITE, BLACK })
    {
      const char* fen = strong == WHITE ? c.whiteStrong : c.blackStrong;
      Material::Entry* e = Material::probe(board.set(fen));
      const void* f = found_rule(e, c.valueRule, strong);

      ASSERT_TRUE(f) << c.name << " in " << fen;
      EXPECT_TRUE(c.matches(f)) << c.name << " in " << fen;
      EXPECT_EQ(rule_side(f, c.valueRule), strong) << c.name << " in " << fen;
    }
}


TEST(Endgames, EachRegistrationStoresOneEntryPerStrongerSide) {

  TestSupport::init_engine_tables();
  EXPECT_EQ(Endgames::map<Value>().size(), 2u * 9);
  EXPECT_EQ(Endgames::map<ScaleFactor>().size(), 2u * 6);

  StateInfo st1, st2;
  Position a, b;
  Key white = a.set("KRPKR", WHITE, &st1).material_key();
  Key black = b.set("KRPKR", BLACK, &st2).material_key();
  EXPECT_NE(white, black);
  EXPECT_EQ(a.count<PAWN>(WHITE), 1);
  EXPECT_EQ(b.count<PAWN>(BLACK), 1);
  EXPECT_EQ(Endgames::probe<ScaleFactor>(white)->strongSide, WHITE);
  EXPECT_EQ(Endgames::probe<ScaleFactor>(black)->strongSide, BLACK);
}


TEST(Endgames, ValueRulesGiveTheirKnownValues) {

  struct Case {
    const char* fen;
    int expected;
  };
  const Case cases[] = {
    // King and knight cannot win
    { "8/8/4k3/8/8/3KN3/8/8 w - - 0 1", 0 },
    // Two knights cannot force mate
    { "8/8/4k3/8/8/3K4/8/3NN3 b - - 0 1", 0 },
    // Queen against a stalemated king
    { "7k/5Q2/6K1/8/8/8/8/8 b - - 0 1", 0 },
    // Wrong bishop for the a-pawn: the king on b8 holds
    { "1k6/8/8/8/8/8/P7/K3B3 w - - 0 1", 0 },
    // The same with the king far away: edge push 28 plus closeness 60, no win bonus
    { "8/8/8/8/4k3/8/P7/K3B3 w - - 0 1", 88 },
    { "8/8/8/8/4k3/8/P7/K3B3 b - - 0 1", -88 },
    // Two rooks against a cornered king: 10000 + 90 + 120 + 2552
    { "k7/8/1K6/8/8/8/8/3RR3 w - - 0 1", 10000 + 90 + 100 + 2552 },
    // Bishop and knight: the dark bishop's corner h8 is worth 420 x 7 more than a8
    { "7k/8/5K2/8/8/8/8/2B1N3 w - - 0 1", 13660 - 40 + 420 * 7 },
    { "k7/8/2K5/8/8/8/8/2B1N3 w - - 0 1", 13660 - 40 },
    // Rook against rook: the king on the edge helps a little
    { "k7/8/8/8/8/8/1b6/1R2K3 w - - 0 1", 90 },
    // Queen against a c-pawn on the seventh beside its king: no queen-minus-pawn bonus
    { "8/8/8/8/7Q/8/2pk4/K7 w - - 0 1", 140 - 20 * 3 },
    { "8/8/8/8/7Q/8/3pk3/K7 w - - 0 1", 140 - 20 * 4 + 2474 },
    // Queen against rook
    { "k7/8/1K6/8/8/8/8/3Qr3 b - - 0 1", -(1302 + 90 + 100) },
  };

  EvalBoard board;
  for (const auto& c : cases)
    EXPECT_EQ(board.eval_of(c.fen), c.expected) << c.fen;
}


TEST(Endgames, KingAndPawnUsesTheMirroredBitbase) {

  EvalBoard board;
  // A won position and its file mirror: the e-pawn is mirrored to the d-file
  board.set("8/8/8/3k4/4P3/4K3/8/8 w - - 0 1");
  Value e4 = board.eval();
  board.set("8/8/8/4k3/3P4/3K4/8/8 w - - 0 1");
  Value d4 = board.eval();
  EXPECT_EQ(e4, d4);

  // The king on the sixth rank in front of its pawn wins whoever moves
  EXPECT_EQ(board.eval_of("3k4/8/3K4/8/3P4/8/8/8 w - - 0 1"), 10000 + 208 + 3);
  EXPECT_EQ(board.eval_of("3k4/8/3K4/8/3P4/8/8/8 b - - 0 1"), -(10000 + 208 + 3));
  EXPECT_EQ(board.eval_of("8/8/8/3p4/8/3k4/8/3K4 b - - 0 1"), 10000 + 208 + 3);
  EXPECT_EQ(board.eval_of("8/8/8/3p4/8/3k4/8/3K4 w - - 0 1"), -(10000 + 208 + 3));
  // The black king takes the pawn
  EXPECT_EQ(board.eval_of("8/8/8/3k4/3P4/8/8/7K b - - 0 1"), 0);
}


TEST(Endgames, ScalingRulesGiveTheirKnownFactors) {

  struct Case {
    const char* fen;
    Color strong;
    int expected;
  };
  const Case cases[] = {
    // Rook in front of the a7 pawn, king on g7, rook behind on a2
    { "R7/P5k1/8/8/8/8/r7/4K3 w - - 0 1", WHITE, 0 },
    { "4k3/R7/8/8/8/8/p5K1/r7 b - - 0 1", BLACK, 0 },
    // Third-rank defence: pawn on d4, king on d8, rook on the sixth
    { "3k4/8/r7/8/3P4/3K4/8/7R w - - 0 1", WHITE, 0 },
    // Rook pawns all in front of the lone king
    { "k7/8/8/8/8/8/P6P/K7 w - - 0 1", WHITE, 64 },
    { "8/8/8/1k6/8/P7/P7/K7 w - - 0 1", WHITE, 0 },
    // Bishop and pawn against bishop of the other colour
    { "8/8/8/4k3/8/2B4b/3PK3/8 w - - 0 1", WHITE, 0 },
    // A pawn each, the stronger one far advanced: no opinion, factor 64
    { "8/8/3P4/8/8/k7/p7/3K4 w - - 0 1", WHITE, 64 },
    // Queen against rook with a pawn next to its king on g7
    { "8/5kp1/5r2/8/8/8/8/3QK3 w - - 0 1", WHITE, 0 },
    { "8/5k2/5r2/6p1/8/8/8/3QK3 w - - 0 1", WHITE, 64 },
  };

  EvalBoard board;
  for (const auto& c : cases)
  {
    Position& pos = board.set(c.fen);
    EXPECT_EQ(int(Material::probe(pos)->scale_factor(pos, c.strong)), c.expected) << c.fen;
  }
}
