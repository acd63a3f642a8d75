#include "timing.h"

#include <cstdio>

namespace Kordavin::Tools {

namespace {

// 9999 hours and more are all "too long": a rate near zero gives such estimates
constexpr double LongestShownSeconds = 9999.0 * 3600 + 59 * 60 + 59;

} // namespace

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string format_duration(double seconds) {
  long long s = !(seconds > 0) ? 0 : seconds >= LongestShownSeconds ? (long long)LongestShownSeconds
                                                                    : (long long)seconds;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%lldh%02lldm%02llds", s / 3600, s / 60 % 60, s % 60);
  return buf;
}

} // namespace Kordavin::Tools
