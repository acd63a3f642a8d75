#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "board/position.h"
#include "search/search.h"
#include "search/tb_root_ranking.h"
#include "search/thread.h"
#include "search/time_management.h"
#include "search/tt.h"
#include "board/notation.h"

namespace Kordavin {

namespace {

constexpr int TbScoreShownLimit = 19759; // Scores beyond are mates, shown as such

// The root is ranked from the tablebases (scores then come from tbScore).
bool root_in_tablebases() { return Tablebases::RootInTB; }

} // namespace


// The "info" lines of the MultiPV lines of the thread that owns pos.
std::string UCI::pv(const Position& pos, Depth depth, Value alpha, Value beta) {

  std::stringstream ss;
  TimePoint elapsed = Time.elapsed() + 1;
  const Search::RootMoves& rootMoves = thread_of(pos)->rootMoves;
  size_t pvIdx = thread_of(pos)->pvIdx;
  size_t multiPV = std::min(size_t(Search::Config.multiPV), rootMoves.size());
  uint64_t nodesSearched = Threads.nodes_searched();
  bool rootInTB = root_in_tablebases();
  uint64_t tbHits = Threads.tb_hits() + (rootInTB ? rootMoves.size() : 0);
  bool showWDL = Search::Config.showWDL;

  for (size_t i = 0; i < multiPV; ++i)
  {
    bool updated = rootMoves[i].score != -VALUE_INFINITE;

    if (depth == 1 && !updated && i > 0)
      continue;

    Depth d = updated ? depth : std::max(1, depth - 1);
    Value v = updated ? rootMoves[i].score : rootMoves[i].previousScore;

    if (v == -VALUE_INFINITE)
      v = VALUE_ZERO;

    bool tb = rootInTB && std::abs(v) <= TbScoreShownLimit;
    v = tb ? rootMoves[i].tbScore : v;

    if (ss.rdbuf()->in_avail()) // Not at first line
      ss << "\n";

    ss << "info"
       << " depth " << d
       << " seldepth " << rootMoves[i].selDepth
       << " multipv " << i + 1
       << " score " << UCI::value(v, rootMoves[i].previousScore);

    // Strict parsers look for the bound right after the score
    if (!tb && i == pvIdx)
      ss << (v >= beta ? " lowerbound" : v <= alpha ? " upperbound"
                                                    : "");

    if (showWDL)
      ss << UCI::wdl(v, pos.game_ply());

    ss << " nodes " << nodesSearched
       << " nps " << nodesSearched * 1000 / elapsed;

    if (elapsed > 1000) // Earlier makes little sense
      ss << " hashfull " << TT.hashfull();

    ss << " tbhits " << tbHits
       << " time " << elapsed
       << " pv";

    for (Move m : rootMoves[i].pv)
      ss << " " << UCI::move(m, pos.is_chess960());
  }

  return ss.str();
}

} // namespace Kordavin
