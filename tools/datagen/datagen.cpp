// Self-play training data: games of a UCI engine against itself from varied openings,
// written as TrainingRecord entries (see training_record.h).
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <thread>

#include "board.h"
#include "engine_process.h"
#include "selfplay.h"

using namespace Kordavin;
using namespace Kordavin::Datagen;

namespace {

constexpr int ProgressSeconds = 2;
constexpr int MaxEngineFailures = 20;

struct Config {
  std::vector<std::string> engine;
  std::vector<std::pair<std::string, std::string>> options;
  std::string output, book;
  bool openingsOnly = false;  // write balanced opening FENs instead of games
  long long positions = 1000000;
  int concurrency = int(std::max(1u, std::thread::hardware_concurrency()));
  unsigned long long seed = 1;
  SelfPlayConfig play;
};

struct Shared {
  std::mutex outputLock, bookLock;
  std::FILE* out = nullptr;
  PolyBook book;
  std::atomic<long long> positions{0}, games{0}, discarded{0};
  std::atomic<int> failures{0};
  std::atomic<bool> stop{false};
  std::string error;
};

std::string usage() {
  return
    "Usage: talox_datagen --engine CMD --output FILE [options]\n"
    "  --engine CMD          the engine command line (quotes group words)\n"
    "  --option N=V          UCI option for the engine (repeatable)\n"
    "  --output FILE         records are appended to this file\n"
    "  --openings-only       append balanced openings (FEN lines) to the output instead;\n"
    "                        --positions then counts openings\n"
    "  --positions N         stop after this many positions (default 1000000)\n"
    "  --concurrency N       games at once, one engine each (default: all cores)\n"
    "  --nodes N | --depth N search of every move (default depth 8)\n"
    "  --opening-nodes N | --opening-depth N   balance check of the opening (default depth 6)\n"
    "  --book FILE           Polyglot book for the first moves\n"
    "  --book-plies N        at most this many book moves (default 8)\n"
    "  --random-plies N      random legal moves after the book (default 6)\n"
    "  --opening-limit CP    discard openings scored beyond this (default 300)\n"
    "  --resign CP, --resign-plies N   adjudicate a win (default 2000 for 6 plies)\n"
    "  --draw CP, --draw-plies N, --draw-start PLY   adjudicate a draw (default 10, 10, 80)\n"
    "  --max-plies N         a game this long is a draw (default 400)\n"
    "  --seed N              random seed of the openings (default 1)\n";
}

bool number(const std::string& s, long long low, long long& v) {
  char* end = nullptr;
  v = std::strtoll(s.c_str(), &end, 10);
  return !s.empty() && *end == '\0' && v >= low;
}

bool parse(int argc, char* argv[], Config& cfg, std::string& error) {
  for (int i = 1; i < argc; ++i)
  {
    std::string a = argv[i];
    if (a == "--openings-only")
    {
        cfg.openingsOnly = true;
        continue;
    }
    if (i + 1 >= argc)
    {
        error = "missing value for " + a;
        return false;
    }
    std::string v = argv[++i];
    long long n = 0;
    bool ok = true;
    SelfPlayConfig& p = cfg.play;
    if (a == "--engine")
        ok = !(cfg.engine = Match::split_command(v)).empty();
    else if (a == "--option")
    {
        size_t eq = v.find('=');
        ok = eq != std::string::npos && eq > 0;
        if (ok)
            cfg.options.emplace_back(v.substr(0, eq), v.substr(eq + 1));
    }
    else if (a == "--output")
        cfg.output = v;
    else if (a == "--book")
        cfg.book = v;
    else if (!number(v, a == "--seed" || a.find("plies") != std::string::npos ? 0 : 1, n))
        ok = false;
    else if (a == "--positions") cfg.positions = n;
    else if (a == "--concurrency") cfg.concurrency = int(n);
    else if (a == "--nodes") p.goCommand = "go nodes " + v;
    else if (a == "--depth") p.goCommand = "go depth " + v;
    else if (a == "--opening-nodes") p.openingGoCommand = "go nodes " + v;
    else if (a == "--opening-depth") p.openingGoCommand = "go depth " + v;
    else if (a == "--book-plies") p.bookPlies = int(n);
    else if (a == "--random-plies") p.randomPlies = int(n);
    else if (a == "--opening-limit") p.openingLimitCp = int(n);
    else if (a == "--resign") p.resignCp = int(n);
    else if (a == "--resign-plies") p.resignPlies = int(n);
    else if (a == "--draw") p.drawCp = int(n);
    else if (a == "--draw-plies") p.drawPlies = int(n);
    else if (a == "--draw-start") p.drawStartPly = int(n);
    else if (a == "--max-plies") p.maxPlies = int(n);
    else if (a == "--seed") cfg.seed = (unsigned long long)n;
    else
    {
        error = "unknown argument " + a;
        return false;
    }
    if (!ok)
    {
        error = "bad value for " + a + ": " + v;
        return false;
    }
  }
  if (cfg.engine.empty() || cfg.output.empty())
    error = "--engine and --output are needed";
  return error.empty();
}

void write_game(Shared& sh, const GameData& g) {
  std::lock_guard<std::mutex> guard(sh.outputLock);
  if (g.records.empty())
    return;
  if (std::fwrite(g.records.data(), sizeof(TrainingRecord), g.records.size(), sh.out) != g.records.size()
      || std::fflush(sh.out) != 0)
  {
    sh.error = "writing the output failed";
    sh.stop = true;
    return;
  }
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
  ++sh.positions;
}

// One unit of work: a game, or an opening in openings-only mode
GameData next_item(const Config& cfg, Shared& sh, UciPlayer& engine, std::mt19937_64& rng) {
  if (!cfg.openingsOnly)
    return play_game(cfg.play, engine, sh.book, sh.bookLock, rng);
  GameData g;
  Match::Board board;
  if (prepare_opening(cfg.play, engine, sh.book, sh.bookLock, rng, board, g))
    write_opening(sh, board);
  return g;
}

void worker(const Config& cfg, Shared& sh, int index) {
  std::mt19937_64 rng(cfg.seed * 1000003 + index);
  UciPlayer engine;
  std::string problem = engine.start(cfg.engine, cfg.options);
  while (!sh.stop && sh.positions < cfg.positions)
  {
    if (!problem.empty())
    {
        std::lock_guard<std::mutex> guard(sh.outputLock);
        sh.error = "the engine " + problem;
        sh.stop = true;
        break;
    }
    GameData g = next_item(cfg, sh, engine, rng);
    if (g.engineFailed)
    {
        if (++sh.failures > MaxEngineFailures)
        {
            std::lock_guard<std::mutex> guard(sh.outputLock);
            sh.error = "the engine failed too often (last: " + g.end + ")";
            sh.stop = true;
            break;
        }
        engine.stop();
        problem = engine.start(cfg.engine, cfg.options);
        continue;
    }
    if (g.discarded)
        ++sh.discarded;
    else
        ++sh.games;
    write_game(sh, g);
  }
  engine.stop();
}

std::string duration(double seconds) {
  long long s = (long long)seconds;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%lldh%02lldm%02llds", s / 3600, s / 60 % 60, s % 60);
  return buf;
}

void progress(const Config& cfg, Shared& sh, double elapsed, bool last) {
  long long n = sh.positions;
  double rate = elapsed > 0 ? n / elapsed : 0;
  double left = rate > 0 ? std::max(0LL, cfg.positions - n) / rate : 0;
  std::fprintf(stderr, "\rpositions %lld/%lld (%.1f%%)  %.0f pos/s  games %lld (discarded openings %lld)  time left %s ",
               n, cfg.positions, 100.0 * n / cfg.positions, rate, sh.games.load(), sh.discarded.load(),
               duration(left).c_str());
  if (last)
    std::fprintf(stderr, "\n");
  std::fflush(stderr);
}

} // namespace

