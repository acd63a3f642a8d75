// Self-play training data: games of the engine against itself from varied openings, several
// at once in this process (one search thread each), written as TrainingRecord entries
// (see training_record.h).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>

#include "board.h"
#include "engine_setup.h"
#include "selfplay.h"
#include "search/tb_root_ranking.h"
#include "frontend/ucioption.h"
#include "common/engine_option.h"
#include "common/numbers.h"
#include "common/timing.h"
#include "common/tool.h"

using namespace Kordavin;
using namespace Kordavin::Datagen;

namespace {

constexpr int ProgressSeconds = 2;
constexpr int MaxConcurrency = 512;
constexpr int MaxDepth = 245;
constexpr int MaxCp = 32000;
constexpr int MaxGamePlies = 100000;

struct Config {
  EngineOptions options;
  std::string output, book;
  bool openingsOnly = false; // write balanced opening FENs instead of games
  long long positions = 1000000;
  // hardware_concurrency may return 0 when the count is unknown; at least one game must run.
  int concurrency = int(std::max(1u, std::thread::hardware_concurrency()));
  unsigned long long seed = 1;
  SelfPlayConfig play;
};

struct Shared {
  std::mutex outputLock, bookLock;
  std::FILE* out = nullptr;
  PolyBook book;
  std::atomic<long long> positions{ 0 }, games{ 0 }, discarded{ 0 }, searches{ 0 };
  std::atomic<bool> stop{ false };
  std::string error;
};

const Tools::Tool ThisTool("talox_datagen",
                           "Usage: talox_datagen --output FILE [options]\n"
                           "  --option N=V          engine option (repeatable); with SyzygyPath the tablebases\n"
                           "                        adjudicate the positions they hold\n"
                           "  --output FILE         records are appended to this file\n"
                           "  --openings-only       append balanced openings (FEN lines) to the output instead;\n"
                           "                        --positions then counts openings\n"
                           "  --positions N         stop after this many positions (default 1000000)\n"
                           "  --concurrency N       games at once, one search thread each (default: all cores)\n"
                           "  --nodes N | --depth N search of every move (default depth 8)\n"
                           "  --opening-nodes N | --opening-depth N   balance check of the opening (default depth 6)\n"
                           "  --book FILE           Polyglot book for the first moves\n"
                           "  --book-plies N        at most this many book moves (default 8)\n"
                           "  --random-plies N      random legal moves after the book (default 6)\n"
                           "  --opening-limit CP    discard openings scored beyond this (default 300)\n"
                           "  --resign CP, --resign-plies N   adjudicate a win (default 2000 for 6 plies)\n"
                           "  --draw CP, --draw-plies N, --draw-start PLY   adjudicate a draw (default 10, 10, 80)\n"
                           "  --max-plies N         a game this long is a draw (default 400)\n"
                           "  --record-repeats      record a position again when the game returns to it\n"
                           "  --seed N              random seed of the openings (default 1)\n");

bool parse(int argc, char* argv[], Config& cfg, std::string& error) {
  for (int i = 1; i < argc; ++i)
  {
    std::string a = argv[i];
    if (a == "--openings-only" || a == "--record-repeats")
    {
      (a == "--openings-only" ? cfg.openingsOnly : cfg.play.recordRepeats) = true;
      continue;
    }
    if (i + 1 >= argc)
    {
      error = "missing value for " + a;
      return false;
    }
    std::string v = argv[++i];
    long long n = 0;
    SelfPlayConfig& p = cfg.play;
    auto integer = [&](long long low, long long high, auto& out) {
      error = Tools::read_integer(a, v, low, high, out);
    };
    using Tools::NoUpperBound;
    if (a == "--option")
    {
      std::pair<std::string, std::string> option;
      if (Tools::parse_engine_option(v, option))
        cfg.options.push_back(option);
      else
        error = "bad value for " + a + ": " + v + " (need NAME=VALUE)";
    }
    else if (a == "--output")
      cfg.output = v;
    else if (a == "--book")
      cfg.book = v;
    else if (a == "--positions")
      integer(1, NoUpperBound, cfg.positions);
    else if (a == "--concurrency")
      integer(1, MaxConcurrency, cfg.concurrency);
    else if (a == "--nodes" || a == "--opening-nodes")
    {
      integer(1, NoUpperBound, n);
      (a == "--nodes" ? p.move : p.opening) = SelfPlayConfig::node_limit(n);
    }
    else if (a == "--depth" || a == "--opening-depth")
    {
      integer(1, MaxDepth, n);
      (a == "--depth" ? p.move : p.opening) = SelfPlayConfig::depth_limit(int(n));
    }
    else if (a == "--book-plies")
      integer(0, MaxGamePlies, p.bookPlies);
    else if (a == "--random-plies")
      integer(0, MaxGamePlies, p.randomPlies);
    else if (a == "--opening-limit")
      integer(1, MaxCp, p.openingLimitCp);
    else if (a == "--resign")
      integer(1, MaxCp, p.resignCp);
    else if (a == "--resign-plies")
      integer(0, MaxGamePlies, p.resignPlies);
    else if (a == "--draw")
      integer(1, MaxCp, p.drawCp);
    else if (a == "--draw-plies")
      integer(0, MaxGamePlies, p.drawPlies);
    else if (a == "--draw-start")
      integer(1, MaxGamePlies, p.drawStartPly);
    else if (a == "--max-plies")
      integer(0, MaxGamePlies, p.maxPlies);
    else if (a == "--seed")
      integer(0, NoUpperBound, cfg.seed);
    else
      error = "unknown argument " + a;
    if (!error.empty())
      return false;
  }
  if (cfg.output.empty())
    error = "--output is needed";
  return error.empty();
}

void write_game(Shared& sh, const GameData& g) {
  // Held for the whole game, so that records of different games are not interleaved in the file.
  std::lock_guard<std::mutex> guard(sh.outputLock);
  if (g.records.empty())
    return;
  // The flush belongs to the check: fwrite may only fill the buffer, and a full disk then shows up
  // when it is emptied.
  if (std::fwrite(g.records.data(), sizeof(TrainingRecord), g.records.size(), sh.out) != g.records.size()
      || std::fflush(sh.out) != 0)
  {
    sh.error = "writing the output failed";
    // The other workers see this before their next item and the monitor within a tenth of a
    // second, so the run winds down without being killed.
    sh.stop = true;
    return;
  }
  // Counted only after a successful write, since this number decides when the run ends.
  sh.positions += (long long)g.records.size();
}

void write_opening(Shared& sh, const Match::Board& board) {
  std::lock_guard<std::mutex> guard(sh.outputLock);
  std::string line = board.position().fen() + "\n";
  if (std::fputs(line.c_str(), sh.out) < 0 || std::fflush(sh.out) != 0)
  {
    sh.error = "writing the output failed";
    sh.stop = true;
    return;
  }
  // Openings go into the same counter as positions, so the limit and the progress line work
  // unchanged in both modes.
  ++sh.positions;
}

// One unit of work: a game, or an opening in openings-only mode
GameData next_item(const Config& cfg, Shared& sh, SearchThread& engine, std::mt19937_64& rng) {
  if (!cfg.openingsOnly)
    return play_game(cfg.play, engine, sh.book, sh.bookLock, rng);
  // g still carries the discarded flag and the search count back to worker, although the opening
  // itself is written from board.
  GameData g;
  Match::Board board;
  if (prepare_opening(cfg.play, engine, sh.book, sh.bookLock, rng, board, g))
    write_opening(sh, board);
  return g;
}

// Runs on the engine's own search thread
void worker(const Config& cfg, Shared& sh, SearchThread& engine, int index) {
  std::mt19937_64 rng(cfg.seed * 1000003 + index);
  while (!sh.stop && sh.positions < cfg.positions)
  {
    GameData g = next_item(cfg, sh, engine, rng);
    if (g.discarded)
      ++sh.discarded;
    else
      ++sh.games;
    sh.searches += g.searches;
    write_game(sh, g);
  }
}

void progress(const Config& cfg, Shared& sh, double elapsed, bool last) {
  long long n = sh.positions;
  double rate = elapsed > 0 ? n / elapsed : 0;
  double left = rate > 0 ? std::max(0LL, cfg.positions - n) / rate : 0;
  std::fprintf(stderr, "\rpositions %lld/%lld (%.1f%%)  %.0f pos/s  games %lld (discarded openings %lld)  time left %s ",
               n, cfg.positions, 100.0 * n / cfg.positions, rate, sh.games.load(), sh.discarded.load(),
               Tools::format_duration(left).c_str());
  if (last)
    std::fprintf(stderr, "\n");
  std::fflush(stderr);
}

// A run stopped in the middle of a write leaves part of a record at the end of the file: it is
// cut off, so that appending goes on with whole records. False with the problem if that fails.
bool whole_records(const std::string& path, std::string& error) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec))
    return true;
  std::uintmax_t size = std::filesystem::file_size(path, ec);
  std::uintmax_t whole = size / sizeof(TrainingRecord) * sizeof(TrainingRecord);
  if (!ec && size != whole)
  {
    std::filesystem::resize_file(path, whole, ec);
    if (!ec)
      Tools::progress(ThisTool.name() + ": cut " + std::to_string(size - whole)
                      + " bytes of a partly written record off " + path);
  }
  if (ec)
    error = "cannot read or repair " + path + ": " + ec.message();
  return !ec;
}

} // namespace

