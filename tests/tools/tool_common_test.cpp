#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include <gtest/gtest.h>

#include "common/numbers.h"
#include "common/timing.h"
#include "engine_process.h"
#include "support.h"
#include "temp_dir.h"

using namespace Kordavin::Tools;

namespace {

struct Streams {
  std::string out, err;
  int status;
};

// Runs a command line with its standard output and standard error apart
Streams run_apart(const std::string& cmd) {
  TestSupport::TempDir dir;
  std::string errPath = dir.file("stderr");
  TestSupport::RunResult r = TestSupport::run_command("(" + cmd + " 2>" + errPath + ")");
  std::ifstream in(errPath);
  std::stringstream err;
  err << in.rdbuf();
  return { r.out, err.str(), r.status };
}

std::string tool_path(const std::string& relative) {
  std::string engine = TALOX_BINARY;
  return engine.substr(0, engine.rfind('/')) + "/tools/" + relative;
}

} // namespace

TEST(ToolNumbers, IntegersAreWholeDecimalNumbersWithinTheBounds) {
  struct Case {
    const char* text;
    long long low, high;
    bool accepted;
    long long value;
  };
  const Case cases[] = {
    { "42", 1, 100, true, 42 },
    { "1", 1, 512, true, 1 },
    { "512", 1, 512, true, 512 },
    { "0", 1, 512, false, 0 },
    { "513", 1, 512, false, 0 },
    { "-5", -10, 10, true, -5 },
    { "-5", 0, 10, false, 0 },
    { "9223372036854775807", 0, NoUpperBound, true, NoUpperBound },
    // Beyond what the parser holds: refused, not clamped to the largest value
    { "9223372036854775808", 0, NoUpperBound, false, 0 },
    { "-9223372036854775809", LLONG_MIN, NoUpperBound, false, 0 },
    { "99999999999999999999", 1, 100, false, 0 },
    // Garbage that atoi or strtoll would take in part
    { "", 0, 100, false, 0 },
    { "-", 0, 100, false, 0 },
    { " 42", 0, 100, false, 0 },
    { "42 ", 0, 100, false, 0 },
    { "+42", 0, 100, false, 0 },
    { "4.2", 0, 100, false, 0 },
    { "1e3", 0, 10000, false, 0 },
    { "0x10", 0, 100, false, 0 },
    { "12abc", 0, 100, false, 0 },
    { "zero", 0, 100, false, 0 },
  };
  for (const Case& c : cases)
  {
    long long v = -77;
    EXPECT_EQ(parse_integer(c.text, c.low, c.high, v), c.accepted) << '"' << c.text << '"';
    EXPECT_EQ(v, c.accepted ? c.value : -77) << '"' << c.text << '"';
  }
}

TEST(ToolNumbers, RealsAreFiniteNumbersWithinTheBounds) {
  struct Case {
    const char* text;
    double low, high;
    bool accepted;
    double value;
  };
  const double inf = INFINITY;
  const Case cases[] = {
    { "2e-3", 0, 10, true, 0.002 },
    { "0.5", 0, 1, true, 0.5 },
    { ".5", 0, 1, true, 0.5 },
    { "1", 0, 1, true, 1 },
    { "-0.5", 0, 1, false, 0 },
    { "1.5", 0, 1, false, 0 },
    { "-2.5", -inf, inf, true, -2.5 },
    { "nan", -inf, inf, false, 0 },
    { "inf", -inf, inf, false, 0 },
    { "1e999", -inf, inf, false, 0 },
    { "", 0, 1, false, 0 },
    { " 0.5", 0, 1, false, 0 },
    { "0.5x", 0, 1, false, 0 },
    { "1,5", 0, 10, false, 0 },
  };
  for (const Case& c : cases)
  {
    double v = -77;
    EXPECT_EQ(parse_real(c.text, c.low, c.high, v), c.accepted) << '"' << c.text << '"';
    EXPECT_DOUBLE_EQ(v, c.accepted ? c.value : -77) << '"' << c.text << '"';
  }
}

