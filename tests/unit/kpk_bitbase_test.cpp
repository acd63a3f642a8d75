#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "evaluation/kpk_bitbase.h"
#include "board/move_generation.h"
#include "board/position.h"
#include "support.h"

using namespace Kordavin;

namespace {

// An independent solution of king and pawn against king, played out with the real
// move generator: a promotion wins when the new queen or rook is safe and Black is
// not stalemated; taking the pawn draws.
class KPKSolver {
public:
  static constexpr int Size = 2 * 24 * 64 * 64;

  static int index(Square wk, Square bk, Square p, Color stm) {
    int pawnSlot = (rank_of(p) - RANK_2) * 4 + file_of(p);
    return ((int(stm) * 24 + pawnSlot) * 64 + wk) * 64 + bk;
  }

  KPKSolver() : valid(Size), win(Size), children(Size), promotes(Size) {
    for (Color stm : { WHITE, BLACK })
      for (Rank r = RANK_2; r <= RANK_7; ++r)
        for (File f = FILE_A; f <= FILE_D; ++f)
          for (Square wk = SQ_A1; wk <= SQ_H8; ++wk)
            for (Square bk = SQ_A1; bk <= SQ_H8; ++bk)
              expand(wk, bk, make_square(f, r), stm);
    solve();
  }

  std::vector<bool> valid, win;

private:
  static std::string fen_of(Square wk, Square bk, Square p, Color stm) {
    char board[64];
    std::fill(board, board + 64, '.');
    board[wk] = 'K';
    board[bk] = 'k';
    board[p] = 'P';
    std::string fen;
    for (int r = 7; r >= 0; --r)
    {
      int empty = 0;
      for (int f = 0; f < 8; ++f)
      {
        char c = board[r * 8 + f];
        if (c == '.')
        {
          ++empty;
          continue;
        }
        if (empty)
          fen += char('0' + empty);
        empty = 0;
        fen += c;
      }
      if (empty)
        fen += char('0' + empty);
      if (r)
        fen += '/';
    }
    return fen + (stm == WHITE ? " w - - 0 1" : " b - - 0 1");
  }

  // True when Black, to move after a promotion, can neither take the new piece nor is stalemated.
  static bool promotion_wins(Position& pos, Square promotionSq) {
    GeneratedMoves<LEGAL> replies(pos);
    if (!replies.size())
      return bool(pos.checkers());
    for (const auto& m : replies)
      if (to_sq(m) == promotionSq)
        return false;
    return true;
  }

  void expand(Square wk, Square bk, Square p, Color stm) {

    if (wk == bk || wk == p || bk == p)
      return;
    std::string fen = fen_of(wk, bk, p, stm);
    if (!Position::fen_problem(fen, false).empty())
      return;

    int idx = index(wk, bk, p, stm);
    valid[idx] = true;

    StateInfo st, st2;
    Position pos;
    pos.set(fen, false, &st, nullptr);

    for (const auto& m : GeneratedMoves<LEGAL>(pos))
    {
      if (type_of(m) == PROMOTION && promotion_type(m) != QUEEN && promotion_type(m) != ROOK)
        continue;

      pos.do_move(m, st2);
      if (type_of(m) == PROMOTION)
        promotes[idx] = promotes[idx] || promotion_wins(pos, to_sq(m));
      else if (pos.count<PAWN>(WHITE))
        children[idx].push_back(index(pos.square<KING>(WHITE), pos.square<KING>(BLACK),
                                      pos.square<PAWN>(WHITE), ~stm));
      else
        children[idx].push_back(-1); // The pawn was taken
      pos.undo_move(m);
    }

    // Checkmate of Black, should it ever occur, is a win too
    if (stm == BLACK && children[idx].empty())
      win[idx] = bool(pos.checkers());
  }

  bool child_wins(int c) const { return c >= 0 && win[c]; }

  void solve() {
    bool changed = true;
    while (changed)
    {
      changed = false;
      for (int idx = 0; idx < Size; ++idx)
      {
        if (!valid[idx] || win[idx])
          continue;
        const auto& ch = children[idx];
        bool whiteToMove = idx < Size / 2;
        bool w = whiteToMove
                   ? promotes[idx] || std::any_of(ch.begin(), ch.end(), [&](int c) { return child_wins(c); })
                   : !ch.empty() && std::all_of(ch.begin(), ch.end(), [&](int c) { return child_wins(c); });
        if (w)
          win[idx] = changed = true;
      }
    }
  }

  std::vector<std::vector<int>> children;
  std::vector<bool> promotes;
};

} // namespace


TEST(KPKBitbase, AgreesWithAnIndependentSolutionEverywhere) {

  TestSupport::init_engine_tables();
  KPKSolver solver;

  int checked = 0, wins = 0;
  for (Color stm : { WHITE, BLACK })
    for (Rank r = RANK_2; r <= RANK_7; ++r)
      for (File f = FILE_A; f <= FILE_D; ++f)
        for (Square wk = SQ_A1; wk <= SQ_H8; ++wk)
          for (Square bk = SQ_A1; bk <= SQ_H8; ++bk)
          {
            Square p = make_square(f, r);
            int idx = KPKSolver::index(wk, bk, p, stm);
            if (!solver.valid[idx])
              continue;
            ++checked;
            wins += solver.win[idx];
            ASSERT_EQ(Bitbases::probe(wk, p, bk, stm), bool(solver.win[idx]))
              << "white king " << int(wk) << ", pawn " << int(p) << ", black king " << int(bk)
              << (stm == WHITE ? ", white" : ", black") << " to move";
          }

  EXPECT_GT(checked, 100000);
  EXPECT_GT(wins, checked / 3);
}


TEST(KPKBitbase, KnownPositions) {

  TestSupport::init_engine_tables();
  struct Case {
    Square wk, p, bk;
    Color stm;
    bool won;
  };
  const Case cases[] = {
    // The black king on the promotion square blocks the pawn and takes it
    { SQ_A1, SQ_D7, SQ_D8, WHITE, false },
    // Stalemate, but with White to move the king goes round and the pawn queens
    { SQ_D6, SQ_D7, SQ_D8, BLACK, false },
    { SQ_D6, SQ_D7, SQ_D8, WHITE, true },
    // The pawn promotes safely
    { SQ_C6, SQ_D7, SQ_F7, WHITE, true },
    { SQ_A1, SQ_D7, SQ_H1, WHITE, true },
    // The black king takes an unprotected pawn
    { SQ_H1, SQ_D4, SQ_D5, BLACK, false },
    // The king on the sixth rank in front of its pawn wins whoever moves
    { SQ_D6, SQ_D4, SQ_D8, WHITE, true },
    { SQ_D6, SQ_D4, SQ_D8, BLACK, true },
    // A rook pawn with the defending king in the corner
    { SQ_B5, SQ_A5, SQ_A8, WHITE, false },
    // Outside the pawn's square: the pawn runs
    { SQ_A1, SQ_C5, SQ_H4, BLACK, true },
    { SQ_A1, SQ_C5, SQ_H4, WHITE, true },
    { SQ_A1, SQ_C5, SQ_G4, BLACK, false },
  };

  for (const auto& c : cases)
    EXPECT_EQ(Bitbases::probe(c.wk, c.p, c.bk, c.stm), c.won)
      << int(c.wk) << " " << int(c.p) << " " << int(c.bk) << " " << int(c.stm);
}
