#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "board/network_shape.h"
#include "book_files.h"
#include "engine_process.h"
#include "support.h"

namespace {

struct Output {
  std::string text;
  int status;
};

Output run(const std::string& cmd) {
  TestSupport::RunResult r = TestSupport::run_command(cmd);
  return { r.out, r.status };
}

// Cuts the file name off the engine's path, leaving the directory without a slash at the end.
std::string build_dir() {
  std::string bin = TALOX_BINARY;
  return bin.substr(0, bin.rfind('/'));
}

std::string find_network(const std::string& dir) {
  std::string found;
  if (DIR* d = opendir(dir.c_str()))
  {
    while (dirent* e = readdir(d))
    {
      std::string name = e->d_name;
      if (name.rfind("nn-", 0) == 0 && name.size() == 20 && name.substr(15) == ".nnue")
        found = dir + "/" + name;
    }
    closedir(d);
  }
  return found;
}

// A missing file gives -1, which no real size can equal.
long long file_size(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? (long long)st.st_size : -1;
}

} // namespace

// The Python model, its data reader and its exporter follow the network's shape as the
// engine and the fast trainer have it: a changed constant on either side shows here.
TEST(NetworkPipeline, PythonModelHasTheEnginesShape) {
  namespace Shape = Kordavin::Eval::NNUE::Shape;
  const std::string names[] = {
    "nnue_data.FEATURES",
    "nnue_data.PIECE_SQUARES",
    "nnue_model.HALF",
    "nnue_model.PSQT_BUCKETS",
    "nnue_model.STACKS",
    "nnue_model.L1",
    "nnue_model.L2",
    "nnue_export.VERSION",
    "nnue_export.ARCHITECTURE_HASH",
    "nnue_export.TRANSFORMER_HASH",
    "nnue_export.STACK_HASH",
  };
  const long long expected[] = {
    Shape::Features,
    Shape::PieceSquares,
    Shape::TransformedDimensions,
    Shape::PsqtBuckets,
    Shape::LayerStacks,
    Shape::FirstLayerOutputs,
    Shape::SecondLayerOutputs,
    Shape::FileVersion,
    Shape::ArchitectureHash,
    Shape::TransformerHash,
    Shape::LayerStackHash,
  };
  std::string program = "import sys; sys.path.insert(0, sys.argv[1]); "
                        "import nnue_data, nnue_model, nnue_export; print(";
  for (const std::string& name : names)
    program += name + ", ";
  program += ")";
  Output r = run("/usr/bin/python3 -c '" + program + "' " + std::string(TALOX_SOURCE_DIR) + "/tools/train");
  ASSERT_EQ(r.status, 0) << r.text;
  std::istringstream values(r.text.substr(r.text.rfind('\n', r.text.size() - 2) + 1));
  for (std::size_t i = 0; i < std::size(names); ++i)
  {
    long long value = -1;
    values >> value;
    EXPECT_EQ(value, expected[i]) << names[i] << " in: " << r.text;
  }
}

// The Python unit tests, with those of the fast trainer against the PyTorch model
TEST(NetworkPipeline, TrainerUnitTests) {
  Output r = run("TALOX_TRAINER=" + build_dir() + "/tools/trainer/talox_trainer"
                                                  " /usr/bin/python3 -m unittest discover -s "
                 + std::string(TALOX_SOURCE_DIR)
                 + "/tools/train -p 'test_*.py'");
  EXPECT_EQ(r.status, 0) << r.text;
}

// Every stage on a tiny scale: self-play, one short epoch of the fast trainer, export, the
// engine's check, a few games
TEST(NetworkPipeline, MiniatureRunEndToEnd) {
  std::string runDir = ::testing::TempDir() + "talox_pipeline_" + std::to_string(getpid());
  std::string book = TestSupport::write_opening_book("pipeline.bin");
  Output r = run("/usr/bin/python3 " + std::string(TALOX_SOURCE_DIR) + "/tools/train/pipeline.py"
                                                                       " --run "
                 + runDir + " --build " + build_dir()
                 + " --book " + book
                 + " --positions 1500 --concurrency 4 --nodes 300 --trainer fast --epochs 1 --batch 512 --threads 4"
                   " --games 4 --tc '' --match-nodes 300 --match-concurrency 2");
  ASSERT_EQ(r.status, 0) << r.text;

  long long records = file_size(runDir + "/data.bin");
  EXPECT_GE(records, 1500 * 32);
  EXPECT_EQ(records % 32, 0);
  EXPECT_NE(r.text.find("tools/trainer/talox_trainer"), std::string::npos) << r.text;
  EXPECT_NE(r.text.find("validation loss"), std::string::npos) << r.text;
  EXPECT_NE(r.text.find("export: hidden layers rounded with compensation over"), std::string::npos) << r.text;
  // The engine reads the exported file exactly as the exporter computes it
  EXPECT_NE(r.text.find("export: engine and integer reference differ on 0 of"), std::string::npos) << r.text;

  std::string net = find_network(runDir);
  ASSERT_FALSE(net.empty()) << r.text;
  std::ifstream in(net, std::ios::binary);
  unsigned char header[12];
  ASSERT_TRUE(in.read(reinterpret_cast<char*>(header), 12));
  unsigned descLength = header[8] | header[9] << 8 | header[10] << 16 | unsigned(header[11]) << 24;
  EXPECT_EQ(file_size(net), Kordavin::Eval::NNUE::Shape::file_size(descLength));

  EXPECT_NE(r.text.find("Score of network vs classical: "), std::string::npos) << r.text;
  EXPECT_NE(r.text.find("] 4\n"), std::string::npos) << r.text;

  // The run draws its losses per epoch
  std::ifstream picture(runDir + "/train/loss.png", std::ios::binary);
  char signature[8] = {};
  EXPECT_TRUE(picture.read(signature, 8) && std::string(signature, 8) == "\x89PNG\r\n\x1a\n") << r.text;
  run("rm -rf '" + runDir + "'");
  std::remove(book.c_str());
}
