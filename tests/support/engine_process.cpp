#include <cerrno>
#include <cstdio>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "engine_process.h"

namespace TestSupport {

namespace {

long long now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
           std::chrono::steady_clock::now().time_since_epoch()).count();
}

} // namespace

EngineProcess::EngineProcess(const std::vector<std::string>& args, const std::string& workDir) {
  // The engine takes its folder from argv[0] and keeps its default experience file
  // there: a folder of its own per process keeps test runs from learning from each other.
  char home[] = "/tmp/talox_engine_XXXXXX";
  if (mkdtemp(home))
    home_ = home;
  std::string name = home_.empty() ? std::string(TALOX_BINARY) : home_ + "/talox";

  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0)
    return;
  signal(SIGPIPE, SIG_IGN);
  pid_ = fork();
  if (pid_ == 0)
  {
    dup2(in[0], 0);
    dup2(out[1], 1);
    int devnull = open("/dev/null", O_WRONLY);
    if (devnull >= 0)
      dup2(devnull, 2);
    close(in[1]);
    close(out[0]);
    if (!workDir.empty() && chdir(workDir.c_str()) != 0)
      _exit(127);
    std::vector<char*> argv;
    std::string bin = TALOX_BINARY;
    argv.push_back(const_cast<char*>(name.c_str()));
    for (const auto& a : args)
      argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(bin.c_str(), argv.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  toChild_ = in[1];
  fromChild_ = out[0];
}

EngineProcess::~EngineProcess() {
  close_input();
  if (pid_ > 0 && !exited_)
  {
    if (wait_exit(5000) == -1 && !exited_)
    {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  if (fromChild_ >= 0)
    close(fromChild_);
  if (!home_.empty())
  {
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
  }
}

void EngineProcess::send(const std::string& line) {
  if (toChild_ < 0)
    return;
  std::string l = line + "\n";
  size_t done = 0;
  while (done < l.size())
  {
    ssize_t n = write(toChild_, l.data() + done, l.size() - done);
    if (n <= 0)
      return;
    done += size_t(n);
  }
}

void EngineProcess::close_input() {
  if (toChild_ >= 0)
  {
    close(toChild_);
    toChild_ = -1;
  }
}

bool EngineProcess::read_line(std::string& line, int timeoutMs) {
  long long deadline = now_ms() + timeoutMs;
  while (true)
  {
    size_t nl = buffer_.find('\n');
    if (nl != std::string::npos)
    {
      line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return true;
    }
    long long left = deadline - now_ms();
    if (left <= 0 || fromChild_ < 0)
      return false;
    pollfd p{fromChild_, POLLIN, 0};
    int r = poll(&p, 1, int(left));
    if (r <= 0)
      continue;
    char buf[65536];
    ssize_t n = read(fromChild_, buf, sizeof(buf));
    if (n <= 0)
    {
      if (!buffer_.empty())
      {
        line = buffer_;
        buffer_.clear();
        return true;
      }
      return false;
    }
    buffer_.append(buf, size_t(n));
  }
}

std::vector<std::string> EngineProcess::read_until(const std::string& prefix, int timeoutMs) {
  std::vector<std::string> lines;
  long long deadline = now_ms() + timeoutMs;
  std::string line;
  while (true)
  {
    long long left = deadline - now_ms();
    if (left <= 0 || !read_line(line, int(left)))
      break;
    lines.push_back(line);
    if (line.compare(0, prefix.size(), prefix) == 0)
      break;
  }
  return lines;
}

int EngineProcess::wait_exit(int timeoutMs) {
  if (exited_)
    return status_;
  long long deadline = now_ms() + timeoutMs;
  while (now_ms() < deadline)
  {
    int st;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_)
    {
      exited_ = true;
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      return status_;
    }
    usleep(2000);
  }
  return -1;
}

RunResult run_command(const std::string& cmd) {
  RunResult r{"", -1};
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
  while (now_ms() < deadline && e.read_line(line, int(deadline - now_ms())))
    r.out += line + "\n";
  r.status = e.wait_exit(5000);
  return r;
}

} // namespace TestSupport
