#ifndef CONSOLE_H_INCLUDED
#define CONSOLE_H_INCLUDED

#include <iostream>
#include <ostream>
#include <string>

namespace Kordavin {

// Every console line is written whole: sync_cout takes the output lock, sync_endl ends
// the line and gives the lock back.
enum SyncCout {
  OUTPUT_LOCK,
  OUTPUT_UNLOCK
};
std::ostream& operator<<(std::ostream&, SyncCout);

#define sync_cout std::cout << OUTPUT_LOCK
#define sync_endl std::endl \
                    << OUTPUT_UNLOCK

// The debug log: a copy of the console's input (">> ") and output ("<< ") in a file.
namespace Logger {
void start(const std::string& fname);
void log_input(const std::string& line); // One line the engine has read
} // namespace Logger

} // namespace Kordavin

#endif // #ifndef CONSOLE_H_INCLUDED
