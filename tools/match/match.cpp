#include <atomic>
#include <climits>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "common/engine_option.h"
#include "common/numbers.h"
#include "common/tool.h"
#include "engine_process/engine_process.h"
#include "match.h"
#include "openings.h"
#include "pgn.h"
#include "board/position.h"

namespace Kordavin::Match {

namespace {

constexpr int MaxConcurrency = 256;
constexpr int MaxHashMb = 33554432;
constexpr int MaxThreads = 512;
constexpr int MaxDepth = 245;
constexpr long long MaxWaitMs = 24LL * 3600 * 1000;
// The count relies on STALL being the last enumerator; a kind added after it would index past the
// fault table.
constexpr int TerminationKinds = int(Termination::STALL) + 1;

constexpr double MaxClockSeconds = 1e9;

bool parse_seconds(const std::string& s, int64_t& ms) {
  double v;
  if (!Tools::parse_real(s, 0, MaxClockSeconds, v))
    return false;
  ms = int64_t(std::llround(v * 1000));
  return true;
}

// "[moves/]base[+increment]", seconds
bool parse_tc(const std::string& spec, TimeControl& tc) {
  std::string rest = spec;
  long long moves = 0;
  size_t slash = rest.find('/');
  if (slash != std::string::npos)
  {
    if (!Tools::parse_integer(rest.substr(0, slash), 1, INT_MAX, moves))
      return false;
    rest = rest.substr(slash + 1);
  }
  size_t plus = rest.find('+');
  int64_t base, inc = 0;
  if (!parse_seconds(rest.substr(0, plus), base) || base <= 0)
    return false;
  if (plus != std::string::npos && !parse_seconds(rest.substr(plus + 1), inc))
    return false;
  tc.baseMs = base;
  tc.incMs = inc;
  tc.movesToGo = int(moves);
  return true;
}

bool parse_sprt(const std::string& text, SprtParams& p) {
  std::vector<double> v;
  std::istringstream is(text);
  std::string part;
  while (std::getline(is, part, ','))
  {
    double d;
    if (!Tools::parse_real(part, -INFINITY, INFINITY, d))
      return false;
    v.push_back(d);
  }
  if (v.size() != 2 && v.size() != 4)
    return false;
  p.elo0 = v[0];
  p.elo1 = v[1];
  if (v.size() == 4)
  {
    p.alpha = v[2];
    p.beta = v[3];
  }
  return p.elo1 > p.elo0 && p.alpha > 0 && p.alpha < 0.5 && p.beta > 0 && p.beta < 0.5;
}

std::string today() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  // The date is in UTC, so it does not depend on the machine's time zone.
  gmtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y.%m.%d", &tm);
  return buf;
}

std::string fmt(const char* format, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, format, v);
  return buf;
}

std::string elo_text(double e) {
  // Values that would round to zero are replaced by 0.0, so -0.03 prints as "+0.0" and not "-0.0".
  return std::isinf(e) ? (e > 0 ? "+inf" : "-inf") : fmt("%+.1f", std::fabs(e) < 0.05 ? 0.0 : e);
}

std::string score_line(const MatchConfig& cfg, const Tally& t) {
  return "Score of " + cfg.engines[0].name + " vs " + cfg.engines[1].name + ": "
         + std::to_string(t.wins) + " - " + std::to_string(t.losses) + " - " + std::to_string(t.draws)
         + "  [" + fmt("%.3f", t.score()) + "] " + std::to_string(t.games());
}

// Shared by the worker threads
struct Progress {
  std::mutex lock;
  Tally tally;
  Pentanomial pentanomial;
  std::map<int, int> halfPairs; // pair index -> score of its game finished first
  int faults[2][TerminationKinds] = {};
  int finished = 0;
  std::atomic<int> next{ 0 };
  std::atomic<bool> stop{ false };
};

