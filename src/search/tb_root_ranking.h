#ifndef TB_ROOT_RANKING_H_INCLUDED
#define TB_ROOT_RANKING_H_INCLUDED

#include "board/position.h"
#include "search/search.h"
#include "stores/syzygy/tbprobe.h"

namespace Kordavin::Tablebases {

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
