#include <cstdlib>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "board/misc.h"
#include "board/cpu_features.h"
#include "board/position.h"

namespace Kordavin {

namespace {

// Version suffix appended to the engine name; empty for this build.
const std::string Version = "";
const std::string EngineName = "Talox AI Qerv 2.40 ";
const std::string Author = "the Talox developers";

// Every console line is written whole under this lock; the debug log is switched under it too.
std::mutex outputMutex;

// Guards the log file: output from any thread, input lines from the command reader.
std::mutex logMutex;
// Last character written to the log by either direction. Starting with a newline makes the first
// character get a prefix.
int lastLogged = '\n';

// Puts the three-character prefix before the first character of each line. The caller holds
// logMutex, since lastLogged and the file are shared.
void log_char(std::streambuf* logBuf, char c, const char* prefix) {
  if (lastLogged == '\n')
    logBuf->sputn(prefix, 3);
  logBuf->sputc(c);
  lastLogged = c;
}

// Copies every character written to a stream buffer into the log file.
struct Tie : public std::streambuf {

  Tie(std::streambuf* b, std::streambuf* l) : buf(b), logBuf(l) {}

  // Flushes both targets, the log first, and returns the console's result alone.
  int sync() override {
    std::lock_guard<std::mutex> lock(logMutex);
    return logBuf->pubsync(), buf->pubsync();
  }

  int overflow(int c) override {
    // An eof argument carries no character, so nothing is written, and a value other than eof
    // reports success.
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

// Singleton that puts the Tie in front of std::cout and takes it away again. file is declared
// before out because the Tie is built from file's buffer, and members are constructed in
// declaration order.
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

    // The calling thread must not be inside a sync_cout line: it would already hold outputMutex,
    // which is not recursive. A line being printed takes outputMutex and then logMutex, and the
    // same order here rules out a deadlock.
    DebugLog& l = instance();
    // No line is half written and no input line is being logged while the streams change
    std::lock_guard<std::mutex> output(outputMutex);
    std::lock_guard<std::mutex> log(logMutex);

    if (l.file.is_open())
    {
      // std::cout gets its own buffer back before the file closes, so a failed open or an empty
      // name below leaves it on the plain console.
      std::cout.rdbuf(l.out.buf);
      l.file.close();
    }

    if (fname.empty())
      return true;

    // Opening in this mode truncates, so an existing log of that name starts empty.
    l.file.open(fname, std::ifstream::out);
    if (!l.file.is_open())
      return false;

    lastLogged = '\n';
    std::cout.rdbuf(&l.out);
    return true;
  }

