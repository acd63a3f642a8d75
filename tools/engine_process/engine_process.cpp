#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "engine_process/engine_process.h"

namespace Kordavin::Tools {

namespace {

constexpr int ReapPollMs = 2;

long long now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
           std::chrono::steady_clock::now().time_since_epoch())
    .count();
}

// The program's path as exec would find it; resolved before fork so the child only execs.
std::string find_program(const std::string& name) {
  if (name.find('/') != std::string::npos)
    return name;
  const char* path = getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  // The comparison includes the end of the string, so an empty entry after a trailing colon is
  // still tried. An empty entry stands for the current directory.
  while (start <= dirs.size())
  {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos)
      end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0)
      return candidate;
    start = end + 1;
  }
  return "";
}

// Setting the descriptor to -1 makes a second call harmless and marks the pipe end as closed for
// the other methods.
void close_fd(int& fd) {
  if (fd >= 0)
    close(fd);
  fd = -1;
}

} // namespace

std::vector<std::string> split_command(const std::string& cmd) {
  std::vector<std::string> words;
  std::string word;
  bool inWord = false;
  char quote = 0;
  for (size_t i = 0; i < cmd.size(); ++i)
  {
    char c = cmd[i];
    if (c == '\\' && i + 1 < cmd.size() && quote != '\'')
    {
      word += cmd[++i];
      inWord = true;
    }
    else if (quote)
    {
      if (c == quote)
        quote = 0;
      else
        word += c;
    }
    else if (c == '"' || c == '\'')
    {
      quote = c;
      inWord = true;
    }
    else if (c == ' ' || c == '\t')
    {
      if (inWord)
        words.push_back(word);
      word.clear();
      inWord = false;
    }
    else
    {
      word += c;
      inWord = true;
    }
  }
  if (inWord)
    words.push_back(word);
  return words;
}

EngineProcess::~EngineProcess() {
  stop(0);
}

bool EngineProcess::start(const std::string& name, const std::vector<std::string>& argv,
                          const std::string& workDir) {
  stop(0);
  std::string program = find_program(name);
  if (program.empty() || argv.empty())
    return false;

  // Close-on-exec everywhere, so games started at once on other threads inherit none of these.
  int in[2], out[2], report[2];
  if (pipe2(in, O_CLOEXEC) != 0)
    return false;
  if (pipe2(out, O_CLOEXEC) != 0)
  {
    close(in[0]);
    close(in[1]);
    return false;
  }
  // Tells the parent whether exec worked: the write end closes on a successful exec.
  if (pipe2(report, O_CLOEXEC) != 0)
  {
    close(in[0]);
    close(in[1]);
    close(out[0]);
    close(out[1]);
    return false;
  }

  std::vector<char*> args;
  for (const auto& a : argv)
    args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = fork();
  if (pid < 0)
  {
    close(in[0]);
    close(in[1]);
    close(out[0]);
    close(out[1]);
    close(report[0]);
    close(report[1]);
    return false;
  }
  if (pid == 0)
  {
    dup2(in[0], 0);
    dup2(out[1], 1);
    int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (devnull >= 0)
      dup2(devnull, 2);
    int err = 0;
    if (!workDir.empty() && chdir(workDir.c_str()) != 0)
      err = errno;
    else
    {
      execv(program.c_str(), args.data());
      err = errno;
    }
    ssize_t ignored = write(report[1], &err, sizeof(err));
    (void)ignored;
    _exit(127);
  }

  close(in[0]);
  close(out[1]);
  close(report[1]);
  int err = 0;
  ssize_t n;
  do
    n = read(report[0], &err, sizeof(err));
  while (n < 0 && errno == EINTR);
  close(report[0]);

  pid_ = pid;
  toChild_ = in[1];
  fromChild_ = out[0];
  buffer_.clear();
  eof_ = false;
  exited_ = false;
  status_ = -1;
  if (n > 0)
  {
    stop(0);
    return false;
  }
  return true;
}

bool EngineProcess::send(const std::string& line) {
  if (toChild_ < 0)
    return false;
  std::string text = line + "\n";
  size_t done = 0;
  // A write may take part of the text, so the loop continues from what was accepted. After a
  // failure the input is closed and later sends return false at once.
  while (done < text.size())
  {
    ssize_t n = write(toChild_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
    {
      close_fd(toChild_);
      return false;
    }
    done += size_t(n);
  }
  return true;
}

EngineProcess::ReadStatus EngineProcess::read_line(std::string& line, int timeoutMs) {
  long long deadline = now_ms() + timeoutMs;
  while (true)
  {
    size_t nl = buffer_.find('\n');
    if (nl != std::string::npos)
    {
      line = buffer_.substr(0, nl);
      if (!line.empty() && line.back() == '\r')
        line.pop_back();
      buffer_.erase(0, nl + 1);
      return LINE;
    }
    if (eof_ || fromChild_ < 0)
    {
      if (buffer_.empty())
        return CLOSED;
      line.swap(buffer_);
      buffer_.clear();
      return LINE;
    }
    long long left = deadline - now_ms();
    if (left <= 0)
      return TIMEOUT;
    pollfd p{ fromChild_, POLLIN, 0 };
    int r = poll(&p, 1, int(left));
    if (r < 0 && errno != EINTR)
      eof_ = true;
    if (r <= 0)
      continue;
    char buf[65536];
    ssize_t n = read(fromChild_, buf, sizeof(buf));
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      eof_ = true;
    else
      buffer_.append(buf, size_t(n));
  }
}

void EngineProcess::close_input() {
  close_fd(toChild_);
}

// One deadline covers all lines together. What was read is returned even if the prefix did not
// come, so the caller must look at the last line to know.
std::vector<std::string> EngineProcess::read_until(const std::string& prefix, int timeoutMs) {
  std::vector<std::string> lines;
  long long deadline = now_ms() + timeoutMs;
  std::string line;
  while (true)
  {
    long long left = deadline - now_ms();
    if (left <= 0 || read_line(line, int(left)) != LINE)
      break;
    lines.push_back(line);
    if (line.compare(0, prefix.size(), prefix) == 0)
      break;
  }
  return lines;
}

// Returns the exit code, or -1 if the child is still running at the deadline or was ended by a
// signal. Once the child is reaped, the stored status is returned without waiting again.
int EngineProcess::wait_exit(int timeoutMs) {
  if (pid_ <= 0 || exited_)
    return status_;
  long long deadline = now_ms() + timeoutMs;
  while (true)
  {
    int st;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    // ECHILD means there is no such child left to wait for, so its exit code is unknown and -1 is
    // stored.
    if (r == pid_ || (r < 0 && errno == ECHILD))
    {
      exited_ = true;
      status_ = r == pid_ && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      return status_;
    }
    if (now_ms() >= deadline)
      return -1;
    usleep(ReapPollMs * 1000);
  }
}

// With a grace period the child is asked to quit and then sees its input close; with 0 it is
// checked once and killed if still running. Calling it again does nothing.
void EngineProcess::stop(int graceMs) {
  if (pid_ <= 0)
    return;
  if (graceMs > 0)
    send("quit");
  close_fd(toChild_);
  wait_exit(graceMs);
  if (!exited_)
  {
    kill(pid_, SIGKILL);
    // Waiting after the kill removes the zombie entry.
    waitpid(pid_, nullptr, 0);
    exited_ = true;
  }
  // The output stays open during the grace period, so the child can still write while it shuts
  // down.
  close_fd(fromChild_);
  pid_ = -1;
}

} // namespace Kordavin::Tools
