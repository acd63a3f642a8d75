#include <algorithm>
#include <cstdio>
#include <functional>
#include <sstream>
#include <sys/stat.h>
#include <string>

#include <gtest/gtest.h>

#include "engine_process.h"
#include "evaluation/embedded_network.h"
#include "evaluation/evaluate.h"
#include "evaluation/evaluate_nnue.h"
#include "board/paths.h"
#include "network_file.h"
#include "temp_dir.h"
#include "board/position.h"
#include "support.h"
#include "frontend/ucioption.h"

using namespace Kordavin;
namespace NNUE = Kordavin::Eval::NNUE;
using TestSupport::NetworkFile;

namespace {

const char* const TestFen = "r1bq1rk1/ppp1nppp/4n3/3p3Q/3P4/1BP1B3/PP1N2PP/R4RK1 w - - 1 16";

// Two networks with different parameters, built once on the first call. Any argument other than 1
// gives the second.
const std::string& network_bytes(int which) {
  static const std::string first = NetworkFile::random(11).bytes();
  static const std::string second = NetworkFile::random(12).bytes();
  return which == 1 ? first : second;
}

bool load(const std::string& name, const std::string& bytes) {
  std::istringstream is(bytes);
  return NNUE::load_eval(name, is);
}

Value evaluate_fen(const char* fen) {
  StateInfo st;
  Position pos;
  pos.set(fen, false, &st, nullptr);
  return NNUE::evaluate(pos, true);
}

std::string exported() {
  std::ostringstream os;
  // A fatal assertion needs a function returning void, so this one only records the failure and
  // still returns what was written.
  EXPECT_TRUE(NNUE::write_parameters(os));
  return os.str();
}

// The shipped network as the tree holds it, decompressed here independently of the build
const std::string& shipped_network() {
  static const std::string bytes = [] {
    auto r = TestSupport::run_command(std::string(TALOX_ZSTD) + " -dcq '" TALOX_SOURCE_DIR "/" EvalFileDefaultName ".zst'");
    return r.status == 0 ? r.out : std::string();
  }();
  return bytes;
}

class NnueFile : public testing::Test {
protected:
  void SetUp() override {
    TestSupport::init_engine_tables();
    // Loaded anew for each test, whatever the one before left in use.
    ASSERT_TRUE(load("first", network_bytes(1)));
  }
};

TEST_F(NnueFile, ExportGivesBackTheBytesRead) {
  EXPECT_EQ(NNUE::netDescription, "test network");
  EXPECT_EQ(network_bytes(1).size(), NetworkFile().file_bytes());
  // Compared inside EXPECT_TRUE so that a failure does not print two whole networks.
  EXPECT_TRUE(exported() == network_bytes(1));

  // A long description survives the round trip too
  NetworkFile net = NetworkFile::random(3);
  // 200000 characters and the 3 of "end" make the 200003 expected below; the ending shows that the
  // tail was not cut off.
  net.description = std::string(200000, 'd') + "end";
  const std::string bytes = net.bytes();
  ASSERT_TRUE(load("described", bytes));
  EXPECT_EQ(NNUE::netDescription.size(), 200003u);
  EXPECT_TRUE(exported() == bytes);
}

TEST_F(NnueFile, DamagedFilesFailAndKeepTheNetworkInUse) {
  const Value before = evaluate_fen(TestFen);
  const NetworkFile layout; // default description, the same offsets as the test networks

  using Damage = std::function<void(std::string&)>;
  auto patch = [](std::size_t offset, char byte) {
    return Damage([=](std::string& b) { b[offset] = byte; });
  };
  const struct {
    const char* what;
    Damage damage;
  } cases[] = {
    { "one trailing byte", [](std::string& b) { b.push_back('\0'); } },
    { "wrong version", patch(0, 0x21) },
    { "wrong architecture", patch(4, 0x00) },
    { "wrong transformer hash", patch(layout.header_bytes(), 0x00) },
    { "wrong first stack hash", patch(layout.layer_stack_offset(0), 0x00) },
    { "wrong last stack hash", patch(layout.layer_stack_offset(7) + 3, 0x00) },
    { "truncated transformer", [&](std::string& b) { b.resize(layout.header_bytes() + 5000); } },
    { "truncated last stack", [](std::string& b) { b.pop_back(); } },
    { "truncated header", [](std::string& b) { b.resize(10); } },
    { "empty", [](std::string& b) { b.clear(); } },
    // A length beyond the file must fail without reserving that much
    { "huge description", [](std::string& b) { b[8] = b[9] = b[10] = char(0xFF); b[11] = 0x7F; } },
  };

  for (const auto& c : cases)
  {
    // Damage a different network, so half-read parameters would show
    std::string bytes = network_bytes(2);
    c.damage(bytes);
    EXPECT_FALSE(load("damaged", bytes)) << c.what;
    EXPECT_EQ(NNUE::fileName, "first") << c.what;
    EXPECT_EQ(NNUE::netDescription, "test network") << c.what;
    EXPECT_EQ(evaluate_fen(TestFen), before) << c.what;
  }
  EXPECT_TRUE(exported() == network_bytes(1));
}

// Loading through the options, in a directory of its own.
class NnueOptions : public NnueFile {
protected:
  void SetUp() override {
    // The base fixture comes first, so a known network is in use before the options are touched.
    NnueFile::SetUp();
    ASSERT_FALSE(dir.path().empty());
    ASSERT_TRUE(TestSupport::write_file(dir.file("first.nnue"), network_bytes(1)));
    std::string truncated = network_bytes(2);
    truncated.resize(truncated.size() - 100);
    ASSERT_TRUE(TestSupport::write_file(dir.file("broken.nnue"), truncated));
    // Has to be read before the next line, because assigning the option also changes
    // Eval::useNNUE.
    savedUseNNUE = Eval::useNNUE;
    Options["Use NNUE"] = std::string("true");
  }

