#ifndef PAWNS_H_INCLUDED
#define PAWNS_H_INCLUDED

#include "evaluation/hash_table.h"
#include "board/position.h"
#include "board/types.h"

namespace Kordavin::Pawns {

// Pawn structure and king shelter, cached per pawn key.
struct Entry {

  Score pawn_score(Color c) const { return scores[c]; }
  Bitboard pawn_attacks(Color c) const { return pawnAttacks[c]; }
  Bitboard passed_pawns(Color c) const { return passedPawns[c]; }
  Bitboard pawn_attacks_span(Color c) const { return pawnAttacksSpan[c]; }
  int passed_count() const { return popcount(passedPawns[WHITE] | passedPawns[BLACK]); }
  int blocked_count() const { return blockedCount; }

  // The shelter is cached until the king square or the castling rights change.
  template<Color Us>
  Score king_safety(const Position& pos) {
    return kingSquares[Us] == pos.square<KING>(Us)
               && castlingRights[Us] == pos.castling_rights(Us)
             ? kingSafety[Us]
             : (kingSafety[Us] = do_king_safety<Us>(pos));
  }

  template<Color Us>
  Score do_king_safety(const Position& pos);
  template<Color Us>
  Score shelter_score(const Position& pos, Square ksq) const;

  Key key;
  Score scores[COLOR_COUNT];
  Bitboard passedPawns[COLOR_COUNT];
  Bitboard pawnAttacks[COLOR_COUNT];
  Bitboard pawnAttacksSpan[COLOR_COUNT];
  Square kingSquares[COLOR_COUNT];
  Score kingSafety[COLOR_COUNT];
  int castlingRights[COLOR_COUNT];
  int blockedCount;
};

using Table = HashTable<Entry, 131072>;

// Returns an entry in the table of the position's thread, overwriting what the slot held if its
// key differs.
Entry* probe(const Position& pos);

} // namespace Kordavin::Pawns

#endif // #ifndef PAWNS_H_INCLUDED
