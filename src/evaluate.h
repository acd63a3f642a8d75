#ifndef EVALUATE_H_INCLUDED
#define EVALUATE_H_INCLUDED

#include <string>

#include "types.h"

namespace Kordavin {

class Position;

namespace Eval {

// The network this project trains and ships; looked for in the working directory.
#define EvalFileDefaultName "nn-000000000000.nnue"

extern bool useNNUE;
extern std::string eval_file_loaded;

Value evaluate(const Position& pos);
std::string trace(Position& pos);

} // namespace Eval

} // namespace Kordavin

#endif // #ifndef EVALUATE_H_INCLUDED
