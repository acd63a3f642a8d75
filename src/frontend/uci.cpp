#include <algorithm>
#include <condition_variable>
#include <deque>
#include <iostream>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "frontend/benchmark.h"
#include "evaluation/evaluate.h"
#include "evaluation/evaluate_nnue.h"
#include "stores/experience.h"
#include "board/console.h"
#include "board/clock.h"
#include "board/paths.h"
#include "frontend/engine_info.h"
#include "board/move_generation.h"
#include "board/position.h"
#include "search/search.h"
#include "search/thread.h"
#include "frontend/uci.h"
#include "frontend/ucioption.h"

namespace Kordavin {

namespace {

// Beyond this depth the counts of most positions overflow 64 bits; "stop" ends any perft.
constexpr int MaxPerftDepth = 20;

// Starts from the named position and plays the legal moves that follow.
void set_position(Position& pos, std::istringstream& is, StateListPtr& states) {

  std::string token, fen;

  is >> token;

  if (token == "startpos")
  {
    fen = StartPositionFen;
    is >> token; // Consume the "moves" token, if any
  }
  else if (token == "fen")
    while (is >> token && token != "moves")
      fen += token + " ";
  else
    return;

  bool chess960 = Options["UCI_Chess960"];
  std::string problem = Position::fen_problem(fen, chess960);
  if (!problem.empty())
  {
    sync_cout << "info string FEN refused (" << problem << "): " << fen << sync_endl;
    return;
  }

  states = StateListPtr(new std::deque<StateInfo>(1));     // Drop the old state and create a new one
  pos.set(fen, chess960, &states->back(), Threads.main()); // The pool may have been rebuilt

  // Parse the move list, if any
  while (is >> token)
  {
    Move m = UCI::to_move(pos, token);
    if (m == MOVE_NONE)
    {
      sync_cout << "info string Illegal move " << Utility::printable(token)
                << ": the rest of the move list is ignored" << sync_endl;
      break;
    }
    states->emplace_back();
    pos.do_move(m, states->back());
  }

  // A new game from the start position resumes learning
  constexpr Key StartPositionKey = 0xB4D30CD15A43432DULL;
  if (pos.game_ply() == 0 && pos.key() == StartPositionKey)
    Experience::learningPaused = false;
}


// Commands that change what a running search reads, or need the pool: they wait for the
// search to end. The rest ("stop", "quit", "ponderhit", "isready", "uci", ...) run at once.
const std::set<std::string> WaitForSearch = {
  "setoption", "go", "position", "ucinewgame", "flip", "d", "eval", "bench",
  "exp", "expex", "export_net"
};


// Reads standard input on its own thread, so that "stop", "quit" and "ponderhit" are
// obeyed at once even while the command loop waits for a search to end. Every line is
// also handed to the loop in order, so a "stop" read early still reaches the search
// started by a "go" before it.
class CommandReader {
public:
  CommandReader() : thread(&CommandReader::read_lines, this) {}
  ~CommandReader() { thread.join(); } // It ends after handing over "quit"

  // The next line in input order, copied into the debug log as the loop takes it;
  // "quit" once the input has ended.
  std::string next() {
    std::unique_lock<std::mutex> lk(mutex);
    arrived.wait(lk, [&] { return !lines.empty(); });
    std::optional<std::string> line = std::move(lines.front());
    lines.pop_front();
    lk.unlock();

    if (!line)
      return "quit";
    Logger::log_input(*line);
    return *line;
  }

  // The flag that ends a perft or a bench about to start: set by a "stop" or "quit" read
  // from now on. Those already read, and the end of the input, wait for the end: piped
  // commands such as "go perft 6" and "quit" print every count.
  const std::atomic<bool>* arm_stop() {
    std::lock_guard<std::mutex> lk(mutex);
    stopRead = false;
    return &stopRead;
  }

