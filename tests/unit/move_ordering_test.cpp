#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "epd_suite.h"
#include "board/random.h"
#include "board/move_generation.h"
#include "search/move_ordering.h"
#include "board/position.h"
#include "support.h"
#include "frontend/uci.h"

using namespace Kordavin;

namespace {

// The fields of a search stack entry that the update rules read.
struct TestStack {
  Move currentMove = MOVE_NONE;
  // Null until a test sets it; cont_entry() dereferences it, so a stack entry needs a table here
  // before it is looked up.
  PieceDestHistory* continuationHistory = nullptr;
  Move killers[2] = { MOVE_NONE, MOVE_NONE };
  int ply = 0;
  int moveCount = 0;
  bool inCheck = false;
  bool ttHit = false;
};

// A position that owns its state records.
struct Board {
  // The tables are initialised before pos.set(), so a Board can be built outside a fixture, as
  // sample_positions() does.
  Board(const std::string& fen, bool chess960 = false) {
    TestSupport::init_engine_tables();
    states.emplace_back();
    pos.set(fen, chess960, &states.back(), nullptr);
  }
  // Adds a new state record for the move and keeps the older ones, so the records of the whole
  // game stay alive as long as the Board.
  void play(Move m) {
    states.emplace_back();
    pos.do_move(m, states.back());
  }
  // The text is read against the current position, so a move has to be looked up before play()
  // changes the board.
  Move move(std::string uci) const { return UCI::to_move(pos, uci); }

  Position pos;
  // A deque leaves existing elements in place when one is appended, so the addresses handed to the
  // position stay valid; a growing vector would move them.
  std::deque<StateInfo> states;
};

class MovePickerTest : public ::testing::Test {
protected:
  void SetUp() override {
    TestSupport::init_engine_tables();
    h = std::make_unique<HistoryTables>();
    h->clear();
    for (int i = 0; i < 6; ++i)
      cont[i] = (i == 2 || i == 4) ? nullptr : h->null_move_continuation();
  }

  std::vector<Move> drain(MovePicker& mp, bool skipQuiets = false) {
    std::vector<Move> out;
    for (Move m; (m = mp.next_move(skipQuiets)) != MOVE_NONE;)
      out.push_back(m);
    return out;
  }

  // Builds the main search picker. The refutations are given in the order killer 0, killer 1,
  // counter move, and may be fewer than three.
  std::vector<Move> main_moves(const Position& pos, Move ttm, std::vector<Move> refutations,
                               Depth depth = 5, int ply = 6) {
    // Pads a short list with MOVE_NONE so that the three reads below stay in range.
    refutations.resize(3, MOVE_NONE);
    // A local array, alive until drain() has finished, so the picker may read it at any point of
    // the run.
    const Move killers[2] = { refutations[0], refutations[1] };
    MovePicker mp(pos, ttm, depth, &h->quietHistory, &h->earlyPlyHistory, &h->captureHistory,
                  cont, refutations[2], killers, ply);
    return drain(mp);
  }

  // Builds the quiescence picker, which takes a recapture square in place of killers and counter
  // move. Tests pass SQ_A1 where no capture lands on that square.
  std::vector<Move> qs_moves(const Position& pos, Move ttm, Depth depth, Square recapture) {
    MovePicker mp(pos, ttm, depth, &h->quietHistory, &h->captureHistory, cont, recapture);
    return drain(mp);
  }

  // Builds the ProbCut picker; the Value argument selects this constructor, which takes the
  // capture history alone.
  std::vector<Move> probcut_moves(const Position& pos, Move ttm, Value threshold) {
    MovePicker mp(pos, ttm, threshold, &h->captureHistory);
    return drain(mp);
  }

  // Fills every history with values the update rule could produce.
  void randomise_histories(PRNG& rng) {
    auto r = [&](int d) { return int(rng.rand<uint64_t>() % (2 * d + 1)) - d; };
    for (auto& side : h->quietHistory.rows)
      for (auto& e : side.rows)
        e = r(QuietHistoryDivisor);
    for (auto& ply : h->earlyPlyHistory.rows)
      for (auto& e : ply.rows)
        e = r(EarlyPlyHistoryDivisor);
    for (auto& pc : h->captureHistory.rows)
      for (auto& sq : pc.rows)
        for (auto& e : sq.rows)
          e = r(CaptureHistoryDivisor);
    for (auto& pc : h->continuationHistory[0][0].rows)
      for (auto& sq : pc.rows)
        for (auto& pc2 : sq.rows)
          for (auto& e : pc2.rows)
            e = r(ContinuationHistoryDivisor);
  }

