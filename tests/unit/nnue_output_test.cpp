#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine_process.h"
#include "evaluation/evaluate.h"
#include "evaluation/evaluate_nnue.h"
#include "network_file.h"
#include "temp_dir.h"
#include "evaluation/nnue/half_ka_v2_hm.h"
#include "board/position.h"
#include "support.h"
#include "frontend/ucioption.h"

using namespace Kordavin;
namespace NNUE = Kordavin::Eval::NNUE;
using NNUE::IndexType;
using NNUE::Features::HalfKAv2_hm;
using TestSupport::NetworkFile;

namespace {

constexpr std::size_t PlaneSquares = 64;

// Layers that output a constant, and a material estimate of ownWeight per own piece
// other than the king: psqt = ownWeight x (own pieces of the side to move - the other's) / 2.
NetworkFile material_network(std::int32_t ownWeight, std::int32_t positional) {
  NetworkFile net;
  for (std::size_t f = 0; f < NetworkFile::Features; ++f)
  {
    // Even planes below 10 are own pieces and odd ones the other side's; plane 10 is the kings.
    // Offset 130 falls in plane 2 and is weighted, offset 70 falls in plane 1 and is skipped.
    std::size_t plane = (f % HalfKAv2_hm::PieceSquareCount) / PlaneSquares;
    if (plane % 2 == 0 && plane < 10)
      for (std::size_t b = 0; b < NetworkFile::Buckets; ++b)
        net.psqtWeights[f * NetworkFile::Buckets + b] = ownWeight;
  }
  for (auto& stack : net.stacks)
    stack.outputBias = positional;
  return net;
}

// SetUp compares NNUE::fileName with the name passed here to tell which network is current, so
// different networks need different names.
bool load(const std::string& name, const NetworkFile& net) {
  std::istringstream is(net.bytes());
  return NNUE::load_eval(name, is);
}

class NnueOutput : public testing::Test {
protected:
  // Being odd, it makes one piece of difference worth 1001 / 2 = 500.5, which the cases below
  // expect as 500.
  static constexpr int OwnWeight = 1001;
  static constexpr int Positional = -7777;