  // Other tests in this process must not find the network switched on
  void TearDown() override {
    // The default name is put back while the temporary directory still exists; dir is removed only
    // when the fixture is destroyed.
    Options["EvalFile"] = std::string(EvalFileDefaultName);
    Options["Use NNUE"] = std::string("true");
    // Comes last, since the assignment above switches the flag on.
    Eval::useNNUE = savedUseNNUE;
  }

  // TearDown runs even when SetUp stops at a failed assertion, and then restores this initial
  // value.
  bool savedUseNNUE = false;

  TestSupport::TempDir dir;
};

TEST_F(NnueOptions, FailedLoadLeavesThePreviousNetworkNamedAndIntact) {
  const std::string first = dir.file("first.nnue");
  Options["EvalFile"] = first;
  ASSERT_EQ(Eval::eval_file_loaded, first);
  const Value before = evaluate_fen(TestFen);

  // The broken file is the second network short of its last 100 bytes, so reading fails only near
  // the end.
  Options["EvalFile"] = dir.file("broken.nnue");
  EXPECT_EQ(Eval::eval_file_loaded, first);
  EXPECT_EQ(NNUE::fileName, first);

  Options["EvalFile"] = dir.file("missing.nnue");
  EXPECT_EQ(Eval::eval_file_loaded, first);

  // Back to the loaded name: nothing is re-read, and the network is still the first one
  ASSERT_TRUE(TestSupport::write_file(first, network_bytes(2)));
  Options["EvalFile"] = first;
  EXPECT_EQ(Eval::eval_file_loaded, first);
  // The file now holds the second network, so an unchanged value shows that choosing the loaded
  // name did not read it again.
  EXPECT_EQ(evaluate_fen(TestFen), before);
}

TEST_F(NnueOptions, UseNnueOffLoadsNothing) {
  Options["Use NNUE"] = std::string("false");
  EXPECT_FALSE(Eval::useNNUE);
  // While the network is off the new name is only stored. Switching back on below is what loads
  // it.
  Options["EvalFile"] = dir.file("first.nnue");
  EXPECT_NE(Eval::eval_file_loaded, dir.file("first.nnue"));

  Options["Use NNUE"] = std::string("true");
  EXPECT_TRUE(Eval::useNNUE);
  EXPECT_EQ(Eval::eval_file_loaded, dir.file("first.nnue"));
}

TEST_F(NnueOptions, ExportWritesTheFileOrSaysWhyNot) {
  Options["EvalFile"] = dir.file("first.nnue");
  const std::string target = dir.file("exported.nnue");

  // save_eval reports its result on standard output, so the text is captured. Fetching it ends the
  // capture, and the failing call below needs a new one.
  testing::internal::CaptureStdout();
  NNUE::save_eval(target);
  const std::string out = testing::internal::GetCapturedStdout();

  EXPECT_EQ(out, "Network saved successfully to " + target + "\n");
  EXPECT_TRUE(TestSupport::read_file(target) == network_bytes(1));
  // No temporary file may be left beside the target after a successful export.
  EXPECT_FALSE(Utility::file_exists(target + ".tmp"));

  testing::internal::CaptureStdout();
  // The directory does not exist, so the target cannot be opened for writing.
  NNUE::save_eval(dir.file("no-such-dir/x.nnue"));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Failed to export a net\n");
}

// The engine and every tool link the same built-in copy; the build's decompressed file (what the
// tools' documentation passes as a file) must be the same bytes too.
TEST(NnueEmbedded, BuiltInCopyAndBuildFileAreTheCompressedShippedNetwork) {
  const std::string& shipped = shipped_network();
  ASSERT_FALSE(shipped.empty()) << "cannot decompress " TALOX_SOURCE_DIR "/" EvalFileDefaultName ".zst";
  EXPECT_TRUE(NNUE::embedded_network() == shipped);
  EXPECT_TRUE(TestSupport::read_file(TALOX_DEFAULT_NETWORK) == shipped);
}

// End to end, from folders of their own.
TEST(NnueEngine, BuiltInNetworkPlaysWithoutAFileAndExportsAsTheShippedFile) {
  TestSupport::TempDir dir;
  auto r = TestSupport::run_engine({}, "position startpos moves e2e4\ngo depth 2\nexport_net\nquit\n",
                                   dir.path());
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("\nNetwork               : " EvalFileDefaultName " (built into the engine)\n"),
            std::string::npos)
    << r.out;
  EXPECT_NE(r.out.find("\ninfo string NNUE evaluation using " EvalFileDefaultName
                       " (built into the engine) enabled\n"),
            std::string::npos)
    << r.out;
  EXPECT_NE(r.out.find("\nbestmove "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Network saved successfully to " EvalFileDefaultName), std::string::npos) << r.out;
  const std::string& shipped = shipped_network();
  ASSERT_FALSE(shipped.empty());
  EXPECT_TRUE(TestSupport::read_file(dir.file(EvalFileDefaultName)) == shipped);
}

TEST(NnueEngine, ExportWithoutANameWritesTheNetworkInUseUnderItsFileName) {
  TestSupport::TempDir dir;
  ASSERT_EQ(mkdir(dir.file("nets").c_str(), 0755), 0);
  ASSERT_TRUE(TestSupport::write_file(dir.file("nets/second.nnue"), network_bytes(2)));
  auto r = TestSupport::run_engine({}, "setoption name EvalFile value nets/second.nnue\nexport_net\nquit\n",
                                   dir.path());
  EXPECT_EQ(r.status, 0) << r.out;
  // The network was read from nets/, but the export drops the directory and writes into the
  // working directory.
  EXPECT_NE(r.out.find("Network saved successfully to second.nnue\n"), std::string::npos) << r.out;
  EXPECT_TRUE(TestSupport::read_file(dir.file("second.nnue")) == network_bytes(2));
}

TEST(NnueEngine, DamagedDefaultFileInTheWorkingDirectoryIsReportedNotReplaced) {
  TestSupport::TempDir dir;
  std::string damaged = network_bytes(1);
  damaged.pop_back();
  ASSERT_TRUE(TestSupport::write_file(dir.file(EvalFileDefaultName), damaged));
  auto r = TestSupport::run_engine({}, "go depth 1\nisready\n", dir.path());
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("\nNetwork               : none: " EvalFileDefaultName " could not be read\n"),
            std::string::npos)
    << r.out;
  EXPECT_NE(r.out.find("info string ERROR: The option is set to true, but the network file " EvalFileDefaultName " was not loaded successfully.\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("bestmove"), std::string::npos) << r.out;
}

TEST(NnueEngine, DefaultNetworkLoadsAtStartAndExportsUnderItsName) {
  TestSupport::TempDir dir;
  ASSERT_TRUE(TestSupport::write_file(dir.file(EvalFileDefaultName), network_bytes(1)));
  // An empty value stands for the default name; the file in the working directory is read
  auto r = TestSupport::run_engine({}, "setoption name EvalFile value\neval\nexport_net\nquit\n", dir.path());
  EXPECT_NE(r.out.find("info string NNUE evaluation using " EvalFileDefaultName " (read from "
                       + dir.file(EvalFileDefaultName) + ") enabled\n"),
            std::string::npos)
    << r.out;
  EXPECT_NE(r.out.find("Network saved successfully to " EvalFileDefaultName), std::string::npos) << r.out;
  EXPECT_TRUE(TestSupport::read_file(dir.file(EvalFileDefaultName)) == network_bytes(1));
}

TEST(NnueEngine, NetworkFileNamedNoneIsReadLikeAnyOther) {
  TestSupport::TempDir dir;
  ASSERT_TRUE(TestSupport::write_file(dir.file("None"), network_bytes(2)));
  // Exporting under another name and comparing with the second network proves that the file was
  // read and that "None" was not taken as a request for no network.
  auto r = TestSupport::run_engine({}, "setoption name EvalFile value None\nexport_net copy.nnue\nquit\n",
                                   dir.path());
  EXPECT_NE(r.out.find("Network saved successfully to copy.nnue"), std::string::npos) << r.out;
  EXPECT_TRUE(TestSupport::read_file(dir.file("copy.nnue")) == network_bytes(2));
}

// The five lines of the network check, for a given "EvalFile" value.
std::string verify_errors(const std::string& evalFile) {
  const std::string prefix = "info string ERROR: ";
  return prefix + "If the UCI option \"Use NNUE\" is set to true, network evaluation parameters "
                  "compatible with the engine must be available.\n"
         + prefix + "The option is set to true, but the network file " + evalFile
         + " was not loaded successfully.\n"
         + prefix + "The UCI option EvalFile might need to specify the full path, including the "
                    "directory name, to the network file.\n"
         + prefix + "The default net can be downloaded from: "
                    "the root of the Talox source tree, compressed with zstd (.zst), as " EvalFileDefaultName "\n"
         + prefix + "The engine will be terminated now.\n";
}

void expect_engine_refuses(const std::string& bytes, const std::string& command, const char* what) {
  TestSupport::TempDir dir;
  if (!bytes.empty())
  {
    ASSERT_TRUE(TestSupport::write_file(dir.file("bad.nnue"), bytes));
  }
  auto r = TestSupport::run_engine({}, "setoption name EvalFile value bad.nnue\n" + command + "\nisready\n", dir.path());
  EXPECT_EQ(r.status, 1) << what << "\n"
                         << r.out;
  std::size_t at = r.out.find(verify_errors("bad.nnue"));
  ASSERT_NE(at, std::string::npos) << what << "\n"
                                   << r.out;
  // Nothing after the last line: the engine ended there
  EXPECT_EQ(at + verify_errors("bad.nnue").size(), r.out.size()) << what << "\n"
                                                                 << r.out;
}

TEST(NnueEngine, UnloadableNetworkEndsTheEngineAtEvalOrGo) {
  const NetworkFile layout;
  const struct {
    const char* what;
    std::size_t offset;
    int size;
  } cases[] = {
    { "trailing byte", 0, 1 },
    { "wrong version", 0, 0 },
    { "wrong hash", 4, 0 },
    { "truncated block", layout.layer_stack_offset(3) + 100, -1 },
  };
  for (const auto& c : cases)
  {
    std::string bytes = network_bytes(1);
    if (c.size > 0)
      bytes.push_back('x');
    else if (c.size < 0)
      bytes.resize(c.offset);
    else
      bytes[c.offset] ^= 0x01;
    expect_engine_refuses(bytes, "eval", c.what);
    expect_engine_refuses(bytes, "go depth 1", c.what);
  }
  expect_engine_refuses("", "eval", "missing file");
  expect_engine_refuses("", "go infinite", "missing file");
}

TEST(NnueEngine, SearchesWithTheNetworkOrClassically) {
  TestSupport::TempDir dir;
  ASSERT_TRUE(TestSupport::write_file(dir.file("good.nnue"), network_bytes(1)));
  const std::string good = "info string NNUE evaluation using good.nnue (read from " + dir.file("good.nnue")
                           + ") enabled";
  const struct {
    const char* setup;
    std::string mode;
  } cases[] = {
    { "setoption name EvalFile value good.nnue", good },
    { "setoption name EvalFile value good.nnue\nsetoption name Threads value 3", good },
    { "setoption name Use NNUE value false", "info string classical evaluation enabled" },
    // Switched off, a missing network does not matter
    { "setoption name EvalFile value missing.nnue\nsetoption name Use NNUE value false",
      "info string classical evaluation enabled" },
  };
  for (const auto& c : cases)
  {
    TestSupport::EngineProcess engine({}, dir.path());
    engine.send(std::string(c.setup) + "\nposition startpos moves e2e4 e7e5\ngo depth 4");
    auto lines = engine.read_until("bestmove");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().rfind("bestmove ", 0), 0u) << c.setup;
    EXPECT_NE(std::find(lines.begin(), lines.end(), c.mode), lines.end()) << c.setup;
    engine.send("quit");
    EXPECT_EQ(engine.wait_exit(), 0);
  }
}

TEST(NnueEngine, ClassicalEvaluationWhenTheNetworkIsOff) {
  TestSupport::TempDir dir;
  auto r = TestSupport::run_engine({}, "setoption name Use NNUE value false\neval\nquit\n", dir.path());
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("info string classical evaluation enabled\n"), std::string::npos) << r.out;
  std::size_t final = r.out.find("\nFinal evaluation       ");
  ASSERT_NE(final, std::string::npos) << r.out;
  // The first newline after the heading must be the one that closes " (white side)", whose 13
  // characters account for the offset. Searching from final + 1 skips the newline that the heading
  // pattern starts with.
  EXPECT_EQ(r.out.find('\n', final + 1), r.out.find(" (white side)\n", final) + 13) << r.out;
  // With the network off, the name must not appear anywhere in the output, the start-up lines
  // included.
  EXPECT_EQ(r.out.find("NNUE"), std::string::npos) << r.out;
}

} // namespace
