#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

#include "frontend/engine_info.h"

using namespace Kordavin;

TEST(EngineInfo, CommandLineDirectories) {
  char arg0[] = "./engine";
  char* argv[] = { arg0, nullptr };
  CommandLine::init(1, argv);
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
  EXPECT_EQ(CommandLine::binaryDirectory, std::string(cwd) + "/");
  EXPECT_EQ(CommandLine::workingDirectory, cwd);

  char arg1[] = "engine";
  argv[0] = arg1;
  CommandLine::init(1, argv);
  EXPECT_EQ(CommandLine::binaryDirectory, std::string(cwd) + "/");
}

TEST(EngineInfo, NameAuthorAndBuild) {
  EXPECT_EQ(engine_info(true).rfind("Talox AI Qerv 2.40 \nid author ", 0), 0u);
  std::string full = engine_info(false);
  EXPECT_EQ(full.rfind("Talox AI Qerv 2.40  by ", 0), 0u);
  EXPECT_NE(full.find("\nBuild date/time    : "), std::string::npos);
  EXPECT_EQ(full.back(), '\n');
  EXPECT_NE(compiler_info().find("\nCompilation settings include:  64bit"), std::string::npos);

  // The network path named follows the compiler's target: a native build runs the widest code
  const std::string key = "\nNetwork code path: ";
  const std::size_t at = compiler_info().find(key);
  ASSERT_NE(at, std::string::npos);
  const std::string path = compiler_info().substr(at + key.size(), compiler_info().find('\n', at + 1) - at - key.size());
#if defined(__AVX512BW__)
  EXPECT_EQ(path.rfind("avx512", 0), 0u) << path;
#elif defined(__AVX2__)
  EXPECT_EQ(path.rfind("avx", 0), 0u) << path;
#elif defined(__SSSE3__)
  EXPECT_EQ(path, "ssse3");
#else
  EXPECT_EQ(path, "portable");
#endif
}
