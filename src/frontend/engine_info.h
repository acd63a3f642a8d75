#ifndef ENGINE_INFO_H_INCLUDED
#define ENGINE_INFO_H_INCLUDED

#include <string>

namespace Kordavin {

// The engine's name and build, as "uci" and the start-up lines show them.
std::string engine_info(bool to_uci = false);
std::string compiler_info();
void show_logo();

namespace SysInfo {
std::string os_info();
std::string processor_brand();
} // namespace SysInfo

namespace CommandLine {
void init(int argc, char* argv[]);

extern std::string binaryDirectory;  // path of the executable directory
extern std::string workingDirectory; // path of the working directory
extern std::string argv0;
} // namespace CommandLine

} // namespace Kordavin

#endif // #ifndef ENGINE_INFO_H_INCLUDED