  void SetUp() override {
    TestSupport::init_engine_tables();
    if (NNUE::fileName != "output-test")
    {
      ASSERT_TRUE(load("output-test", material_network(OwnWeight, Positional)));
    }
  }
  void TearDown() override {
    // Both options add to the weights used by evaluate, so values left behind would change the
    // next test's numbers.
    Options["Materialistic Evaluation Strategy"] = std::string("0");
    Options["Positional Evaluation Strategy"] = std::string("0");
  }
};

TEST_F(NnueOutput, WeightingOfMaterialAndLayers) {
  const char* twoPawnsUp = "4k3/8/8/8/8/8/PP6/4K3 w - - 0 1"; // non-pawn material even
  const char* twoPawnsDown = "4k3/8/8/8/8/8/PP6/4K3 b - - 0 1";
  const char* knightUp = "4k3/8/8/8/8/8/8/3NK3 w - - 0 1"; // a knight apart
  struct Case {
    const char* fen;
    int psqt;
    bool adjusted;
    const char* material;
    const char* positional;
    int materialWeight;
    int positionalWeight;
  };
  const Case cases[] = {
    { twoPawnsUp, 1001, false, "0", "0", 128, 128 },
    { twoPawnsUp, 1001, true, "0", "0", 121, 135 },
    { twoPawnsDown, -1001, true, "0", "0", 121, 135 },
    { knightUp, 500, true, "0", "0", 128, 128 },
    { knightUp, 500, false, "0", "0", 128, 128 },
    { twoPawnsUp, 1001, true, "5", "-3", 126, 132 },
    { twoPawnsUp, 1001, false, "-12", "12", 116, 140 },
    { knightUp, 500, true, "12", "12", 140, 140 },
  };
  for (const Case& c : cases)
  {
    Options["Materialistic Evaluation Strategy"] = std::string(c.material);
    Options["Positional Evaluation Strategy"] = std::string(c.positional);
    StateInfo st;
    Position pos;
    pos.set(c.fen, false, &st, nullptr);
    // Truncated toward zero
    const int expected = (c.psqt * c.materialWeight + Positional * c.positionalWeight) / 2048;
    EXPECT_EQ(NNUE::evaluate(pos, c.adjusted), expected)
      << c.fen << " adjusted " << c.adjusted << " strategies " << c.material << "/" << c.positional;
  }
}

TEST(NnueCorrections, CorneredBishopsInChess960) {
  TestSupport::init_engine_tables();
  struct Case {
    const char* fen;
    int correction;
  };
  const Case cases[] = {
    { "4k3/8/8/8/8/8/1P6/B3K3 w - - 0 1", -150 },
    { "4k3/8/8/8/8/8/1P6/B3K3 b - - 0 1", 150 },
    { "4k3/8/8/8/8/1p6/1P6/B3K3 w - - 0 1", -200 },
    { "4k3/8/8/8/8/8/6P1/4K2B w - - 0 1", -150 },
    { "4k2b/6p1/8/8/8/8/8/4K3 w - - 0 1", 150 },
    { "b3k3/1p6/1N6/8/8/8/8/4K3 b - - 0 1", -200 },
    { "4k2b/6p1/8/8/8/8/1P6/B3K3 w - - 0 1", 0 }, // both sides trapped
    { "4k3/8/8/8/8/8/2P5/B3K3 w - - 0 1", 0 },    // no pawn in front
    { "4k3/8/8/8/8/8/1p6/B3K3 w - - 0 1", 0 },    // the enemy's pawn
    { "4k3/8/8/8/8/8/1P6/1B2K3 w - - 0 1", 0 },   // not in the corner
  };
  for (const Case& c : cases)
  {
    StateInfo st;
    Position pos;
    pos.set(c.fen, true, &st, nullptr);
    EXPECT_EQ(NNUE::fix_FRC(pos), c.correction) << c.fen;
  }
}

TEST_F(NnueOutput, EvaluateUsesTheNetworkWithCorrectionAndClamp) {
  const bool savedUse = Eval::useNNUE;
  Eval::useNNUE = true;

  const char* trapped = "4k3/8/8/8/8/8/1P6/B3K3 w - - 0 1";
  StateInfo st1, st2;
  Position standard, chess960;
  standard.set(trapped, false, &st1, nullptr);
  chess960.set(trapped, true, &st2, nullptr);
  // The same placement gets no correction in standard chess; only the Chess960 flag brings in the
  // 150 for the bishop on a1 behind b2.
  EXPECT_EQ(Eval::evaluate(standard), NNUE::evaluate(standard, true));
  EXPECT_EQ(Eval::evaluate(chess960), NNUE::evaluate(chess960, true) - 150);

  // A network value beyond the tablebase bounds is clamped (positions cache accumulators,
  // so a reloaded network needs a fresh one)
  ASSERT_TRUE(load("huge", material_network(0, 700000)));
  StateInfo st3;
  Position fresh;
  fresh.set(trapped, false, &st3, nullptr);
  // Material contributes 0 and the extra bishop keeps the layers' weight at 128, so the raw value
  // is 43750.
  EXPECT_EQ(NNUE::evaluate(fresh, true), 700000 * 128 / 2048);
  EXPECT_EQ(Eval::evaluate(fresh), VALUE_TB_WIN_BOUND - 1);

  Eval::useNNUE = savedUse;
}

// Network for the trace: each listed piece is worth exactly its value, in internal units.
struct TracedPiece {
  Square s;
  Piece pc;
  int value;
};

// The weight is set only for the owner's view of the piece, and evaluation halves the difference
// of the two views. A pawn of 300 stores 9600, gives 4800 after halving, and 4800 x 128 / 2048 =
// 300 again.
NetworkFile trace_network(const std::vector<TracedPiece>& pieces, Square wksq, Square bksq,
                          std::int32_t positional) {
  NetworkFile net;
  for (const TracedPiece& p : pieces)
  {
    Color own = color_of(p.pc);
    IndexType f = HalfKAv2_hm::make_index(own, p.s, p.pc, own == WHITE ? wksq : bksq);
    for (std::size_t b = 0; b < NetworkFile::Buckets; ++b)
      net.psqtWeights[f * NetworkFile::Buckets + b] = 32 * p.value;
  }
  for (auto& stack : net.stacks)
    stack.outputBias = positional;
  return net;
}

// Returns up to count lines after the first occurrence of marker, none if it is missing. A marker
// should end with a newline, or the first entry is the rest of its line. Callers check the size
// before indexing.
std::vector<std::string> lines_after(const std::string& text, const std::string& marker, int count) {
  std::vector<std::string> lines;
  std::size_t at = text.find(marker);
  if (at == std::string::npos)
    return lines;
  std::istringstream is(text.substr(at + marker.size()));
  std::string line;
  while (int(lines.size()) < count && std::getline(is, line))
    lines.push_back(line);
  return lines;
}

TEST(NnueTrace, PieceValuesAndBucketTableThroughEval) {
  const std::vector<TracedPiece> pieces = {
    { SQ_A2, W_PAWN, 300 },
    { SQ_B1, W_BISHOP, 2300 },
    { SQ_C1, W_KNIGHT, 26000 },
    { SQ_D1, W_ROOK, 0 },
    { SQ_D8, B_KNIGHT, 300 },
  };
  TestSupport::init_engine_tables();
  TestSupport::TempDir dir;
  ASSERT_TRUE(trace_network(pieces, SQ_E1, SQ_E8, -6656).write(dir.file("trace.nnue")));

  auto r = TestSupport::run_engine({},
                                   "setoption name EvalFile value trace.nnue\n"
                                   "position fen 3nk3/8/8/8/8/8/P7/1BNRK3 w - - 0 1\neval\nquit\n",
                                   dir.path());
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("info string NNUE evaluation using trace.nnue (read from " + dir.file("trace.nnue")
                       + ") enabled\n"),
            std::string::npos)
    << r.out;