  static void start(const std::string& fname) {

    // Here a failed open ends the process, whereas direct callers of switch_to() get false and can
    // go on.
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

std::string osInfo, cpuBrand;

} // namespace


void Logger::start(const std::string& fname) {
  DebugLog::start(fname);
}

void Logger::log_input(const std::string& line) {
  DebugLog::log_input(line);
}


// With to_uci the text starts with the bare engine name and continues with an "id author" line, so
// the caller supplies what precedes the name.
std::string engine_info(bool to_uci) {

  const std::string months("Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec");
  std::string month, day, year;
  std::stringstream ss, date(__DATE__); // From compiler, format is "Sep 21 2008"

  ss << EngineName << Version;

  if (to_uci)
    ss << "\nid author " << Author;
  else
  {
    date >> month >> day >> year;
    ss << " by " << Author << "\n" << compiler_info()
       << "\nBuild date/time    : " << year << '-' << std::setw(2) << std::setfill('0')
       << month << '-' << std::setw(2) << std::setfill('0') << day << ' ' << __TIME__ << "\n";
  }

  return ss.str();
}


std::string compiler_info() {

  #define stringify2(x) #x
  #define stringify(x) stringify2(x)
  #define make_version_string(major, minor, patch) stringify(major) "." stringify(minor) "." stringify(patch)

  std::string compiler = "\nCompiled by ";

  #if defined(__clang__)
     compiler += "clang++ ";
     compiler += make_version_string(__clang_major__, __clang_minor__, __clang_patchlevel__);
  #elif defined(__GNUC__)
     compiler += "g++ (GNUC) ";
     compiler += make_version_string(__GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__);
  #else
     compiler += "Unknown compiler ";
  #endif

  #if defined(__APPLE__)
     compiler += " on Apple";
  #elif defined(__linux__)
     compiler += " on Linux";
  #else
     compiler += " on unknown system";
  #endif

  compiler += "\nCompilation settings include: ";
  compiler += (Is64Bit ? " 64bit" : " 32bit");
  #if defined(USE_AVX512)
    compiler += " AVX512BW";
  #endif
  #if defined(USE_VNNI)
    compiler += " VNNI";
  #endif
  #if defined(USE_AVX2)
    compiler += " AVX2";
  #endif
  #if defined(USE_SSSE3)
    compiler += " SSSE3";
  #endif
  #if defined(USE_BMI2)
    compiler += " BMI2";
  #endif
  compiler += (HasPopCnt ? " POPCNT" : "");
  #if !defined(NDEBUG)
    compiler += " DEBUG";
  #endif

  compiler += "\nNetwork code path: ";
  compiler += isa_name(network_level());
  if (dispatches_network_code())
    compiler += " (chosen at start-up from the processor)";

  compiler += "\n__VERSION__ macro expands to: ";
  #ifdef __VERSION__
     compiler += __VERSION__;
  #else
     compiler += "(undefined macro)";
  #endif
  compiler += "\n";

  return compiler;
}


void show_logo() {
  std::cout << "\n"
               "  _______    _\n"
               " |__   __|  | |\n"
               "    | | __ _| | _____  __\n"
               "    | |/ _` | |/ _ \\ \\/ /\n"
               "    | | (_| | | (_) >  <\n"
               "    |_|\\__,_|_|\\___/_/\\_\\\n"
            << std::endl;
}


// Every OUTPUT_LOCK needs an OUTPUT_UNLOCK from the same thread, or all later locked output
// blocks. sync_endl places the unlock after std::endl, so the line is flushed before another
// thread can write.
std::ostream& operator<<(std::ostream& os, SyncCout sc) {

  if (sc == OUTPUT_LOCK)
    outputMutex.lock();

  if (sc == OUTPUT_UNLOCK)
    outputMutex.unlock();

  return os;
}


// The alignment must be a power of two and a multiple of the pointer size. Failure, reported by a
// nonzero result, becomes a null pointer. The block is released with std_aligned_free().
void* std_aligned_alloc(size_t alignment, size_t size) {
  void* mem = nullptr;
  if (posix_memalign(&mem, alignment, size))
    return nullptr;
  return mem;
}

void std_aligned_free(void* ptr) {
  free(ptr);
}

// Large blocks (the hash table, the network's transformer) are read at random: on 2 MiB
// boundaries the kernel can back them with huge pages, which saves most TLB misses.
void* aligned_large_pages_alloc(size_t allocSize) {

  constexpr size_t HugePage = size_t(2) << 20;
  const size_t alignment = allocSize >= HugePage ? HugePage : 4096;
  // Rounds up to whole units of the alignment, so the advised range ends on a page boundary: 3 MiB
  // becomes 4 MiB, and 5000 bytes become 8192.
  size_t size = ((allocSize + alignment - 1) / alignment) * alignment;
  void* mem = std_aligned_alloc(alignment, size);
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  // The advice is optional: its result is ignored because the memory works with ordinary pages
  // too.
  if (mem && alignment == HugePage)
      madvise(mem, size, MADV_HUGEPAGE);
#endif
  return mem;
}

void aligned_large_pages_free(void* mem) {
  std_aligned_free(mem);
}


// Units are powers of 1024, and decimals has no effect below 1 KB: 1536 with one decimal gives
// "1.5KB", 512 gives "512 B".
std::string format_bytes(uint64_t bytes, int decimals) {

  static const uint64_t KB = 1024;
  static const uint64_t MB = KB * 1024;
  static const uint64_t GB = MB * 1024;

  std::ostringstream oss;

  if (bytes < KB)
    oss << bytes << " B";
  else if (bytes < MB)
    oss << std::fixed << std::setprecision(decimals) << (double(bytes) / KB) << "KB";
  else if (bytes < GB)
    oss << std::fixed << std::setprecision(decimals) << (double(bytes) / MB) << "MB";
  else
    oss << std::fixed << std::setprecision(decimals) << (double(bytes) / GB) << "GB";

  return oss.str();
}


std::string SysInfo::os_info() {
  return osInfo.empty() ? "N/A" : osInfo;
}

std::string SysInfo::processor_brand() {
  return cpuBrand.empty() ? "N/A" : cpuBrand;
}


namespace CommandLine {

std::string argv0;
std::string binaryDirectory;
std::string workingDirectory;

void init(int argc, char* argv[]) {
  (void)argc;
  std::string pathSeparator = "/";

  argv0 = argv[0];

  std::vector<char> buff(40000);
  char* cwd = getcwd(buff.data(), buff.size());
  workingDirectory = cwd ? cwd : "";

  binaryDirectory = argv0;
  // Keeps the final separator, so a file name can be appended directly. A bare program name has
  // none and becomes "./".
  size_t pos = binaryDirectory.find_last_of("\\/");
  if (pos == std::string::npos)
    binaryDirectory = "." + pathSeparator;
  else
    binaryDirectory.resize(pos + 1);

  // Makes a leading "./" absolute, which is why workingDirectory is set first: with /home/x,
  // "./engine" yields "/home/x/". A path starting with "../" does not match and stays relative.
  if (binaryDirectory.find("." + pathSeparator) == 0)
    binaryDirectory.replace(0, 1, workingDirectory);
}

} // namespace CommandLine


namespace Utility {

std::string myFolder;

void init(const char* argv0) {
  std::string p = argv0 ? argv0 : "";
  size_t pos = p.find_last_of('/');
  // Stored without the trailing slash, which map_path() adds. With no slash in argv0, myFolder
  // keeps its value.
  if (pos != std::string::npos)
    myFolder = p.substr(0, pos);
}

std::string unquote(const std::string& s) {
  // Removes one pair of matching quotes. The minimum of three characters leaves a bare pair of
  // quotes as it is.
  if (s.size() >= 3 && (s.front() == '"' || s.front() == '\'') && s.back() == s.front())
    return s.substr(1, s.size() - 2);
  return s;
}

// Text from a file or a GUI echoed on the console: control and non-ASCII bytes become '?'.
std::string printable(const std::string& s) {
  std::string shown = s;
  for (char& c : shown)
    if (c < ' ' || c > '~')
      c = '?';
  return shown;
}

// Moves bare file names into the program's folder; a path with any slash, relative or absolute, is
// returned unchanged.
std::string map_path(const std::string& path) {
  if (!path.empty() && !myFolder.empty() && path.find('/') == std::string::npos)
    return myFolder + "/" + path;
  return path;
}

bool file_exists(const std::string& path) {
  struct stat st;
  // stat() follows symbolic links, so a link to a regular file counts, while directories and
  // failed lookups give false.
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_game_decided(const Position& pos, Value lastScore) {

  constexpr int MaxUndecidedPly = 200;
  constexpr int LateGamePly = 120;
  constexpr Value DecisiveScore = Value(520);
  constexpr Value LateDrawishScore = Value(51);
  constexpr int FewPieces = 9;

  if (pos.game_ply() > MaxUndecidedPly)
    return true;

  // VALUE_NONE means there is no score, so the ply and piece counts decide alone.
  if (lastScore != VALUE_NONE)
  {
    if (std::abs(lastScore) > DecisiveScore)
      return true;
    if (lastScore <= LateDrawishScore && pos.game_ply() > LateGamePly)
      return true;
  }

  // Counts both sides with kings and pawns, so eight pieces on the board are enough for true.
  return popcount(pos.pieces()) < FewPieces;
}

} // namespace Utility

} // namespace Kordavin
