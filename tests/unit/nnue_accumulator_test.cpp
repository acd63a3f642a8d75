#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "evaluation/evaluate_nnue.h"
#include "board/random.h"
#include "board/move_generation.h"
#include "network_file.h"
#include "network_paths.h"
#include "board/cpu_features.h"
#include "evaluation/nnue/nnue_kernels.h"
#include "evaluation/nnue/half_ka_v2_hm.h"
#include "evaluation/nnue/nnue_feature_transformer.h"
#include "board/position.h"
#include "support.h"
#include "frontend/uci.h"

using namespace Kordavin;
namespace NNUE = Kordavin::Eval::NNUE;
using NNUE::IndexType;
using NNUE::Features::HalfKAv2_hm;

namespace {

const std::string& random_network_bytes() {
  // Built on the first call and kept until the process ends, so a reload by the fixture does not
  // generate the network again.
  static const std::string bytes = TestSupport::NetworkFile::random(7).bytes();
  return bytes;
}

class NnueAccumulator : public testing::Test {
protected:
  void SetUp() override {
    TestSupport::init_engine_tables();
    // The name given to load_eval tells which network is in use. Tests below load others under
    // names such as "other" and "extreme", which makes the next test of this fixture reload. A new
    // test that loads different bytes must therefore pick a different name.
    if (NNUE::fileName != "accumulator-test")
    {
      std::istringstream is(random_network_bytes());
      ASSERT_TRUE(NNUE::load_eval("accumulator-test", is));
    }
  }
};

TEST(NnueFeatures, OrientationAndKingBuckets) {
  struct Case {
    Color perspective;
    Square ksq;
    int orient;
    int bucket;
  };
  const Case cases[] = {
    { WHITE, SQ_E1, 0, 31 },
    { WHITE, SQ_D1, 7, 31 },
    { WHITE, SQ_H8, 0, 0 },
    { WHITE, SQ_A8, 7, 0 },
    { WHITE, SQ_C3, 7, 22 },
    { WHITE, SQ_H1, 0, 28 },
    { BLACK, SQ_E8, 56, 31 },
    { BLACK, SQ_D8, 63, 31 },
    { BLACK, SQ_H1, 56, 0 },
    { BLACK, SQ_G2, 56, 5 },
    { BLACK, SQ_A1, 63, 0 },
    { BLACK, SQ_F7, 56, 26 },
  };
  for (const Case& c : cases)
  {
    int orient = HalfKAv2_hm::orient(c.perspective, c.ksq);
    EXPECT_EQ(orient, c.orient) << c.ksq;
    EXPECT_EQ(HalfKAv2_hm::king_bucket(Square(int(c.ksq) ^ orient)), c.bucket) << c.ksq;
  }
}

TEST(NnueFeatures, FeatureIndices) {
  struct Case {
    Color perspective;
    Square s;
    Piece pc;
    Square ksq;
    IndexType index;
  };
  const Case cases[] = {
    { WHITE, SQ_E2, W_PAWN, SQ_E1, 12 + 0 + 704 * 31 },
    { BLACK, SQ_E7, B_PAWN, SQ_E8, 12 + 0 + 704 * 31 }, // the same from Black's side
    { WHITE, SQ_E7, B_PAWN, SQ_E1, 52 + 64 + 704 * 31 },
    { WHITE, SQ_D1, W_KING, SQ_D1, 4 + 640 + 704 * 31 },  // mirrored to e1
    { BLACK, SQ_E1, W_KING, SQ_E8, 60 + 640 + 704 * 31 }, // either king on the king plane
    { BLACK, SQ_A1, W_ROOK, SQ_B8, 63 + 448 + 704 * 29 }, // flipped and mirrored
    { WHITE, SQ_H8, B_QUEEN, SQ_G1, 63 + 576 + 704 * 29 },
    { WHITE, SQ_A1, W_KNIGHT, SQ_H8, 0 + 128 + 704 * 0 },
    { BLACK, SQ_C3, W_BISHOP, SQ_H1, 42 + 320 + 704 * 0 },
  };
  for (const Case& c : cases)
    EXPECT_EQ(HalfKAv2_hm::make_index(c.perspective, c.s, c.pc, c.ksq), c.index)
      << c.s << " " << c.pc << " " << c.ksq;
}

TEST(NnueFeatures, CapturePromotionChangesThreePieces) {
  TestSupport::init_engine_tables();
  StateInfo st0, st1;
  Position pos;
  pos.set("r3k3/1P6/8/8/8/8/8/4K3 w - - 0 1", false, &st0, nullptr);
  std::string move = "b7a8q";
  pos.do_move(UCI::to_move(pos, move), st1);

  HalfKAv2_hm::ChangedList removed, added;
  HalfKAv2_hm::append_changed_indices(SQ_E1, &st1, WHITE, removed, added);
  // Pawn and captured rook leave and the queen arrives. The sizes are asserted first because the
  // lists are indexed below, and the order counts too: the moving piece comes before the captured
  // one.
  ASSERT_EQ(removed.size(), 2u);
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(removed[0], HalfKAv2_hm::make_index(WHITE, SQ_B7, W_PAWN, SQ_E1));
  EXPECT_EQ(removed[1], HalfKAv2_hm::make_index(WHITE, SQ_A8, B_ROOK, SQ_E1));
  EXPECT_EQ(added[0], HalfKAv2_hm::make_index(WHITE, SQ_A8, W_QUEEN, SQ_E1));
}

TEST(NnueFeatures, BucketFollowsPieceCount) {
  TestSupport::init_engine_tables();
  struct Case {
    const char* fen;
    int bucket;
  };
  const Case cases[] = {
    { "4k3/8/8/8/8/8/8/4K3 w - - 0 1", 0 },
    { "4k3/8/8/8/8/8/PP6/4K3 w - - 0 1", 0 },
    { "4k3/8/8/8/8/8/PPP5/4K3 w - - 0 1", 1 },
    { "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1", 7 },
    { "rnbqkbnr/pppppppp/8/8/8/8/8/4K3 w kq - 0 1", 4 },
    { "rnbqkbnr/pppppppp/8/8/8/8/PPPP4/4K3 w kq - 0 1", 5 },
    { "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/4K3 w kq - 0 1", 6 },
    { "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPP1/RNB1K2R w KQkq - 0 1", 6 },
    { "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPP1/RNB1K1NR w KQkq - 0 1", 7 },
  };
  for (const Case& c : cases)
  {
    StateInfo st;
    Position pos;
    pos.set(c.fen, false, &st, nullptr);
    EXPECT_EQ(NNUE::bucket_of(pos), c.bucket) << c.fen;
  }
}

// Plays random legal games that favour the moves with unusual feature changes,
// evaluating only now and then so the backward search spans several states.
class RandomGames {
public:
  struct Counts {
    int castlings = 0, enPassants = 0, promotions = 0, capturePromotions = 0,
        nullMoves = 0, kingMoves[COLOR_COUNT] = {}, undos = 0, chains = 0;
  };