// The bounds shrink to the target type, so that nothing is cut short on the way in
TEST(ToolNumbers, ReadingNarrowsTheBoundsToTheTargetAndSaysWhatIsNeeded) {
  int small = 5;
  EXPECT_EQ(read_integer("--games", "3000000000", 1, NoUpperBound, small),
            "bad value for --games: 3000000000 (need a whole number from 1 to 2147483647)");
  EXPECT_EQ(small, 5);
  EXPECT_EQ(read_integer("--games", "2147483647", 1, NoUpperBound, small), "");
  EXPECT_EQ(small, 2147483647);

  unsigned count = 5;
  EXPECT_EQ(read_integer("COUNT", "-1", -10, 10, count), "bad value for COUNT: -1 (need a whole number from 0 to 10)");
  EXPECT_EQ(count, 5u);
  size_t big = 0;
  EXPECT_EQ(read_integer("COUNT", "9223372036854775807", 0, NoUpperBound, big), "");
  EXPECT_EQ(big, size_t(NoUpperBound));

  long long nodes = 0;
  EXPECT_EQ(read_integer("--nodes", "-5", 1, NoUpperBound, nodes),
            "bad value for --nodes: -5 (need a whole number of at least 1)");
  EXPECT_EQ(read_integer("--nodes", "", 1, 10, nodes), "bad value for --nodes: (empty) (need a whole number from 1 to 10)");

  double x = 0;
  EXPECT_EQ(read_real("--lr", "fast", 0, 10, x), "bad value for --lr: fast (need a number from 0 to 10)");
  EXPECT_EQ(read_real("--decay", "-1", 0, INFINITY, x), "bad value for --decay: -1 (need a number of at least 0)");
  EXPECT_EQ(read_real("--lr", "0.25", 0, 10, x), "");
  EXPECT_DOUBLE_EQ(x, 0.25);
}

TEST(ToolTiming, DurationsShowHoursMinutesAndSeconds) {
  const std::pair<double, const char*> cases[] = {
    { 0, "0h00m00s" },
    { 59.99, "0h00m59s" },
    { 3723.9, "1h02m03s" },
    { 36000, "10h00m00s" },
    // Estimates from a rate near zero, and times that are not known
    { -5, "0h00m00s" },
    { NAN, "0h00m00s" },
    { 1e300, "9999h59m59s" },
    { INFINITY, "9999h59m59s" },
  };
  for (const auto& [seconds, text] : cases)
    EXPECT_EQ(format_duration(seconds), text) << seconds;
}

// --help prints the usage on standard output and succeeds, whatever else is on the line
TEST(ToolCommandLine, EveryToolAnswersHelp) {
  const std::pair<const char*, const char*> tools[] = {
    { "match/talox_match", "--engine1 x --help" },
    { "match/talox_dummy_engine", "--help" },
    { "datagen/talox_datagen", "--help" },
    { "datagen/talox_neteval", "-h" },
    { "datagen/talox_relabel", "--help" },
    { "trainer/talox_trainer", "--help" },
    { "book_bench/talox_book_bench", "--help" },
    { "eval_bench/talox_eval_bench", "--help" },
    { "exp_bench/talox_exp_bench", "--help" },
    { "nnue_bench/talox_nnue_bench", "--help" },
    { "tbbench/talox_tbbench", "--help" },
    { "tt_bench/talox_tt_bench", "--help" },
  };
  for (const auto& [tool, args] : tools)
  {
    std::string name = std::filesystem::path(tool).filename();
    Streams r = run_apart(tool_path(tool) + " " + args);
    EXPECT_EQ(r.status, 0) << tool << "\n"
                           << r.out << r.err;
    EXPECT_EQ(r.out.rfind("Usage: " + name + " ", 0), 0u) << r.out;
    EXPECT_EQ(r.err, "") << tool;
  }
}

