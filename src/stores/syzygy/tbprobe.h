#ifndef TBPROBE_H_INCLUDED
#define TBPROBE_H_INCLUDED

#include <ostream>
#include <string>

#include "board/position.h"
#include "search/search.h"

namespace Kordavin::Tablebases {

enum WDLScore {
  WDLLoss        = -2, // Loss
  WDLBlessedLoss = -1, // Loss, but draw under the 50-move rule
  WDLDraw        =  0, // Draw
  WDLCursedWin   =  1, // Win, but draw under the 50-move rule
  WDLWin         =  2, // Win
};

// Possible states after a probing operation
enum ProbeState {
  FAIL              =  0, // Probe failed (missing or unusable table)
  OK                =  1, // Probe successful
  CHANGE_STM        = -1, // DTZ should check the other side
  ZEROING_BEST_MOVE =  2  // Best move zeroes DTZ (capture or pawn move)
};

extern int MaxCardinality;

// Settings of the current search, written by rank_root_moves.
extern int Cardinality;
extern int ProbeDepth;
extern bool UseRule50;
extern bool RootInTB;

void init(const std::string& paths);
WDLScore probe_wdl(Position& pos, ProbeState* result);
int probe_dtz(Position& pos, ProbeState* result);
bool root_probe(Position& pos, Search::RootMoves& rootMoves);
bool root_probe_wdl(Position& pos, Search::RootMoves& rootMoves);
void rank_root_moves(Position& pos, Search::RootMoves& rootMoves);

// Number of occupied registry slots (one per material key, symmetric tables share one).
int registry_slots();

std::ostream& operator<<(std::ostream& os, WDLScore wdl);
std::ostream& operator<<(std::ostream& os, ProbeState state);

} // namespace Kordavin::Tablebases

#endif // #ifndef TBPROBE_H_INCLUDED