  explicit RandomGames(std::uint64_t seed) : rng(seed) {}

  template<typename Check>
  void play(const std::string& fen, bool chess960, int plies, Check check) {
    // There is one state more than there are played moves, the first belonging to the starting
    // position. A deque leaves its elements in place when it grows at the end, which matters
    // because the position keeps pointing at them.
    std::deque<StateInfo> states(1);
    std::vector<Move> played;
    Position pos;
    pos.set(fen, chess960, &states.back(), nullptr);
    int sinceEval = 0;

    for (int ply = 0; ply < plies; ++ply)
    {
      // About one turn in ten goes to taking back, as long as a move is there to take back. Such a
      // turn still counts towards plies.
      if (!played.empty() && rng.rand<unsigned>() % 10 == 0)
      {
        // Take back a few moves and go on from there: the earlier states are reused
        for (int n = 1 + rng.rand<unsigned>() % 3; n > 0 && !played.empty(); --n)
        {
          // The position has to step off the last state before that state is destroyed, so the
          // undo comes before both pops.
          undo(pos, played.back());
          played.pop_back();
          states.pop_back();
          check(pos);
        }
        ++counts.undos;
        continue;
      }

      GeneratedMoves<LEGAL> moves(pos);
      // Mate or stalemate ends the game before plies is used up.
      if (!moves.size())
        break;

      states.emplace_back();
      // Passing is not possible while in check, so a null move is considered only outside it.
      if (!pos.checkers() && rng.rand<unsigned>() % 16 == 0)
      {
        pos.do_null_move(states.back());
        played.push_back(MOVE_NULL);
        ++counts.nullMoves;
      }
      else
      {
        Move m = choose(pos, moves);
        // Must run before do_move, since the moved piece, the capture and the side to move are
        // read from the board as it stands before the move.
        record(pos, m);
        pos.do_move(m, states.back());
        played.push_back(m);
      }

      // The bound is drawn from 0 to 3, so the first move after a check is checked with chance
      // 1/4, the second with 2/4, the third with 3/4 and the fourth for certain. Taking back
      // leaves sinceEval as it is.
      if (++sinceEval > int(rng.rand<unsigned>() % 4))
      {
        counts.chains += sinceEval > 1;
        sinceEval = 0;
        check(pos);
      }
    }
  }

