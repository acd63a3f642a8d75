#ifndef OPTIONS_H_INCLUDED
#define OPTIONS_H_INCLUDED

#include <cstddef>
#include <iosfwd>
#include <map>
#include <string>

namespace Kordavin {

namespace UCI {

class Option;

// Option names compare without regard to letter case.
struct CaseInsensitiveLess {
  bool operator()(const std::string&, const std::string&) const;
};

// The registered options by name. Only UCI::init adds options; reading a name that was
// never registered is a bug, and stops the engine with a message naming it.
class OptionsMap {
public:
  using Map = std::map<std::string, Option, CaseInsensitiveLess>;

  Map& definitions() { return options; }
  Option& operator[](const std::string& name);
  const Option& operator[](const std::string& name) const;
  size_t count(const std::string& name) const { return options.count(name); }
  size_t size() const { return options.size(); }
  Map::const_iterator begin() const { return options.begin(); }
  Map::const_iterator end() const { return options.end(); }

private:
  Map options;
};

// One UCI option: its type, default, bounds, current value and on-change action.
class Option {

  typedef void (*OnChange)(const Option&);

public:
  Option(OnChange = nullptr);
  Option(bool v, OnChange = nullptr);
  Option(const char* v, OnChange = nullptr);
  Option(double v, int minv, int maxv, OnChange = nullptr);
  Option(const char* v, const char* cur, OnChange = nullptr);

  Option& operator=(const std::string&);
  void operator<<(const Option&);
  operator double() const;
  operator std::string() const;
  bool operator==(const char*) const;

  const std::string& type() const { return type_; }
  int min() const { return min_; }
  int max() const { return max_; }

private:
  friend std::ostream& operator<<(std::ostream&, const OptionsMap&);

  std::string defaultValue, currentValue, type_;
  int min_, max_;
  size_t idx;
  OnChange on_change;
};

// The "uci" listing, in registration order.
std::ostream& operator<<(std::ostream& os, const OptionsMap& om);

} // namespace UCI

extern UCI::OptionsMap Options;

} // namespace Kordavin

#endif // #ifndef OPTIONS_H_INCLUDED
