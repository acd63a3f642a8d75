#ifndef PATHS_H_INCLUDED
#define PATHS_H_INCLUDED

#include <string>

namespace Kordavin {

// File names as the options and commands give them.
namespace Utility {
extern std::string myFolder; // The folder of the executable, where bare file names lead

void init(const char* argv0);
std::string unquote(const std::string& s);
std::string printable(const std::string& s);
std::string map_path(const std::string& path);
bool file_exists(const std::string& path);
} // namespace Utility

} // namespace Kordavin

#endif // #ifndef PATHS_H_INCLUDED
