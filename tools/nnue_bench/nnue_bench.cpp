// Times network evaluations, refreshes and the layers alone, or writes the random network.
// Without a file a random network in the engine's format is used; the timings hardly
// depend on the parameter values. Each figure is the fastest of several rounds.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <sstream>
#include <vector>

#include "board/bitboards.h"
#include "evaluation/evaluate_nnue.h"
#include "board/random.h"
#include "board/clock.h"
#include "board/move_generation.h"
#include "network_file.h"
#include "board/cpu_features.h"
#include "evaluation/nnue/nnue_architecture.h"
#include "evaluation/nnue/nnue_kernels.h"
#include "evaluation/nnue/nnue_feature_transformer.h"
#include "board/position.h"
#include "frontend/uci.h"
#include "frontend/ucioption.h"
#include "frontend/startup.h"
#include "common/timing.h"
#include "common/tool.h"

using namespace Kordavin;
namespace NNUE = Kordavin::Eval::NNUE;

namespace {

constexpr int GamePlies = 120;
constexpr int Games = 40;
constexpr int Rounds = 20;
constexpr int LayerSampleEvery = 32; // 4761 positions give 148 samples, 300 KB

const Tools::Tool ThisTool("talox_nnue_bench",
                           "Usage: talox_nnue_bench [NETWORK]   times evaluations, refreshes and the layers alone\n"
                           "       talox_nnue_bench --write FILE writes the random network, for engine benchmarks\n"
                           "  Without NETWORK a random network in the engine's format is timed.\n");

using Tools::seconds_since;

// Random games from the start position, as move lists; kings move only when nothing else
// can, so that evaluations after the moves measure incremental updates.
std::vector<std::vector<Move>> random_games() {
  PRNG rng(12345);
  std::vector<std::vector<Move>> games;
  for (int g = 0; g < Games; ++g)
  {
    std::deque<StateInfo> states(1);
    Position pos;
    pos.set(StartPositionFen, false, &states.back(), nullptr);
    std::vector<Move> moves;
    for (int ply = 0; ply < GamePlies; ++ply)
    {
      GeneratedMoves<LEGAL> legal(pos);
      if (!legal.size())
        break;
      std::vector<Move> choice;
      for (const ExtMove& m : legal)
        if (type_of(pos.moved_piece(m.move)) != KING)
          choice.push_back(m.move);
      if (choice.empty())
        choice.push_back(legal.begin()->move);
      Move m = choice[rng.rand<unsigned>() % choice.size()];
      states.emplace_back();
      pos.do_move(m, states.back());
      moves.push_back(m);
    }
    games.push_back(moves);
  }
  return games;
}

// Plays every game, evaluating after each move: one incremental update per evaluation.
// The fastest round counts, so that other load on the machine hardly shows.
template<typename Eval>
double per_incremental_eval(const std::vector<std::vector<Move>>& games, Eval eval, long& count) {
  volatile int sink = 0;
  double best = 1e30;
  for (int round = 0; round < Rounds; ++round)
  {
    count = 0;
    auto start = std::chrono::steady_clock::now();
    for (const auto& game : games)
    {
      std::deque<StateInfo> states(1);
      Position pos;
      pos.set(StartPositionFen, false, &states.back(), nullptr);
      sink = sink + eval(pos);
      for (Move m : game)
      {
        states.emplace_back();
        pos.do_move(m, states.back());
        sink = sink + eval(pos);
        ++count;
      }
    }
    best = std::min(best, seconds_since(start));
  }
  return best / double(count);
}

// Replays every game, calling visit on the position after each move.
template<typename Visit>
void for_each_position(const std::vector<std::vector<Move>>& games, Visit visit) {
  for (const auto& game : games)
  {
    std::deque<StateInfo> states(1);
    Position pos;
    pos.set(StartPositionFen, false, &states.back(), nullptr);
    for (Move m : game)
    {
      states.emplace_back();
      pos.do_move(m, states.back());
      visit(pos);
    }
  }
}

// Sums both perspectives of every position from scratch, as a refresh without cache does.
template<bool Simd>
double per_refresh(const std::vector<std::vector<Move>>& games, long& count) {
  const NNUE::FeatureTransformer& ft = *NNUE::feature_transformer();
  auto acc = std::make_unique<NNUE::Accumulator>();
  count = 0;
  double total = 0;
  for_each_position(games, [&](const Position& pos) {
    double best = 1e30;
    for (int round = 0; round < Rounds; ++round)
    {
      auto start = std::chrono::steady_clock::now();
      ft.refresh_accumulator<Simd>(pos, WHITE, *acc);
      ft.refresh_accumulator<Simd>(pos, BLACK, *acc);
      best = std::min(best, seconds_since(start));
    }
    total += best;
    ++count;
  });
  return total / double(count);
}

// The layers alone, on the transformed inputs of a sample of positions: the clipped bytes
// are computed once, few enough to stay in cache, then each sample's bucket stack is timed.
template<bool Simd>
double per_layer_pass(const std::vector<std::vector<Move>>& games, long& count) {
  using namespace NNUE;
  struct Input {
    TransformedFeatures features;
    int bucket;
  };
  std::vector<std::unique_ptr<Input>> inputs;
  count = 0;
  for_each_position(games, [&](const Position& pos) {
    if (++count % LayerSampleEvery)
      return;
    auto in = std::make_unique<Input>();
    in->bucket = bucket_of(pos);
    feature_transformer()->transform<Simd>(pos, in->features, in->bucket);
    inputs.push_back(std::move(in));
  });
  alignas(CacheLineSize) char buffer[Network::BufferSize];
  volatile int sink = 0;
  double best = 1e30;
  for (int round = 0; round < Rounds * LayerSampleEvery; ++round)
  {
    auto start = std::chrono::steady_clock::now();
    for (const auto& in : inputs)
      sink = sink + layer_stack(in->bucket)->template propagate<Simd>(in->features, buffer)[0];
    best = std::min(best, seconds_since(start));
  }
  count = long(inputs.size());
  return best / double(count);
}

} // namespace