int main(int argc, char* argv[]) {
  ThisTool.answer_help(argc, argv);
  Config cfg;
  std::string error;
  if (!parse(argc, argv, cfg, error) || !(error = set_up_engine(cfg.options)).empty())
    ThisTool.fail_usage(error);
  cfg.play.tablebaseAdjudication = Tablebases::MaxCardinality > 0;

  Shared sh;
  if (!cfg.book.empty())
  {
    sh.book.init(cfg.book);
    if (!sh.book.is_enabled())
      ThisTool.fail("cannot use the book " + cfg.book);
    PolyBook::seed_random(cfg.seed);
  }
  if (!cfg.openingsOnly && !whole_records(cfg.output, error))
    ThisTool.fail(error);
  sh.out = std::fopen(cfg.output.c_str(), cfg.openingsOnly ? "a" : "ab");
  if (!sh.out)
    ThisTool.fail("cannot write " + cfg.output);

  auto start = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<SearchThread>> engines;
  for (int i = 0; i < cfg.concurrency; ++i)
  {
    engines.emplace_back(new SearchThread(TT.sizeMB));
    SearchThread& engine = *engines.back();
    engine.start([&cfg, &sh, &engine, i] { worker(cfg, sh, engine, i); });
  }

  auto elapsed = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  std::thread monitor([&] {
    while (!sh.stop && sh.positions < cfg.positions)
    {
      for (int i = 0; i < ProgressSeconds * 10 && !sh.stop && sh.positions < cfg.positions; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      progress(cfg, sh, elapsed(), false);
    }
  });
  for (auto& engine : engines)
    engine->wait_for_search_finished();
  sh.stop = true;
  monitor.join();
  progress(cfg, sh, elapsed(), true);
  std::fclose(sh.out);

  if (!sh.error.empty())
    ThisTool.fail(sh.error);
  if (cfg.openingsOnly)
    std::printf("%lld openings in %s written to %s\n", sh.positions.load(),
                Tools::format_duration(elapsed()).c_str(), cfg.output.c_str());
  else
    std::printf("%lld positions from %lld games (%lld searches) in %s written to %s\n",
                sh.positions.load(), sh.games.load(), sh.searches.load(), Tools::format_duration(elapsed()).c_str(),
                cfg.output.c_str());
  return 0;
}
