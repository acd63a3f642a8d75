// Measures probe_wdl calls per second on the 5-piece positions of reference.epd,
// with the tables already mapped, on one thread and on the given number of threads.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "board/bitboards.h"
#include "board/position.h"
#include "stores/syzygy/tbprobe.h"
#include "common/numbers.h"
#include "common/tool.h"
#include "frontend/uci.h"
#include "frontend/ucioption.h"
#include "frontend/startup.h"

using namespace Kordavin;

namespace {

constexpr int DEFAULT_SECONDS = 3;
constexpr int PIECES = 5;
constexpr int MaxThreads = 512;
constexpr int MaxSeconds = 3600;

const Tools::Tool ThisTool("talox_tbbench",
                           "Usage: talox_tbbench TABLE_DIR [THREADS] [SECONDS]\n"
                           "  Times probe_wdl on the 5-piece positions of TABLE_DIR/reference.epd, with the tables\n"
                           "  mapped, on one thread and on THREADS threads (default: all cores), SECONDS each (default 3).\n"
                           "  Fails when a table is missing or a probe fails.\n");

// Collects the FENs with exactly PIECES men, kings included, by setting up each position and
// counting. A file that cannot be opened gives an empty list, which main reports.
std::vector<std::string> five_piece_fens(const std::string& dir) {

  std::vector<std::string> fens;
  std::ifstream in(dir + "/reference.epd");
  std::string line;

  while (std::getline(in, line))
  {
    if (line.empty() || line[0] == '#')
      continue;

    // Without a " ;" find returns npos and the whole line is taken as the FEN.
    std::string fen = line.substr(0, line.find(" ;"));
    StateInfo st;
    Position pos;
    pos.set(fen, false, &st, nullptr);
    if (popcount(pos.pieces()) == PIECES)
      fens.push_back(fen);
  }
  return fens;
}

// Probes the positions round-robin until the time is up; returns the probe count.
uint64_t run(const std::vector<std::string>& fens, int seconds, std::atomic<bool>& failed) {

  // Each call sets up its own positions, so threads do not share them. The states are sized once
  // and never grow, because every position is handed the address of its own state.
  std::vector<std::unique_ptr<Position>> positions;
  std::vector<StateInfo> states(fens.size());
  for (size_t i = 0; i < fens.size(); ++i)
  {
    positions.push_back(std::make_unique<Position>());
    positions.back()->set(fens[i], false, &states[i], nullptr);
  }

  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  uint64_t probes = 0;

  // The clock is read once per pass, so a run ends after a whole pass and probes each position
  // equally often.
  while (std::chrono::steady_clock::now() < end)
    for (auto& pos : positions)
    {
      Tablebases::ProbeState state;
      Tablebases::probe_wdl(*pos, &state);
      failed = failed || state == Tablebases::FAIL;
      ++probes;
    }
  return probes;
}

double probes_per_second(const std::vector<std::string>& fens, int threads, int seconds,
                         std::atomic<bool>& failed) {

  std::vector<uint64_t> counts(threads);
  std::vector<std::thread> workers;

  for (int t = 0; t < threads; ++t)
    workers.emplace_back([&, t] { counts[t] = run(fens, seconds, failed); });
  for (auto& w : workers)
    w.join();

  uint64_t total = 0;
  for (uint64_t c : counts)
    total += c;
  return double(total) / seconds;
}

} // namespace

int main(int argc, char* argv[]) {

  ThisTool.answer_help(argc, argv);
  if (argc < 2 || argc > 4)
    ThisTool.fail_usage("give the table directory");

  std::string dir = argv[1];
  int threads = std::max(1, int(std::thread::hardware_concurrency()));
  int seconds = DEFAULT_SECONDS;
  if (argc > 2)
    ThisTool.check(Tools::read_integer("THREADS", argv[2], 1, MaxThreads, threads));
  if (argc > 3)
    ThisTool.check(Tools::read_integer("SECONDS", argv[3], 1, MaxSeconds, seconds));

  init_engine_tables();
  Tablebases::init(dir);
  if (Tablebases::MaxCardinality < PIECES)
    ThisTool.fail("no " + std::to_string(PIECES) + "-piece tables in " + dir);

  std::vector<std::string> fens = five_piece_fens(dir);
  if (fens.empty())
    ThisTool.fail("no 5-piece positions in " + dir + "/reference.epd");

  std::atomic<bool> failed{ false };
  run(fens, 1, failed); // Maps every table before timing
  if (failed)
    ThisTool.fail("some probes failed: a table of " + dir + " is missing or damaged");

  std::cout << fens.size() << " positions" << std::endl;
  std::cout << "1 thread: " << uint64_t(probes_per_second(fens, 1, seconds, failed)) << " probes/s" << std::endl;
  std::cout << threads << " threads: " << uint64_t(probes_per_second(fens, threads, seconds, failed))
            << " probes/s" << std::endl;
  if (failed)
    ThisTool.fail("some probes failed");
  return 0;
}
