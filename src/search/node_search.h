#ifndef NODE_SEARCH_H_INCLUDED
#define NODE_SEARCH_H_INCLUDED

#include <cstdint>

#include "board/types.h"
#include "search/search.h"

// What the search's own files share: the node searches and the steps that the
// alpha-beta and the quiescence search take alike. Not for use outside src/search/.

namespace Kordavin {

class Position;
struct HashEntry;

namespace Search {

enum NodeType { NonPV, PV, Root };

// Positions near the fifty-move rule take no hash cutoff
constexpr int Rule50NoCutoff = 87;

// The running average of hash hits per thread, in fixed point
constexpr uint64_t HitAverageWindow     = 4096;
constexpr uint64_t HitAverageResolution = 1024;

// Past this, the search writes "currmove" lines and the driver a line at each window change
constexpr TimePoint InfoDelayMs = 3000;

// The alpha-beta search of one node, PV or zero-window, and the root.
template <NodeType nodeType>
Value search(Position& pos, Stack* ss, Value alpha, Value beta, Depth depth, bool cutNode);

// The quiescence search: captures, and at depth 0 quiet checks, until the position is quiet.
template <NodeType nodeType>
Value qsearch(Position& pos, Stack* ss, Value alpha, Value beta, Depth depth);

// Adds a move and the child's principal variation (which may be absent) to a pv.
void update_pv(Move* pv, Move move, const Move* childPv);

// Draws by the fifty-move rule or by repetition within the search, and the ply limit:
// the node's value, or VALUE_NONE to go on.
Value draw_or_ply_limit(const Position& pos, const Stack* ss);

// The side to move can reach a repetition: the node is worth at least a draw.
bool draw_in_reach(const Position& pos, int ply);

// The static evaluation of a node not in check: the hash entry's evaluation (refined by its
// search result when the bound allows), damped as the position nears the fifty-move rule,
// twice on a cycle path.
Value damped_static_eval(const Position& pos, Stack* ss, const HashEntry* tte, Value ttValue, bool cycle);

} // namespace Search

} // namespace Kordavin

#endif // #ifndef NODE_SEARCH_H_INCLUDED
