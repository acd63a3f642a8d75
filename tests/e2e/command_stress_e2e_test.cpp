// Random commands, every option and every "go" form, sent to several engines at once while
// they search. Opt-in: it runs for minutes (TALOX_STRESS_SECONDS, 180 by default).
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine_process/engine_process.h"
#include "evaluation/evaluate.h"
#include "stores/experience.h"
#include "support.h"
#include "temp_dir.h"

using Kordavin::Tools::EngineProcess;
using TestSupport::TempDir;
namespace Experience = Kordavin::Experience;

namespace {

// Read as seconds and turned into milliseconds in the test. It bounds only how long new engines
// are started; those already running finish their share of commands afterwards.
constexpr int DefaultSeconds = 180;
constexpr int EnginesAtOnce = 3;
constexpr int MinCommands = 40, MaxCommands = 160; // per engine run
constexpr int MaxPauseMs = 40;                     // between two commands
constexpr int QuitTimeoutMs = 300000;              // queued searches still run after "quit"

long long now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
           std::chrono::steady_clock::now().time_since_epoch())
    .count();
}

// Files the commands name: all in one folder, the experience files shared by every engine.
struct Files {
  TempDir dir;
  std::string net = TALOX_DEFAULT_NETWORK;
  std::string netCopy = dir.file("copy.nnue");
  std::string book = TestSupport::has_large_data()
                       ? TestSupport::large_data_path("polyglot/performance.bin")
                       : dir.file("missing.bin");
  std::string syzygy = TestSupport::data_path("syzygy");
  std::string epd = dir.file("seed.epd");
  std::vector<std::string> experience = { dir.file("a.exp"), dir.file("b.exp") };
  std::string errors = dir.file("stderr.txt"); // of every engine: sanitizer reports land here

  // copy_file throws when the network cannot be copied, which ends the test before an engine
  // starts. The last line of the EPD file is deliberately not a record, so loading it also meets
  // malformed input.
  Files() {
    std::filesystem::copy_file(net, netCopy);
    std::ofstream(epd) << "rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq - bm e7e5; ce 20; acd 12;\n"
                          "8/8/4k3/3p4/3P4/4K3/2R5/5r2 w - - bm c2c6; ce 150; acd 20;\n"
                          "not an epd line\n";
  }
};

// Draws the commands of one engine run.
class CommandSource {
public:
  // Keeps a reference to f, so the Files object must outlive every source. The engine number goes
  // into the names of the log and hash files.
  CommandSource(const Files& f, int engine, unsigned seed) : files(f), id(engine), rng(seed) {}

  std::string next() {
    int kind = pick(0, 99);
    if (kind < 30)
      return go();
    if (kind < 62)
      return setoption();
    if (kind < 70)
      return one_of({ "stop", "stop", "ponderhit", "isready" });
    if (kind < 82)
      return position();
    if (kind < 86)
      return bench();
    return one_of({ "ucinewgame", "d", "flip", "eval", "uci", "exp", "expex", "compiler",
                    "foo bar", "# comment", "", "setoption name Foo value 1",
                    "export_net " + files.dir.file("exported.nnue") });
  }

  // Both ends are included. It is public because EngineRun draws its number of commands from it
  // and the test loop its pauses, all from the same generator.
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }

