#ifndef RANDOM_H_INCLUDED
#define RANDOM_H_INCLUDED

#include <cassert>
#include <cstdint>

namespace Kordavin {

// The engine's one pseudo-random generator, xorshift64-star. The magics, the Zobrist keys
// and the books' choices all come from it, so its output sequence may never change.
class PRNG {

  uint64_t s;

  uint64_t rand64() {
    s ^= s >> 12, s ^= s << 25, s ^= s >> 27;
    return s * 2685821657736338717LL;
  }

public:
  PRNG(uint64_t seed) : s(seed) { assert(seed); }

  template<typename T>
  T rand() { return T(rand64()); }

  // Output values only have 1/8th of their bits set on average
  template<typename T>
  T sparse_rand() { return T(rand64() & rand64() & rand64()); }
};

} // namespace Kordavin

#endif // #ifndef RANDOM_H_INCLUDED
