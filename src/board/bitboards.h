#ifndef BITBOARDS_H_INCLUDED
#define BITBOARDS_H_INCLUDED

#include "board/types.h"

namespace Kordavin {

namespace Bitboards {

void init();

} // namespace Bitboards

constexpr Bitboard AllSquares = ~Bitboard(0);
constexpr Bitboard DarkSquares = 0xAA55AA55AA55AA55ULL;

constexpr Bitboard FileABB = 0x0101010101010101ULL;
constexpr Bitboard FileBBB = FileABB << 1;
constexpr Bitboard FileCBB = FileABB << 2;
constexpr Bitboard FileDBB = FileABB << 3;
constexpr Bitboard FileEBB = FileABB << 4;
constexpr Bitboard FileFBB = FileABB << 5;
constexpr Bitboard FileGBB = FileABB << 6;
constexpr Bitboard FileHBB = FileABB << 7;

constexpr Bitboard Rank1BB = 0xFF;
constexpr Bitboard Rank2BB = Rank1BB << (8 * 1);
constexpr Bitboard Rank3BB = Rank1BB << (8 * 2);
constexpr Bitboard Rank4BB = Rank1BB << (8 * 3);
constexpr Bitboard Rank5BB = Rank1BB << (8 * 4);
constexpr Bitboard Rank6BB = Rank1BB << (8 * 5);
constexpr Bitboard Rank7BB = Rank1BB << (8 * 6);
constexpr Bitboard Rank8BB = Rank1BB << (8 * 7);

constexpr Bitboard QueenSide = FileABB | FileBBB | FileCBB | FileDBB;
constexpr Bitboard CenterFiles = FileCBB | FileDBB | FileEBB | FileFBB;
constexpr Bitboard KingSide = FileEBB | FileFBB | FileGBB | FileHBB;
constexpr Bitboard Center = (FileDBB | FileEBB) & (Rank4BB | Rank5BB);

// Indexed by the king's file. Edge files get three files instead of four: a king on the a-file has
// a to c, one on the h-file has f to h.
constexpr Bitboard KingFlank[FILE_COUNT] = {
  QueenSide ^ FileDBB, QueenSide, QueenSide,
  CenterFiles, CenterFiles,
  KingSide, KingSide, KingSide ^ FileEBB
};

extern uint8_t PopCnt16[1 << 16];
extern uint8_t SquareDistance[SQUARE_COUNT][SQUARE_COUNT];

extern Bitboard SquareBB[SQUARE_COUNT];
extern Bitboard BetweenBB[SQUARE_COUNT][SQUARE_COUNT];
extern Bitboard LineBB[SQUARE_COUNT][SQUARE_COUNT];
extern Bitboard PseudoAttacks[PIECE_TYPE_COUNT][SQUARE_COUNT];
extern Bitboard PawnAttacks[COLOR_COUNT][SQUARE_COUNT];

// Slider attacks of one square through multiplication by a magic number.
struct Magic {
  Bitboard mask;
  Bitboard magic;
  Bitboard* attacks;
  unsigned shift;

