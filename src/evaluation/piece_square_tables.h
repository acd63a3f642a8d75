#ifndef PIECE_SQUARE_TABLES_H_INCLUDED
#define PIECE_SQUARE_TABLES_H_INCLUDED

#include "board/position.h"
#include "board/types.h"

namespace Kordavin::PSQT {

// Fills PSQT::psq, which the position declares.
void init();

} // namespace Kordavin::PSQT

#endif // #ifndef PIECE_SQUARE_TABLES_H_INCLUDED