  auto board = lines_after(r.out, " NNUE derived piece values:\n", 25);
  ASSERT_EQ(board.size(), 25u) << r.out;
  EXPECT_EQ(board[0], "+-------+-------+-------+-------+-------+-------+-------+-------+");
  EXPECT_EQ(board[1], "|       |       |       |   n   |   k   |       |       |       |");
  EXPECT_EQ(board[2], "|       |       |       | -1.44 |       |       |       |       |");
  EXPECT_EQ(board[19], "|   P   |       |       |       |       |       |       |       |");
  EXPECT_EQ(board[20], "| +1.44 |       |       |       |       |       |       |       |");
  EXPECT_EQ(board[22], "|       |   B   |   N   |   R   |   K   |       |       |       |");
  EXPECT_EQ(board[23], "|       | +11.0 | +125  |  0.00 |       |       |       |       |");
  EXPECT_EQ(board[24], board[0]);

  auto table = lines_after(r.out, " NNUE network contributions (White to move)\n", 13);
  ASSERT_EQ(table.size(), 13u) << r.out;
  EXPECT_EQ(table[1], "|   Bucket   |  Material  | Positional |   Total    |");
  EXPECT_EQ(table[4], "|  0         |  +136.06   |  -  2.00   |  +134.06   |");
  EXPECT_EQ(table[5], "|  1         |  +136.06   |  -  2.00   |  +134.06   | <-- this bucket is used");
  EXPECT_EQ(table[11], "|  7         |  +136.06   |  -  2.00   |  +134.06   |");
  EXPECT_EQ(table[12], "+------------+------------+------------+------------+");

  // Material is a knight and more apart, so no weight moves to the layers
  EXPECT_NE(r.out.find("NNUE evaluation        +134.06 (white side)\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Final evaluation       +134.06 (white side) [with scaled NNUE, hybrid, ...]\n"),
            std::string::npos)
    << r.out;
}

} // namespace
