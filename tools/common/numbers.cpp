#include "numbers.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace Kordavin::Tools {

namespace {

// strtoll and strtod skip leading spaces and take a '+': a command line should not
bool starts_like_a_number(const std::string& text) {
  size_t first = !text.empty() && text[0] == '-' ? 1 : 0;
  return first < text.size() && (std::isdigit(static_cast<unsigned char>(text[first])) || text[first] == '.');
}

std::string number_text(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

std::string bad_value(const std::string& name, const std::string& text, const std::string& need) {
  return "bad value for " + name + ": " + (text.empty() ? "(empty)" : text) + " (need " + need + ")";
}

} // namespace

bool parse_integer(const std::string& text, long long low, long long high, long long& value) {
  if (!starts_like_a_number(text) || text.find('.') != std::string::npos)
    return false;
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(text.c_str(), &end, 10);
  if (*end != '\0' || errno == ERANGE || v < low || v > high)
    return false;
  value = v;
  return true;
}

bool parse_real(const std::string& text, double low, double high, double& value) {
  if (!starts_like_a_number(text))
    return false;
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  if (*end != '\0' || !std::isfinite(v) || v < low || v > high)
    return false;
  value = v;
  return true;
}

std::string integer_problem(const std::string& name, const std::string& text, long long low, long long high) {
  return bad_value(name, text, high == NoUpperBound ? "a whole number of at least " + std::to_string(low) : "a whole number from " + std::to_string(low) + " to " + std::to_string(high));
}

std::string real_problem(const std::string& name, const std::string& text, double low, double high) {
  if (std::isinf(high))
    return bad_value(name, text, std::isinf(low) ? "a number" : "a number of at least " + number_text(low));
  return bad_value(name, text, "a number from " + number_text(low) + " to " + number_text(high));
}

} // namespace Kordavin::Tools
