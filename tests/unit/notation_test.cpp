#include <deque>
#include <sstream>

#include <unistd.h>

#include <gtest/gtest.h>

#include "board/cpu_features.h"
#include "board/misc.h"
#include "board/position.h"
#include "evaluation/nnue/nnue_kernels.h"
#include "support.h"
#include "frontend/uci.h"

using namespace Kordavin;

TEST(Notation, ScoresInCentipawnsAndMates) {
  struct Case { int v, prev; const char* text; };
  const Case cases[] = {
    { VALUE_MATE - 1, 0, "mate 1" },
    { VALUE_MATE - 3, 0, "mate 2" },
    { -VALUE_MATE + 2, 0, "mate -1" },
    { -VALUE_MATE, 0, "mate 0" },
    { VALUE_MATE_BOUND, 0, "mate 123" },
    { 31754, 31754, "cp 15266" },
    { 100, 150, "cp 60" },   // smoothed: average 125
    { 100, 400, "cp 48" },   // too far apart to smooth
    { -100, -150, "cp -60" },
    { 208, 0, "cp 100" },    // 208 - 0 is not below a pawn
    { 0, 0, "cp 0" },
  };
  for (const auto& c : cases)
    EXPECT_EQ(UCI::value(Value(c.v), Value(c.prev)), c.text) << c.v << " " << c.prev;
}

TEST(Notation, WinDrawLossModel) {
  int w = UCI::win_rate_model(VALUE_ZERO, 0);
  EXPECT_EQ(UCI::wdl(VALUE_ZERO, 0), " wdl " + std::to_string(w) + " " + std::to_string(1000 - 2 * w)
                                     + " " + std::to_string(w));
  EXPECT_GT(UCI::win_rate_model(Value(600), 60), 900);
  EXPECT_LT(UCI::win_rate_model(Value(-600), 60), 10);
  // Beyond the clamp the result no longer changes
  EXPECT_EQ(UCI::win_rate_model(Value(20000), 400), UCI::win_rate_model(Value(30000), 240));
}

TEST(Notation, MovesInAndOut) {
  TestSupport::init_engine_tables();
  EXPECT_EQ(UCI::move(MOVE_NONE, false), "(none)");
  EXPECT_EQ(UCI::move(MOVE_NULL, false), "0000");

  std::deque<StateInfo> st(1);
  Position pos;
  pos.set("r3k2r/1P6/8/8/8/8/8/R3K2R w KQkq - 0 1", false, &st.back(), nullptr);
  Move shortCastle = make<CASTLING>(SQ_E1, SQ_H1);
  EXPECT_EQ(UCI::move(shortCastle, false), "e1g1");
  EXPECT_EQ(UCI::move(shortCastle, true), "e1h1");
  EXPECT_EQ(UCI::move(make<PROMOTION>(SQ_B7, SQ_A8, KNIGHT), false), "b7a8n");

  struct Case { const char* text; Move expected; };
  const Case cases[] = {
    { "e1g1", shortCastle },
    { "e1c1", make<CASTLING>(SQ_E1, SQ_A1) },
    { "e1h1", MOVE_NONE },              // Chess960 form in standard chess
    { "b7b8Q", make<PROMOTION>(SQ_B7, SQ_B8, QUEEN) },
    { "b7b8q", make<PROMOTION>(SQ_B7, SQ_B8, QUEEN) },
    { "b7a8r", make<PROMOTION>(SQ_B7, SQ_A8, ROOK) },
    { "b7b8", MOVE_NONE },              // promotions always carry a letter
    { "e2e4", MOVE_NONE },
    { "", MOVE_NONE },
    { "zzzzzzzz", MOVE_NONE },
  };
  for (const auto& c : cases)
  {
    std::string s = c.text;
    EXPECT_EQ(UCI::to_move(pos, s), c.expected) << c.text;
  }

  pos.set("r3k2r/1P6/8/8/8/8/8/R3K2R w KQkq - 0 1", true, &st.back(), nullptr);
  std::string s = "e1h1";
  EXPECT_EQ(UCI::to_move(pos, s), shortCastle);
}

TEST(Misc, FormatBytes) {
  EXPECT_EQ(format_bytes(1023, 2), "1023 B");
  EXPECT_EQ(format_bytes(1536, 2), "1.50KB");
  EXPECT_EQ(format_bytes(5 * 1048576ULL, 2), "5.00MB");
  EXPECT_EQ(format_bytes(3ULL << 30, 2), "3.00GB");
}

TEST(Misc, PathHelpers) {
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

TEST(Misc, CommandLineDirectories) {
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

TEST(Misc, GameDecided) {
  TestSupport::init_engine_tables();
  struct Case { const char* fen; int value; bool decided; };
  const Case cases[] = {
    { "r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 76", 0, true },   // ply 150
    { "r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 51", 300, false }, // ply 100
    { "r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 51", 521, true },
    { "r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 102", VALUE_NONE, true },
    { "r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 51", VALUE_NONE, false },
    { "8/8/3k4/8/8/3K4/4PP2/8 w - - 0 30", 0, true },                                         // 4 pieces
  };
  for (const auto& c : cases)
  {
    StateInfo si;
    Position pos;
    pos.set(c.fen, false, &si, nullptr);
    EXPECT_EQ(Utility::is_game_decided(pos, Value(c.value)), c.decided) << c.fen << " " << c.value;
  }
}

TEST(Misc, EngineInfo) {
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
