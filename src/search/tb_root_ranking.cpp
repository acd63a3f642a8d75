#include <algorithm>

#include "board/bitboards.h"
#include "search/tb_root_ranking.h"

namespace Kordavin::Tablebases {

ProbeSettings Config;
int Cardinality;
int ProbeDepth;
bool UseRule50;
bool RootInTB;

namespace {

constexpr int MAX_DTZ = 1000;          // Rank of a sure win at the root
constexpr int RULE50_BOUND = 900;      // Ranks from here on win despite the 50-move rule
constexpr int CURSED_RANK_FLOOR = 803; // Cursed wins score from 3/200 of a pawn up
constexpr int TB_WIN_SCORE = 20800;    // Root score of a win, less a pawn per defending piece
constexpr int WDL_to_rank[] = { -MAX_DTZ, -MAX_DTZ + 101, 0, MAX_DTZ - 101, MAX_DTZ };
constexpr int WDL_to_value[] = { -19760, -2, 0, 2, 19760 };

// Ranks the root moves by DTZ: wins the 50-move rule allows first, then slower
// ones, then draws, losses that may still be saved by the rule, and sure losses.
bool root_probe(Position& pos, Search::RootMoves& rootMoves) {

  ProbeState result = OK;
  StateInfo st;

  int cnt50 = pos.rule50_count();
  bool rep = pos.has_recent_repetition();
  int bound = Config.rule50 ? RULE50_BOUND : 1;
  int us = popcount(pos.pieces(pos.side_to_move()));
  int them = popcount(pos.pieces(~pos.side_to_move()));

  for (auto& m : rootMoves)
  {
    int dtz;
    result = OK;
    pos.do_move(m.pv[0], st);

    if (pos.rule50_count() == 0)
      // A zeroing move: its distance is one of -101, -1, 0, 1, 101
      dtz = dtz_to_zeroing(-probe_wdl(pos, &result));

    else if (pos.is_draw(1))
      // Repetition or 50-move draw in the game history
      dtz = 0;

    else
    {
      // Counted from the root, one ply more than the new position's distance
      int d = probe_dtz(pos, &result);
      dtz = d < 0 ? 1 - d : d > 0 ? -d - 1
                                  : 0;
    }

    if (dtz == 2 && is_mate(pos))
      dtz = 1;

    pos.undo_move(m.pv[0]);

    if (result == FAIL)
      return false;

    int r = dtz > 0   ? (dtz + cnt50 <= 99 && !rep ? MAX_DTZ : MAX_DTZ - (dtz + cnt50))
            : dtz < 0 ? (-dtz * 2 + cnt50 < 100 ? -MAX_DTZ : -MAX_DTZ + (-dtz + cnt50))
                      : 0;
    m.tbRank = r;

    // Cursed wins score at least 1 cp and grow towards 49 cp as the win nears
    m.tbScore = Value(r >= bound   ? TB_WIN_SCORE - PawnValueEg * them
                      : r > 0      ? (std::max(r, CURSED_RANK_FLOOR) * PawnValueEg - 800 * PawnValueEg) / 200
                      : r == 0     ? 0
                      : r > -bound ? (std::min(r, -CURSED_RANK_FLOOR) * PawnValueEg + 800 * PawnValueEg) / 200
                                   : PawnValueEg * us - TB_WIN_SCORE);
  }

  return true;
}

// Ranks the root moves by WDL only, for when DTZ tables are missing.
bool root_probe_wdl(Position& pos, Search::RootMoves& rootMoves) {

  ProbeState result = OK;
  StateInfo st;
  bool rule50 = Config.rule50;

  for (auto& m : rootMoves)
  {
    result = OK;
    pos.do_move(m.pv[0], st);

    WDLScore wdl = pos.is_draw(1) ? WDLDraw : -probe_wdl(pos, &result);

    pos.undo_move(m.pv[0]);

    if (result == FAIL)
      return false;

    m.tbRank = WDL_to_rank[wdl + 2];

    if (!rule50)
      wdl = wdl > WDLDraw   ? WDLWin
            : wdl < WDLDraw ? WDLLoss
                            : WDLDraw;
    m.tbScore = Value(WDL_to_value[wdl + 2]);
  }

  return true;
}

} // namespace

void rank_root_moves(Position& pos, Search::RootMoves& rootMoves) {

  RootInTB = false;
  UseRule50 = Config.rule50;
  ProbeDepth = Config.probeDepth;
  Cardinality = Config.probeLimit;

  // With no table as large as the limit, every table size is probed at any depth
  if (Cardinality > MaxCardinality)
  {
    Cardinality = MaxCardinality;
    ProbeDepth = 0;
  }

  if (Cardinality >= popcount(pos.pieces()) && !pos.can_castle(ANY_CASTLING))
  {
    RootInTB = root_probe(pos, rootMoves);

    if (!RootInTB) // DTZ tables missing: rank by WDL
      RootInTB = root_probe_wdl(pos, rootMoves);
  }

  if (RootInTB)
    std::stable_sort(rootMoves.begin(), rootMoves.end(),
                     [](const Search::RootMove& a, const Search::RootMove& b) { return a.tbRank > b.tbRank; });
  else
    for (auto& m : rootMoves)
      m.tbRank = 0;
}

} // namespace Kordavin::Tablebases
