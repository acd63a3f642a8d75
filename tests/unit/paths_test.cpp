#include <string>

#include <gtest/gtest.h>

#include "board/paths.h"
#include "support.h"

using namespace Kordavin;

TEST(Paths, UnquoteMapAndExistence) {
  EXPECT_EQ(Utility::unquote("\"a b\""), "a b");
  EXPECT_EQ(Utility::unquote("'x'"), "x");
  EXPECT_EQ(Utility::unquote("\"\""), "\"\"");
  EXPECT_EQ(Utility::unquote("'x\""), "'x\"");

  std::string saved = Utility::myFolder;
  Utility::init("/opt/e/engine");
  EXPECT_EQ(Utility::map_path("book.bin"), "/opt/e/book.bin");
  EXPECT_EQ(Utility::map_path("data/book.bin"), "data/book.bin");
  EXPECT_EQ(Utility::map_path(""), "");
  Utility::myFolder = saved;

  EXPECT_TRUE(Utility::file_exists(TestSupport::data_path("perft/standard.epd")));
  EXPECT_FALSE(Utility::file_exists(TestSupport::data_path("perft")));
  EXPECT_FALSE(Utility::file_exists("/nonexistent/file"));
}
