// A UCI engine that plays random legal moves, with faults on request, so the match
// tool can be tested without a real search.
#include <chrono>
#include <climits>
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
#include "common/numbers.h"
#include "common/tool.h"

using namespace Kordavin;
using namespace Kordavin::Match;

namespace {

constexpr int MaxDelayMs = 600000;

const Tools::Tool ThisTool("talox_dummy_engine",
                           "Usage: talox_dummy_engine [options]   a UCI engine that plays random legal moves\n"
                           "  --illegal-at N  the N-th go answers with an illegal move\n"
                           "  --crash-at N    the N-th go ends the process\n"
                           "  --hang-at N     the N-th go gets no answer\n"
                           "  --delay MS      thinking time before every answer\n"
                           "  --bounds 0|1    end every search with a failed-aspiration line scored 999\n"
                           "  --seed N, --name NAME, --log FILE (appends every command received)\n");

// The counts start at the first "go" as 1, so a value of 0 never matches and leaves that fault
// off.
struct Faults {
  int illegalAt = 0;   // the n-th "go" answers with an illegal move
  int crashAt = 0;     // the n-th "go" ends the process
  int hangAt = 0;      // the n-th "go" gets no answer
  int delayMs = 0;     // thinking time before every answer
  bool bounds = false; // end every search with a failed-aspiration line scored 999
};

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
  ThisTool.answer_help(argc, argv);
  init_engine_tables();

  Faults faults;
  std::string name = "Dummy", logPath;
  unsigned seed = 1;
  for (int i = 1; i < argc; i += 2)
  {
    std::string a = argv[i];
    if (i + 1 >= argc)
      ThisTool.fail_usage("missing value for " + a);
    std::string v = argv[i + 1];
    auto count = [&](int& out) { ThisTool.check(Tools::read_integer(a, v, 0, INT_MAX, out)); };
    if (a == "--illegal-at")
      count(faults.illegalAt);
    else if (a == "--crash-at")
      count(faults.crashAt);
    else if (a == "--hang-at")
      count(faults.hangAt);
    else if (a == "--delay")
      ThisTool.check(Tools::read_integer(a, v, 0, MaxDelayMs, faults.delayMs));
    else if (a == "--bounds")
      ThisTool.check(Tools::read_integer(a, v, 0, 1, faults.bounds));
    else if (a == "--seed")
      ThisTool.check(Tools::read_integer(a, v, 0, UINT_MAX, seed));
    else if (a == "--name")
      name = v;
    else if (a == "--log")
      logPath = v;
    else
      ThisTool.fail_usage("unknown argument " + a);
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
      if (goCount == faults.crashAt)
        std::_Exit(3);
      if (goCount == faults.hangAt)
        continue;
      if (faults.delayMs)
        std::this_thread::sleep_for(std::chrono::milliseconds(faults.delayMs));
      std::string move = goCount == faults.illegalAt ? "a1a1" : choose_move(board, rng);
      std::cout << "info depth 1 score cp " << int(rng() % 41) - 20 << "\n";
      if (faults.bounds)
        std::cout << "info depth 2 score cp 999 upperbound\n";
      std::cout << "bestmove " << move << std::endl;
    }
  }
  return 0;
}
