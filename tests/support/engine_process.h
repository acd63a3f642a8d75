#ifndef TESTS_ENGINE_PROCESS_H_INCLUDED
#define TESTS_ENGINE_PROCESS_H_INCLUDED

#include <string>
#include <vector>

#include "engine_process/engine_process.h"

namespace TestSupport {

// The real talox binary behind two pipes, for end-to-end tests, in a folder of its own.
class EngineProcess : public Kordavin::Tools::EngineProcess {
public:
  explicit EngineProcess(const std::vector<std::string>& args = {},
                         const std::string& workDir = "");
  ~EngineProcess();

private:
  std::string home_; // the engine's own folder, see the constructor
};

// Runs the binary with arguments and stdin text; collects stdout and the exit status.
struct RunResult {
  std::string out;
  int status;
};
// Runs a shell command; standard output and error together, and the exit status.
RunResult run_command(const std::string& cmd);

RunResult run_engine(const std::vector<std::string>& args, const std::string& input,
                     const std::string& workDir = "", int timeoutMs = 60000);

} // namespace TestSupport

#endif
