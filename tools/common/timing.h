#ifndef TOOLS_COMMON_TIMING_H_INCLUDED
#define TOOLS_COMMON_TIMING_H_INCLUDED

#include <chrono>
#include <string>

namespace Kordavin::Tools {

double seconds_since(std::chrono::steady_clock::time_point start);

// "1h02m03s"; a negative or unknown time shows as 0h00m00s, 9999 hours or more as 9999h59m59s
std::string format_duration(double seconds);

} // namespace Kordavin::Tools

#endif
