// Classical evaluation speed over the positions of the built-in bench list.
#include <cstdlib>
#include <deque>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "board/bitboards.h"
#include "evaluation/endgame.h"
#include "evaluation/evaluate.h"
#include "evaluation/kpk_bitbase.h"
#include "board/clock.h"
#include "board/position.h"
#include "search/thread.h"
#include "frontend/uci.h"
#include "frontend/ucioption.h"
#include "frontend/startup.h"
#include "common/numbers.h"
#include "common/tool.h"

using namespace Kordavin;

namespace {

constexpr int DefaultRounds = 20000;
constexpr int MaxRounds = 100'000'000;

const Tools::Tool ThisTool("talox_eval_bench",
                           "Usage: talox_eval_bench [ROUNDS]\n"
                           "  Times the classical evaluation over the bench positions, ROUNDS times each (default 20000).\n");

struct BenchPosition {
  const char* fen;
  bool chess960;
};

const BenchPosition Positions[] = {
  { "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1", false },
  { "r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 10", false },
  { "8/2p5/3p4/KP5r/1R3p1k/8/4P1P1/8 w - - 0 11", false },
  { "4rrk1/pp1n3p/3q2pQ/2p1pb2/2PP4/2P3N1/P2B2PP/4RRK1 b - - 7 19", false },
  { "rq3rk1/ppp2ppp/1bnpb3/3N2B1/3NP3/7P/PPPQ1PP1/2KR3R w - - 7 14 moves d4e6", false },
  { "r1bq1r1k/1pp1n1pp/1p1p4/4p2Q/4Pp2/1BNP4/PPP2PPP/3R1RK1 w - - 2 14 moves g2g4", false },
  { "r3r1k1/2p2ppp/p1p1bn2/8/1q2P3/2NPQN2/PPP3PP/R4RK1 b - - 2 15", false },
  { "r1bbk1nr/pp3p1p/2n5/1N4p1/2Np1B2/8/PPP2PPP/2KR1B1R w kq - 0 13", false },
  { "r1bq1rk1/ppp1nppp/4n3/3p3Q/3P4/1BP1B3/PP1N2PP/R4RK1 w - - 1 16", false },
  { "4r1k1/r1q2ppp/ppp2n2/4P3/5Rb1/1N1BQ3/PPP3PP/R5K1 w - - 1 17", false },
  { "2rqkb1r/ppp2p2/2npb1p1/1N1Nn2p/2P1PP2/8/PP2B1PP/R1BQK2R b KQ - 0 11", false },
  { "r1bq1r1k/b1p1npp1/p2p3p/1p6/3PP3/1B2NN2/PP3PPP/R2Q1RK1 w - - 1 16", false },
  { "3r1rk1/p5pp/bpp1pp2/8/q1PP1P2/b3P3/P2NQRPP/1R2B1K1 b - - 6 22", false },
  { "r1q2rk1/2p1bppp/2Pp4/p6b/Q1PNp3/4B3/PP1R1PPP/2K4R w - - 2 18", false },
  { "4k2r/1pb2ppp/1p2p3/1R1p4/3P4/2r1PN2/P4PPP/1R4K1 b - - 3 22", false },
  { "3q2k1/pb3p1p/4pbp1/2r5/PpN2N2/1P2P2P/5PP1/Q2R2K1 b - - 4 26", false },
  { "6k1/6p1/6Pp/ppp5/3pn2P/1P3K2/1PP2P2/3N4 b - - 0 1", false },
  { "3b4/5kp1/1p1p1p1p/pP1PpP1P/P1P1P3/3KN3/8/8 w - - 0 1", false },
  { "2K5/p7/7P/5pR1/8/5k2/r7/8 w - - 0 1 moves g5g6 f3e3 g6g5 e3f3", false },
  { "8/6pk/1p6/8/PP3p1p/5P2/4KP1q/3Q4 w - - 0 1", false },
  { "7k/3p2pp/4q3/8/4Q3/5Kp1/P6b/8 w - - 0 1", false },
  { "8/2p5/8/2kPKp1p/2p4P/2P5/3P4/8 w - - 0 1", false },
  { "8/1p3pp1/7p/5P1P/2k3P1/8/2K2P2/8 w - - 0 1", false },
  { "8/pp2r1k1/2p1p3/3pP2p/1P1P1P1P/P5KR/8/8 w - - 0 1", false },
  { "8/3p4/p1bk3p/Pp6/1Kp1PpPp/2P2P1P/2P5/5B2 b - - 0 1", false },
  { "5k2/7R/4P2p/5K2/p1r2P1p/8/8/8 b - - 0 1", false },
  { "6k1/6p1/P6p/r1N5/5p2/7P/1b3PP1/4R1K1 w - - 0 1", false },
  { "1r3k2/4q3/2Pp3b/3Bp3/2Q2p2/1p1P2P1/1P2KP2/3N4 w - - 0 1", false },
  { "6k1/4pp1p/3p2p1/P1pPb3/R7/1r2P1PP/3B1P2/6K1 w - - 0 1", false },
  { "8/3p3B/5p2/5P2/p7/PP5b/k7/6K1 w - - 0 1", false },
  { "5rk1/q6p/2p3bR/1pPp1rP1/1P1Pp3/P3B1Q1/1K3P2/R7 w - - 93 90", false },
  { "4rrk1/1p1nq3/p7/2p1P1pp/3P2bp/3Q1Bn1/PPPB4/1K2R1NR w - - 40 21", false },
  { "r3k2r/3nnpbp/q2pp1p1/p7/Pp1PPPP1/4BNN1/1P5P/R2Q1RK1 w kq - 0 16", false },
  { "3Qb1k1/1r2ppb1/pN1n2q1/Pp1Pp1Pr/4P2p/4BP2/4B1R1/1R5K b - - 11 40", false },
  { "4k3/3q1r2/1N2r1b1/3ppN2/2nPP3/1B1R2n1/2R1Q3/3K4 w - - 5 1", false },
  { "8/8/8/8/5kp1/P7/8/1K1N4 w - - 0 1", false },
  { "8/8/8/5N2/8/p7/8/2NK3k w - - 0 1", false },
  { "8/3k4/8/8/8/4B3/4KB2/2B5 w - - 0 1", false },
  { "8/8/1P6/5pr1/8/4R3/7k/2K5 w - - 0 1", false },
  { "8/2p4P/8/kr6/6R1/8/8/1K6 w - - 0 1", false },
  { "8/8/3P3k/8/1p6/8/1P6/1K3n2 b - - 0 1", false },
  { "8/R7/2q5/8/6k1/8/1P5p/K6R w - - 0 124", false },
  { "6k1/3b3r/1p1p4/p1n2p2/1PPNpP1q/P3Q1p1/1R1RB1P1/5K2 b - - 0 1", false },
  { "r2r1n2/pp2bk2/2p1p2p/3q4/3PN1QP/2P3R1/P4PP1/5RK1 w - - 0 1", false },
  { "8/8/8/8/8/6k1/6p1/6K1 w - -", false },
  { "7k/7P/6K1/8/3B4/8/8/8 b - -", false },
  { "bbqnnrkr/pppppppp/8/8/8/8/PPPPPPPP/BBQNNRKR w HFhf - 0 1 moves g2g3 d7d5 d2d4 c8h3 c1g5 e8d6 g5e7 f7f6", true },
};

// Sets the FEN and plays the moves after " moves".
void setup(Position& pos, StateListPtr& states, const BenchPosition& bp, Thread* th) {
  std::string text(bp.fen), fen = text, moves;
  size_t at = text.find(" moves ");
  if (at != std::string::npos)
  {
    fen = text.substr(0, at);
    moves = text.substr(at + 7);
  }
  states.reset(new std::deque<StateInfo>(1));
  pos.set(fen, bp.chess960, &states->back(), th);
  std::istringstream is(moves);
  for (std::string token; is >> token;)
  {
    states->emplace_back();
    pos.do_move(UCI::to_move(pos, token), states->back());
  }
}

} // namespace


