#include <iomanip>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "board/cpu_features.h"
#include "board/types.h"
#include "frontend/engine_info.h"

namespace Kordavin {

namespace {

// Version suffix appended to the engine name; empty for this build.
const std::string Version = "";
const std::string EngineName = "Talox AI Qerv 2.40 ";
const std::string Author = "the Talox developers";

std::string osInfo, cpuBrand;

} // namespace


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
    ss << " by " << Author << "\n"
       << compiler_info()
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
  size_t pos = binaryDirectory.find_last_of("\\/");
  if (pos == std::string::npos)
    binaryDirectory = "." + pathSeparator;
  else
    binaryDirectory.resize(pos + 1);

  if (binaryDirectory.find("." + pathSeparator) == 0)
    binaryDirectory.replace(0, 1, workingDirectory);
}

} // namespace CommandLine

} // namespace Kordavin
