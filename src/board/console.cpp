#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>

#include "board/console.h"

namespace Kordavin {

namespace {

// Every console line is written whole under this lock; the debug log is switched under it too.
std::mutex outputMutex;

// Guards the log file: output from any thread, input lines from the command reader.
std::mutex logMutex;
int lastLogged = '\n';

void log_char(std::streambuf* logBuf, char c, const char* prefix) {
  if (lastLogged == '\n')
    logBuf->sputn(prefix, 3);
  logBuf->sputc(c);
  lastLogged = c;
}

// Copies every character written to a stream buffer into the log file.
struct Tie : public std::streambuf {

  Tie(std::streambuf* b, std::streambuf* l) : buf(b), logBuf(l) {}

  int sync() override {
    std::lock_guard<std::mutex> lock(logMutex);
    return logBuf->pubsync(), buf->pubsync();
  }

  int overflow(int c) override {
    if (traits_type::eq_int_type(c, traits_type::eof()))
      return traits_type::not_eof(c);
    std::lock_guard<std::mutex> lock(logMutex);
    log_char(logBuf, char(c), "<< ");
    return buf->sputc(char(c));
  }

  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::lock_guard<std::mutex> lock(logMutex);
    for (std::streamsize i = 0; i < n; ++i)
      log_char(logBuf, s[i], "<< ");
    return buf->sputn(s, n);
  }

  std::streambuf *buf, *logBuf;
};

class DebugLog {

  DebugLog() : out(std::cout.rdbuf(), file.rdbuf()) {}

  // Takes no lock: the process may be ending from inside a locked line
  ~DebugLog() {
    if (file.is_open())
      std::cout.rdbuf(out.buf);
  }

  std::ofstream file;
  Tie out;

  static DebugLog& instance() {
    static DebugLog l;
    return l;
  }

public:
  // Returns false when the file cannot be opened; the log is then off.
  static bool switch_to(const std::string& fname) {

    DebugLog& l = instance();
    // No line is half written and no input line is being logged while the streams change
    std::lock_guard<std::mutex> output(outputMutex);
    std::lock_guard<std::mutex> log(logMutex);

    if (l.file.is_open())
    {
      std::cout.rdbuf(l.out.buf);
      l.file.close();
    }

    if (fname.empty())
      return true;

    l.file.open(fname, std::ifstream::out);
    if (!l.file.is_open())
      return false;

    lastLogged = '\n';
    std::cout.rdbuf(&l.out);
    return true;
  }

  static void start(const std::string& fname) {

    if (!switch_to(fname))
    {
      std::cerr << "Unable to open debug log file " << fname << std::endl;
      exit(EXIT_FAILURE);
    }
  }

  static void log_input(const std::string& line) {

    DebugLog& l = instance();
    std::lock_guard<std::mutex> log(logMutex);

    if (!l.file.is_open())
      return;

    for (char c : line)
      log_char(l.file.rdbuf(), c, ">> ");
    log_char(l.file.rdbuf(), '\n', ">> ");
  }
};

} // namespace


void Logger::start(const std::string& fname) {
  DebugLog::start(fname);
}

void Logger::log_input(const std::string& line) {
  DebugLog::log_input(line);
}


std::ostream& operator<<(std::ostream& os, SyncCout sc) {

  if (sc == OUTPUT_LOCK)
    outputMutex.lock();

  if (sc == OUTPUT_UNLOCK)
    outputMutex.unlock();

  return os;
}

} // namespace Kordavin