  Counts counts;

private:
  static void undo(Position& pos, Move m) {
    if (m == MOVE_NULL)
      pos.undo_null_move();
    else
      pos.undo_move(m);
  }

  // Collects castling, en passant and promotion moves and about half of the other captures, then
  // picks from these three times out of four. Otherwise any legal move may come. The list must not
  // be empty, or the last modulo would divide by zero; play ends the game before that.
  Move choose(const Position& pos, const GeneratedMoves<LEGAL>& moves) {
    std::vector<Move> special;
    for (const ExtMove& m : moves)
      if (type_of(m.move) != NORMAL || (pos.capture(m.move) && rng.rand<unsigned>() % 2))
        special.push_back(m.move);
    if (!special.empty() && rng.rand<unsigned>() % 4 != 0)
      return special[rng.rand<unsigned>() % special.size()];
    return moves.begin()[rng.rand<unsigned>() % moves.size()].move;
  }

  void record(const Position& pos, Move m) {
    counts.castlings += type_of(m) == CASTLING;
    counts.enPassants += type_of(m) == EN_PASSANT;
    counts.promotions += type_of(m) == PROMOTION;
    // A capturing promotion is counted here as well as among the promotions.
    counts.capturePromotions += type_of(m) == PROMOTION && pos.capture(m);
    if (type_of(pos.moved_piece(m)) == KING)
      ++counts.kingMoves[pos.side_to_move()];
  }