  // Gathers the masked occupancy bits at the top of the product and shifts them down. With 12 mask
  // bits the shift is 52, so the index stays below 4096. Pieces outside the mask have no
  // influence.
  unsigned index(Bitboard occupied) const {
    return unsigned(((occupied & mask) * magic) >> shift);
  }
};

extern Magic RookMagics[SQUARE_COUNT];
extern Magic BishopMagics[SQUARE_COUNT];

inline Bitboard square_bb(Square s) {
  assert(is_ok(s));
  return SquareBB[s];
}

inline Bitboard operator&(Bitboard b, Square s) { return b & square_bb(s); }
inline Bitboard operator|(Bitboard b, Square s) { return b | square_bb(s); }
inline Bitboard operator^(Bitboard b, Square s) { return b ^ square_bb(s); }
inline Bitboard& operator|=(Bitboard& b, Square s) { return b |= square_bb(s); }
inline Bitboard& operator^=(Bitboard& b, Square s) { return b ^= square_bb(s); }

inline Bitboard operator&(Square s, Bitboard b) { return b & s; }
inline Bitboard operator|(Square s, Bitboard b) { return b | s; }
inline Bitboard operator^(Square s, Bitboard b) { return b ^ s; }

inline Bitboard operator|(Square s1, Square s2) { return square_bb(s1) | s2; }

// Clearing the lowest set bit leaves something only if there were at least two: 1100 & 1011 is
// 1000, while a single bit or an empty board gives 0.
constexpr bool has_several(Bitboard b) { return b & (b - 1); }

// Square number plus rank has the parity of the square's colour, so an odd total means different
// colours: a1 and b1 give 0 + 0 + 1 + 0 = 1.
constexpr bool opposite_colors(Square s1, Square s2) {
  return (s1 + rank_of(s1) + s2 + rank_of(s2)) & 1;
}

constexpr Bitboard rank_bb(Rank r) { return Rank1BB << (8 * r); }
constexpr Bitboard rank_bb(Square s) { return rank_bb(rank_of(s)); }
constexpr Bitboard file_bb(File f) { return FileABB << f; }
constexpr Bitboard file_bb(Square s) { return file_bb(file_of(s)); }

// Shifts without wrapping from one board edge to the other.
template<Direction D>
constexpr Bitboard shift(Bitboard b) {
  return D == NORTH ? b << 8 : D == SOUTH         ? b >> 8
                             : D == NORTH + NORTH ? b << 16
                             : D == SOUTH + SOUTH ? b >> 16
                             : D == EAST          ? (b & ~FileHBB) << 1
                             : D == WEST          ? (b & ~FileABB) >> 1
                             : D == NORTH_EAST    ? (b & ~FileHBB) << 9
                             : D == NORTH_WEST    ? (b & ~FileABB) << 7
                             : D == SOUTH_EAST    ? (b & ~FileHBB) >> 7
                             : D == SOUTH_WEST    ? (b & ~FileABB) >> 9
                                                  : 0;
}

template<Color C>
constexpr Bitboard pawn_attacks_bb(Bitboard b) {
  return C == WHITE ? shift<NORTH_WEST>(b) | shift<NORTH_EAST>(b)
                    : shift<SOUTH_WEST>(b) | shift<SOUTH_EAST>(b);
}

inline Bitboard pawn_attacks_bb(Color c, Square s) {
  assert(is_ok(s));
  return PawnAttacks[c][s];
}

// Intersects the two capture directions, leaving squares attacked by two pawns at once, where
// pawn_attacks_bb() takes the union.
template<Color C>
constexpr Bitboard pawn_double_attacks_bb(Bitboard b) {
  return C == WHITE ? shift<NORTH_WEST>(b) & shift<NORTH_EAST>(b)
                    : shift<SOUTH_WEST>(b) & shift<SOUTH_EAST>(b);
}

constexpr Bitboard adjacent_files_bb(Square s) {
  return shift<EAST>(file_bb(s)) | shift<WEST>(file_bb(s));
}

// The whole line from edge to edge through both squares, or an empty set when they are equal or
// not aligned.
inline Bitboard line_bb(Square s1, Square s2) {
  assert(is_ok(s1) && is_ok(s2));
  return LineBB[s1][s2];
}

// Squares strictly between two aligned squares plus s2; s2 alone when not aligned.
inline Bitboard between_bb(Square s1, Square s2) {
  assert(is_ok(s1) && is_ok(s2));
  return BetweenBB[s1][s2];
}

// The ranks ahead of s as seen by c, without its own rank. For White on e4 the relative rank is 3,
// so ~Rank1BB moves up 24 bits and covers ranks 5 to 8; on the last rank the result is empty.
constexpr Bitboard forward_ranks_bb(Color c, Square s) {
  return c == WHITE ? ~Rank1BB << 8 * relative_rank(WHITE, s)
                    : ~Rank8BB >> 8 * relative_rank(BLACK, s);
}

constexpr Bitboard forward_file_bb(Color c, Square s) {
  return forward_ranks_bb(c, s) & file_bb(s);
}

constexpr Bitboard pawn_attack_span(Color c, Square s) {
  return forward_ranks_bb(c, s) & adjacent_files_bb(s);
}

// Own file and both neighbours ahead of s. If no enemy pawn stands here, none can block or capture
// the pawn on its way.
constexpr Bitboard passed_pawn_span(Color c, Square s) {
  return pawn_attack_span(c, s) | forward_file_bb(c, s);
}

inline bool aligned(Square s1, Square s2, Square s3) {
  return line_bb(s1, s2) & s3;
}

template<typename T1 = Square>
inline int distance(Square x, Square y);
template<>
inline int distance<File>(Square x, Square y) { return std::abs(file_of(x) - file_of(y)); }
template<>
inline int distance<Rank>(Square x, Square y) { return std::abs(rank_of(x) - rank_of(y)); }
template<>
inline int distance<Square>(Square x, Square y) { return SquareDistance[x][y]; }

inline int edge_distance(File f) { return std::min(f, File(FILE_H - f)); }
inline int edge_distance(Rank r) { return std::min(r, Rank(RANK_8 - r)); }

// Attacks on an empty board, so for sliders this is an upper bound that ignores blockers.
template<PieceType Pt>
inline Bitboard attacks_bb(Square s) {
  assert((Pt != PAWN) && (is_ok(s)));
  return PseudoAttacks[Pt][s];
}

template<PieceType Pt>
inline Bitboard attacks_bb(Square s, Bitboard occupied) {
  assert((Pt != PAWN) && (is_ok(s)));
  switch (Pt)
  {
    case BISHOP:
      return BishopMagics[s].attacks[BishopMagics[s].index(occupied)];
    case ROOK:
      return RookMagics[s].attacks[RookMagics[s].index(occupied)];
    case QUEEN:
      return attacks_bb<BISHOP>(s, occupied) | attacks_bb<ROOK>(s, occupied);
    default:
      return PseudoAttacks[Pt][s];
  }
}

inline Bitboard attacks_bb(PieceType pt, Square s, Bitboard occupied) {
  assert((pt != PAWN) && (is_ok(s)));
  switch (pt)
  {
    case BISHOP:
      return attacks_bb<BISHOP>(s, occupied);
    case ROOK:
      return attacks_bb<ROOK>(s, occupied);
    case QUEEN:
      return attacks_bb<BISHOP>(s, occupied) | attacks_bb<ROOK>(s, occupied);
    default:
      return PseudoAttacks[pt][s];
  }
}

inline int popcount(Bitboard b) {
  return __builtin_popcountll(b);
}

// The builtin has no defined result for 0, so callers test for an empty board first; msb() has the
// same rule.
inline Square lsb(Bitboard b) {
  assert(b);
  return Square(__builtin_ctzll(b));
}

inline Square msb(Bitboard b) {
  assert(b);
  // The builtin counts leading zeros; for values from 0 to 63 the XOR equals 63 minus the count,
  // so bit 10 has 53 zeros and gives 10.
  return Square(63 ^ __builtin_clzll(b));
}

// Returns the lowest square and removes it from b, which makes while (b) loops visit each square
// once in ascending order.
inline Square pop_lsb(Bitboard& b) {
  assert(b);
  const Square s = lsb(b);
  b &= b - 1;
  return s;
}

inline Square frontmost_sq(Color c, Bitboard b) {
  assert(b);
  return c == WHITE ? msb(b) : lsb(b);
}

} // namespace Kordavin

#endif // #ifndef BITBOARDS_H_INCLUDED
