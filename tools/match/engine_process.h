#ifndef MATCH_ENGINE_PROCESS_H_INCLUDED
#define MATCH_ENGINE_PROCESS_H_INCLUDED

#include <string>
#include <vector>

namespace Kordavin::Match {

// Splits a command line into words; double or single quotes group words, a backslash escapes.
std::vector<std::string> split_command(const std::string& cmd);

// One engine child process behind two pipes. Standard error goes to /dev/null.
class EngineProcess {
public:
  EngineProcess() = default;
  EngineProcess(const EngineProcess&) = delete;
  EngineProcess& operator=(const EngineProcess&) = delete;
  ~EngineProcess();

  // Starts argv[0] (searched in PATH) with the given arguments in workDir ("" = current).
  bool start(const std::vector<std::string>& argv, const std::string& workDir);

  // False when the engine can no longer be written to.
  bool send(const std::string& line);

  enum ReadStatus { LINE, TIMEOUT, CLOSED };
  ReadStatus read_line(std::string& line, int timeoutMs);

  // Asks the engine to quit, waits a moment and kills it if it is still there.
  void stop(int graceMs);

private:
  bool reap(int waitMs);

  int pid_ = -1;
  int toChild_ = -1;
  int fromChild_ = -1;
  std::string buffer_;
  bool eof_ = false;
};

} // namespace Kordavin::Match

#endif
