#ifndef UCIOPTION_H_INCLUDED
#define UCIOPTION_H_INCLUDED

#include <cstddef>
#include <iosfwd>
#include <map>
#include <string>

namespace Kordavin {

namespace UCI {

class Option;

// Option names compare without regard to letter case.
struct CaseInsensitiveLess {
  bool operator() (const std::string&, const std::string&) const;
};

using OptionsMap = std::map<std::string, Option, CaseInsensitiveLess>;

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

void init(OptionsMap&);
void setoption(std::istringstream& is);

} // namespace UCI

extern UCI::OptionsMap Options;

} // namespace Kordavin

#endif // #ifndef UCIOPTION_H_INCLUDED
