#include <string>

#include <sys/stat.h>

#include "board/paths.h"

namespace Kordavin {

namespace Utility {

std::string myFolder;

void init(const char* argv0) {
  std::string p = argv0 ? argv0 : "";
  size_t pos = p.find_last_of('/');
  if (pos != std::string::npos)
    myFolder = p.substr(0, pos);
}

std::string unquote(const std::string& s) {
  if (s.size() >= 3 && (s.front() == '"' || s.front() == '\'') && s.back() == s.front())
    return s.substr(1, s.size() - 2);
  return s;
}

// Text from a file or a GUI echoed on the console: control and non-ASCII bytes become '?'.
std::string printable(const std::string& s) {
  std::string shown = s;
  for (char& c : shown)
    if (c < ' ' || c > '~')
      c = '?';
  return shown;
}

std::string map_path(const std::string& path) {
  if (!path.empty() && !myFolder.empty() && path.find('/') == std::string::npos)
    return myFolder + "/" + path;
  return path;
}

bool file_exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

} // namespace Utility

} // namespace Kordavin
