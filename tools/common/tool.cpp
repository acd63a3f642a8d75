#include "tool.h"

#include <cstdlib>
#include <iostream>

namespace Kordavin::Tools {

bool Tool::asks_for_help(const std::vector<std::string>& args) {
  for (const std::string& a : args)
    if (a == "--help" || a == "-h")
      return true;
  return false;
}

void Tool::answer_help(int argc, char* argv[]) const {
  if (!asks_for_help(std::vector<std::string>(argv + 1, argv + argc)))
    return;
  std::cout << usageText << std::flush;
  std::exit(0);
}

void Tool::fail(const std::string& message) const {
  std::cerr << toolName << ": " << message << std::endl;
  std::exit(FailureStatus);
}

void Tool::fail_usage(const std::string& message) const {
  std::cerr << toolName << ": " << message << "\n"
            << usageText << std::flush;
  std::exit(FailureStatus);
}

void Tool::check(const std::string& problem) const {
  if (!problem.empty())
    fail(problem);
}

void progress(const std::string& line) {
  std::cerr << line + "\n"
            << std::flush;
}

} // namespace Kordavin::Tools
