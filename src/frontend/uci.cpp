#include <deque>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>

#include "frontend/benchmark.h"
#include "evaluation/evaluate_nnue.h"
#include "stores/experience.h"
#include "board/misc.h"
#include "board/move_generation.h"
#include "board/position.h"
#include "search/search.h"
#include "search/thread.h"
#include "frontend/uci.h"
#include "frontend/ucioption.h"

namespace Kordavin {

namespace {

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

  states = StateListPtr(new std::deque<StateInfo>(1)); // Drop the old state and create a new one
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


} // namespace


void UCI::position(Position& pos, std::istringstream& is, StateListPtr& states) {
  set_position(pos, is, states);

  if (Options["Clean Search"])
      Search::clear();
}


// Parses the limits of a "go" command and starts the search; the loop does not wait.
void UCI::go(Position& pos, std::istringstream& is, StateListPtr& states) {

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

      else if (token == "wtime")     is >> limits.time[WHITE], limits.timed = true;
      else if (token == "btime")     is >> limits.time[BLACK], limits.timed = true;
      else if (token == "winc")      is >> limits.inc[WHITE];
      else if (token == "binc")      is >> limits.inc[BLACK];
      else if (token == "movestogo") is >> limits.movestogo;
      else if (token == "depth")     is >> limits.depth;
      else if (token == "nodes")     is >> limits.nodes;
      else if (token == "movetime")  is >> limits.movetime;
      else if (token == "mate")      is >> limits.mate;
      else if (token == "perft")     is >> limits.perft;
      else if (token == "infinite")  limits.infinite = 1;
      else if (token == "ponder")    ponderMode = true;

  // Every depth the search reaches must stay below the stack and table sizes
  limits.depth = std::clamp(limits.depth, 0, MAX_PLY - 1);
  limits.mate  = std::clamp(limits.mate, 0, MAX_PLY / 2);
  limits.perft = std::clamp(limits.perft, 0, MAX_PLY);
  limits.nodes = std::max(limits.nodes, int64_t(0));
  limits.movestogo = std::max(limits.movestogo, 0);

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

  do {
    if (argc == 1 && !getline(std::cin, cmd)) // Wait for an input or an end-of-file (EOF) indication
      cmd = "quit";

    std::istringstream is(cmd);

    token.clear(); // Avoid a stale if getline() returns empty or blank line
    is >> std::skipws >> token;

    if (token == "quit" || token == "stop")
        Threads.stop = true;

    // The GUI played the expected move: the ponder search goes on as a timed one
    else if (token == "ponderhit")
        Threads.main()->ponder = false; // Switch to the normal search
    else if (token == "uci")
      sync_cout << "id name " << engine_info(true) << "\n"
                << Options
                << "\nuciok"  << sync_endl;

    else if (token == "setoption")  setoption(is);
    else if (token == "go")         go(pos, is, states);
    else if (token == "position")   position(pos, is, states);
    else if (token == "ucinewgame") Search::clear();
    else if (token == "isready")    sync_cout << "readyok" << sync_endl;
    else if (token == "flip")       pos.flip();
    else if (token == "d")          sync_cout << pos << sync_endl;
    else if (token == "eval")       trace_eval(pos);
    else if (token == "bench")      failed = !bench(pos, is, states);
    else if (token == "compiler")   sync_cout << compiler_info() << sync_endl;
    else if (token == "defrag" && argc > 2)               failed = !Experience::defrag(argc - 2, argv + 2);
    else if (token == "merge" && argc > 2)                failed = !Experience::merge(argc - 2, argv + 2);
    else if (token == "exp")                              Experience::show_exp(pos, false);
    else if (token == "expex")                            Experience::show_exp(pos, true);
    else if (token == "convert_compact_pgn" && argc >= 3) failed = !Experience::convert_compact_pgn(argc - 2, argv + 2);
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
