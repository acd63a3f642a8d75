// Scores a training record file again with a deeper search (of the network given with
// --option EvalFile=...), for training on better labels than the self-play searches gave.
// The records keep their order and everything but the score. The output appears under its
// name only when complete; until then it is OUTPUT.part, and a run stopped on the way
// continues from the whole blocks it holds.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>

#include "common/engine_option.h"
#include "common/numbers.h"
#include "common/tool.h"
#include "engine_setup.h"
#include "relabel.h"
#include "selfplay.h"

using namespace Kordavin;
using namespace Kordavin::Datagen;

namespace {

constexpr long long DefaultBlock = 1024;  // records searched in a row from one fresh table
constexpr long long BlocksPerBatch = 256; // blocks read, searched and written at a time
constexpr std::size_t DefaultHashMb = 16;
constexpr int ProgressSeconds = 5;

struct Config {
  EngineOptions options;
  std::string input, output;
  Search::LimitsType limits = SelfPlayConfig::node_limit(20000);
  long long block = DefaultBlock;
  int concurrency = int(std::max(1u, std::thread::hardware_concurrency()));
  std::size_t hashMb = DefaultHashMb;
};

constexpr long long MaxNodes = 1000000000;
constexpr int MaxDepth = 245;
constexpr int MaxConcurrency = 512;
constexpr long long MaxHashMb = 1 << 20;

const Tools::Tool ThisTool("talox_relabel",
                           "Usage: talox_relabel --input FILE --output FILE [options]\n"
                           "  --nodes N | --depth N search of every record (default 20000 nodes)\n"
                           "  --concurrency N       searches at once, one thread each (default: all cores)\n"
                           "  --option N=V          engine option (repeatable), e.g. EvalFile=nn-....nnue\n"
                           "  --hash MB             table of each search thread (default 16)\n"
                           "  --block N             records searched in a row from a fresh table (default 1024);\n"
                           "                        the result depends on it, not on the number of threads\n");

bool same_file(const std::string& a, const std::string& b) {
  std::error_code ea, eb;
  auto pa = std::filesystem::weakly_canonical(a, ea), pb = std::filesystem::weakly_canonical(b, eb);
  return !ea && !eb && pa == pb;
}

bool parse(int argc, char* argv[], Config& cfg, std::string& error) {
  for (int i = 1; i < argc; ++i)
  {
    std::string a = argv[i];
    if (i + 1 >= argc)
    {
      error = "missing value for " + a;
      return false;
    }
    std::string v = argv[++i];
    if (a == "--option")
    {
      std::pair<std::string, std::string> option;
      if (!Tools::parse_engine_option(v, option))
      {
        error = "bad value for --option: " + v;
        return false;
      }
      cfg.options.push_back(option);
    }
    else if (a == "--input")
      cfg.input = v;
    else if (a == "--output")
      cfg.output = v;
    else if (a == "--nodes" || a == "--depth")
    {
      long long n = 0;
      error = Tools::read_integer(a, v, 1, a == "--nodes" ? MaxNodes : MaxDepth, n);
      cfg.limits = a == "--nodes" ? SelfPlayConfig::node_limit(n) : SelfPlayConfig::depth_limit(int(n));
    }
    else if (a == "--concurrency")
      error = Tools::read_integer(a, v, 1, MaxConcurrency, cfg.concurrency);
    else if (a == "--hash")
      error = Tools::read_integer(a, v, 1, MaxHashMb, cfg.hashMb);
    else if (a == "--block")
      error = Tools::read_integer(a, v, 1, Tools::NoUpperBound, cfg.block);
    else
      error = "unknown argument " + a;
    if (!error.empty())
      return false;
  }
  if (cfg.input.empty() || cfg.output.empty())
    error = "--input and --output are needed";
  else if (same_file(cfg.input, cfg.output) || same_file(cfg.input, cfg.output + ".part"))
    error = "the output must not be the input";
  return error.empty();
}

long long record_count(const std::string& path, std::string& error) {
  std::error_code ec;
  std::uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec)
    error = "cannot read " + path + ": " + ec.message();
  else if (size % sizeof(TrainingRecord))
    error = path + " is not a whole number of records";
  return error.empty() ? (long long)(size / sizeof(TrainingRecord)) : -1;
}

// Where a stopped run left off: the whole blocks of the partial output (the rest is cut off)
long long resume_point(const std::string& partial, long long block, std::string& error) {
  std::error_code ec;
  if (!std::filesystem::exists(partial, ec))
    return 0;
  std::uintmax_t size = std::filesystem::file_size(partial, ec);
  long long done = (long long)(size / sizeof(TrainingRecord)) / block * block;
  if (!ec)
    std::filesystem::resize_file(partial, std::uintmax_t(done) * sizeof(TrainingRecord), ec);
  if (ec)
    error = "cannot continue " + partial + ": " + ec.message();
  return done;
}

