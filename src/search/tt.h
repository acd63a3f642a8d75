#ifndef TT_H_INCLUDED
#define TT_H_INCLUDED

#include <cstddef>
#include <cstdint>
#include <string>

#include "board/types.h"

namespace Kordavin {

// The high half of a 128-bit product: maps a key onto [0, b) without a division.
inline uint64_t mul_hi64(uint64_t a, uint64_t b) {
  __extension__ typedef unsigned __int128 uint128;
  return ((uint128)a * (uint128)b) >> 64;
}

// One slot of the table. The byte layout is also the hash file format, so it is
// fixed: key, depth8, genBound8, move16, value16, eval16 (little-endian, 16 bytes).
struct HashEntry {

  Move move() const { return Move(move16); }
  Value value() const { return Value(value16); }
  Value eval() const { return Value(eval16); }
  Depth depth() const { return Depth(depth8) + DEPTH_STORE_BIAS; }
  bool is_pv() const { return genBound8 & 0x4; }
  Bound bound() const { return Bound(genBound8 & 0x3); }

  // v is already converted for storage; ev is VALUE_NONE when there is no evaluation;
  // generation is the owning table's.
  void save(Key k, Value v, bool pv, Bound b, Depth d, Move m, Value ev, uint8_t generation);

  uint64_t key;
  uint8_t depth8;
  uint8_t genBound8;
  uint16_t move16;
  int16_t value16;
  int16_t eval16;
};

static_assert(sizeof(HashEntry) == 16, "HashEntry must be 16 bytes");

constexpr int ClusterSize = 2;

// Two slots share one half of a 64-byte cache line.
struct HashCluster {
  HashEntry entry[ClusterSize];
};

static_assert(sizeof(HashCluster) == 32, "HashCluster must be 32 bytes");

class TranspositionTable {

  static constexpr unsigned AGE_STEP = 8;                      // low 3 bits hold bound and PV flag
  static constexpr unsigned GENERATION_CYCLE = 255 + AGE_STEP; // keeps age arithmetic wrap-safe
  static constexpr unsigned GENERATION_MASK = 0xF8;

public:
  ~TranspositionTable();

  void new_search() { generation8 = uint8_t(generation8 + AGE_STEP); }
  HashEntry* probe(Key key, bool& found) const;
  int hashfull() const;
  void resize(size_t mbSize);
  void clear();
  void clear(size_t workerCount);

  HashCluster* cluster_of(Key key) const {
    return &table[mul_hi64(key, clusterCount)];
  }

  // Age of an entry in generation steps of 8: 0 for the current search.
  int age(const HashEntry* e) const {
    return (GENERATION_CYCLE + generation8 - e->genBound8) & GENERATION_MASK;
  }

  // Raw access for saving, loading and seeding the table.
  HashCluster* clusters() const { return table; }
  uint64_t cluster_count() const { return clusterCount; }
  uint8_t generation() const { return generation8; }
  void set_generation(uint8_t g) { generation8 = uint8_t(g & GENERATION_MASK); }

  // The hash file: the raw table, and analysed positions to seed it from.
  void save() const;
  void load();
  void load_epd_to_hash();

  std::string fileName = "hash.hsh";

  // Pushed in by the front end: "Hash", the size the thread pool gives the table when it
  // is rebuilt; "Threads", the workers that clear it; "UCI_Chess960", how EPD seeding
  // reads castling rights.
  size_t sizeMB = 16;
  size_t clearWorkers = 1;
  bool chess960 = false;

private:
  uint64_t clusterCount = 0;
  HashCluster* table = nullptr;
  uint8_t generation8 = 0;
};

extern TranspositionTable TT;


inline HashEntry* TranspositionTable::probe(Key key, bool& found) const {

  HashEntry* const tte = cluster_of(key)->entry;

  for (int i = 0; i < ClusterSize; ++i)
    if (tte[i].key == key || !tte[i].depth8)
    {
      tte[i].genBound8 = uint8_t(generation8 | (tte[i].genBound8 & 0x7));
      found = bool(tte[i].depth8);
      return &tte[i];
    }

  // Replace the slot that is shallowest once its age is charged against its depth
  HashEntry* replace = tte;
  for (int i = 1; i < ClusterSize; ++i)
    if (replace->depth8 - age(replace)
        > tte[i].depth8 - age(&tte[i]))
      replace = &tte[i];

  found = false;
  return replace;
}

} // namespace Kordavin

#endif // #ifndef TT_H_INCLUDED
