#ifndef TESTS_ENGINE_PROCESS_H_INCLUDED
#define TESTS_ENGINE_PROCESS_H_INCLUDED

#include <string>
#include <vector>

namespace TestSupport {

// The real talox binary behind two pipes, for end-to-end tests.
class EngineProcess {
public:
  explicit EngineProcess(const std::vector<std::string>& args = {},
                         const std::string& workDir = "");
  ~EngineProcess();

  void send(const std::string& line);
  void close_input();

  // Next output line, or false after timeoutMs or at end of output.
  bool read_line(std::string& line, int timeoutMs = 10000);

  // Reads until a line starts with prefix; returns every line read, the match last.
  std::vector<std::string> read_until(const std::string& prefix, int timeoutMs = 10000);

  // Waits for the process to end and returns its exit status (-1 on timeout or signal).
  int wait_exit(int timeoutMs = 10000);

  int pid() const { return pid_; }

private:
  int pid_ = -1;
  int toChild_ = -1;
  int fromChild_ = -1;
  std::string buffer_;
  bool exited_ = false;
  int status_ = -1;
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