struct Progress {
  std::mutex lock;
  RelabelCounts counts;
  std::string error;
};

// Searches one batch on all threads, block by block; false with progress.error on a bad record
bool relabel_batch(const Config& cfg, std::vector<std::unique_ptr<SearchThread>>& engines,
                   std::vector<TrainingRecord>& batch, long long firstIndex, Progress& progress) {
  long long blocks = ((long long)batch.size() + cfg.block - 1) / cfg.block;
  std::atomic<long long> next{ 0 };
  for (auto& e : engines)
  {
    SearchThread* engine = e.get();
    engine->start([&, engine, blocks] {
      RelabelCounts mine;
      std::string problem;
      for (long long b; problem.empty() && (b = next++) < blocks;)
      {
        auto from = batch.begin() + b * cfg.block;
        auto to = batch.begin() + std::min<long long>((b + 1) * cfg.block, (long long)batch.size());
        std::vector<TrainingRecord> block(from, to);
        problem = relabel_block(*engine, cfg.limits, block, firstIndex + b * cfg.block, mine);
        std::copy(block.begin(), block.end(), from);
      }
      std::lock_guard<std::mutex> guard(progress.lock);
      progress.counts.rescored += mine.rescored;
      progress.counts.kept += mine.kept;
      progress.counts.scoreChange += mine.scoreChange;
      if (!problem.empty() && progress.error.empty())
        progress.error = problem;
    });
  }
  for (auto& e : engines)
    e->wait_for_search_finished();
  return progress.error.empty();
}

int fail(const std::string& message) {
  ThisTool.fail(message);
}

} // namespace

int main(int argc, char* argv[]) {
  ThisTool.answer_help(argc, argv);
  Config cfg;
  std::string error;
  if (!parse(argc, argv, cfg, error))
    ThisTool.fail_usage(error);
  long long total = record_count(cfg.input, error);
  if (total < 0)
    return fail(error);
  if (!(error = set_up_engine(cfg.options)).empty())
    return fail(error);

  const std::string partial = cfg.output + ".part";
  long long done = resume_point(partial, cfg.block, error);
  if (!error.empty())
    return fail(error);
  std::ifstream in(cfg.input, std::ios::binary);
  std::ofstream out(partial, std::ios::binary | std::ios::app);
  if (!in || !out)
    return fail("cannot open " + (in ? partial : cfg.input));
  in.seekg(std::streamoff(done * (long long)sizeof(TrainingRecord)));

  std::vector<std::unique_ptr<SearchThread>> engines;
  for (int i = 0; i < cfg.concurrency; ++i)
    engines.emplace_back(new SearchThread(cfg.hashMb));

  auto start = std::chrono::steady_clock::now();
  auto last = start;
  const long long resumedAt = done;
  Progress progress;
  while (done < total)
  {
    std::vector<TrainingRecord> batch(std::size_t(std::min(total - done, cfg.block * BlocksPerBatch)));
    if (!in.read(reinterpret_cast<char*>(batch.data()), std::streamsize(batch.size() * sizeof(TrainingRecord))))
      return fail("cannot read " + cfg.input);
    if (!relabel_batch(cfg, engines, batch, done, progress))
      return fail(progress.error);
    if (!out.write(reinterpret_cast<const char*>(batch.data()),
                   std::streamsize(batch.size() * sizeof(TrainingRecord)))
        || !out.flush())
      return fail("cannot write " + partial);
    done += (long long)batch.size();

    auto now = std::chrono::steady_clock::now();
    if (now - last >= std::chrono::seconds(ProgressSeconds) || done == total)
    {
      last = now;
      double seconds = std::chrono::duration<double>(now - start).count();
      char line[128];
      std::snprintf(line, sizeof line, "records %lld/%lld  %.0f per second", done, total,
                    double(done - resumedAt) / std::max(seconds, 1e-9));
      Tools::progress(line);
    }
  }
  out.close();
  std::error_code ec;
  std::filesystem::rename(partial, cfg.output, ec);
  if (ec)
    return fail("cannot rename " + partial + " to " + cfg.output + ": " + ec.message());
  const RelabelCounts& c = progress.counts;
  std::printf("%lld records written to %s; this run scored %lld again (mean change %.1f engine units) and "
              "kept the score of %lld (mate found)\n",
              total, cfg.output.c_str(), c.rescored, c.rescored ? double(c.scoreChange) / double(c.rescored) : 0.0,
              c.kept);
  return 0;
}
