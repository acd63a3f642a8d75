// Measures probe+store operations per second on a table far larger than the
// caches, and the time to clear a large table with one and with all cores.
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "board/random.h"
#include "board/clock.h"
#include "search/tt.h"
#include "frontend/uci.h"
#include "frontend/startup.h"
#include "common/numbers.h"
#include "common/timing.h"
#include "common/tool.h"

using namespace Kordavin;

namespace {

constexpr uint64_t ProbeCount = 20'000'000;
constexpr size_t DefaultProbeMb = 256;
constexpr size_t DefaultClearMb = 1024;
constexpr int MaxHashMb = 33554432;

const Tools::Tool ThisTool("talox_tt_bench",
                           "Usage: talox_tt_bench [HASH_MB [CLEAR_MB]]\n"
                           "  Times probe+store on a 16 MB table and on one of HASH_MB (default 256), then the resize\n"
                           "  and the clearing of a CLEAR_MB table (default 1024) with one thread and with all cores.\n");

using Tools::seconds_since;

// Random keys: one probe, and a store when the key was not there, as a search does.
void bench_probe_store(size_t mb) {
  TT.resize(mb);
  TT.new_search();
  PRNG rng(1070372);
  uint64_t hits = 0;
  Key recent[1024] = {};

  const auto t0 = std::chrono::steady_clock::now();
  for (uint64_t i = 0; i < ProbeCount; ++i)
  {
    // One probe in four repeats a recent key, as transpositions do
    const Key key = i % 4 == 3 ? recent[(i * 7) % 1024] : rng.rand<Key>();
    recent[i % 1024] = key;
    bool found;
    HashEntry* tte = TT.probe(key, found);
    hits += found;
    if (!found)
      tte->save(key, Value(int(i & 255)), false, BOUND_LOWER, int(i % 20), MOVE_NONE, VALUE_NONE, TT.generation());
  }
  const double s = seconds_since(t0);

  std::cout << "probe+store, " << mb << " MB table: " << uint64_t(ProbeCount / s)
            << " per second (" << hits << " hits)" << std::endl;
}

// A resize clears freshly mapped memory, so page faults dominate. The table's own
// setting names the workers, so that no search threads start.
void bench_resize(size_t mb, size_t workers) {
  TT.clearWorkers = workers;
  TT.resize(1);
  const auto t0 = std::chrono::steady_clock::now();
  TT.resize(mb);
  std::cout << "resize to " << mb << " MB, first clear with " << workers << " thread(s): "
            << int(seconds_since(t0) * 1000) << " ms" << std::endl;
}

void bench_clear(size_t mb, size_t workers) {
  const auto t0 = std::chrono::steady_clock::now();
  TT.clear(workers);
  std::cout << "clear " << mb << " MB with " << workers << " thread(s): "
            << int(seconds_since(t0) * 1000) << " ms" << std::endl;
}

} // namespace

int main(int argc, char* argv[]) {

  ThisTool.answer_help(argc, argv);
  if (argc > 3)
    ThisTool.fail_usage("too many arguments");
  size_t probeMb = DefaultProbeMb, clearMb = DefaultClearMb;
  if (argc > 1)
    ThisTool.check(Tools::read_integer("HASH_MB", argv[1], 1, MaxHashMb, probeMb));
  if (argc > 2)
    ThisTool.check(Tools::read_integer("CLEAR_MB", argv[2], 1, MaxHashMb, clearMb));

  init_engine_tables();
  const size_t cores = std::max(1u, std::thread::hardware_concurrency());

  bench_probe_store(16);
  bench_probe_store(probeMb);
  for (size_t workers : { size_t(1), cores })
    bench_resize(clearMb, workers);
  for (size_t workers : { size_t(1), cores })
    bench_clear(clearMb, workers);
  return 0;
}