  // Waits for the running search to end. A "stop" or "quit" already read ends it: it may
  // have been read before this search started, and waits behind this command. Meanwhile
  // "isready" and "ponderhit" that reach this search, queued or still to come, are
  // answered here, since the loop cannot.
  void wait_for_search() {
    if (!Threads.main()->is_searching())
      return;
    {
      std::lock_guard<std::mutex> lk(mutex);
      loopWaits = true;
      if (std::any_of(lines.begin(), lines.end(), stops_search))
        Threads.stop = true;
      for (auto it = lines.begin(); it != lines.end() && !starts_search(*it);)
        it = answers_at_once(*it) ? lines.erase(it) : std::next(it);
    }
    Threads.main()->wait_for_search_finished();
    std::lock_guard<std::mutex> lk(mutex); // The reader is not using the pool past here
    loopWaits = false;
  }

private:
  static std::string first_word(const std::optional<std::string>& line) {
    std::string token = "quit";
    if (line)
    {
      token.clear();
      std::istringstream(*line) >> token;
    }
    return token;
  }

  static bool stops_search(const std::optional<std::string>& line) {
    std::string token = first_word(line);
    return token == "stop" || token == "quit";
  }

  static bool starts_search(const std::optional<std::string>& line) {
    std::string token = first_word(line);
    return token == "go" || token == "bench";
  }

  // While the loop waits and no new search is queued, answers "isready" and "ponderhit"
  // on behalf of the loop; true if the line was handled.
  bool answers_at_once(const std::optional<std::string>& line) {
    std::string token = first_word(line);
    if (!loopWaits || (token != "ponderhit" && token != "isready"))
      return false;

    Logger::log_input(*line);
    if (token == "ponderhit")
      Threads.main()->ponder = false;
    else
      sync_cout << "readyok" << sync_endl;
    return true;
  }

  void read_lines() {
    while (true)
    {
      std::optional<std::string> line(std::in_place);
      if (!std::getline(std::cin, *line))
        line.reset(); // End of input is treated as "quit"
      std::string token = first_word(line);

      std::lock_guard<std::mutex> lk(mutex);
      if (stops_search(line))
      {
        Threads.stop = true;
        if (line)
          stopRead = true;
      }
      else if (std::none_of(lines.begin(), lines.end(), starts_search) && answers_at_once(line))
        continue;

      lines.push_back(std::move(line));
      arrived.notify_one();

      if (token == "quit")
        return;
    }
  }

