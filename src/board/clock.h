#ifndef CLOCK_H_INCLUDED
#define CLOCK_H_INCLUDED

#include <chrono>
#include <cstdint>

namespace Kordavin {

using TimePoint = std::chrono::milliseconds::rep; // A value in milliseconds
static_assert(sizeof(TimePoint) == sizeof(int64_t), "TimePoint should be 64 bits");

// Milliseconds of the monotonic clock.
inline TimePoint now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

} // namespace Kordavin

#endif // #ifndef CLOCK_H_INCLUDED
