// Prints the engine's own network value (side to move, engine units, unadjusted) of the last
// positions of a training record file, one per line, to check an exported network.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <vector>

#include "board/bitboards.h"
#include "evaluation/evaluate_nnue.h"
#include "board/position.h"
#include "training_record.h"
#include "frontend/uci.h"
#include "frontend/startup.h"

using namespace Kordavin;

int main(int argc, char* argv[]) {
  if (argc < 3)
  {
    std::cerr << "Usage: talox_neteval NETWORK RECORDS [COUNT]\n";
    return 1;
  }
  // The tables are set up before the network is loaded and before a position is built.
  init_engine_tables();

  std::ifstream net(argv[1], std::ios::binary);
  if (!Eval::NNUE::load_eval(argv[1], net))
  {
    std::cerr << "talox_neteval: " << argv[1] << " is not a network of this engine\n";
    return 1;
  }

  std::ifstream in(argv[2], std::ios::binary);
  std::vector<Datagen::TrainingRecord> records;
  Datagen::TrainingRecord r;
  while (in.read(reinterpret_cast<char*>(&r), sizeof r))
    records.push_back(r);
  // The loop stops on the first short read. At a clean end that read hits end of file with a count
  // of 0; a cut-off last record leaves 1 to 31 bytes, and a file that could not be opened fails
  // without reaching end of file, so both are refused.
  if (!in.eof() || in.gcount() != 0)
  {
    std::cerr << "talox_neteval: " << argv[2] << " is not a whole number of records\n";
    return 1;
  }

  // COUNT is capped at the number of records, so the subtraction that gives the first index cannot
  // wrap below zero. With 100 records, a COUNT of 10 prints records 90 to 99.
  size_t count = argc > 3 ? std::min<size_t>(std::strtoull(argv[3], nullptr, 10), records.size())
                          : records.size();
  for (size_t i = records.size() - count; i < records.size(); ++i)
  {
    StateInfo st;
    Position pos;
    std::string fen = Datagen::fen_of(records[i]);
    if (!Position::fen_problem(fen, false).empty())
    {
        std::cerr << "talox_neteval: record " << i << " is not a legal position: " << fen << "\n";
        return 1;
    }
    pos.set(fen, false, &st, nullptr);
    std::printf("%d\n", int(Eval::NNUE::evaluate(pos, false)));
  }
  return 0;
}
