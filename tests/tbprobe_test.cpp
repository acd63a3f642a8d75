/*
 * Compares WDL and DTZ probes of the Syzygy tables with a file of expected values. read_reference
 * parses that file, quiet_init loads the tables, and probe sets up one position and returns both
 * scores with their states. The fixture prepares the engine tables once per suite and calls init
 * again after each test, so that the table path of one test does not carry over to the next.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "position.h"
#include "syzygy/tbprobe.h"
#include "support.h"

using namespace Kordavin;
using namespace Kordavin::Tablebases;
namespace fs = std::filesystem;

namespace {

struct ReferenceLine {
  std::string fen;
  int wdl;
  int dtz;
};

std::vector<ReferenceLine> read_reference() {

  std::vector<ReferenceLine> lines;
  std::ifstream in(TestSupport::data_path("syzygy/reference.epd"));
  std::string line;

  while (std::getline(in, line))
  {
    if (line.empty() || line[0] == '#')
      continue;

    // Subtracting 1 drops the space before the tag, and adding 5 steps over the tag itself. In
    // "... 0 1 ;wdl 2 ;dtz 1" stoi reads the 2 and stops at the space after it.
    size_t w = line.find(";wdl "), d = line.find(";dtz ");
    ReferenceLine r;
    r.fen = line.substr(0, w - 1);
    r.wdl = std::stoi(line.substr(w + 5));
    r.dtz = std::stoi(line.substr(d + 5));
    lines.push_back(r);
  }
  return lines;
}

// A directory under /tmp, removed with its contents at the end of the test.
struct TempDir {
  fs::path path;

  TempDir() {
    std::string templ = (fs::temp_directory_path() / "talox_tb_XXXXXX").string();
    path = mkdtemp(templ.data());
  }
  ~TempDir() { fs::remove_all(path); }

  void copy_table(const std::string& name) const {
    fs::copy_file(TestSupport::data_path("syzygy/" + name), path / name);
  }
};

class Tablebase : public ::testing::Test {
protected:
  static void SetUpTestSuite() { TestSupport::init_engine_tables(); }
  void TearDown() override { init("<empty>"); }

  // Silences the "Found" line of init.
  static void quiet_init(const std::string& paths) {
    testing::internal::CaptureStdout();
    init(paths);
    // Ends the capture and discards the text; without this call later output would stay captured.
    testing::internal::GetCapturedStdout();
  }

  static std::string all_tables() { return TestSupport::data_path("syzygy"); }
};

struct Probe {
  WDLScore wdl;
  ProbeState wdlState;
  int dtz;
  ProbeState dtzState;
};

Probe probe(const std::string& fen) {
  StateInfo st;
  Position pos;
  pos.set(fen, false, &st, nullptr);
  Probe p;
  p.wdl = probe_wdl(pos, &p.wdlState);
  p.dtz = probe_dtz(pos, &p.dtzState);
  return p;
}

} // namespace

TEST_F(Tablebase, ReferenceValuesOfEveryTable) {

  quiet_init(all_tables());
  std::vector<ReferenceLine> lines = read_reference();
  // A missing or cut-off reference file would leave the loop with little or nothing to check, and
  // the test would pass.
  ASSERT_GT(lines.size(), 1000u);

  int wrong = 0;
  for (const ReferenceLine& r : lines)
  {
    Probe p = probe(r.fen);
    // The states count as well as the scores, since a failed probe could return a number that
    // happens to match.
    bool good =   p.wdl == r.wdl && p.dtz == r.dtz
               && (p.wdlState == OK || p.wdlState == ZEROING_BEST_MOVE)
               && (p.dtzState == OK || p.dtzState == ZEROING_BEST_MOVE);
    // wrong goes up for each bad position, but only the first ten are printed in full; the check
    // after the loop reports the total.
    if (!good && ++wrong <= 10)
      ADD_FAILURE() << r.fen << ": wdl " << p.wdl << " (" << p.wdlState << ") dtz " << p.dtz
                    << " (" << p.dtzState << "), expected wdl " << r.wdl << " dtz " << r.dtz;
  }
  EXPECT_EQ(wrong, 0);
}
