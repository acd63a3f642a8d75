#ifndef MATERIAL_H_INCLUDED
#define MATERIAL_H_INCLUDED

#include "misc.h"
#include "types.h"

namespace Kordavin {

class Position;

namespace Material {

// What the evaluation derives from the piece counts alone, cached per material key.
struct Entry {
  Key key;
};

using Table = HashTable<Entry, 8192>;

Entry* probe(const Position& pos);

} // namespace Material

} // namespace Kordavin

#endif // #ifndef MATERIAL_H_INCLUDED
