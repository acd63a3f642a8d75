// Measures book probe time and hash file save/load time.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iostream>
#include <string>
#include <vector>

#include "board/bitboards.h"
#include "board/move_generation.h"
#include "stores/polybook.h"
#include "board/position.h"
#include "search/tt.h"
#include "frontend/uci.h"
#include "frontend/ucioption.h"
#include "frontend/startup.h"
#include "common/numbers.h"
#include "common/timing.h"
#include "common/tool.h"

using namespace Kordavin;

namespace {

constexpr int Games = 2000;
constexpr int MaxBookPlies = 30;
constexpr int MaxHashMb = 33554432;

const Tools::Tool ThisTool("talox_book_bench",
                           "Usage: talox_book_bench BOOK.bin [HASH_MB [HASH_FILE]]\n"
                           "  Times book probes along weighted random book lines; with HASH_MB also the save and load\n"
                           "  of a hash file of that size (HASH_FILE, default bench.hsh, removed afterwards).\n");

using Tools::seconds_since;

// Plays weighted random book lines and times every probe, hits and misses alike.
void bench_probes(const std::string& bookFile) {

  PolyBook book;
  book.init(bookFile);
  if (!book.is_enabled())
    ThisTool.fail("cannot use the book " + bookFile);
  PolyBook::seed_random(20261222);

  long probes = 0, hits = 0;
  auto start = std::chrono::steady_clock::now();

  for (int g = 0; g < Games; ++g)
  {
    std::deque<StateInfo> states(1);
    Position pos;
    pos.set(StartPositionFen, false, &states.back(), nullptr);

    for (int ply = 0; ply < MaxBookPlies; ++ply)
    {
      Move m = book.probe(pos, false);
      ++probes;
      if (m == MOVE_NONE)
        break;
      ++hits;
      states.emplace_back();
      pos.do_move(m, states.back());
    }
  }

  double s = seconds_since(start);
  std::cout << "book probes: " << probes << " (" << hits << " with a move) in " << s << " s, "
            << 1e6 * s / probes << " us per probe" << std::endl;
}

void bench_hash_file(size_t mb, const std::string& file) {

  TT.resize(mb);
  // Replaces the zeros left by the resize, so that the save is timed on a table full of data.
  std::memset(static_cast<void*>(TT.clusters()), 0x5A, TT.cluster_count() * sizeof(HashCluster));
  TT.fileName = file;

  auto start = std::chrono::steady_clock::now();
  TT.save();
  double saveSeconds = seconds_since(start);

  start = std::chrono::steady_clock::now();
  TT.load();
  double loadSeconds = seconds_since(start);

  // The named file is overwritten and then deleted, so it must not be one worth keeping.
  std::remove(file.c_str());
  std::cout << "hash file of " << mb << " MB: save " << saveSeconds << " s, load "
            << loadSeconds << " s (load includes the resize and clear)" << std::endl;
}

} // namespace

int main(int argc, char* argv[]) {

  ThisTool.answer_help(argc, argv);
  if (argc < 2 || argc > 4)
    ThisTool.fail_usage("give the book");
  size_t hashMb = 0;
  if (argc > 2)
    ThisTool.check(Tools::read_integer("HASH_MB", argv[2], 1, MaxHashMb, hashMb));

  init_engine_tables();

  bench_probes(argv[1]);

  if (hashMb)
    bench_hash_file(hashMb, argc > 3 ? argv[3] : "bench.hsh");

  return 0;
}
