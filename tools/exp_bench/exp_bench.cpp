// Writes a version 2 experience file of N records (default 10 million, three moves
// per position unless given), then times a synchronous load and a full save of it.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "board/bitboards.h"
#include "stores/experience.h"
#include "board/random.h"
#include "board/clock.h"
#include "board/position.h"
#include "frontend/uci.h"
#include "frontend/startup.h"

using namespace Kordavin;

namespace {

constexpr uint64_t DefaultRecords = 10'000'000;
constexpr int DefaultMovesPerPosition = 3;

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

void write_records(const std::string& path, uint64_t n, uint64_t movesPerPosition) {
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
}

} // namespace

int main(int argc, char* argv[]) {

  if (argc < 2)
  {
    std::cerr << "usage: talox_exp_bench DIR [RECORDS]" << std::endl;
    return 1;
  }

  std::string path = std::string(argv[1]) + "/bench.exp";
  uint64_t n = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : DefaultRecords;
  uint64_t perPosition = argc > 3 ? std::max(1ULL, std::strtoull(argv[3], nullptr, 10)) : DefaultMovesPerPosition;

  init_engine_tables();

  auto t = std::chrono::steady_clock::now();
  write_records(path, n, perPosition);
  std::cerr << "written " << n << " records in " << seconds_since(t) << " s" << std::endl;

  Experience::ExperienceData data;
  t = std::chrono::steady_clock::now();
  bool ok = data.load(path, true);
  std::cerr << "load: " << (ok ? "ok" : "failed") << " in " << seconds_since(t) << " s, "
            << data.position_count() << " positions" << std::endl;

  t = std::chrono::steady_clock::now();
  data.save(path, true);
  std::cerr << "full save in " << seconds_since(t) << " s" << std::endl;

  std::remove(path.c_str());
  std::remove((path + ".bak").c_str());
  return 0;
}