// A bad number stops the tool before it does anything: the reason on standard error, nothing
// on standard output, exit status 1
TEST(ToolCommandLine, BadNumbersAreRefusedWithTheReason) {
  TestSupport::TempDir dir;
  const std::string data = dir.file("data.bin");
  struct Case {
    const char *tool, *args, *message;
  };
  const Case cases[] = {
    { "match/talox_match", "--engine1 a --engine2 b --nodes 10 --concurrency 999",
      "talox_match: bad value for --concurrency: 999 (need a whole number from 1 to 256)" },
    { "match/talox_dummy_engine", "--delay soon", "talox_dummy_engine: bad value for --delay: soon" },
    { "datagen/talox_datagen", "--output DIR/out.bin --positions 0",
      "talox_datagen: bad value for --positions: 0 (need a whole number of at least 1)" },
    { "datagen/talox_datagen", "--output DIR/out.bin --depth 8.5", "talox_datagen: bad value for --depth: 8.5" },
    { "datagen/talox_neteval", "net.nnue data.bin -1", "talox_neteval: bad value for COUNT: -1" },
    { "datagen/talox_relabel", "--input DIR/data.bin --output DIR/out.bin --nodes 5x",
      "talox_relabel: bad value for --nodes: 5x (need a whole number from 1 to 1000000000)" },
    // A fraction or an overflow was taken in part before
    { "trainer/talox_trainer", "DIR/data.bin --run DIR/run --epochs 2.5",
      "talox_trainer: bad value for --epochs: 2.5 (need a whole number from 0 to 100000)" },
    { "trainer/talox_trainer", "DIR/data.bin --run DIR/run --threads 99999999999",
      "talox_trainer: bad value for --threads: 99999999999 (need a whole number from 1 to 512)" },
    { "trainer/talox_trainer", "DIR/data.bin --run DIR/run --score-weight 2",
      "talox_trainer: bad value for --score-weight: 2 (need a number from 0 to 1)" },
    { "book_bench/talox_book_bench", "book.bin 0", "talox_book_bench: bad value for HASH_MB: 0" },
    { "eval_bench/talox_eval_bench", "12abc", "talox_eval_bench: bad value for ROUNDS: 12abc" },
    { "exp_bench/talox_exp_bench", "DIR 99999999999999999999", "talox_exp_bench: bad value for RECORDS: 99999999999999999999" },
    { "tbbench/talox_tbbench", "DIR 0", "talox_tbbench: bad value for THREADS: 0 (need a whole number from 1 to 512)" },
    { "tt_bench/talox_tt_bench", "-1", "talox_tt_bench: bad value for HASH_MB: -1" },
  };
  for (const Case& c : cases)
  {
    std::string args = c.args;
    for (size_t at; (at = args.find("DIR")) != std::string::npos;)
      args.replace(at, 3, dir.path());
    Streams r = run_apart(tool_path(c.tool) + " " + args);
    EXPECT_EQ(r.status, 1) << c.tool << " " << args << "\n"
                           << r.err;
    EXPECT_EQ(r.err.rfind(c.message, 0), 0u) << c.tool << " " << args << "\n"
                                             << r.err;
    EXPECT_EQ(r.out, "") << c.tool << " " << args;
  }
  // Nothing was written
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// Failures after the arguments were read: the message on standard error and exit status 1
TEST(ToolCommandLine, FailingToolsExitWithStatusOne) {
  TestSupport::TempDir dir;
  struct Case {
    std::string tool, args, message;
  };
  const Case cases[] = {
    { "tbbench/talox_tbbench", dir.path() + " 1 1", "talox_tbbench: no 5-piece tables in " + dir.path() },
    { "exp_bench/talox_exp_bench", dir.file("missing") + " 1000",
      "talox_exp_bench: cannot write " + dir.file("missing") + "/bench.exp" },
    { "datagen/talox_neteval", dir.file("missing.nnue") + " " + dir.file("missing.bin"),
      "talox_neteval: " + dir.file("missing.nnue") + " is not a network of this engine" },
    { "nnue_bench/talox_nnue_bench", dir.file("missing.nnue"), "talox_nnue_bench: cannot read " + dir.file("missing.nnue") },
  };
  for (const Case& c : cases)
  {
    Streams r = run_apart(tool_path(c.tool) + " " + c.args);
    EXPECT_EQ(r.status, 1) << c.tool << "\n"
                           << r.out << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.tool << "\n"
                                                        << r.err;
  }
}

// Tables for a few of the positions only: the probes of the others fail, and so does the bench
TEST(ToolCommandLine, TablebaseBenchFailsWhenProbesFail) {
  SKIP_WITHOUT_LARGE_DATA();
  TestSupport::TempDir dir;
  namespace fs = std::filesystem;
  fs::copy_file(TestSupport::large_data_path("syzygy/reference.epd"), dir.file("reference.epd"));
  for (const char* table : { "KQRvKR.rtbw", "KQRvKR.rtbz" })
    fs::create_symlink(TestSupport::large_data_path(std::string("syzygy/") + table), dir.file(table));

  Streams r = run_apart(tool_path("tbbench/talox_tbbench") + " " + dir.path() + " 1 1");
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("talox_tbbench: some probes failed"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("probes/s"), std::string::npos) << r.out;
}
