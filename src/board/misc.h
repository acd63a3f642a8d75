#ifndef MISC_H_INCLUDED
#define MISC_H_INCLUDED

#include <cassert>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <ostream>
#include <string>
#include <vector>

#include "board/types.h"

namespace Kordavin {

class Position;

std::string engine_info(bool to_uci = false);
std::string compiler_info();
void show_logo();
// Inline: a call costs more than the hint itself
inline void prefetch(const void* addr) { __builtin_prefetch(addr); }
void* std_aligned_alloc(size_t alignment, size_t size);
void std_aligned_free(void* ptr);
void* aligned_large_pages_alloc(size_t size);
void aligned_large_pages_free(void* mem);

// A per-thread cache indexed by the low bits of a key; a colliding key overwrites the slot.
template<class Entry, int Size>
struct HashTable {
  Entry* operator[](Key key) { return &table[uint32_t(key) & (Size - 1)]; }

private:
  std::vector<Entry> table = std::vector<Entry>(Size);
};

using TimePoint = std::chrono::milliseconds::rep; // A value in milliseconds
static_assert(sizeof(TimePoint) == sizeof(int64_t), "TimePoint should be 64 bits");

inline TimePoint now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>
        (std::chrono::steady_clock::now().time_since_epoch()).count();
}

enum SyncCout { OUTPUT_LOCK, OUTPUT_UNLOCK };
std::ostream& operator<<(std::ostream&, SyncCout);

#define sync_cout std::cout << OUTPUT_LOCK
#define sync_endl std::endl << OUTPUT_UNLOCK

std::string format_bytes(uint64_t bytes, int decimals);

namespace Logger {
void start(const std::string& fname);
void log_input(const std::string& line); // One line the engine has read
}

namespace SysInfo {
std::string os_info();
std::string processor_brand();
}

namespace CommandLine {
void init(int argc, char* argv[]);

extern std::string binaryDirectory;   // path of the executable directory
extern std::string workingDirectory;  // path of the working directory
extern std::string argv0;
}

namespace Utility {
extern std::string myFolder;

void init(const char* argv0);
std::string unquote(const std::string& s);
std::string printable(const std::string& s);
std::string map_path(const std::string& path);
bool file_exists(const std::string& path);
bool is_game_decided(const Position& pos, Value lastScore);
}

// xorshift64-star pseudo-random number generator.
class PRNG {

  uint64_t s;

  uint64_t rand64() {
    s ^= s >> 12, s ^= s << 25, s ^= s >> 27;
    return s * 2685821657736338717LL;
  }

public:
  PRNG(uint64_t seed) : s(seed) { assert(seed); }

  template<typename T> T rand() { return T(rand64()); }

  // Output values only have 1/8th of their bits set on average
  template<typename T> T sparse_rand() { return T(rand64() & rand64() & rand64()); }
};

inline uint64_t mul_hi64(uint64_t a, uint64_t b) {
  __extension__ typedef unsigned __int128 uint128;
  return ((uint128)a * (uint128)b) >> 64;
}

} // namespace Kordavin

#endif // #ifndef MISC_H_INCLUDED
