#ifndef TOOLS_COMMON_NUMBERS_H_INCLUDED
#define TOOLS_COMMON_NUMBERS_H_INCLUDED

#include <algorithm>
#include <climits>
#include <limits>
#include <string>
#include <type_traits>

namespace Kordavin::Tools {

constexpr long long NoUpperBound = LLONG_MAX;

// A whole decimal number within [low, high]: optional '-', digits, nothing else (no spaces,
// no fraction, no exponent). False on anything else, on overflow too.
bool parse_integer(const std::string& text, long long low, long long high, long long& value);

// A finite decimal number within [low, high], the whole text.
bool parse_real(const std::string& text, double low, double high, double& value);

// "bad value for NAME: TEXT (need ...)", saying what the argument takes
std::string integer_problem(const std::string& name, const std::string& text, long long low, long long high);
std::string real_problem(const std::string& name, const std::string& text, double low, double high);

// Reads the argument called name into value; returns "" or the message for the user. The
// bounds are narrowed to what T holds, so that no value is cut short on the way in.
template<typename T>
std::string read_integer(const std::string& name, const std::string& text, long long low, long long high,
                         T& value) {
  static_assert(std::is_integral_v<T>, "read_integer reads whole numbers");
  if constexpr (std::is_signed_v<T> || sizeof(T) < sizeof(long long))
  {
    high = std::min<long long>(high, static_cast<long long>(std::numeric_limits<T>::max()));
    low = std::max<long long>(low, static_cast<long long>(std::numeric_limits<T>::min()));
  }
  else
    low = std::max(low, 0LL);
  long long v = 0;
  if (!parse_integer(text, low, high, v))
    return integer_problem(name, text, low, high);
  value = static_cast<T>(v);
  return "";
}

inline std::string read_real(const std::string& name, const std::string& text, double low, double high,
                             double& value) {
  return parse_real(text, low, high, value) ? "" : real_problem(name, text, low, high);
}

} // namespace Kordavin::Tools

#endif
