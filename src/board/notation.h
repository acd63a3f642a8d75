#ifndef NOTATION_H_INCLUDED
#define NOTATION_H_INCLUDED

#include <string>

#include "board/position.h"
#include "board/types.h"

namespace Kordavin {

// Squares, moves and scores as the protocol writes them.
namespace UCI {

std::string square(Square s);
std::string move(Move m, bool chess960);
Move to_move(const Position& pos, std::string& str);
std::string value(Value v, Value prev = VALUE_ZERO);
int win_rate_model(Value v, int ply);
std::string wdl(Value v, int ply);

} // namespace UCI

// The move written in standard algebraic notation, or MOVE_NONE when it names no legal move.
Move san_to_move(const Position& pos, const std::string& san);

// Standard algebraic notation of a legal move, with "+" or "#".
std::string move_to_san(const Position& pos, Move m);

} // namespace Kordavin

#endif // #ifndef NOTATION_H_INCLUDED
