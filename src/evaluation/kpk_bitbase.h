#ifndef KPK_BITBASE_H_INCLUDED
#define KPK_BITBASE_H_INCLUDED

#include "board/types.h"

namespace Kordavin::Bitbases {

// Solves king and pawn against king once at start-up.
void init();

// Whether White wins with the pawn on files a-d; `stm` is the side to move.
bool probe(Square wksq, Square wpsq, Square bksq, Color stm);

} // namespace Kordavin::Bitbases

#endif // #ifndef KPK_BITBASE_H_INCLUDED
