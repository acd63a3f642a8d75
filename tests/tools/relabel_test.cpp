// talox_relabel end to end: the scores of a record file replaced by deeper searches, nothing
// else changed, the same result on any number of threads and after an interruption.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "board/position.h"
#include "record_files.h"
#include "support.h"
#include "training_record.h"

using namespace Kordavin;
using namespace Kordavin::Datagen;

namespace {

std::string tool(const char* name) {
  std::string binary = TALOX_BINARY;
  return binary.substr(0, binary.rfind('/')) + "/tools/datagen/" + name;
}

std::string temp(const std::string& name) {
  return ::testing::TempDir() + "talox_relabel_" + std::to_string(getpid()) + "_" + name;
}

int run(const std::string& cmd) {
  int st = std::system((cmd + " >/dev/null 2>&1").c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

void write_records(const std::string& path, const std::vector<TrainingRecord>& v) {
  std::ofstream(path, std::ios::binary)
    .write(reinterpret_cast<const char*>(v.data()), std::streamsize(v.size() * sizeof(TrainingRecord)));
}

bool exists(const std::string& path) {
  return std::ifstream(path).good();
}

TrainingRecord record(const char* fen, int score, int ply, int result) {
  StateInfo st;
  Position pos;
  pos.set(fen, false, &st, nullptr);
  TrainingRecord r = pack(pos, score, ply);
  r.result = std::int8_t(result);
  return r;
}

const std::string Classical = " --option 'Use NNUE=false'";

} // namespace

// Deliberately wrong scores: the deeper search puts them right and leaves everything else
TEST(Relabel, DeeperSearchReplacesOnlyTheScore) {
  TestSupport::init_engine_tables();
  struct Case {
    const char* fen;
    int oldScore;
    int low, high; // the new score's range, engine units for the side to move
  };
  const Case cases[] = {
    { "4k3/8/8/8/8/8/3QK3/8 w - - 3 60", 0, 1500, 32000 },   // a queen up
    { "4k3/8/8/8/8/8/3QK3/8 b - - 3 60", 0, -32000, -1500 }, // the same, seen from the other side
    { "rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq - 0 1", 3000, -300, 300 },
    { "6k1/5ppp/8/8/8/8/5PPP/3R2K1 w - - 0 30", 123, 123, 123 }, // mate in one: score kept
  };
  std::vector<TrainingRecord> in;
  for (const Case& c : cases)
    in.push_back(record(c.fen, c.oldScore, 77, 1));
  const std::string input = temp("cases.bin"), output = temp("cases.out");
  write_records(input, in);
  ASSERT_EQ(run(tool("talox_relabel") + " --input " + input + " --output " + output
                + " --depth 8 --concurrency 2 --block 1" + Classical),
            0);
  std::vector<TrainingRecord> out = read_records(output);
  ASSERT_EQ(out.size(), in.size());
  for (std::size_t i = 0; i < in.size(); ++i)
  {
    const Case& c = cases[i];
    EXPECT_GE(out[i].score, c.low) << c.fen;
    EXPECT_LE(out[i].score, c.high) << c.fen;
    TrainingRecord same = out[i];
    same.score = in[i].score;
    EXPECT_EQ(std::memcmp(&same, &in[i], sizeof same), 0) << c.fen;
  }
  EXPECT_FALSE(exists(output + ".part"));
  std::remove(input.c_str());
  std::remove(output.c_str());
}

// Blocks start from a fresh table, so threads and interruptions do not change the labels
TEST(Relabel, SameLabelsOnAnyThreadCountAndAfterAnInterruption) {
  const std::string games = temp("games.bin");
  ASSERT_EQ(run(tool("talox_datagen") + " --output " + games + " --positions 600 --concurrency 2 --nodes 200"
                                                               " --opening-nodes 200 --seed 5"
                + Classical),
            0);
  const std::string relabel = tool("talox_relabel") + " --input " + games + " --depth 5 --block 50" + Classical;
  const std::string one = temp("one.bin"), three = temp("three.bin"), resumed = temp("resumed.bin");
  ASSERT_EQ(run(relabel + " --concurrency 1 --output " + one), 0);
  ASSERT_EQ(run(relabel + " --concurrency 3 --output " + three), 0);
  std::vector<TrainingRecord> reference = read_records(one);
  ASSERT_EQ(reference.size(), read_records(games).size());
  std::vector<TrainingRecord> other = read_records(three);
  ASSERT_EQ(other.size(), reference.size());
  EXPECT_EQ(std::memcmp(other.data(), reference.data(), reference.size() * sizeof(TrainingRecord)), 0);

  // Stopped in the middle of a block and of a record: the torn rest is searched again
  std::string bytes(reinterpret_cast<const char*>(reference.data()), 130 * sizeof(TrainingRecord) + 7);
  std::ofstream(resumed + ".part", std::ios::binary) << bytes;
  ASSERT_EQ(run(relabel + " --concurrency 2 --output " + resumed), 0);
  other = read_records(resumed);
  ASSERT_EQ(other.size(), reference.size());
  EXPECT_EQ(std::memcmp(other.data(), reference.data(), reference.size() * sizeof(TrainingRecord)), 0);
  for (const std::string& f : { games, one, three, resumed })
    std::remove(f.c_str());
}

TEST(Relabel, BadInputIsRefusedWithoutAnOutput) {
  TestSupport::init_engine_tables();
  const std::string input = temp("bad.bin"), output = temp("bad.out");
  std::vector<TrainingRecord> good = { record("4k3/8/8/8/8/8/3QK3/8 w - - 0 1", 0, 1, 0) };
  TrainingRecord noKings = good[0];
  noKings.occupancy = 0;
  struct Case {
    const char* what;
    std::string bytes;
    std::string extra;
  };
  std::string whole(reinterpret_cast<const char*>(good.data()), sizeof(TrainingRecord));
  const Case cases[] = {
    { "torn record", whole + "torn", "" },
    { "not a legal position", whole + std::string(reinterpret_cast<const char*>(&noKings), sizeof noKings), "" },
    { "output is the input", whole, " --output " + input },
    { "bad limit", whole, " --depth 0" },
    { "unknown option", whole, " --option 'No Such Option=1'" },
  };
  for (const Case& c : cases)
  {
    std::ofstream(input, std::ios::binary) << c.bytes;
    std::string out = c.extra.find("--output") == std::string::npos ? " --output " + output : "";
    EXPECT_EQ(run(tool("talox_relabel") + " --input " + input + out + " --depth 2" + c.extra + Classical), 1)
      << c.what;
    EXPECT_FALSE(exists(output)) << c.what;
    std::ifstream left(input, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(left), std::istreambuf_iterator<char>()), c.bytes)
      << c.what << ": the input is left as it was";
    std::remove((output + ".part").c_str());
  }
  std::remove(input.c_str());
}