int main(int argc, char* argv[]) {

  ThisTool.answer_help(argc, argv);
  if (argc > 2)
    ThisTool.fail_usage("too many arguments");
  int rounds = DefaultRounds;
  if (argc > 1)
    ThisTool.check(Tools::read_integer("ROUNDS", argv[1], 1, MaxRounds, rounds));

  init_engine_tables();
  Eval::useNNUE = false;

  auto thread = std::make_unique<Thread>();
  const size_t count = sizeof(Positions) / sizeof(Positions[0]);
  std::vector<std::unique_ptr<Position>> positions;
  std::vector<StateListPtr> states(count);
  for (size_t i = 0; i < count; ++i)
  {
    positions.emplace_back(new Position());
    setup(*positions.back(), states[i], Positions[i], thread.get());
  }

  long long checksum = 0;
  TimePoint start = now();
  for (int r = 0; r < rounds; ++r)
    for (auto& pos : positions)
      checksum += Eval::evaluate(*pos);
  TimePoint elapsed = now() - start + 1;

  long long evals = (long long)rounds * count;
  std::cout << "Positions        : " << count << "\n"
            << "Evaluations      : " << evals << "\n"
            << "Total time (ms)  : " << elapsed << "\n"
            << "Evaluations/sec  : " << 1000 * evals / elapsed << "\n"
            << "Checksum         : " << checksum << std::endl;
  return 0;
}