void record(const MatchConfig& cfg, Progress& pr, const GameRecord& g, int round,
            std::ofstream& pgn, const PgnHeader& base) {
  std::lock_guard<std::mutex> guard(pr.lock);
  int s = g.first_engine_score();
  (s > 0 ? pr.tally.wins : s < 0 ? pr.tally.losses
                                 : pr.tally.draws)++;
  if (s != 0 && g.termination != Termination::RULES)
    pr.faults[s > 0 ? 1 : 0][int(g.termination)]++;
  pr.finished++;
  int pair = (round - 1) / 2;
  auto other = pr.halfPairs.find(pair);
  if (other == pr.halfPairs.end())
    pr.halfPairs[pair] = s;
  else
  {
    pr.pentanomial.add(other->second, s);
    pr.halfPairs.erase(other);
  }

  if (pgn.is_open())
  {
    PgnHeader h = base;
    h.round = round;
    pgn << format_pgn(g, h) << std::flush;
  }
  if (!cfg.quiet)
    Tools::progress("Finished game " + std::to_string(round) + " (" + g.whiteName + " vs " + g.blackName
                    + "): " + g.result() + " {" + g.reason + "}\n" + score_line(cfg, pr.tally));
  if (cfg.useSprt && sprt(pr.pentanomial, cfg.sprt).verdict != SprtVerdict::CONTINUE)
    pr.stop = true;
}

void worker(const MatchConfig& cfg, Progress& pr, std::ofstream& pgn, const PgnHeader& base) {
  while (!pr.stop)
  {
    int i = pr.next++;
    if (i >= cfg.games)
      return;
    const std::string& fen = cfg.openings[(i / 2) % cfg.openings.size()];
    bool firstIsWhite = i % 2 == 0;
    const EngineConfig& white = cfg.engines[firstIsWhite ? 0 : 1];
    const EngineConfig& black = cfg.engines[firstIsWhite ? 1 : 0];
    const TimeControl& whiteTc = cfg.engineTc[firstIsWhite ? 0 : 1];
    const TimeControl& blackTc = cfg.engineTc[firstIsWhite ? 1 : 0];
    GameRecord g = play_game(white, black, whiteTc, blackTc, fen, firstIsWhite);
    record(cfg, pr, g, i + 1, pgn, base);
  }
}

std::string fault_line(const MatchConfig& cfg, const Progress& pr, int e) {
  const int* f = pr.faults[e];
  return cfg.engines[e].name + " lost on time " + std::to_string(f[int(Termination::TIME_FORFEIT)])
         + ", by illegal move " + std::to_string(f[int(Termination::ILLEGAL_MOVE)])
         + ", by crash " + std::to_string(f[int(Termination::CRASH)])
         + ", by not answering " + std::to_string(f[int(Termination::STALL)]);
}

// Loads the openings and names the engines; the probe also proves both commands start.
bool prepare_match(MatchConfig& cfg, std::string& error) {
  if (cfg.openingsPath.empty())
    cfg.openings = { StartPositionFen };
  else
  {
    OpeningFile file;
    if (!read_openings(cfg.openingsPath, file))
    {
      error = "cannot read the openings file " + cfg.openingsPath;
      return false;
    }
    for (const auto& p : file.problems)
      Tools::progress("warning: skipped " + p);
    if (file.fens.empty())
    {
      error = "no usable opening in " + cfg.openingsPath;
      return false;
    }
    cfg.openings = file.fens;
  }
  if (!cfg.games)
    cfg.games = int(2 * cfg.openings.size());

  for (int e = 0; e < 2; ++e)
  {
    EngineConfig& eng = cfg.engines[e];
    std::string idName;
    std::string problem = probe_engine(eng, int(cfg.tc.timeoutMs), idName);
    if (!problem.empty())
    {
      error = "engine " + std::to_string(e + 1) + " (" + eng.argv[0] + ") " + problem;
      return false;
    }
    if (eng.name.empty())
      eng.name = !idName.empty() ? idName : eng.argv[0].substr(eng.argv[0].rfind('/') + 1);
  }
  if (cfg.engines[0].name == cfg.engines[1].name)
  {
    cfg.engines[0].name += " #1";
    cfg.engines[1].name += " #2";
  }
  return true;
}

} // namespace

