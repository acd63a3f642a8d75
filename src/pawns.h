#ifndef PAWNS_H_INCLUDED
#define PAWNS_H_INCLUDED

#include "misc.h"
#include "types.h"

namespace Kordavin {

class Position;

namespace Pawns {

// Pawn structure and king shelter, cached per pawn key.
struct Entry {
  Key key;
};

using Table = HashTable<Entry, 131072>;

Entry* probe(const Position& pos);

} // namespace Pawns

} // namespace Kordavin

#endif // #ifndef PAWNS_H_INCLUDED