int main(int argc, char* argv[]) {
  std::signal(SIGPIPE, SIG_IGN);
  Match::init_board_tables();

  Config cfg;
  std::string error;
  if (!parse(argc, argv, cfg, error))
  {
    std::cerr << "talox_datagen: " << error << "\n" << usage();
    return 1;
  }

  Shared sh;
  if (!cfg.book.empty())
  {
    sh.book.init(cfg.book);
    if (!sh.book.is_enabled())
    {
        std::cerr << "talox_datagen: cannot use the book " << cfg.book << "\n";
        return 1;
    }
    PolyBook::seed_random(cfg.seed);
  }
  sh.out = std::fopen(cfg.output.c_str(), cfg.openingsOnly ? "a" : "ab");
  if (!sh.out)
  {
    std::cerr << "talox_datagen: cannot write " << cfg.output << "\n";
    return 1;
  }

  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> workers;
  for (int i = 0; i < cfg.concurrency; ++i)
    workers.emplace_back(worker, std::cref(cfg), std::ref(sh), i);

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
  for (auto& w : workers)
    w.join();
  sh.stop = true;
  monitor.join();
  progress(cfg, sh, elapsed(), true);
  std::fclose(sh.out);

  if (!sh.error.empty())
  {
    std::cerr << "talox_datagen: " << sh.error << "\n";
    return 1;
  }
  if (cfg.openingsOnly)
    std::printf("%lld openings in %s written to %s\n", sh.positions.load(),
                duration(elapsed()).c_str(), cfg.output.c_str());
  else
    std::printf("%lld positions from %lld games in %s written to %s\n", sh.positions.load(),
                sh.games.load(), duration(elapsed()).c_str(), cfg.output.c_str());
  return 0;
}
