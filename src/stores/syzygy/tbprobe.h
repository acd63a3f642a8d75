#ifndef TBPROBE_H_INCLUDED
#define TBPROBE_H_INCLUDED

#include <ostream>
#include <string>

#include "board/position.h"

namespace Kordavin::Tablebases {

enum WDLScore {
  WDLLoss = -2,        // Loss
  WDLBlessedLoss = -1, // Loss, but draw under the 50-move rule
  WDLDraw = 0,         // Draw
  WDLCursedWin = 1,    // Win, but draw under the 50-move rule
  WDLWin = 2,          // Win
};

// The result for the other side.
inline WDLScore operator-(WDLScore d) { return WDLScore(-int(d)); }

// Possible states after a probing operation
enum ProbeState {
  FAIL = 0,             // Probe failed (missing or unusable table)
  OK = 1,               // Probe successful
  CHANGE_STM = -1,      // DTZ should check the other side
  ZEROING_BEST_MOVE = 2 // Best move zeroes DTZ (capture or pawn move)
};

extern int MaxCardinality;

void init(const std::string& paths);
WDLScore probe_wdl(Position& pos, ProbeState* result);
int probe_dtz(Position& pos, ProbeState* result);

// Plies to zeroing before a zeroing move with the given result.
int dtz_to_zeroing(WDLScore wdl);
bool is_mate(const Position& pos);

// Number of occupied registry slots (one per material key, symmetric tables share one).
int registry_slots();

std::ostream& operator<<(std::ostream& os, WDLScore wdl);
std::ostream& operator<<(std::ostream& os, ProbeState state);

} // namespace Kordavin::Tablebases

#endif // #ifndef TBPROBE_H_INCLUDED
