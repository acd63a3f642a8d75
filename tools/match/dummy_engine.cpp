// A UCI engine that plays random legal moves, with faults on request, so the match
// tool can be tested without a real search.
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <thread>

#include "board.h"
#include "board/move_generation.h"
#include "frontend/uci.h"
#include "frontend/startup.h"

using namespace Kordavin;
using namespace Kordavin::Match;

namespace {

// The counts start at the first "go" as 1, so a value of 0 never matches and leaves that fault
// off.
struct Faults {
  int illegalAt = 0;   // the n-th "go" answers with an illegal move
  int crashAt = 0;     // the n-th "go" ends the process
  int hangAt = 0;      // the n-th "go" gets no answer
  int delayMs = 0;     // thinking time before every answer
  bool bounds = false; // end every search with a failed-aspiration line scored 999
};

// Both forms leave the stream just past the word "moves", so one loop can play the rest. On a bad
// move the function stops, with the earlier moves already on the board.
bool set_position(Board& board, std::istringstream& is) {
  std::string word, fen;
  is >> word;
  if (word == "startpos")
  {
    fen = StartPositionFen;
    is >> word;
  }
  else if (word == "fen")
    while (is >> word && word != "moves")
        fen += word + " ";
  else
    return false;
  if (!board.set(fen).empty())
    return false;
  while (is >> word)
  {
    Move m = board.parse(word);
    if (m == MOVE_NONE)
        return false;
    board.play(m);
  }
  return true;
}

// Mate and stalemate leave no moves, and the answer is then "(none)". Otherwise the seeded
// generator picks an index, so the same seed and input give the same game.
std::string choose_move(const Board& board, std::mt19937_64& rng) {
  GeneratedMoves<LEGAL> moves(board.position());
  if (!moves.size())
    return "(none)";
  return UCI::move(moves.begin()[rng() % moves.size()], false);
}

} // namespace

int main(int argc, char* argv[]) {
  init_engine_tables();

  Faults faults;
  std::string name = "Dummy", logPath;
  unsigned seed = 1;
  // Arguments are read as name and value pairs; unknown names are skipped together with their
  // value.
  for (int i = 1; i + 1 < argc; i += 2)
  {
    std::string a = argv[i];
    int v = std::atoi(argv[i + 1]);
    if (a == "--illegal-at") faults.illegalAt = v;
    else if (a == "--crash-at") faults.crashAt = v;
    else if (a == "--hang-at") faults.hangAt = v;
    else if (a == "--delay") faults.delayMs = v;
    else if (a == "--bounds") faults.bounds = v != 0;
    else if (a == "--seed") seed = unsigned(v);
    else if (a == "--name") name = argv[i + 1];
    else if (a == "--log") logPath = argv[i + 1];
  }

  std::ofstream log;
  if (!logPath.empty())
    log.open(logPath, std::ios::app);

  std::mt19937_64 rng(seed);
  Board board;
  board.set(StartPositionFen);
  int goCount = 0;
  std::string line;
  while (std::getline(std::cin, line))
  {
    // The line is logged and flushed before it is handled, so the log still holds the "go" that
    // ends the process through _Exit.
    if (log.is_open())
        log << line << std::endl;
    std::istringstream is(line);
    std::string cmd;
    is >> cmd;
    if (cmd == "quit")
        break;
    if (cmd == "uci")
        std::cout << "id name " << name << "\nid author Talox developers\n"
                  << "option name Hash type spin default 1 min 1 max 64\nuciok" << std::endl;
    else if (cmd == "isready")
        std::cout << "readyok" << std::endl;
    else if (cmd == "position" && !set_position(board, is))
        std::cout << "info string bad position" << std::endl;
    else if (cmd == "go")
    {
        ++goCount;
        // _Exit skips destructors and stream flushing, so the process ends abruptly with status 3
        // and no answer.
        if (goCount == faults.crashAt)
            std::_Exit(3);
        // Only this search goes unanswered; the loop keeps reading, so a later "quit" still works.
        if (goCount == faults.hangAt)
            continue;
        if (faults.delayMs)
            std::this_thread::sleep_for(std::chrono::milliseconds(faults.delayMs));
        // "a1a1" starts and ends on the same square, so it can never be a legal move. This branch
        // draws nothing from the generator.
        std::string move = goCount == faults.illegalAt ? "a1a1" : choose_move(board, rng);
        // The remainder is 0 to 40, which gives scores from -20 to 20 centipawns.
        std::cout << "info depth 1 score cp " << int(rng() % 41) - 20 << "\n";
        // This line follows the ordinary score, so it is the last score a reader sees before the
        // move.
        if (faults.bounds)
            std::cout << "info depth 2 score cp 999 upperbound\n";
        std::cout << "bestmove " << move << std::endl;
    }
  }
  return 0;
}
