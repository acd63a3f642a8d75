// Writes a version 2 experience file of N records (default 10 million, three moves
// per position unless given), then times a synchronous load and a full save of it.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "board/bitboards.h"
#include "stores/experience.h"
#include "board/random.h"
#include "board/clock.h"
#include "board/position.h"
#include "frontend/uci.h"
#include "frontend/startup.h"
#include "common/numbers.h"
#include "common/timing.h"
#include "common/tool.h"

using namespace Kordavin;

namespace {

constexpr uint64_t DefaultRecords = 10'000'000;
constexpr int DefaultMovesPerPosition = 3;
constexpr long long MaxRecords = 4'000'000'000LL;
constexpr int MaxMovesPerPosition = 1000;

const Tools::Tool ThisTool("talox_exp_bench",
                           "Usage: talox_exp_bench DIR [RECORDS] [MOVES_PER_POSITION]\n"
                           "  Writes DIR/bench.exp, a version 2 experience file of RECORDS records (default 10000000,\n"
                           "  MOVES_PER_POSITION per position, default 3), times a synchronous load and a full save of\n"
                           "  it, and removes it again.\n");

using Tools::seconds_since;

// False when the file could not be written whole
bool write_records(const std::string& path, uint64_t n, uint64_t movesPerPosition) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(Experience::V2::ExperienceSignature, Experience::V2::SignatureLength);
  PRNG rng(0x5EEDULL);
  std::vector<Experience::V2::ExpEntry> chunk;
  Key key = 0;
  for (uint64_t i = 0; i < n; ++i)
  {
    if (i % movesPerPosition == 0)
      key = rng.rand<Key>() | 1;
    chunk.emplace_back(key, Move(int(i % 4000) + 1), Value(int(i % 200) - 100), 4 + int(i % 40),
                       uint16_t(1 + i % 5));
    if (chunk.size() == 1 << 20 || i + 1 == n)
    {
      out.write(reinterpret_cast<const char*>(chunk.data()), std::streamsize(chunk.size() * sizeof(chunk[0])));
      chunk.clear();
    }
  }
  out.close();
  return bool(out);
}

} // namespace

int main(int argc, char* argv[]) {

  ThisTool.answer_help(argc, argv);
  if (argc < 2 || argc > 4)
    ThisTool.fail_usage("give the directory for the file");

  std::string path = std::string(argv[1]) + "/bench.exp";
  uint64_t n = DefaultRecords;
  uint64_t perPosition = DefaultMovesPerPosition;
  if (argc > 2)
    ThisTool.check(Tools::read_integer("RECORDS", argv[2], 1, MaxRecords, n));
  if (argc > 3)
    ThisTool.check(Tools::read_integer("MOVES_PER_POSITION", argv[3], 1, MaxMovesPerPosition, perPosition));

  init_engine_tables();

  auto t = std::chrono::steady_clock::now();
  if (!write_records(path, n, perPosition))
  {
    std::remove(path.c_str());
    ThisTool.fail("cannot write " + path);
  }
  std::ostringstream written;
  written << "written " << n << " records in " << seconds_since(t) << " s";
  Tools::progress(written.str());

  Experience::ExperienceData data;
  t = std::chrono::steady_clock::now();
  bool loaded = data.load(path, true);
  double loadSeconds = seconds_since(t);

  t = std::chrono::steady_clock::now();
  bool saved = loaded && data.save(path, true);
  double saveSeconds = seconds_since(t);

  std::remove(path.c_str());
  std::remove((path + ".bak").c_str());
  if (!loaded)
    ThisTool.fail("loading " + path + " failed");
  if (!saved)
    ThisTool.fail("saving " + path + " failed");
  std::cout << "load: ok in " << loadSeconds << " s, " << data.position_count() << " positions\n"
            << "full save in " << saveSeconds << " s" << std::endl;
  return 0;
}
