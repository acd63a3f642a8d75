#ifndef TOOLS_COMMON_TOOL_H_INCLUDED
#define TOOLS_COMMON_TOOL_H_INCLUDED

#include <string>
#include <utility>

namespace Kordavin::Tools {

// How every tool talks to its user: the usage on standard output when asked for with --help
// or -h (exit 0); failures as "name: message" on standard error with exit status 1; progress
// as whole lines on standard error, so that standard output carries only the results.
class Tool {
public:
  static constexpr int FailureStatus = 1;

  Tool(std::string name, std::string usage) : toolName(std::move(name)), usageText(std::move(usage)) {}

  const std::string& name() const { return toolName; }

  // Prints the usage and exits 0 when any argument is --help or -h
  void answer_help(int argc, char* argv[]) const;

  [[noreturn]] void fail(const std::string& message) const;
  // A failure caused by the arguments: the message, then the usage
  [[noreturn]] void fail_usage(const std::string& message) const;
  // Fails unless problem is empty: for the messages of read_integer and read_real
  void check(const std::string& problem) const;

private:
  std::string toolName, usageText;
};

// One line of progress on standard error, written whole
void progress(const std::string& line);

} // namespace Kordavin::Tools

#endif