  PRNG rng;
};

// The last two starts have pawns one step from promotion, with pieces to capture beside them, and
// an en passant square already set. Tests also pick single entries by index, so the order matters.
const char* const GameStarts[] = {
  "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1",
  "r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 1",
  "r3k2r/1P2p1P1/8/2pP4/8/8/1p2P1p1/R3K2R w KQkq c6 0 1",
  "n1r1k1r1/1P5P/8/3pP3/8/8/1p5p/N1R1K1R1 w - d6 0 1",
};

// Needs an evaluation of pos beforehand, as both perspectives must already be marked computed. The
// refresh goes into a separate accumulator, leaving the one under test untouched, and the sums are
// compared bit for bit.
void expect_matches_refresh(const Position& pos) {
  const NNUE::FeatureTransformer& ft = *NNUE::feature_transformer();
  const NNUE::Accumulator& acc = pos.state()->accumulator;
  for (Color c : { WHITE, BLACK })
  {
    ASSERT_TRUE(acc.computed[c]);
    auto reference = std::make_unique<NNUE::Accumulator>();
    ft.refresh_accumulator<false>(pos, c, *reference);
    ASSERT_EQ(0, std::memcmp(acc.accumulation[c], reference->accumulation[c], sizeof(acc.accumulation[c])))
      << "perspective " << c << " in " << pos.fen();
    ASSERT_EQ(0, std::memcmp(acc.psqtAccumulation[c], reference->psqtAccumulation[c],
                             sizeof(acc.psqtAccumulation[c])))
      << "perspective " << c << " in " << pos.fen();
  }
}

TEST_F(NnueAccumulator, IncrementalEqualsRefreshAlongRandomGames) {
  // One object plays all the games, so its generator runs on and the three games from one start
  // differ, while the fixed seed keeps a failure repeatable.
  RandomGames games(2024);
  auto check = [](Position& pos) {
    NNUE::evaluate(pos, true);
    expect_matches_refresh(pos);
  };
  for (const char* fen : GameStarts)
    for (int game = 0; game < 3; ++game)
      games.play(fen, false, 300, check);
  // Chess960 games: the castling letters name the files of the rooks, so king and rook start from
  // squares that ordinary castling does not use.
  games.play("bbqnnrkr/pppppppp/8/8/8/8/PPPPPPPP/BBQNNRKR w HFhf - 0 1", true, 300, check);
  games.play("1r2k1r1/pppppppp/8/8/8/8/PPPPPPPP/1R2K1R1 w GBgb - 0 1", true, 300, check);

  // The games must have met every kind of change they are meant to cover
  const auto& n = games.counts;
  EXPECT_GT(n.castlings, 0);
  EXPECT_GT(n.enPassants, 0);
  EXPECT_GT(n.promotions, 0);
  EXPECT_GT(n.capturePromotions, 0);
  EXPECT_GT(n.nullMoves, 0);
  EXPECT_GT(n.kingMoves[WHITE], 0);
  EXPECT_GT(n.kingMoves[BLACK], 0);
  EXPECT_GT(n.undos, 0);
  EXPECT_GT(n.chains, 0);
}

// The transformer's bytes and its list of non-zero groups, with the fast path or the
// scalar one, for comparing them: the vector code's bytes, stored in the order of its
// packs, and its list are put back in the natural order.
struct Transformed {
  std::vector<std::uint8_t> bytes;
  std::vector<std::uint16_t> groups;
  int psqt;
  bool operator==(const Transformed& o) const {
    return bytes == o.bytes && groups == o.groups && psqt == o.psqt;
  }
};

template<bool Simd>
Transformed transform(const Position& pos) {
  auto out = std::make_unique<NNUE::TransformedFeatures>();
  Transformed t;
  t.psqt = NNUE::feature_transformer()->transform<Simd>(pos, *out, NNUE::bucket_of(pos));
  t.bytes.assign(out->bytes, out->bytes + NNUE::TransformedFeatures::Bytes);
  t.groups.assign(out->groups, out->groups + out->groupCount);
  const NNUE::Kernels* kernels = NNUE::active_kernels();
  if (!Simd || !kernels)
    return t;
  constexpr unsigned GroupBytes = NNUE::BytesPerGroup;
  const std::vector<std::uint8_t> stored = t.bytes;
  for (unsigned g = 0; g < NNUE::TransformedFeatures::Bytes / GroupBytes; ++g)
    std::copy_n(&stored[g * GroupBytes], GroupBytes,
                &t.bytes[NNUE::natural_group(kernels->byteOrder, g) * GroupBytes]);
  for (std::uint16_t& offset : t.groups)
    offset = std::uint16_t(NNUE::natural_group(kernels->byteOrder, offset / GroupBytes) * GroupBytes);
  std::sort(t.groups.begin(), t.groups.end());
  return t;
}

// Every vector path against the scalar code from scratch: the same value, the same bytes,
// and the same list of non-zero groups, which the scalar code builds from its bytes.
TEST_F(NnueAccumulator, VectorAndScalarEvaluationsAgree) {
  const TestSupport::EveryNetworkPath paths;
  for (IsaLevel level : paths.levels())
  {
    SCOPED_TRACE(isa_name(level));
    ASSERT_TRUE(NNUE::use_kernels(level));
    RandomGames games(99);
    int positions = 0, groupsSeen = 0;
    auto check = [&](Position& pos) {
      StateInfo st;
      Position fresh;
      fresh.set(pos.fen(), pos.is_chess960(), &st, nullptr);
      // Before the evaluation, so that the transformer's update lists the groups, or
      // after it, when the clipping of computed sums does
      const bool first = positions % 2;
      Transformed fast;
      if (first)
        fast = transform<true>(pos);
      for (bool adjusted : { false, true })
      {
        Value incremental = NNUE::evaluate(pos, adjusted);
        ASSERT_EQ(incremental, NNUE::evaluate_scalar(fresh, adjusted)) << pos.fen();
      }
      if (!first)
        fast = transform<true>(pos);
      const Transformed reference = transform<false>(fresh);
      ASSERT_TRUE(fast == reference) << pos.fen();
      groupsSeen += int(fast.groups.size());
      ++positions;
    };
    for (const char* fen : GameStarts)
      for (int game = 0; game < 4; ++game)
        games.play(fen, false, 400, check);
    EXPECT_GT(positions, 2000);
    EXPECT_GT(groupsSeen, 0);
  }
}

// Refreshes reuse sums cached per thread; a newly loaded network must not see the old ones.
TEST_F(NnueAccumulator, RefreshesFollowTheLoadedNetwork) {
  const char* fens[] = {
    "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1",
    "r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 1",
    "8/2p5/3p4/KP5r/1R3p1k/8/4P1P1/8 w - - 0 11",
  };
  auto fast_equals_reference = [&] {
    for (const char* fen : fens)
    {
      // Each side gets its own position and state, so neither evaluation can pick up sums the
      // other has stored.
      StateInfo st1, st2;
      Position a, b;
      a.set(fen, false, &st1, nullptr);
      b.set(fen, false, &st2, nullptr);
      EXPECT_EQ(NNUE::evaluate(a, false), NNUE::evaluate_scalar(b, false)) << fen;
    }
  };
  // This first pass also runs evaluations under the old network, so that sums cached from it would
  // show up after the second load.
  fast_equals_reference();

  std::istringstream is(TestSupport::NetworkFile::random(8).bytes());
  ASSERT_TRUE(NNUE::load_eval("other", is));
  fast_equals_reference();
}

// A refresh starts from the board cached for the king's square: every kind of difference
// from it must come out as removed and added pieces. The kings stay on e1 and e8, so each
// position refreshes from the one before.
TEST_F(NnueAccumulator, RefreshesFromTheCachedBoardSeeEveryChange) {
  const char* fens[] = {
    "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w - - 0 1",
    "rbnqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w - - 0 1", // other pieces on two squares
    "rNbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RnBQKBNR w - - 0 1", // other colours on two squares
    "4k3/8/8/8/8/8/8/4K3 w - - 0 1",                         // all but the kings gone
    "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR b - - 0 1", // all come back
    "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR b - - 0 1", // nothing changed
  };
  const TestSupport::EveryNetworkPath paths;
  for (IsaLevel level : paths.levels())
  {
    ASSERT_TRUE(NNUE::use_kernels(level));
    for (const char* fen : fens)
    {
      StateInfo st1, st2;
      Position a, b;
      a.set(fen, false, &st1, nullptr);
      b.set(fen, false, &st2, nullptr);
      EXPECT_TRUE(transform<true>(a) == transform<false>(b)) << isa_name(level) << ", " << fen;
    }
  }
}

// A file may hold any values: sums then wrap, the same way on every path, and the trace
// still fits its boxes.
TEST_F(NnueAccumulator, ExtremeParametersWrapAlikeOnEveryPath) {
  TestSupport::NetworkFile net;
  PRNG rng(5);
  auto extreme = [&](auto& v, long long lo, long long hi) {
    for (auto& x : v)
      x = decltype(+x)(rng.rand<unsigned>() % 2 ? lo : hi);
  };
  extreme(net.biases, -32768, 32767);
  extreme(net.weights, -32768, 32767);
  extreme(net.psqtWeights, INT32_MIN, INT32_MAX);
  for (auto& stack : net.stacks)
  {
    extreme(stack.biases1, INT32_MIN, INT32_MAX);
    extreme(stack.weights1, -128, 127);
    extreme(stack.biases2, INT32_MIN, INT32_MAX);
    extreme(stack.weights2, -128, 127);
    stack.outputBias = INT32_MAX;
    extreme(stack.outputWeights, -128, 127);
  }
  std::istringstream is(net.bytes());
  ASSERT_TRUE(NNUE::load_eval("extreme", is));

  const TestSupport::EveryNetworkPath paths;
  for (IsaLevel level : paths.levels())
  {
    SCOPED_TRACE(isa_name(level));
    ASSERT_TRUE(NNUE::use_kernels(level));
    RandomGames games(3);
    games.play(GameStarts[1], false, 200, [](Position& pos) {
      StateInfo st;
      Position fresh;
      fresh.set(pos.fen(), false, &st, nullptr);
      ASSERT_EQ(NNUE::evaluate(pos, true), NNUE::evaluate_scalar(fresh, true)) << pos.fen();
    });
  }
  NNUE::use_kernels(network_level());

  StateInfo st;
  Position pos;
  pos.set(GameStarts[0], false, &st, nullptr);
  const std::string text = NNUE::trace(pos);
  for (char c : text)
    ASSERT_TRUE(c == '\n' || (c >= ' ' && c <= '~')) << text;
  EXPECT_NE(text.find(" <-- this bucket is used"), std::string::npos);
}

// Transformer weights that all fit in a byte are summed from a byte copy, others from the
// 16-bit words of the file; either way the sums equal those from scratch, at the limits too.
TEST_F(NnueAccumulator, ByteSizedAndWiderTransformerWeightsSumAlike) {
  struct Case {
    const char* what;
    int lo, hi;
  };
  const Case cases[] = {
    { "byte limits", -128, 127 },
    { "one past the top", -128, 128 },
    { "one past the bottom", -129, 127 },
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.what);
    TestSupport::NetworkFile net = TestSupport::NetworkFile::random(11);
    PRNG rng(12);
    for (auto& w : net.weights)
      w = std::int16_t(rng.rand<unsigned>() % 2 ? -128 : 127);
    // The first sum of every feature gets a limit, so that each move meets one
    const std::size_t features = net.weights.size() / NNUE::TransformedFeatureDimensions;
    for (std::size_t f = 0; f < features; ++f)
      net.weights[f * NNUE::TransformedFeatureDimensions] = std::int16_t(f % 2 ? c.lo : c.hi);
    std::istringstream is(net.bytes());
    ASSERT_TRUE(NNUE::load_eval(c.what, is));

    const TestSupport::EveryNetworkPath paths;
    for (IsaLevel level : paths.levels())
    {
      SCOPED_TRACE(isa_name(level));
      ASSERT_TRUE(NNUE::use_kernels(level));
      RandomGames games(13);
      games.play(GameStarts[1], false, 200, [](Position& pos) {
        NNUE::evaluate(pos, true);
        expect_matches_refresh(pos);
      });
    }
  }
}

} // namespace
