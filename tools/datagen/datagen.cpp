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
#include "evaluation/evaluate_nnue.h"
#include "selfplay.h"
#include "search/tb_root_ranking.h"
#include "frontend/uci.h"
#include "frontend/ucioption.h"
#include "frontend/startup.h"

using namespace Kordavin;
using namespace Kordavin::Datagen;

namespace {

constexpr int ProgressSeconds = 2;

struct Config {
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
  std::atomic<long long> positions{0}, games{0}, discarded{0}, searches{0};
  std::atomic<bool> stop{false};
  std::string error;
};

std::string usage() {
  return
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
    bool ok = true;
    SelfPlayConfig& p = cfg.play;
    if (a == "--option")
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
    else if (a == "--nodes") p.move = SelfPlayConfig::node_limit(n);
    else if (a == "--depth") p.move = SelfPlayConfig::depth_limit(int(n));
    else if (a == "--opening-nodes") p.opening = SelfPlayConfig::node_limit(n);
    else if (a == "--opening-depth") p.opening = SelfPlayConfig::depth_limit(int(n));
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
  if (cfg.output.empty())
    error = "--output is needed";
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
GameData next_item(const Config& cfg, Shared& sh, SearchThread& engine, std::mt19937_64& rng) {
  if (!cfg.openingsOnly)
    return play_game(cfg.play, engine, sh.book, sh.bookLock, rng);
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
        std::cerr << "talox_datagen: cut " << size - whole << " bytes of a partly written record off "
                  << path << "\n";
  }
  if (ec)
    error = "cannot read or repair " + path + ": " + ec.message();
  return !ec;
}

// The engine's tables, options and network as the engine sets them up; returns the problem or "".
std::string init_engine(const Config& cfg) {
  init_engine_tables();
  Search::init();
  for (const auto& [name, value] : cfg.options)
  {
    if (!Options.count(name))
        return "no such option: " + name;
    Options[name] = value;
  }
  Eval::NNUE::init();
  Eval::NNUE::verify(); // Ends the process with the engine's message when the network is missing

  // Read once here, as every search of the engine reads them
  Search::openingVariety = Search::Config.variety;
  Search::multiPvSearch = Search::Config.multiPvSearch;
  StateInfo st;
  Position full;
  full.set(StartPositionFen, false, &st, nullptr);
  Search::RootMoves none;
  Tablebases::rank_root_moves(full, none); // The probing limits inside the searches
  return "";
}

} // namespace

int main(int argc, char* argv[]) {
  Config cfg;
  std::string error;
  if (!parse(argc, argv, cfg, error) || !(error = init_engine(cfg)).empty())
  {
    std::cerr << "talox_datagen: " << error << "\n" << usage();
    return 1;
  }
  cfg.play.tablebaseAdjudication = Tablebases::MaxCardinality > 0;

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
  if (!cfg.openingsOnly && !whole_records(cfg.output, error))
  {
    std::cerr << "talox_datagen: " << error << "\n";
    return 1;
  }
  sh.out = std::fopen(cfg.output.c_str(), cfg.openingsOnly ? "a" : "ab");
  if (!sh.out)
  {
    std::cerr << "talox_datagen: cannot write " << cfg.output << "\n";
    return 1;
  }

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
  {
    std::cerr << "talox_datagen: " << sh.error << "\n";
    return 1;
  }
  if (cfg.openingsOnly)
    std::printf("%lld openings in %s written to %s\n", sh.positions.load(),
                duration(elapsed()).c_str(), cfg.output.c_str());
  else
    std::printf("%lld positions from %lld games (%lld searches) in %s written to %s\n",
                sh.positions.load(), sh.games.load(), sh.searches.load(), duration(elapsed()).c_str(),
                cfg.output.c_str());
  return 0;
}