  // Points the continuation histories of the earlier plies at random tables.
  void pick_continuations(PRNG& rng) {
    for (int i = 0; i < 6; ++i)
      if (i != 2 && i != 4)
        cont[i] = &h->continuationHistory[0][0][int(rng.rand<uint64_t>() % PIECE_COUNT)]
                                         [int(rng.rand<uint64_t>() % SQUARE_COUNT)];
  }

  std::unique_ptr<HistoryTables> h;
  const PieceDestHistory* cont[6];
};

// Copies the generated list, so the result can be sorted, indexed and kept after the generator
// object is gone.
std::vector<Move> legal_moves(const Position& pos) {
  GeneratedMoves<LEGAL> legal(pos);
  return std::vector<Move>(legal.begin(), legal.end());
}

// Sorts by encoded value, which makes two lists comparable as multisets: a missing move, an extra
// one or a duplicate all make them differ. Takes a copy, so the caller's order survives.
std::vector<Move> sorted(std::vector<Move> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Positions from both perft suites and short random games from each of them.
std::vector<std::pair<std::string, bool>> sample_positions() {
  std::vector<std::pair<std::string, bool>> fens;
  PRNG rng(20261222);
  for (bool chess960 : { false, true })
    for (const auto& c : TestSupport::read_perft_suite(
           TestSupport::data_path(chess960 ? "perft/chess960.epd" : "perft/standard.epd")))
    {
      Board b(c.fen, chess960);
      fens.emplace_back(c.fen, chess960);
      for (int ply = 0; ply < 40; ++ply)
      {
        std::vector<Move> legal = legal_moves(b.pos);
        if (legal.empty())
          break;
        b.play(legal[rng.rand<uint64_t>() % legal.size()]);
        if (ply % 8 == 7)
          fens.emplace_back(b.pos.fen(), chess960);
      }
    }
  return fens;
}

// Moves of another kind than the position offers, as hostile hash moves and killers.
std::vector<Move> junk_moves(const Position& pos, PRNG& rng) {
  std::vector<Move> junk = { make_move(SQ_A1, SQ_A1), MOVE_NULL,
                             make<CASTLING>(SQ_E1, SQ_H1), make<CASTLING>(SQ_E8, SQ_A8),
                             make<EN_PASSANT>(SQ_E5, SQ_D6), make<PROMOTION>(SQ_B7, SQ_B8, QUEEN) };
  for (int i = 0; i < 6; ++i)
    junk.push_back(Move(rng.rand<uint64_t>() & 0xFFFF));
  // Pseudo-legal moves that leave the king in check
  auto add_illegal = [&](const auto& pseudo) {
    for (Move m : pseudo)
      if (!pos.legal(m))
        junk.push_back(m);
  };
  if (pos.checkers())
    add_illegal(GeneratedMoves<EVASIONS>(pos));
  else
    add_illegal(GeneratedMoves<NON_EVASIONS>(pos));
  return junk;
}

// Every legal move exactly once, nothing illegal, the hash move first, whatever
// hash move and refutations are given and whatever the histories hold.
TEST_F(MovePickerTest, MainPickerReturnsEveryLegalMoveOnce) {
  PRNG rng(7);
  randomise_histories(rng);
  int checked = 0;
  for (const auto& [fen, chess960] : sample_positions())
  {
    Board b(fen, chess960);
    const Position& pos = b.pos;
    SCOPED_TRACE(fen);
    pick_continuations(rng);

    const std::vector<Move> legal = legal_moves(pos);
    std::vector<Move> candidates = junk_moves(pos, rng);
    candidates.insert(candidates.end(), legal.begin(), legal.end());
    auto any = [&]() { return candidates[rng.rand<uint64_t>() % candidates.size()]; };

    for (int trial = 0; trial < 6; ++trial)
    {
      const Move ttm = trial == 0 ? MOVE_NONE : any();
      std::vector<Move> refutations = { any(), any(), trial == 5 ? MOVE_NONE : any() };
      if (refutations[1] == refutations[0]) // the search never keeps equal killers
        refutations[1] = MOVE_NONE;
      const std::vector<Move> got = main_moves(pos, ttm, refutations, 1 + trial * 3);

      EXPECT_EQ(sorted(got), sorted(legal)) << "hash move " << UCI::move(ttm, chess960);
      if (std::find(legal.begin(), legal.end(), ttm) != legal.end())
      {
        EXPECT_EQ(got.front(), ttm);
      }
      ++checked;
    }
  }
  EXPECT_GT(checked, 1000);
}

// Along the returned order the kinds never go back: hash move, good captures by
// falling score, killers and counter move, quiets, bad captures.
TEST_F(MovePickerTest, MainPickerKeepsStageOrder) {
  PRNG rng(11);
  randomise_histories(rng);
  for (const auto& [fen, chess960] : sample_positions())
  {
    Board b(fen, chess960);
    const Position& pos = b.pos;
    if (pos.checkers())
      continue;
    SCOPED_TRACE(fen);
    pick_continuations(rng);

    std::vector<Move> legal = legal_moves(pos);
    std::vector<Move> quiets;
    for (Move m : legal)
      if (!pos.capture_or_promotion(m))
        quiets.push_back(m);
    const Move ttm = legal[rng.rand<uint64_t>() % legal.size()];
    std::vector<Move> refutations;
    for (int i = 0; i < 3 && !quiets.empty(); ++i)
      refutations.push_back(quiets[rng.rand<uint64_t>() % quiets.size()]);
    if (refutations.size() > 1 && refutations[1] == refutations[0])
      refutations[1] = MOVE_NONE;

    GeneratedMoves<CAPTURES> captures(pos);
    auto score = [&](Move m) {
      return 6 * PieceValue[MG][pos.piece_on(to_sq(m))]
             + h->captureHistory[pos.moved_piece(m)][to_sq(m)][type_of(pos.piece_on(to_sq(m)))];
    };
    auto kind = [&](Move m) {
      if (m == ttm)
        return 0;
      if (captures.contains(m))
        return pos.see_ge(m, Value(-69 * score(m) / 1024)) ? 1 : 4;
      if (std::find(refutations.begin(), refutations.end(), m) != refutations.end())
        return 2;
      return 3;
    };

    const std::vector<Move> got = main_moves(pos, ttm, refutations);
    for (size_t i = 1; i < got.size(); ++i)
    {
      const int k0 = kind(got[i - 1]), k1 = kind(got[i]);
      EXPECT_LE(k0, k1) << UCI::move(got[i - 1], chess960) << " before " << UCI::move(got[i], chess960);
      if (k0 == k1 && (k0 == 1 || k0 == 4))
      {
        EXPECT_GE(score(got[i - 1]), score(got[i]));
      }
    }
  }
}

// Knight d4 can win the rook on f5 or lose itself for the pawn on c6; castling
// would cross f1, which the rook attacks.
const char* StageFen = "4k3/1p6/2p5/5r2/3N4/8/8/4K2R w K - 0 1";

TEST_F(MovePickerTest, StagesInOrderWithTheBadCaptureLast) {
  Board b(StageFen);
  const Position& pos = b.pos;
  h->quietHistory[WHITE][from_to(b.move("d4b5"))] = 5000;
  h->quietHistory[WHITE][from_to(b.move("h1h8"))] = 4000;

  const std::vector<Move> got = main_moves(pos, b.move("h1h5"),
                                           { b.move("e1d2"), b.move("h1h2"), b.move("e1d1") });
  ASSERT_EQ(got.size(), legal_moves(pos).size());

  const std::vector<std::string> head = { "h1h5", "d4f5", "e1d2", "h1h2", "e1d1", "d4b5", "h1h8" };
  for (size_t i = 0; i < head.size(); ++i)
    EXPECT_EQ(UCI::move(got[i], false), head[i]) << "at " << i;
  EXPECT_EQ(UCI::move(got.back(), false), "d4c6");

  // Quiets of equal score keep their generation order
  std::vector<Move> rest;
  for (Move m : GeneratedMoves<QUIETS>(pos))
    if (pos.legal(m) && std::find(got.begin(), got.begin() + head.size(), m) == got.begin() + head.size())
      rest.push_back(m);
  EXPECT_EQ(std::vector<Move>(got.begin() + head.size(), got.end() - 1), rest);
}

TEST_F(MovePickerTest, IllegalHashMovesAndRefutationsAreNeverReturned) {
  Board b(StageFen);
  const Position& pos = b.pos;
  const Move castle = make<CASTLING>(SQ_E1, SQ_H1); // crosses the attacked f1
  ASSERT_EQ(type_of(castle), CASTLING);
  ASSERT_TRUE(pos.pseudo_legal(castle));
  ASSERT_FALSE(pos.legal(castle));

  const Move blackMove = make_move(SQ_F5, SQ_F1);
  const Move capture = b.move("d4f5");
  const Move kingMove = b.move("e1d2");

  struct Case {
    Move ttm;
    std::vector<Move> refutations;
  };
  const Case cases[] = {
    { castle, { castle, blackMove, castle } },
    { blackMove, { capture, kingMove, kingMove } }, // counter move repeats killer 1
    { capture, { kingMove, capture, kingMove } },   // counter move repeats killer 0
    { MOVE_NULL, { MOVE_NULL, MOVE_NONE, blackMove } },
  };
  for (const Case& c : cases)
  {
    const std::vector<Move> got = main_moves(pos, c.ttm, c.refutations);
    EXPECT_EQ(sorted(got), sorted(legal_moves(pos)));
    EXPECT_EQ(got.front(), capture); // as the hash move or as the best capture
  }

  // Refutations come in their order, right after the good captures
  const std::vector<Move> got = main_moves(pos, MOVE_NONE, { kingMove, capture, b.move("h1h3") });
  EXPECT_EQ(UCI::move(got[1], false), "e1d2");
  EXPECT_EQ(UCI::move(got[2], false), "h1h3");
}

// Promotions, whether or not they capture, are left to the stage that generates them.
TEST_F(MovePickerTest, PromotingRefutationsAreNotDuplicatedOrLost) {
  Board b("1n2k3/P7/8/8/8/8/8/4K3 w - - 0 1");
  const Position& pos = b.pos;
  // Covers a queen promotion, a capturing knight promotion and a quiet rook promotion. Each would
  // appear twice if it were returned as a refutation and again by its own stage.
  const std::vector<Move> got = main_moves(pos, MOVE_NONE,
                                           { b.move("a7a8q"), b.move("a7b8n"), b.move("a7a8r") });
  EXPECT_EQ(sorted(got), sorted(legal_moves(pos)));
}

TEST_F(MovePickerTest, SkippingQuietsLeavesCapturesAndRefutations) {
  Board b(StageFen);
  const Position& pos = b.pos;
  const Move killers[2] = { b.move("e1d2"), MOVE_NONE };
  MovePicker mp(pos, MOVE_NONE, 5, &h->quietHistory, &h->earlyPlyHistory, &h->captureHistory,
                cont, MOVE_NONE, killers, 0);
  EXPECT_EQ(UCI::move(mp.next_move(), false), "d4f5");
  EXPECT_EQ(UCI::move(mp.next_move(), false), "e1d2");
  // The flag is given per call: it is off for the good capture and the killer, then on, and the
  // picker goes straight to the bad capture without returning a quiet.
  EXPECT_EQ(UCI::move(mp.next_move(true), false), "d4c6");
  EXPECT_EQ(mp.next_move(true), MOVE_NONE);
}

TEST_F(MovePickerTest, EvasionsOnlyAndHashMoveFirst) {
  // Black checks along the e-file; the king steps aside, the bishop blocks or captures
  Board b("4r1k1/8/8/8/8/8/3B4/4K3 w - - 0 1");
  const Position& pos = b.pos;
  ASSERT_TRUE(pos.checkers());
  const std::vector<Move> got = main_moves(pos, b.move("d2e3"), { b.move("d2c3") });
  EXPECT_EQ(sorted(got), sorted(legal_moves(pos)));
  EXPECT_EQ(UCI::move(got.front(), false), "d2e3");

  // In check, the depth and the recapture square do not narrow the list: even at -7, with no
  // capture on a1, each legal evasion is returned.
  const std::vector<Move> qs = qs_moves(pos, MOVE_NONE, -7, SQ_A1);
  EXPECT_EQ(sorted(qs), sorted(legal_moves(pos)));
}

TEST_F(MovePickerTest, QuiescenceStagesByDepth) {
  // exd5 captures; Ra8+ is the only quiet check; a1a5 is neither
  Board b("4k3/8/8/3p4/4P3/8/8/R3K3 w - - 0 1");
  const Position& pos = b.pos;
  const Move capture = b.move("e4d5"), check = b.move("a1a8"), quiet = b.move("a1a5");

  struct Case {
    Move ttm;
    Depth depth;
    Square recapture;
    std::vector<Move> expected;
  };
  const Case cases[] = {
    { MOVE_NONE, QS_DEPTH_CHECKS, SQ_A1, { capture, check } },
    { MOVE_NONE, QS_DEPTH_CAPTURES, SQ_A1, { capture } },
    { MOVE_NONE, -4, SQ_A1, { capture } },
    { MOVE_NONE, QS_DEPTH_RECAPTURES, SQ_A1, {} },
    { MOVE_NONE, QS_DEPTH_RECAPTURES, SQ_D5, { capture } },
    { quiet, QS_DEPTH_CHECKS, SQ_A1, { quiet, capture, check } },
    { check, QS_DEPTH_CHECKS, SQ_A1, { check, capture } },
    { quiet, QS_DEPTH_RECAPTURES, SQ_D5, { capture } },
    { capture, -6, SQ_D5, { capture } },
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(testing::Message() << "depth " << c.depth << " hash " << UCI::move(c.ttm, false));
    EXPECT_EQ(qs_moves(pos, c.ttm, c.depth, c.recapture), c.expected);
  }
}

TEST_F(MovePickerTest, ProbCutKeepsOnlyCapturesWinningAPawn) {
  // Nxd5 exd5 Bxd5 wins a pawn's worth (126); Bxd5 exd5 Nxd5 only 82
  Board b("6k1/8/4p3/3n4/5N2/1B6/8/6K1 w - - 0 1");
  const Position& pos = b.pos;
  const Move knightTakes = b.move("f4d5"), bishopTakes = b.move("b3d5"), pawnTakes = b.move("f4e6");
  ASSERT_TRUE(pos.see_ge(bishopTakes, Value(50)));
  ASSERT_FALSE(pos.see_ge(bishopTakes, PawnValueMg));

  struct Case {
    Move ttm;
    Value threshold;
    std::vector<Move> expected;
  };
  const Case cases[] = {
    { MOVE_NONE, Value(50), { knightTakes, pawnTakes } },
    { bishopTakes, Value(50), { bishopTakes, knightTakes, pawnTakes } }, // the hash move meets the caller's threshold
    { bishopTakes, Value(100), { knightTakes, pawnTakes } },
    { b.move("g1g2"), Value(0), { knightTakes, pawnTakes } }, // not a capture
    { MOVE_NONE, Value(200), {} },
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(testing::Message() << "threshold " << c.threshold << " hash " << UCI::move(c.ttm, false));
    EXPECT_EQ(probcut_moves(pos, c.ttm, c.threshold), c.expected);
  }
}

TEST(HistoryStats, UpdateRuleAndBonus) {
  struct Case {
    int entry;
    int bonus;
    int expected;
  };
  const Case quiet[] = {
    { 0, 1000, 1000 },
    { 10000, 4167, 11050 },   // 10000 + 4167 - 41670000 / 13365
    { 10000, -4167, 2716 },   // 10000 - 4167 - 3117
    { -13365, -215, -13365 }, // saturated
    { -7000, 2000, -3953 },   // -7000 + 2000 + 1047 (truncated toward zero)
  };
  for (const Case& c : quiet)
  {
    StatsEntry<QuietHistoryDivisor> e;
    e = c.entry;
    e << c.bonus;
    EXPECT_EQ(int(e), c.expected) << c.entry << " << " << c.bonus;
  }

  // Repeated maximal bonuses approach but never pass the divisor
  StatsEntry<ContinuationHistoryDivisor> e;
  e = 0;
  for (int i = 0; i < 1000; ++i)
    e << 4167;
  EXPECT_LE(int(e), ContinuationHistoryDivisor);
  EXPECT_GT(int(e), ContinuationHistoryDivisor - 10);

  const std::map<int, int> bonus = { { -1, -438 }, { 0, -215 }, { 1, 20 }, { 5, 1080 }, { 14, 4167 }, { 15, 73 }, { 40, 73 } };
  for (auto [d, b] : bonus)
    EXPECT_EQ(history_bonus(d), b) << "depth " << d;
}

TEST(HistoryStats, ClearLeavesMinusOneBehindANullMove) {
  auto h = std::make_unique<HistoryTables>();
  h->quietHistory[BLACK][77] = 500;
  h->captureHistory[W_QUEEN][SQ_D8][ROOK] = -9;
  h->continuationHistory[1][0][B_KNIGHT][SQ_F6][W_PAWN][SQ_E5] = 33;
  h->counterMoves[W_PAWN][SQ_E4] = make_move(SQ_E7, SQ_E5);
  h->clear();

  EXPECT_EQ(int(h->quietHistory[BLACK][77]), 0);
  EXPECT_EQ(int(h->captureHistory[W_QUEEN][SQ_D8][ROOK]), 0);
  EXPECT_EQ(int(h->continuationHistory[1][0][B_KNIGHT][SQ_F6][W_PAWN][SQ_E5]), 0);
  EXPECT_EQ(h->counterMoves[W_PAWN][SQ_E4], MOVE_NONE);
  for (int inCheck : { 0, 1 })
    for (int capture : { 0, 1 })
      for (Piece pc : { W_PAWN, B_KING, NO_PIECE })
        for (Square s : { SQ_A1, SQ_E4, SQ_H8 })
          EXPECT_EQ(int(h->continuationHistory[inCheck][capture][NO_PIECE][SQ_A1][pc][s]), -1);
  EXPECT_EQ(h->null_move_continuation(), &h->continuationHistory[0][0][NO_PIECE][SQ_A1]);
}

// After 1.e4 e5 2.Nf3 Nc6: the stack holds the six moves before the node.
class HistoryUpdateTest : public ::testing::Test {
protected:
  void SetUp() override {
    h = std::make_unique<HistoryTables>();
    h->clear();
    for (const char* m : { "e2e4", "e7e5", "g1f3", "b8c6" })
    {
      const Move move = board.move(m);
      TestStack& s = stack[3 + played++];
      s.currentMove = move;
      s.continuationHistory = &h->continuationHistory[0][0][board.pos.moved_piece(move)][to_sq(move)];
      board.play(move);
    }
    for (int i = 0; i < 3; ++i)
      stack[i].continuationHistory = h->null_move_continuation();
    ss = &stack[7];
    ss->ply = 4;
  }

  // Reads the score of a move in the table chosen by the move played pliesBack earlier. The
  // indices are the moving piece and its destination, so f1b5 is looked up as white bishop to b5.
  int cont_entry(int pliesBack, const char* move) {
    const Move m = board.move(move);
    return (*(ss - pliesBack)->continuationHistory)[board.pos.moved_piece(m)][to_sq(m)];
  }

  Board board{ StartPositionFen };
  std::unique_ptr<HistoryTables> h;
  TestStack stack[10];
  TestStack* ss;
  int played = 0;

  static constexpr const char* StartPositionFen = "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1";
};

TEST_F(HistoryUpdateTest, QuietStatsSetKillersCounterAndHistories) {
  const Position& pos = board.pos;
  const Move bishop = board.move("f1b5"), pawn = board.move("d2d4");
  // A killer already in slot 0 shows that the new one pushes it to slot 1.
  ss->killers[0] = pawn;

  update_quiet_stats(*h, pos, ss, bishop, 1000, 5);
  EXPECT_EQ(ss->killers[0], bishop);
  EXPECT_EQ(ss->killers[1], pawn);
  EXPECT_EQ(int(h->quietHistory[WHITE][from_to(bishop)]), 1000);
  // The way back is punished by the same amount, from b5 to f1.
  EXPECT_EQ(int(h->quietHistory[WHITE][from_to(reverse_move(bishop))]), -1000);
  EXPECT_EQ(h->counterMoves[B_KNIGHT][SQ_C6], bishop);
  EXPECT_EQ(cont_entry(1, "f1b5"), 1000);
  EXPECT_EQ(cont_entry(2, "f1b5"), 1000);
  // Three plies back is left out of the update, in line with the null slot 2 of the picker's
  // continuation array.
  EXPECT_EQ(cont_entry(3, "f1b5"), 0);
  EXPECT_EQ(cont_entry(4, "f1b5"), 1000);
  // The remainder keeps the index within four plies; ply 4 reads slot 0, which would also show a
  // write that wrapped around.
  EXPECT_EQ(int(h->earlyPlyHistory[ss->ply % 4][from_to(bishop)]), 0);

  // Same killer again: no shift. A pawn move has no way back to punish.
  update_quiet_stats(*h, pos, ss, bishop, 1000, 5);
  EXPECT_EQ(ss->killers[1], pawn);
  update_quiet_stats(*h, pos, ss, pawn, 500, 5);
  EXPECT_EQ(int(h->quietHistory[WHITE][from_to(reverse_move(pawn))]), 0);
}

TEST_F(HistoryUpdateTest, ContinuationUpdatesSkipNullMovesAndStopAtTwoInCheck) {
  const Position& pos = board.pos;
  (ss - 2)->currentMove = MOVE_NULL;
  ss->inCheck = true;
  update_continuation_histories(ss, pos.moved_piece(board.move("f1c4")), SQ_C4, -700);
  EXPECT_EQ(cont_entry(1, "f1c4"), -700);
  // Two plies back is skipped because that move is null; four back is skipped because the side to
  // move is in check.
  EXPECT_EQ(cont_entry(2, "f1c4"), 0);
  EXPECT_EQ(cont_entry(4, "f1c4"), 0);
}

TEST_F(HistoryUpdateTest, EarlyPlyHistoryOnlyDeepNearTheRoot) {
  const Position& pos = board.pos;
  const Move m = board.move("b1c3");
  struct Case {
    int ply;
    Depth depth;
    int expected;
  };
  const Case cases[] = { { 0, 12, history_bonus(5) }, { 3, 20, history_bonus(13) }, { 3, 11, 0 }, { 4, 20, 0 } };
  for (const Case& c : cases)
  {
    h->clear();
    ss->ply = c.ply;
    update_quiet_stats(*h, pos, ss, m, 100, c.depth);
    EXPECT_EQ(int(h->earlyPlyHistory[std::min(c.ply, 3)][from_to(m)]), c.expected)
      << "ply " << c.ply << " depth " << c.depth;
  }
}

TEST_F(HistoryUpdateTest, AllStatsRewardTheBestAndPunishTheRest) {
  const Position& pos = board.pos;
  const Move best = board.move("f1b5"), otherQuiet = board.move("d2d4");
  const Move capture = board.move("f3e5");
  const Move quiets[] = { otherQuiet, best };
  const Move captures[] = { capture };
  const Square prevSq = SQ_C6;
  (ss - 1)->moveCount = 1; // the previous ply's first move was refuted here

  // bestValue far above beta: both bonuses are history_bonus(depth + 1)
  update_all_stats(*h, pos, ss, best, Value(400), Value(100), prevSq, quiets, 2, captures, 1, 6);
  const int bonus1 = history_bonus(7);
  EXPECT_EQ(int(h->quietHistory[WHITE][from_to(best)]), bonus1);
  EXPECT_EQ(int(h->quietHistory[WHITE][from_to(otherQuiet)]), -bonus1);
  EXPECT_EQ(cont_entry(1, "d2d4"), -bonus1);
  EXPECT_EQ(int(h->captureHistory[W_KNIGHT][SQ_E5][PAWN]), -bonus1);
  // The knight's move to c6 is punished in the tables of the moves before it
  EXPECT_EQ(int((*(ss - 2)->continuationHistory)[B_KNIGHT][SQ_C6]), -bonus1);

  // Barely above beta: the quiet bonus is the smaller one; a capture gets bonus1
  h->clear();
  (ss - 1)->moveCount = 3;
  update_all_stats(*h, pos, ss, best, Value(150), Value(100), prevSq, quiets, 2, captures, 1, 6);
  EXPECT_EQ(int(h->quietHistory[WHITE][from_to(best)]), history_bonus(6));
  EXPECT_EQ(int((*(ss - 2)->continuationHistory)[B_KNIGHT][SQ_C6]), 0);

  h->clear();
  update_all_stats(*h, pos, ss, capture, Value(150), Value(100), prevSq, quiets, 2, captures, 1, 6);
  EXPECT_EQ(int(h->captureHistory[W_KNIGHT][SQ_E5][PAWN]), bonus1);
  EXPECT_EQ(int(h->quietHistory[WHITE][from_to(best)]), 0);
}

} // namespace
