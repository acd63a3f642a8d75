#ifndef UCI_H_INCLUDED
#define UCI_H_INCLUDED

#include <iosfwd>
#include <string>

#include "board/position.h"
#include "board/types.h"
#include "frontend/ucioption.h"

namespace Kordavin {

namespace UCI {

void loop(int argc, char* argv[]);
int win_rate_model(Value v, int ply);
std::string value(Value v, Value prev = VALUE_ZERO);
std::string square(Square s);
std::string move(Move m, bool chess960);
std::string wdl(Value v, int ply);
Move to_move(const Position& pos, std::string& str);
std::string pv(const Position& pos, Depth depth, Value alpha, Value beta);

// Command handlers shared with the benchmark.
void position(Position& pos, std::istringstream& is, StateListPtr& states);
void go(Position& pos, std::istringstream& is, StateListPtr& states);

} // namespace UCI

} // namespace Kordavin

#endif // #ifndef UCI_H_INCLUDED