  std::mutex mutex;
  std::condition_variable arrived;
  std::deque<std::optional<std::string>> lines; // Empty: the input has ended
  bool loopWaits = false;                       // The loop waits for a search: the pool stays as it is
  std::atomic<bool> stopRead{ false };          // since the last arm_stop()
  std::thread thread;
};

} // namespace


void UCI::position(Position& pos, std::istringstream& is, StateListPtr& states) {
  set_position(pos, is, states);

  if (Options["Clean Search"])
    Search::clear();
}


// The "eval" command. The caches of the main search thread serve the command loop; the
// pool may have been rebuilt since the position was set.
void UCI::trace_eval(const Position& pos) {
  Eval::trace_eval(pos, Options["UCI_Chess960"], Threads.main() ? Threads.main() : pos.this_thread());
}


// Parses the limits of a "go" command and starts the search; the loop does not wait.
void UCI::go(Position& pos, std::istringstream& is, StateListPtr& states,
             const std::atomic<bool>* perftStop) {

  Search::LimitsType limits;
  std::string token;
  bool ponderMode = false;

  limits.startTime = now(); // The search starts as early as possible

  while (is >> token)
    if (token == "searchmoves") // Needs to be the last command on the line
      while (is >> token)
      {
        // Words that are not legal moves are dropped; none left means every move
        Move m = UCI::to_move(pos, token);
        if (m != MOVE_NONE)
          limits.searchmoves.push_back(m);
      }

    else if (token == "wtime")
      is >> limits.time[WHITE], limits.timed = true;
    else if (token == "btime")
      is >> limits.time[BLACK], limits.timed = true;
    else if (token == "winc")
      is >> limits.inc[WHITE];
    else if (token == "binc")
      is >> limits.inc[BLACK];
    else if (token == "movestogo")
      is >> limits.movestogo;
    else if (token == "depth")
      is >> limits.depth;
    else if (token == "nodes")
      is >> limits.nodes;
    else if (token == "movetime")
      is >> limits.movetime;
    else if (token == "mate")
      is >> limits.mate;
    else if (token == "perft")
      is >> limits.perft;
    else if (token == "infinite")
      limits.infinite = 1;
    else if (token == "ponder")
      ponderMode = true;

  // Every depth the search reaches must stay below the stack and table sizes
  limits.depth = std::clamp(limits.depth, 0, MAX_PLY - 1);
  limits.mate = std::clamp(limits.mate, 0, MAX_PLY / 2);
  if (limits.perft > MaxPerftDepth)
    sync_cout << "info string Perft depth " << limits.perft << " is above the limit: counting to depth "
              << MaxPerftDepth << sync_endl;
  limits.perft = std::clamp(limits.perft, 0, MaxPerftDepth);
  limits.nodes = std::max(limits.nodes, int64_t(0));
  limits.movestogo = std::max(limits.movestogo, 0);
  limits.perftStop = perftStop;

  Threads.start_thinking(pos, states, limits, ponderMode);
}


// Reads commands from standard input, or runs the program arguments as one command.
int UCI::loop(int argc, char* argv[]) {

  auto posPtr = std::make_unique<Position>();
  Position& pos = *posPtr;
  std::string token, cmd;
  StateListPtr states(new std::deque<StateInfo>(1));
  bool failed = false;

  pos.set(StartPositionFen, false, &states->back(), Threads.main());

  for (int i = 1; i < argc; ++i)
    cmd += std::string(argv[i]) + " ";

  // Program arguments are one command, run alone: nothing is read from the input
  std::optional<CommandReader> reader;
  if (argc == 1)
    reader.emplace();

  do
  {
    if (reader)
      cmd = reader->next();

    std::istringstream is(cmd);

    token.clear(); // Avoid a stale if getline() returns empty or blank line
    is >> std::skipws >> token;

    if (reader && WaitForSearch.count(token))
      reader->wait_for_search();

    if (token == "quit" || token == "stop")
      Threads.stop = true;

    // The GUI played the expected move: the ponder search goes on as a timed one
    else if (token == "ponderhit")
      Threads.main()->ponder = false; // Switch to the normal search
    else if (token == "uci")
      sync_cout << "id name " << engine_info(true) << "\n"
                << Options
                << "\nuciok" << sync_endl;

    else if (token == "setoption")
      setoption(is);
    else if (token == "go")
      go(pos, is, states, reader ? reader->arm_stop() : nullptr);
    else if (token == "position")
      position(pos, is, states);
    else if (token == "ucinewgame")
      Search::clear();
    else if (token == "isready")
      sync_cout << "readyok" << sync_endl;
    else if (token == "flip")
      pos.flip();
    else if (token == "d")
      sync_cout << pos << sync_endl;
    else if (token == "eval")
      UCI::trace_eval(pos);
    else if (token == "bench")
    {
      const std::atomic<bool>* stop = reader ? reader->arm_stop() : nullptr;
      failed = !bench(pos, is, states, [stop] { return stop && *stop; });
    }
    else if (token == "compiler")
      sync_cout << compiler_info() << sync_endl;
    else if (token == "defrag" && argc > 2)
      failed = !Experience::defrag(argc - 2, argv + 2);
    else if (token == "merge" && argc > 2)
      failed = !Experience::merge(argc - 2, argv + 2);
    else if (token == "exp")
      Experience::show_exp(pos, false);
    else if (token == "expex")
      Experience::show_exp(pos, true);
    else if (token == "convert_compact_pgn" && argc >= 3)
      failed = !Experience::convert_compact_pgn(argc - 2, argv + 2);
    else if (token == "export_net")
    {
      std::optional<std::string> filename;
      std::string f;
      if (is >> std::skipws >> f)
        filename = f;
      Eval::NNUE::save_eval(filename);
    }
    else if (!token.empty() && token[0] != '#')
      sync_cout << "Unknown command: " << cmd << sync_endl;

  } while (token != "quit" && argc == 1); // Command line args are one-shot

  return argc > 1 && failed ? EXIT_FAILURE : EXIT_SUCCESS;
}


} // namespace Kordavin