private:
  std::string n(int lo, int hi) { return std::to_string(pick(lo, hi)); }

  // The list must not be empty, or the range would become 0 to -1. Callers build every choice
  // first, so random numbers inside the choices that are not taken are drawn as well.
  std::string one_of(const std::vector<std::string>& choices) {
    return choices[size_t(pick(0, int(choices.size()) - 1))];
  }

  std::string go() {
    switch (pick(0, 12))
    {
      case 0:
        return "go infinite";
      case 1:
        return "go ponder wtime " + n(100, 3000) + " btime " + n(100, 3000);
      case 2:
        return "go depth " + n(1, 8);
      case 3:
        return "go nodes " + n(1, 200000);
      case 4:
        return "go movetime " + n(1, 400);
      case 5:
        return "go wtime " + n(0, 3000) + " btime " + n(0, 3000) + " winc " + n(0, 100)
               + " binc " + n(0, 100);
      case 6:
        return "go wtime " + n(100, 5000) + " btime " + n(100, 5000) + " movestogo " + n(1, 40);
      case 7:
        return "go wtime 0 btime 0 winc " + n(10, 300) + " binc " + n(10, 300);
      case 8:
        return "go mate " + n(1, 4);
      case 9:
        return "go perft " + n(1, 3);
      case 10:
        return "go searchmoves e2e4 d2d4 xx depth " + n(1, 5);
      case 11:
        return one_of({ "go", "go wtime 9223372036854775807 btime -5 winc -1 movestogo -3" });
      default:
        return "go depth " + n(1, 4) + " nodes " + n(1, 50000) + " movetime " + n(1, 300);
    }
  }

  std::string position() {
    return one_of({
      "position startpos",
      "position startpos moves e2e4 e7e5 g1f3 b8c6",
      "position fen 8/8/4k3/3p4/3P4/4K3/2R5/5r2 w - - 0 1", // into the tablebases
      "position fen 8/8/8/8/8/2k5/8/KQ6 w - - 0 1",         // in the tablebases
      "position fen 6k1/5ppp/8/8/8/8/8/R5K1 w - - 0 1",     // mate in one
      "position fen 7k/5Q2/6K1/8/8/8/8/8 b - - 0 1",        // stalemate: no move
      "position fen bqnb1rkr/pp3ppp/3ppn2/2p5/5P2/P2P4/NPP1P1PP/BQ1BNRKR w HFhf - 2 9",
      "position fen r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 1",
      "position fen garbage",
    });
  }

  // With "current" the bench runs on one position, which is why searches_in can count it as a
  // single search. The perft and eval kinds produce no "bestmove" and count as none.
  std::string bench() {
    return "bench " + n(1, 32) + " " + n(1, 3) + " "
           + one_of({ n(1, 3) + " current depth", n(1, 20000) + " current nodes",
                      n(1, 200) + " current movetime", "2 current perft", "1 current eval" })
           + " " + one_of({ "classical", "NNUE", "mixed" });
  }

  // The empty string makes setoption() send the option without a usable value.
  std::string check() { return one_of({ "true", "false", "TRUE", "" }); }

  // Builds the whole table on each call and then takes one row, so every value in it is drawn anew
  // each time. The hash and log files carry the engine's number and are not shared between
  // engines, while the experience files are.
  std::string setoption() {
    const std::string hashFile = files.dir.file("hash" + std::to_string(id) + ".hsh");
    const std::string log = files.dir.file("log" + std::to_string(id) + ".txt");
    const std::vector<std::pair<std::string, std::string>> options = {
      { "Debug Log File", one_of({ log, "" }) },
      { "Dynamic Contempt", check() },
      { "Threads", n(0, 3) },
      { "BruteForceSearch", n(0, 3) },
      { "Hash", one_of({ n(1, 64), "abc" }) },
      { "Clear Hash", "" },
      { "Clean Search", check() },
      { "Ponder", check() },
      { "MultiPV", n(1, 5) },
      { "Move Overhead", n(0, 100) },
      { "Slow Mover", n(10, 1000) },
      { "nodestime", one_of({ "0", "0", n(1, 1000) }) },
      { "UCI_Chess960", check() },
      { "NeverClearHash", check() },
      { "HashFile", one_of({ hashFile, files.epd }) },
      { "SaveHashtoFile", "" },
      { "LoadHashfromFile", "" },
      { "LoadEpdToHash", "" },
      { "UCI_AnalyseMode", check() },
      { "UCI_ShowWDL", check() },
      { "multiPV Search", n(0, 8) },
      { "SyzygyPath", one_of({ files.syzygy, "<empty>", files.dir.path(), "/nonexistent" }) },
      { "SyzygyProbeDepth", n(1, 100) },
      { "Syzygy50MoveRule", check() },
      { "SyzygyProbeLimit", n(0, 7) },
      { "Book1", check() },
      { "Book1 File", one_of({ files.book, "<empty>", "/nonexistent.bin" }) },
      { "Book1 BestBookMove", check() },
      { "Book1 Depth", n(1, 350) },
      { "Book2", check() },
      { "Book2 File", one_of({ files.book, "<empty>" }) },
      { "Book2 BestBookMove", check() },
      { "Book2 Depth", n(1, 350) },
      { "Experience Enabled", check() },
      { "Experience File", one_of(files.experience) },
      { "Experience Readonly", check() },
      { "Experience Book", check() },
      { "Experience Book Best Move", check() },
      { "Experience Book Eval Importance", n(0, 10) },
      { "Experience Book Min Depth", n(4, 64) },
      { "Experience Book Max Moves", n(1, 100) },
      { "Variety", n(0, 40) },
      { "Use NNUE", check() },
      // A missing network would end the engine at its next search
      { "EvalFile", one_of({ files.net, files.netCopy, EvalFileDefaultName }) },
      { "Materialistic Evaluation Strategy", n(-12, 12) },
      { "Positional Evaluation Strategy", n(-12, 12) },
    };
    const auto& [name, value] = options[size_t(pick(0, int(options.size()) - 1))];
    // An empty value is sent in two ways with equal chance: "setoption name Clear Hash" alone, or
    // the same with " value " and nothing after it. The extra pick happens only when the value is
    // empty.
    return "setoption name " + name + (value.empty() && pick(0, 1) ? "" : " value " + value);
  }

  const Files& files;
  int id;
  std::mt19937 rng;
};