std::string usage() {
  return "Usage: talox_match --engine1 CMD --engine2 CMD (--tc SPEC | --nodes N | --depth N) [options]\n"
         "  --engine1/--engine2 CMD   engine command line (quotes group words)\n"
         "  --name1/--name2 NAME      player names (default: the engine's id name)\n"
         "  --dir1/--dir2 DIR         working directory of the engine\n"
         "  --option1/--option2 N=V   UCI option for one engine (repeatable)\n"
         "  --option N=V              UCI option for both engines (repeatable)\n"
         "  --hash MB, --threads N    sent to engines that have \"Hash\" / \"Threads\"\n"
         "  --tc [MOVES/]BASE[+INC]   clock in seconds, e.g. 10+0.1 or 40/60\n"
         "  --tc1/--tc2 SPEC          the clock of one engine, in place of --tc (time odds)\n"
         "  --nodes N, --depth N      fixed search per move instead of a clock\n"
         "  --margin MS               time an engine may overstep its clock (default 0)\n"
         "  --timeout MS              wait for unclocked moves and handshakes (default 10000;\n"
         "                            handshakes get at least 5000)\n"
         "  --openings FILE           FEN or EPD lines, each played with both colours\n"
         "  --games N                 number of games (default: two per opening)\n"
         "  --concurrency N           games played at once (default 1)\n"
         "  --pgn FILE                append the games to this PGN file\n"
         "  --sprt ELO0,ELO1[,ALPHA,BETA]  stop when the test decides (default alpha = beta = 0.05)\n"
         "  --quiet                   print only the summary\n";
}

bool parse_arguments(const std::vector<std::string>& args, MatchConfig& cfg, std::string& error) {
  bool haveTc = false, haveEngineTc[2] = { false, false };
  TimeControl engineClock[2];
  EngineConfig* engines = cfg.engines;
  for (size_t i = 0; i < args.size(); ++i)
  {
    const std::string& a = args[i];
    if (a == "--quiet")
    {
      cfg.quiet = true;
      continue;
    }
    if (a == "--help" || i + 1 >= args.size())
    {
      error = a == "--help" ? "" : "missing value for " + a;
      return false;
    }
    const std::string& v = args[++i];
    EngineConfig& one = engines[a.back() == '2' ? 1 : 0];
    std::pair<std::string, std::string> opt;
    bool ok = true;
    auto integer = [&](long long low, long long high, auto& out) {
      error = Tools::read_integer(a, v, low, high, out);
    };

    if (a == "--engine1" || a == "--engine2")
      ok = !(one.argv = Tools::split_command(v)).empty();
    else if (a == "--name1" || a == "--name2")
      one.name = v;
    else if (a == "--dir1" || a == "--dir2")
      one.workDir = v;
    else if (a == "--option1" || a == "--option2")
    {
      ok = Tools::parse_engine_option(v, opt);
      one.options.push_back(opt);
    }
    else if (a == "--option")
    {
      ok = Tools::parse_engine_option(v, opt);
      engines[0].options.push_back(opt);
      engines[1].options.push_back(opt);
    }
    else if (a == "--hash")
    {
      integer(1, MaxHashMb, engines[0].hashMb);
      engines[1].hashMb = engines[0].hashMb;
    }
    else if (a == "--threads")
    {
      integer(1, MaxThreads, engines[0].threads);
      engines[1].threads = engines[0].threads;
    }
    else if (a == "--tc")
      ok = haveTc = parse_tc(v, cfg.tc);
    else if (a == "--tc1" || a == "--tc2")
      ok = haveEngineTc[a.back() - '1'] = parse_tc(v, engineClock[a.back() - '1']);
    else if (a == "--nodes")
      integer(1, Tools::NoUpperBound, cfg.tc.nodes);
    else if (a == "--depth")
      integer(1, MaxDepth, cfg.tc.depth);
    else if (a == "--margin")
      integer(0, MaxWaitMs, cfg.tc.marginMs);
    else if (a == "--timeout")
      integer(1, MaxWaitMs, cfg.tc.timeoutMs);
    else if (a == "--openings")
      cfg.openingsPath = v;
    else if (a == "--games")
      integer(1, INT_MAX, cfg.games);
    else if (a == "--concurrency")
      integer(1, MaxConcurrency, cfg.concurrency);
    else if (a == "--pgn")
      cfg.pgnPath = v;
    else if (a == "--sprt")
      ok = cfg.useSprt = parse_sprt(v, cfg.sprt);
    else
    {
      error = "unknown argument " + a;
      return false;
    }
    if (!ok)
      error = "bad value for " + a + ": " + v;
    if (!error.empty())
      return false;
  }
  if (engines[0].argv.empty() || engines[1].argv.empty())
    error = "both --engine1 and --engine2 are needed";
  else if ((haveTc || haveEngineTc[0] || haveEngineTc[1]) == (cfg.tc.nodes || cfg.tc.depth))
    error = "give either --tc or a fixed search (--nodes, --depth)";
  else if (!haveTc && haveEngineTc[0] != haveEngineTc[1])
    error = std::string("give --tc or ") + (haveEngineTc[0] ? "--tc2" : "--tc1") + " as well: the other engine has no clock";
  for (int e = 0; e < 2; ++e)
  {
    cfg.engineTc[e] = cfg.tc;
    if (haveEngineTc[e])
    {
      cfg.engineTc[e].baseMs = engineClock[e].baseMs;
      cfg.engineTc[e].incMs = engineClock[e].incMs;
      cfg.engineTc[e].movesToGo = engineClock[e].movesToGo;
    }
  }
  return error.empty();
}

