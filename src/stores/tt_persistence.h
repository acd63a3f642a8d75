#ifndef TT_PERSISTENCE_H_INCLUDED
#define TT_PERSISTENCE_H_INCLUDED

#include <string>

#include "board/position.h"
#include "board/types.h"

namespace Kordavin {

// The move written in standard algebraic notation, or MOVE_NONE when it names no legal move.
Move san_to_move(const Position& pos, const std::string& san);

// The move from-to (with an optional promotion) if it is legal; a pawn capture onto the
// en-passant square becomes the en-passant move.
template<bool PawnCapture>
Move test_move(const Position& pos, Square from, Square to, PieceType promotion);

} // namespace Kordavin

#endif // #ifndef TT_PERSISTENCE_H_INCLUDED