// What to expect of an engine's output: one "bestmove" for each search.
size_t searches_in(const std::string& command) {
  // The third character must be a space unless the command is just "go", so a longer word that
  // begins with the same letters does not count. The bool becomes 1 or 0: "go depth 3" gives 1,
  // "go perft 2" gives 0.
  if (command.rfind("go", 0) == 0 && (command.size() == 2 || command[2] == ' '))
    return command.find("perft") == std::string::npos;
  if (command.rfind("bench", 0) == 0)
    return command.find("perft") == std::string::npos && command.find("eval") == std::string::npos;
  // "stop" and "ponderhit" land here too: they act on a search already counted when its "go" was
  // sent.
  return 0;
}

// commands grows with each command sent, but searches and runs only once an engine has quit and
// been checked.
struct Totals {
  size_t commands = 0, searches = 0, runs = 0, failedSaves = 0;
  // By experience file. The report counts the MultiPV records too shallow to be written
  // (helper threads stopped early), so only the PV records are sure to be in the file.
  std::map<std::string, size_t> savedPv, savedRecords;
};

// A move as the engine writes it, or "(none)".
bool is_move(const std::string& word) {
  auto square = [&](size_t i) { return word[i] >= 'a' && word[i] <= 'h' && word[i + 1] >= '1' && word[i + 1] <= '8'; };
  return word == "(none)"
         || ((word.size() == 4 || (word.size() == 5 && std::string("qrbn").find(word[4]) != std::string::npos))
             && square(0) && square(2));
}

// "bestmove m" or "bestmove m ponder p", whole: a line of raw bytes never counts.
bool is_bestmove(const std::string& line) {
  std::istringstream ss(line);
  std::string word, move, ponder, reply, extra;
  ss >> word >> move >> ponder >> reply >> extra;
  return word == "bestmove" && is_move(move) && extra.empty()
         && ((ponder.empty() && reply.empty()) || (ponder == "ponder" && is_move(reply)));
}

// One engine process and what it has answered so far.
struct EngineRun {
  EngineRun(const Files& f, int id, unsigned seed)
      : source(f, id, seed), left(source.pick(MinCommands, MaxCommands)) {
    // Standard error is kept for the sanitizer reports; the engine's folder is a temporary
    // one, so its default experience file never lands beside the binary
    const std::string self = f.dir.file("talox");
    // exec replaces the shell, so the exit status seen later is the engine's own, and -a gives it
    // a program name inside the temporary folder. Standard error is opened for appending because
    // all engines write to the same file.
    engine.start("/bin/bash", { "bash", "-c", "exec -a '" + self + "' '" + TALOX_BINARY + "' 2>>'" + f.errors + "'" }, "");
    // Both files are set before the first random command, so even a search that comes at once has
    // a network and writes its experience where the test looks for it. These two lines are not
    // counted as commands.
    engine.send("setoption name EvalFile value " + f.net);
    engine.send("setoption name Experience File value " + f.experience[0]);
  }

