#ifndef TB_ROOT_RANKING_H_INCLUDED
#define TB_ROOT_RANKING_H_INCLUDED

#include "board/position.h"
#include "search/search.h"
#include "stores/syzygy/tbprobe.h"

namespace Kordavin::Tablebases {

// The tablebase options, pushed in by the front end; rank_root_moves takes them for
// the search it ranks the root for.
struct ProbeSettings {
  int probeDepth = 1; // "SyzygyProbeDepth"
  int probeLimit = 7; // "SyzygyProbeLimit"
  bool rule50 = true; // "Syzygy50MoveRule"
};

extern ProbeSettings Config;

// Settings of the current search, written by rank_root_moves.
extern int Cardinality;
extern int ProbeDepth;
extern bool UseRule50;
extern bool RootInTB;

// Ranks the root moves by the tables when the root is in them (RootInTB), best first;
// otherwise every rank is 0.
void rank_root_moves(Position& pos, Search::RootMoves& rootMoves);

} // namespace Kordavin::Tablebases

#endif // #ifndef TB_ROOT_RANKING_H_INCLUDED
