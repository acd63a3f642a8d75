#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "epd_suite.h"
#include "eval_support.h"
#include "board/random.h"
#include "board/move_generation.h"

using namespace Kordavin;
using namespace Kordavin::Eval::Trace;
using TestSupport::EvalBoard;

namespace {

constexpr int RandomGames = 12;
constexpr int RandomPlies = 160;

struct TracedEval {
  Value value;
  bool traced;
  Score scores[TERM_COUNT][COLOR_COUNT];
};

TracedEval traced_eval(EvalBoard& board) {
  TracedEval r;
  r.value = board.eval();
  // In check the trace computes no terms, so the copied scores would be leftovers of an earlier
  // position; the caller must test this flag before reading them.
  r.traced = !board.pos.checkers();
  Eval::trace(board.pos);
  std::memcpy(r.scores, Eval::Trace::scores, sizeof(r.scores));
  return r;
}

// The mirrored position must get the same side-to-move value and the swapped trace columns.
void expect_symmetric(const std::string& fen, bool chess960) {

  // Thread caches are large: reuse them across positions
  static EvalBoard board, mirrored;
  board.set(fen, chess960);
  mirrored.set(fen, chess960);
  mirrored.pos.flip();

  TracedEval a = traced_eval(board);
  TracedEval b = traced_eval(mirrored);

  ASSERT_EQ(a.value, b.value) << fen << "\nflipped: " << mirrored.pos.fen();
  if (!a.traced)
    return;

  // These terms keep a separate score per colour, so flipping exchanges the two columns.
  for (int t : { int(PAWN), int(KNIGHT), int(BISHOP), int(ROOK), int(QUEEN), int(KING),
                 int(TERM_MOBILITY), int(TERM_THREAT), int(TERM_PASSED), int(TERM_SPACE) })
  {
    EXPECT_EQ(a.scores[t][WHITE], b.scores[t][BLACK]) << "term " << t << " of " << fen;
    EXPECT_EQ(a.scores[t][BLACK], b.scores[t][WHITE]) << "term " << t << " of " << fen;
  }
  // These terms hold one net score from White's view in the White column, so flipping changes its
  // sign.
  for (int t : { int(TERM_MATERIAL), int(TERM_IMBALANCE), int(TERM_WINNABLE), int(TERM_TOTAL) })
    EXPECT_EQ(a.scores[t][WHITE], -b.scores[t][WHITE]) << "term " << t << " of " << fen;
}

void check_suite(const std::string& file, bool chess960) {
  auto cases = TestSupport::read_perft_suite(TestSupport::data_path(file));
  ASSERT_FALSE(cases.empty()) << file;
  for (const auto& c : cases)
    expect_symmetric(c.fen, chess960);
}

// Plays random legal games from a position and checks every position reached.
void check_random_games(const std::string& fen, bool chess960, uint64_t seed) {

  EvalBoard game;
  PRNG rng(seed);

  for (int g = 0; g < RandomGames; ++g)
  {
    game.set(fen, chess960);
    for (int ply = 0; ply < RandomPlies; ++ply)
    {
      GeneratedMoves<LEGAL> moves(game.pos);
      // A game ends early at mate or stalemate, where the list is empty and the modulo below would
      // divide by zero, or at the fifty-move limit.
      if (!moves.size() || game.pos.rule50_count() >= 100)
        break;

      Move m = *(moves.begin() + rng.rand<uint64_t>() % moves.size());
      game.states->emplace_back();
      game.pos.do_move(m, game.states->back());

      expect_symmetric(game.pos.fen(), chess960);
      // ASSERT_EQ leaves only expect_symmetric, so the loop has to ask for the failure itself.
      if (::testing::Test::HasFatalFailure())
        return;
    }
  }
}

} // namespace


TEST(EvalSymmetry, PerftSuitePositionsEvaluateAsTheirMirror) {
  check_suite("perft/standard.epd", false);
  check_suite("perft/chess960.epd", true);
}

TEST(EvalSymmetry, RandomGamesEvaluateAsTheirMirror) {
  auto cases = TestSupport::read_perft_suite(TestSupport::data_path("perft/standard.epd"));
  ASSERT_FALSE(cases.empty());
  uint64_t seed = 1070372;
  // Takes positions 0, 4, 8 and so on, each with its own fixed seed, so a failing game can be
  // replayed.
  for (size_t i = 0; i < cases.size(); i += 4)
    check_random_games(cases[i].fen, false, seed++);
}

TEST(EvalSymmetry, RandomChess960GamesEvaluateAsTheirMirror) {
  auto cases = TestSupport::read_perft_suite(TestSupport::data_path("perft/chess960.epd"));
  ASSERT_FALSE(cases.empty());
  uint64_t seed = 2090717;
  for (size_t i = 0; i < cases.size(); i += 6)
    check_random_games(cases[i].fen, true, seed++);
}
