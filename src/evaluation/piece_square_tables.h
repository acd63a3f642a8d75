#ifndef PIECE_SQUARE_TABLES_H_INCLUDED
#define PIECE_SQUARE_TABLES_H_INCLUDED

#include "board/types.h"

namespace Kordavin::PSQT {

// Material plus square bonus of every piece on every square.
extern Score psq[PIECE_COUNT][SQUARE_COUNT];

void init();

} // namespace Kordavin::PSQT

#endif // #ifndef PIECE_SQUARE_TABLES_H_INCLUDED
