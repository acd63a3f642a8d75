#include <gtest/gtest.h>

#include "eval_support.h"
#include "evaluation/pawns.h"

using namespace Kordavin;
using TestSupport::EvalBoard;

namespace {

Bitboard bb(const char* s) { return Bitboard(1) << make_square(File(s[0] - 'a'), Rank(s[1] - '1')); }

} // namespace


TEST(Pawns, StructureScoresOfTheEdgeCases) {

  struct Case {
    const char* fen;
    Score white, black;
    Bitboard passedWhite;
  };
  const Case cases[] = {
    // Start position: eight phalanx pawns, each opposed, S(10, -2) apiece
    { "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1",
      make_score(80, -16), make_score(80, -16), 0 },
    // A lone pawn: isolated, unopposed and passed
    { "4k3/8/8/8/8/8/4P3/4K3 w - - 0 1", make_score(-16, -39), ZERO_SCORE, bb("e2") },
    // Doubled on e2/e3: both isolated; e3 also doubled and, with nothing fixed, early doubled
    { "4k3/8/8/8/8/4P3/4P3/4K3 w - - 0 1",
      make_score(-16 * 2 - 13 - 20, -39 * 2 - 51 - 7), ZERO_SCORE, bb("e3") },
    // Connected passers on d5/e5: phalanx on the fifth rank, v = 23 x 3 = 69, endgame 69 x 2 / 4
    { "4k3/8/8/3PP3/8/8/8/4K3 w - - 0 1", make_score(138, 68), ZERO_SCORE,
      bb("d5") | bb("e5") },
    // d3 is backward (c5 and e5 hold d4), e4 is supported and blocked;
    // c5 is isolated and unopposed, e5 isolated and opposed
    { "4k3/8/8/2p1p3/4P3/3P4/8/4K3 w - - 0 1",
      make_score(-9 - 13 + 11 + 22, -22 - 24 + (11 + 22) / 4), make_score(-16 - 3, -39 - 15), 0 },
  };

  EvalBoard board;
  for (const auto& c : cases)
  {
    Pawns::Entry* e = Pawns::probe(board.set(c.fen));
    EXPECT_EQ(e->pawn_score(WHITE), c.white) << c.fen << ": (" << mg_value(e->pawn_score(WHITE)) << ", " << eg_value(e->pawn_score(WHITE)) << ")";
    EXPECT_EQ(e->pawn_score(BLACK), c.black) << c.fen << ": (" << mg_value(e->pawn_score(BLACK)) << ", " << eg_value(e->pawn_score(BLACK)) << ")";
    EXPECT_EQ(e->passed_pawns(WHITE), c.passedWhite) << c.fen;
  }
}


TEST(Pawns, KingShelterFollowsTheKingAndTheCastlingRights) {

  EvalBoard board;

  // Without own pawns the king pays 16 x 6 in the endgame on top of its shelter
  Position& lone = board.set("4k3/8/8/8/8/8/8/4K3 w - - 0 1");
  Pawns::Entry* e = Pawns::probe(lone);
  Score noPawns = e->king_safety<WHITE>(lone);
  // S(5, 5), shelter of files d, e, f: -39 - 39 - 11, no storm: +17 + 17 + 8,
  // both sides semi-open on e: -S(9, -4), no pawn near: -S(0, 96)
  EXPECT_EQ(noPawns, make_score(5 - 89 + 42 - 9, 5 + 4 - 96));

  // Losing the castling rights recomputes the shelter though the king stays on e1
  Position& castle = board.set("r3k2r/pppppppp/8/8/8/8/PPP2PPP/R3K2R w KQkq - 0 1");
  e = Pawns::probe(castle);
  Score withRights = e->king_safety<WHITE>(castle);
  Position& noCastle = board.set("r3k2r/pppppppp/8/8/8/8/PPP2PPP/R3K2R w kq - 0 1");
  ASSERT_EQ(Pawns::probe(noCastle), e);
  Score withoutRights = e->king_safety<WHITE>(noCastle);
  EXPECT_GT(mg_value(withRights), mg_value(withoutRights));
  EXPECT_EQ(e->castlingRights[WHITE], int(NO_CASTLING));

  // A fresh computation agrees with the cached one
  EXPECT_EQ(e->do_king_safety<WHITE>(noCastle), withoutRights);
}
