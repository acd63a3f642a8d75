#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

#include "board/cpu_features.h"
#include "evaluation/nnue/nnue_kernels.h"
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

  // The path named is the one the evaluation runs: the widest the compiler's target has in
  // a native build, the widest the processor has in a portable one
  const std::string key = "\nNetwork code path: ";
  const std::size_t at = compiler_info().find(key);
  ASSERT_NE(at, std::string::npos);
  const std::string line = compiler_info().substr(at + key.size(), compiler_info().find('\n', at + 1) - at - key.size());
  const std::string path = line.substr(0, line.find(' '));
  const Eval::NNUE::Kernels* running = Eval::NNUE::active_kernels();
  EXPECT_EQ(path, isa_name(running ? running->level : IsaLevel::Generic)) << line;
  if (dispatches_network_code())
  {
    EXPECT_NE(line.find("chosen at start-up"), std::string::npos) << line;
    const IsaLevel widestFirst[] = { IsaLevel::AVX512VNNI, IsaLevel::AVX512, IsaLevel::AVXVNNI,
                                     IsaLevel::AVX2, IsaLevel::SSSE3 };
    for (IsaLevel level : widestFirst)
      if (cpu_supports(level))
      {
        EXPECT_EQ(path, isa_name(level)) << line;
        break;
      }
    return;
  }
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
