#include "tool.h"

#include <cstdlib>
#include <iostream>

namespace Kordavin::Tools {

void Tool::answer_help(int argc, char* argv[]) const {
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]) == "--help" || std::string(argv[i]) == "-h")
    {
      std::cout << usageText << std::flush;
      std::exit(0);
    }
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
