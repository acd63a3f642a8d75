#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <thread>
#include <vector>

#include "board/memory.h"
#include "search/thread.h"
#include "search/tt.h"

namespace Kordavin {

TranspositionTable TT; // Our global transposition table

namespace {

constexpr size_t ClustersPerMB = 1024 * 1024 / sizeof(HashCluster);
constexpr int HashfullSample = 1000;
constexpr int ShallowerKeepMargin = 4; // a bounded result this much shallower keeps the old one

} // namespace


// The move survives a result without one; the rest survives a shallower bounded result.
void HashEntry::save(Key k, Value v, bool pv, Bound b, Depth d, Move m, Value ev, uint8_t generation) {

  if (m || k != key)
    move16 = uint16_t(m);

  // Clamped so that an out-of-range depth can neither wrap nor mark the slot empty
  const int stored = std::clamp(d - DEPTH_STORE_BIAS, 1, 255);

  if (b == BOUND_EXACT
      || k != key
      || stored > depth8 - ShallowerKeepMargin)
  {
    key = k;
    depth8 = uint8_t(stored);
    genBound8 = uint8_t(generation | uint8_t(pv) << 2 | b);
    value16 = int16_t(v);
    eval16 = int16_t(ev);
  }
}


TranspositionTable::~TranspositionTable() {
  aligned_large_pages_free(table);
}


// Replaces the table by an empty one of mbSize megabytes; ends the process when
// the memory is not available.
void TranspositionTable::resize(size_t mbSize) {

  // The table may not be freed under a running search
  if (!Threads.empty())
    Threads.main()->wait_for_search_finished();

  aligned_large_pages_free(table);
  table = nullptr;
  clusterCount = 0;

  table = static_cast<HashCluster*>(aligned_large_pages_alloc(mbSize * 1024 * 1024));
  if (!table)
  {
    std::cerr << "Failed to allocate " << mbSize
              << "MB for transposition table." << std::endl;
    std::exit(EXIT_FAILURE);
  }

  clusterCount = mbSize * ClustersPerMB;
  clear();
}


// Zeroes the table with one worker per configured search thread; the generation stays.
void TranspositionTable::clear() {
  clear(clearWorkers);
}

void TranspositionTable::clear(size_t threadCount) {

  assert(threadCount > 0);

  const size_t stride = clusterCount / threadCount;
  std::vector<std::thread> workers;

  for (size_t idx = 0; idx < threadCount; ++idx)
    workers.emplace_back([this, idx, threadCount, stride]() {
      const size_t start = stride * idx;
      const size_t len = idx != threadCount - 1 ? stride : clusterCount - start;
      std::memset(static_cast<void*>(&table[start]), 0, len * sizeof(HashCluster));
    });

  for (std::thread& th : workers)
    th.join();
}


// Per mille of the sampled slots written in the current search.
int TranspositionTable::hashfull() const {

  const uint64_t sample = std::min<uint64_t>(HashfullSample, clusterCount);
  int cnt = 0;

  for (uint64_t i = 0; i < sample; ++i)
    for (const HashEntry& e : table[i].entry)
      cnt += e.depth8 && (e.genBound8 & GENERATION_MASK) == generation8;

  return cnt / ClusterSize;
}

} // namespace Kordavin
