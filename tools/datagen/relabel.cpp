#include "relabel.h"

#include <algorithm>
#include <cstdlib>

#include "board.h"

namespace Kordavin::Datagen {

namespace {

constexpr int MaxScore = 32000; // as the generator clamps its scores

} // namespace

std::string relabel_block(SearchThread& engine, const Search::LimitsType& limits,
                          std::vector<TrainingRecord>& block, long long firstIndex, RelabelCounts& counts) {
  engine.new_game();
  Match::Board board;
  for (std::size_t i = 0; i < block.size(); ++i)
  {
    TrainingRecord& r = block[i];
    std::string fen = fen_of(r);
    std::string problem = board.set(fen);
    if (!problem.empty())
      return "record " + std::to_string(firstIndex + (long long)i) + " is not a legal position (" + fen
             + "): " + problem;
    SearchResult s = engine.think(board, limits);
    // Mates are not training targets (the generator records none); without a move there is
    // no search score either
    if (s.mate || s.bestmove == MOVE_NONE)
    {
      ++counts.kept;
      continue;
    }
    counts.scoreChange += std::abs(s.score - r.score);
    r.score = std::int16_t(std::clamp(s.score, -MaxScore, MaxScore));
    ++counts.rescored;
  }
  return "";
}

} // namespace Kordavin::Datagen
