// Prints the engine's own network value (side to move, engine units, unadjusted) of the last
// positions of a training record file, one per line, to check an exported network.
#include <cstdint>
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
#include "common/numbers.h"
#include "common/tool.h"

using namespace Kordavin;

namespace {

const Tools::Tool ThisTool("talox_neteval",
                           "Usage: talox_neteval NETWORK RECORDS [COUNT]\n"
                           "  Prints the network's value (side to move, engine units) of the last COUNT positions of\n"
                           "  the training record file RECORDS (default: all of them), one per line.\n");

} // namespace

int main(int argc, char* argv[]) {
  ThisTool.answer_help(argc, argv);
  if (argc < 3 || argc > 4)
    ThisTool.fail_usage("give a network and a record file");
  size_t wanted = SIZE_MAX;
  if (argc > 3)
    ThisTool.check(Tools::read_integer("COUNT", argv[3], 0, Tools::NoUpperBound, wanted));
  init_engine_tables();

  std::ifstream net(argv[1], std::ios::binary);
  if (!Eval::NNUE::load_eval(argv[1], net))
    ThisTool.fail(std::string(argv[1]) + " is not a network of this engine");

  std::ifstream in(argv[2], std::ios::binary);
  if (!in)
    ThisTool.fail(std::string("cannot read ") + argv[2]);
  std::vector<Datagen::TrainingRecord> records;
  Datagen::TrainingRecord r;
  while (in.read(reinterpret_cast<char*>(&r), sizeof r))
    records.push_back(r);
  if (!in.eof() || in.gcount() != 0)
    ThisTool.fail(std::string(argv[2]) + " is not a whole number of records");

  size_t count = std::min(wanted, records.size());
  for (size_t i = records.size() - count; i < records.size(); ++i)
  {
    StateInfo st;
    Position pos;
    std::string fen = Datagen::fen_of(records[i]);
    if (!Position::fen_problem(fen, false).empty())
      ThisTool.fail("record " + std::to_string(i) + " is not a legal position: " + fen);
    pos.set(fen, false, &st, nullptr);
    std::printf("%d\n", int(Eval::NNUE::evaluate(pos, false)));
  }
  return 0;
}
