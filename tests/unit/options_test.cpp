#include <string>

#include <gtest/gtest.h>

#include "frontend/options.h"
#include "support.h"

using namespace Kordavin;

// A misspelt name must not read as an empty option: the engine stops and names it.
TEST(OptionsDeathTest, UnregisteredNameStopsTheEngine) {
  TestSupport::init_engine_tables();
  EXPECT_DEATH((void)double(Options["Move Overheat"]), "Move Overheat");
  EXPECT_DEATH(Options["No Such Option"] = std::string("1"), "No Such Option");
}

TEST(Options, NamesMatchWithoutLetterCase) {
  TestSupport::init_engine_tables();
  EXPECT_EQ(&Options["move overhead"], &Options["Move Overhead"]);
  EXPECT_EQ(int(Options["MOVE OVERHEAD"]), 10);
}
