#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <filesystem>

#include <sys/wait.h>

#include "engine_process.h"

namespace TestSupport {

namespace {

constexpr int EndGraceMs = 5000;

long long now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
           std::chrono::steady_clock::now().time_since_epoch())
    .count();
}

} // namespace

EngineProcess::EngineProcess(const std::vector<std::string>& args, const std::string& workDir) {
  // The engine takes its folder from argv[0] and keeps its default experience file
  // there: a folder of its own per process keeps test runs from learning from each other.
  char home[] = "/tmp/talox_engine_XXXXXX";
  if (mkdtemp(home))
    home_ = home;
  // Only argv[0] points into the private folder; the program started is still TALOX_BINARY. If
  // mkdtemp fails, argv[0] falls back to the binary's own path.
  std::vector<std::string> argv{ home_.empty() ? std::string(TALOX_BINARY) : home_ + "/talox" };
  argv.insert(argv.end(), args.begin(), args.end());
  // Writing to an engine that has already exited then returns an error; the default action of
  // SIGPIPE would kill the test process.
  signal(SIGPIPE, SIG_IGN);
  start(TALOX_BINARY, argv, workDir);
}

EngineProcess::~EngineProcess() {
  stop(EndGraceMs);
  if (!home_.empty())
  {
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
  }
}

RunResult run_command(const std::string& cmd) {
  RunResult r{ "", -1 };
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p)
    return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0)
    r.out.append(buf, n);
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

RunResult run_engine(const std::vector<std::string>& args, const std::string& input,
                     const std::string& workDir, int timeoutMs) {
  EngineProcess e(args, workDir);
  if (!input.empty())
    e.send(input);
  e.close_input();
  RunResult r;
  std::string line;
  long long deadline = now_ms() + timeoutMs;
  // One deadline covers all lines together, so a steady trickle of output cannot extend the run.
  while (now_ms() < deadline && e.read_line(line, int(deadline - now_ms())) == EngineProcess::LINE)
    r.out += line + "\n";
  r.status = e.wait_exit(EndGraceMs);
  return r;
}

} // namespace TestSupport