  // Reads until no line arrives within the wait. It has to be called often for every engine: one
  // whose output pipe is full would block while writing and stop answering.
  void drain(Totals& totals, int timeoutMs = 1) {
    const std::string saved = "info string Saved ";
    const std::string savedTo = " MultiPV entries to experience file: ";
    std::string line;
    while (engine.read_line(line, timeoutMs) == EngineProcess::LINE)
    {
      // Only the first line gets the caller's wait. With 1000, drain allows a second for output to
      // begin and then ends at the first gap of about a millisecond.
      timeoutMs = 1;
      size_t to = line.find(savedTo);
      if (is_bestmove(line))
        ++bestmoves;
      else if (line.rfind(saved, 0) == 0 && to != std::string::npos)
      {
        // "Saved <pv> PV and <multipv> MultiPV entries to experience file: <name>"
        std::istringstream counts(line.substr(saved.size(), to - saved.size()));
        // For "info string Saved 3 PV and 5 MultiPV entries to experience file: a.exp" the cut
        // text is "3 PV and 5". That adds 3 to savedPv and 8 to savedRecords, the least and the
        // most the file may gain.
        size_t pv = 0, multiPv = 0;
        std::string pvWord, andWord;
        counts >> pv >> pvWord >> andWord >> multiPv;
        // The name as the engine prints it is the map key, and the final check looks it up by the
        // paths in Files::experience, so the two must match exactly.
        const std::string file = line.substr(to + savedTo.size());
        totals.savedPv[file] += pv;
        totals.savedRecords[file] += pv + multiPv;
      }
      else if (line.find("Failed to") != std::string::npos && line.find("experience") != std::string::npos)
        ++totals.failedSaves;
    }
  }

  // Declared before left, whose initial value is drawn from it.
  CommandSource source;
  EngineProcess engine;
  int left;
  // searches is raised when a command is sent and bestmoves when an answer is read, so the two may
  // differ until the engine has quit.
  size_t searches = 0, bestmoves = 0;
};

// Counts the entries from the file size alone, without reading them. A missing file or one shorter
// than the signature gives 0, and the division drops an incomplete entry at the end.
size_t records_in(const std::string& path) {
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  if (ec || size < Experience::V2::SignatureLength)
    return 0;
  return (size - Experience::V2::SignatureLength) / sizeof(Experience::V2::ExpEntry);
}

} // namespace


TEST(CommandStressE2E, SlowRandomCommandsWhileSearching) {
  const char* seconds = std::getenv("TALOX_STRESS_SECONDS");
  const long long durationMs = 1000LL * (seconds ? std::atoi(seconds) : DefaultSeconds);
  Files files;

  Totals totals;
  std::mt19937 seeds(20241224);
  const long long start = now_ms();
  std::vector<std::unique_ptr<EngineRun>> runs;
  int nextId = 0;

  while (now_ms() - start < durationMs || !runs.empty())
  {
    while (now_ms() - start < durationMs && runs.size() < EnginesAtOnce)
      runs.push_back(std::make_unique<EngineRun>(files, nextId++, seeds()));

    // One command to one engine; an engine that has sent its share quits and is checked
    size_t i = std::uniform_int_distribution<size_t>(0, runs.size() - 1)(seeds);
    EngineRun& run = *runs[i];
    if (run.left-- > 0)
    {
      std::string command = run.source.next();
      run.engine.send(command);
      run.searches += searches_in(command);
      ++totals.commands;
      for (auto& r : runs)
        r->drain(totals);
      std::this_thread::sleep_for(std::chrono::milliseconds(run.source.pick(0, MaxPauseMs)));
      continue;
    }

    run.engine.send("quit");
    run.engine.close_input();
    long long deadline = now_ms() + QuitTimeoutMs;
    int status = -1;
    while (now_ms() < deadline && (status = run.engine.wait_exit(1)) == -1)
      for (auto& r : runs)
        r->drain(totals);
    run.drain(totals, 1000); // the rest of its output
    EXPECT_EQ(status, 0) << "engine " << i << " crashed or hung";
    EXPECT_EQ(run.bestmoves, run.searches) << "every go answered by exactly one bestmove";
    totals.searches += run.searches;
    ++totals.runs;
    runs.erase(runs.begin() + long(i));
  }

  // Bench reports go there too; a sanitizer report names its kind
  std::ifstream errors(files.errors);
  size_t reports = 0;
  std::string first;
  for (std::string line; std::getline(errors, line);)
    if (line.find("Sanitizer") != std::string::npos || line.find("runtime error") != std::string::npos)
      if (!reports++)
        first = line;
  EXPECT_EQ(reports, 0u) << first;

  EXPECT_EQ(totals.failedSaves, 0u);
  for (const auto& path : files.experience)
  {
    EXPECT_GE(records_in(path), totals.savedPv[path]) << path;
    EXPECT_LE(records_in(path), totals.savedRecords[path]) << path;
  }

  size_t saved = 0;
  for (const auto& [path, count] : totals.savedRecords)
    saved += count;
  std::cout << "stress: " << totals.commands << " commands, " << totals.searches << " searches, "
            << totals.runs << " engine runs, " << saved << " experience records saved, "
            << (now_ms() - start) / 1000 << " s" << std::endl;
}
