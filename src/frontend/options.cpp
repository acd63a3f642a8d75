#include <algorithm>
#include <cassert>
#include <cctype>
#include <cstdlib>
#include <iostream>
#include <set>
#include <sstream>

#include "frontend/options.h"

namespace Kordavin {

UCI::OptionsMap Options; // Global object

namespace UCI {

namespace {

// Registration order, used for listing.
size_t insert_order = 0;

[[noreturn]] void unknown_option(const std::string& name) {
  std::cerr << "No option named \"" << name << "\" is registered" << std::endl;
  std::abort();
}

} // namespace


Option& OptionsMap::operator[](const std::string& name) {
  auto it = options.find(name);
  if (it == options.end())
    unknown_option(name);
  return it->second;
}

const Option& OptionsMap::operator[](const std::string& name) const {
  auto it = options.find(name);
  if (it == options.end())
    unknown_option(name);
  return it->second;
}


bool CaseInsensitiveLess::operator()(const std::string& s1, const std::string& s2) const {

  return std::lexicographical_compare(s1.begin(), s1.end(), s2.begin(), s2.end(),
                                      [](char c1, char c2) { return tolower(c1) < tolower(c2); });
}


// The "uci" listing, in registration order.
std::ostream& operator<<(std::ostream& os, const OptionsMap& om) {

  for (size_t idx = 0; idx < om.size(); ++idx)
    for (const auto& it : om)
      if (it.second.idx == idx)
      {
        const Option& o = it.second;
        os << "\noption name " << it.first << " type " << o.type_;

        if (o.type_ == "string" || o.type_ == "check" || o.type_ == "combo")
          os << " default " << o.defaultValue;

        if (o.type_ == "spin")
          os << " default " << int(stof(o.defaultValue))
             << " min " << o.min_
             << " max " << o.max_;

        break;
      }

  return os;
}


Option::Option(const char* v, OnChange f) : type_("string"), min_(0), max_(0), on_change(f) { defaultValue = currentValue = v; }

Option::Option(bool v, OnChange f) : type_("check"), min_(0), max_(0), on_change(f) { defaultValue = currentValue = (v ? "true" : "false"); }

Option::Option(OnChange f) : type_("button"), min_(0), max_(0), on_change(f) {}

Option::Option(double v, int minv, int maxv, OnChange f) : type_("spin"), min_(minv), max_(maxv), on_change(f) { defaultValue = currentValue = std::to_string(v); }

Option::Option(const char* v, const char* cur, OnChange f) : type_("combo"), min_(0), max_(0), on_change(f) {
  defaultValue = v;
  currentValue = cur;
}

Option::operator double() const {
  assert(type_ == "check" || type_ == "spin");
  return (type_ == "spin" ? std::stod(currentValue) : currentValue == "true");
}

Option::operator std::string() const {
  assert(type_ == "string");
  return currentValue;
}

bool Option::operator==(const char* s) const {
  assert(type_ == "combo");
  return !CaseInsensitiveLess()(currentValue, s)
         && !CaseInsensitiveLess()(s, currentValue);
}


void Option::operator<<(const Option& o) {
  *this = o;
  idx = insert_order++;
}


// Validates and stores a new value, then runs the on-change action; invalid values change nothing.
Option& Option::operator=(const std::string& v) {

  assert(!type_.empty());

  if ((type_ != "button" && type_ != "string" && v.empty())
      || (type_ == "check" && v != "true" && v != "false"))
    return *this;

  if (type_ == "spin")
  {
    std::istringstream ss(v);
    double d;
    if (!(ss >> d) || d < min_ || d > max_)
      return *this;
  }

  if (type_ == "combo")
  {
    std::set<std::string, CaseInsensitiveLess> choices;
    std::string token;
    std::istringstream ss(defaultValue);
    while (ss >> token)
      choices.insert(token);
    if (!choices.count(v) || v == "var")
      return *this;
  }

  if (type_ != "button")
    currentValue = v;

  if (on_change)
    on_change(*this);

  return *this;
}

} // namespace UCI

} // namespace Kordavin
