#ifndef TOOLS_ENGINE_PROCESS_H_INCLUDED
#define TOOLS_ENGINE_PROCESS_H_INCLUDED

#include <string>
#include <vector>

namespace Kordavin::Tools {

// Splits a command line into words; double or single quotes group words, a backslash escapes.
std::vector<std::string> split_command(const std::string& cmd);

// One engine child process behind two pipes. Standard error goes to /dev/null.
class EngineProcess {
public:
  static constexpr int DefaultWaitMs = 10000;

  EngineProcess() = default;
  EngineProcess(const EngineProcess&) = delete;
  EngineProcess& operator=(const EngineProcess&) = delete;
  ~EngineProcess();

  // Starts program (a path, or a name searched in PATH) with argv, whose first
  // word is the name the engine sees as its own, in workDir ("" = current).
  bool start(const std::string& program, const std::vector<std::string>& argv,
             const std::string& workDir);
  bool start(const std::vector<std::string>& argv, const std::string& workDir) {
    return !argv.empty() && start(argv[0], argv, workDir);
  }

  // False when the engine can no longer be written to.
  bool send(const std::string& line);

  // End of input: the engine reads it as quit.
  void close_input();

  enum ReadStatus {
    LINE,
    TIMEOUT,
    CLOSED
  };
  ReadStatus read_line(std::string& line, int timeoutMs);

  // Reads until a line starts with prefix; returns every line read, the match last.
  std::vector<std::string> read_until(const std::string& prefix, int timeoutMs = DefaultWaitMs);

  // Waits for the engine to end and returns its exit status (-1 on timeout or signal).
  int wait_exit(int timeoutMs = DefaultWaitMs);

  // Asks the engine to quit (when graceMs > 0), waits that long and kills it if it is still there.
  void stop(int graceMs);

  int pid() const { return pid_; }

private:
  int pid_ = -1;
  int toChild_ = -1;
  int fromChild_ = -1;
  std::string buffer_;
  bool eof_ = false;
  bool exited_ = false;
  int status_ = -1;
};

} // namespace Kordavin::Tools

#endif