int main(int argc, char* argv[]) {
  ThisTool.answer_help(argc, argv);
  const bool write = argc > 1 && std::string(argv[1]) == "--write";
  if (argc > (write ? 3 : 2) || (write && argc < 3))
    ThisTool.fail_usage(write ? "--write needs exactly one file" : "too many arguments");
  init_engine_tables();

  if (write)
  {
    if (!TestSupport::NetworkFile::random(1).write(argv[2]))
      ThisTool.fail(std::string("cannot write ") + argv[2]);
    return 0;
  }

  std::string bytes;
  if (argc > 1)
  {
    std::ifstream in(argv[1], std::ios::binary);
    if (!in)
      ThisTool.fail(std::string("cannot read ") + argv[1]);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  else
    bytes = TestSupport::NetworkFile::random(1).bytes();

  std::istringstream is(bytes);
  if (!NNUE::load_eval(argc > 1 ? argv[1] : "random", is))
    ThisTool.fail(std::string(argc > 1 ? argv[1] : "the random network") + " is not a network of this engine");

  auto games = random_games();
  auto vector = [](const Position& pos) { return int(NNUE::evaluate(pos, true)); };
  auto scalar = [](const Position& pos) { return int(NNUE::evaluate_scalar(pos, true)); };

  auto none = [](const Position&) { return 0; };
  long n;

  double moves = per_incremental_eval(games, none, n);
  // Every vector path this build has and this processor runs, widest first
  const IsaLevel levels[] = { IsaLevel::AVX512VNNI, IsaLevel::AVX512, IsaLevel::AVXVNNI,
                              IsaLevel::AVX2, IsaLevel::SSSE3 };
  const IsaLevel chosen = network_level();
  for (IsaLevel level : levels)
  {
    if (!NNUE::use_kernels(level))
      continue;
    std::printf("%s code%s:\n", isa_name(level), level == chosen ? " (chosen at start)" : "");
    double inc = per_incremental_eval(games, vector, n) - moves;
    std::printf("  incremental evaluation: %8.0f ns  (%ld evaluations, do_move excluded)\n", inc * 1e9, n);
    double ref = per_refresh<true>(games, n);
    std::printf("  refresh from scratch:   %8.0f ns  (%ld refreshes of both sides, layers excluded)\n",
                ref * 1e9, n);
    double layers = per_layer_pass<true>(games, n);
    std::printf("  layers alone:           %8.0f ns  (%ld passes)\n", layers * 1e9, n);
  }
  NNUE::use_kernels(chosen);
  std::printf("scalar code:\n");
  double incS = per_incremental_eval(games, scalar, n) - moves;
  std::printf("  incremental evaluation: %8.0f ns\n", incS * 1e9);
  double refS = per_refresh<false>(games, n);
  std::printf("  refresh from scratch:   %8.0f ns\n", refS * 1e9);
  double layersS = per_layer_pass<false>(games, n);
  std::printf("  layers alone:           %8.0f ns\n", layersS * 1e9);
  return 0;
}
