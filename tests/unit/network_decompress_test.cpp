// The build's decompression of the default network (cmake/decompress_network.cmake): it must
// produce the file whole or not at all, and refuse a copy whose hash does not match its name.
#include <string>

#include <gtest/gtest.h>

#include "engine_process.h"
#include "network_file.h"
#include "temp_dir.h"

namespace {

const std::string Content = "not a network, only bytes to round-trip\n";
// The first twelve hex digits of Content's SHA-256
const std::string ContentHash = "c6fc1d090425";

struct Case {
  const char* what;
  std::string outputName;
  bool damage; // cut the compressed file short
  bool succeeds;
};

TEST(NetworkDecompression, WritesOnlyAWholeFileWhoseHashMatchesItsName) {
  const Case cases[] = {
    { "name matches the hash", "nn-" + ContentHash + ".nnue", false, true },
    { "name is not of the hashed form", "custom.nnue", false, true },
    { "name of another network", "nn-0123456789ab.nnue", false, false },
    { "damaged compressed file", "nn-" + ContentHash + ".nnue", true, false },
  };
  for (const Case& c : cases)
  {
    TestSupport::TempDir dir;
    ASSERT_TRUE(TestSupport::write_file(dir.file("plain"), Content));
    auto zst = TestSupport::run_command(std::string(TALOX_ZSTD) + " -q -19 '" + dir.file("plain") + "' -o '"
                                        + dir.file("net.zst") + "'");
    ASSERT_EQ(zst.status, 0) << zst.out;
    if (c.damage)
    {
      std::string bytes = TestSupport::read_file(dir.file("net.zst"));
      ASSERT_TRUE(TestSupport::write_file(dir.file("net.zst"), bytes.substr(0, bytes.size() - 6)));
    }
    const std::string output = dir.file(c.outputName);
    auto r = TestSupport::run_command(std::string(TALOX_CMAKE_COMMAND) + " -DZSTD=" + TALOX_ZSTD + " -DINPUT='"
                                      + dir.file("net.zst") + "' -DOUTPUT='" + output + "' -P '"
                                      + TALOX_SOURCE_DIR + "/cmake/decompress_network.cmake'");
    EXPECT_EQ(r.status == 0, c.succeeds) << c.what << "\n"
                                         << r.out;
    EXPECT_EQ(TestSupport::read_file(output), c.succeeds ? Content : "") << c.what;
    EXPECT_TRUE(TestSupport::read_file(output + ".part").empty()) << c.what;
  }
}

} // namespace
