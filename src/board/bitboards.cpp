#include <bitset>

#include "board/bitboards.h"
#include "board/random.h"

namespace Kordavin {

uint8_t PopCnt16[1 << 16];
uint8_t SquareDistance[SQUARE_COUNT][SQUARE_COUNT];

Bitboard SquareBB[SQUARE_COUNT];
Bitboard LineBB[SQUARE_COUNT][SQUARE_COUNT];
Bitboard BetweenBB[SQUARE_COUNT][SQUARE_COUNT];
Bitboard PseudoAttacks[PIECE_TYPE_COUNT][SQUARE_COUNT];
Bitboard PawnAttacks[COLOR_COUNT][SQUARE_COUNT];

Magic RookMagics[SQUARE_COUNT];
Magic BishopMagics[SQUARE_COUNT];

namespace {

constexpr int RookTableSize = 0x19000;  // 102400
constexpr int BishopTableSize = 0x1480; // 5248

// Seeds per rank that make the magic search deterministic and quick.
constexpr uint64_t MagicSeeds[RANK_COUNT] = { 728, 10316, 55013, 32803, 12281, 15100, 16645, 255 };

Bitboard RookTable[RookTableSize];
Bitboard BishopTable[BishopTableSize];

// Rejects steps that leave the board or wrap round an edge: h1 + 1 is a2, seven files away. The
// limit of 2 still admits knight jumps.
Square safe_destination(Square s, int step) {
  Square to = Square(s + step);
  return is_ok(to) && distance(s, to) <= 2 ? to : SQ_NONE;
}

// The blocker test looks at the square before stepping on, so the first blocker is included. sq
// itself must not be in occupied, or no ray would start.
Bitboard sliding_attack(PieceType pt, Square sq, Bitboard occupied) {
  Bitboard attacks = 0;
  Direction RookDirections[4] = { NORTH, SOUTH, EAST, WEST };
  Direction BishopDirections[4] = { NORTH_EAST, SOUTH_EAST, SOUTH_WEST, NORTH_WEST };

  for (Direction d : (pt == ROOK ? RookDirections : BishopDirections))
  {
    Square s = sq;
    while (safe_destination(s, d) != SQ_NONE && !(occupied & s))
      attacks |= (s += d);
  }
  return attacks;
}

void init_magics(PieceType pt, Bitboard table[], Magic magics[]) {
  Bitboard occupancy[4096], reference[4096], edges, b;
  int epoch[4096] = {}, cnt = 0, size = 0;

  for (Square s = SQ_A1; s <= SQ_H8; ++s)
  {
    edges = ((Rank1BB | Rank8BB) & ~rank_bb(s)) | ((FileABB | FileHBB) & ~file_bb(s));

    Magic& m = magics[s];
    m.mask = sliding_attack(pt, s, 0) & ~edges;
    m.shift = 64 - popcount(m.mask);
    m.attacks = s == SQ_A1 ? table : magics[s - 1].attacks + size;

    b = size = 0;
    do
    {
      occupancy[size] = b;
      reference[size] = sliding_attack(pt, s, b);
      size++;
      b = (b - m.mask) & m.mask;
    } while (b);

    PRNG rng(MagicSeeds[rank_of(s)]);

    for (int i = 0; i < size;)
    {
      for (m.magic = 0; popcount((m.magic * m.mask) >> 56) < 6;)
        m.magic = rng.sparse_rand<Bitboard>();

      for (++cnt, i = 0; i < size; ++i)
      {
        unsigned idx = m.index(occupancy[i]);
        if (epoch[idx] < cnt)
        {
          epoch[idx] = cnt;
          m.attacks[idx] = reference[i];
        }
        else if (m.attacks[idx] != reference[i])
          break;
      }
    }
  }
}

} // namespace

void Bitboards::init() {

  for (unsigned i = 0; i < (1 << 16); ++i)
    PopCnt16[i] = uint8_t(std::bitset<16>(i).count());

  for (Square s = SQ_A1; s <= SQ_H8; ++s)
    SquareBB[s] = (1ULL << s);

  for (Square s1 = SQ_A1; s1 <= SQ_H8; ++s1)
    for (Square s2 = SQ_A1; s2 <= SQ_H8; ++s2)
      SquareDistance[s1][s2] = uint8_t(std::max(distance<File>(s1, s2), distance<Rank>(s1, s2)));

  init_magics(ROOK, RookTable, RookMagics);
  init_magics(BISHOP, BishopTable, BishopMagics);

  for (Square s1 = SQ_A1; s1 <= SQ_H8; ++s1)
  {
    PawnAttacks[WHITE][s1] = pawn_attacks_bb<WHITE>(square_bb(s1));
    PawnAttacks[BLACK][s1] = pawn_attacks_bb<BLACK>(square_bb(s1));

    for (int step : { -9, -8, -7, -1, 1, 7, 8, 9 })
      if (safe_destination(s1, step) != SQ_NONE)
        PseudoAttacks[KING][s1] |= safe_destination(s1, step);

    for (int step : { -17, -15, -10, -6, 6, 10, 15, 17 })
      if (safe_destination(s1, step) != SQ_NONE)
        PseudoAttacks[KNIGHT][s1] |= safe_destination(s1, step);

    PseudoAttacks[QUEEN][s1] = PseudoAttacks[BISHOP][s1] = attacks_bb<BISHOP>(s1, 0);
    PseudoAttacks[QUEEN][s1] |= PseudoAttacks[ROOK][s1] = attacks_bb<ROOK>(s1, 0);

    for (PieceType pt : { BISHOP, ROOK })
      for (Square s2 = SQ_A1; s2 <= SQ_H8; ++s2)
      {
        if (PseudoAttacks[pt][s1] & s2)
        {
          LineBB[s1][s2] = (attacks_bb(pt, s1, 0) & attacks_bb(pt, s2, 0)) | s1 | s2;
          BetweenBB[s1][s2] = (attacks_bb(pt, s1, square_bb(s2)) & attacks_bb(pt, s2, square_bb(s1)));
        }
        BetweenBB[s1][s2] |= s2;
      }
  }
}

} // namespace Kordavin
