#ifndef HASH_TABLE_H_INCLUDED
#define HASH_TABLE_H_INCLUDED

#include <cstdint>
#include <vector>

#include "board/types.h"

namespace Kordavin {

// A per-thread cache indexed by the low bits of a key; a colliding key overwrites the slot.
template<class Entry, int Size>
struct HashTable {
  Entry* operator[](Key key) { return &table[uint32_t(key) & (Size - 1)]; }

private:
  std::vector<Entry> table = std::vector<Entry>(Size);
};

} // namespace Kordavin

#endif // #ifndef HASH_TABLE_H_INCLUDED