std::string summary(const MatchConfig& cfg, const Tally& t, const Pentanomial& pairs) {
  EloEstimate e = estimate_elo(t);
  std::string s = score_line(cfg, t) + "\n"
                  + "Elo difference: " + elo_text(e.elo) + " (95% interval " + elo_text(e.low)
                  + " .. " + elo_text(e.high) + ")\n";
  if (cfg.useSprt)
  {
    const int* n = pairs.pairs;
    s += "Pentanomial (0, 0.5, 1, 1.5, 2 points per pair): " + std::to_string(n[0]) + ", "
         + std::to_string(n[1]) + ", " + std::to_string(n[2]) + ", " + std::to_string(n[3]) + ", "
         + std::to_string(n[4]) + "\n";
    SprtState st = sprt(pairs, cfg.sprt);
    s += "SPRT (" + fmt("%g", cfg.sprt.elo0) + ", " + fmt("%g", cfg.sprt.elo1) + "): llr "
         + fmt("%.2f", st.llr) + ", bounds " + fmt("%.2f", st.lower) + " .. " + fmt("%.2f", st.upper)
         + (st.verdict == SprtVerdict::ACCEPT_H1   ? ", H1 accepted"
            : st.verdict == SprtVerdict::ACCEPT_H0 ? ", H0 accepted"
                                                   : ", no decision yet")
         + "\n";
  }
  return s;
}

bool run_match(MatchConfig& cfg, std::ostream& out, Tally& tally, std::string& error) {
  if (!prepare_match(cfg, error))
    return false;

  std::ofstream pgn;
  if (!cfg.pgnPath.empty())
  {
    pgn.open(cfg.pgnPath, std::ios::app);
    if (!pgn)
    {
      error = "cannot write the PGN file " + cfg.pgnPath;
      return false;
    }
  }

  PgnHeader base;
  base.event = cfg.engines[0].name + " vs " + cfg.engines[1].name;
  base.date = today();
  base.timeControl[0] = cfg.engineTc[0].pgn_tag();
  base.timeControl[1] = cfg.engineTc[1].pgn_tag();

  Progress pr;
  std::vector<std::thread> workers;
  for (int t = 0; t < std::min(cfg.concurrency, cfg.games); ++t)
    workers.emplace_back(worker, std::cref(cfg), std::ref(pr), std::ref(pgn), std::cref(base));
  for (auto& w : workers)
    w.join();

  tally = pr.tally;
  out << "\n"
      << summary(cfg, tally, pr.pentanomial)
      << fault_line(cfg, pr, 0) << "\n"
      << fault_line(cfg, pr, 1) << std::endl;
  if (pgn.is_open() && !pgn.good())
  {
    error = "writing the PGN file " + cfg.pgnPath + " failed";
    return false;
  }
  return true;
}

} // namespace Kordavin::Match
