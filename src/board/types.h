#ifndef TYPES_H_INCLUDED
#define TYPES_H_INCLUDED

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <algorithm>


// Instruction sets follow the compiler's target (-march=native or the portable default).
#if defined(__POPCNT__) && !defined(USE_POPCNT)
#define USE_POPCNT
#endif
#if defined(__BMI2__) && !defined(USE_BMI2)
#define USE_BMI2
#endif
#if defined(__AVX512F__) && defined(__AVX512BW__) && !defined(USE_AVX512)
#define USE_AVX512
#endif
// Byte dot products: the 512-bit form with AVX-512, else the 256-bit one
#if (defined(__AVX512VNNI__) && defined(USE_AVX512)) || defined(__AVXVNNI__)
#if !defined(USE_VNNI)
#define USE_VNNI
#endif
#endif
#if defined(__AVX2__) && !defined(USE_AVX2)
#define USE_AVX2
#endif
#if defined(__SSSE3__) && !defined(USE_SSSE3)
#define USE_SSSE3
#endif

namespace Kordavin {

#ifdef USE_POPCNT
constexpr bool HasPopCnt = true;
#else
constexpr bool HasPopCnt = false;
#endif

constexpr bool Is64Bit = sizeof(void*) == 8;

using Key = uint64_t;
using Bitboard = uint64_t;

constexpr int MAX_MOVES = 256;
// Also sets the width of the mate and tablebase bands in Value, so raising it moves those bounds.
constexpr int MAX_PLY = 245;

// Bits 0-5 destination, 6-11 origin, 12-13 promotion type - KNIGHT, 14-15 move type.
enum Move : int {
  MOVE_NONE,
  // 65 is 1 << 6 | 1, a move from b1 to b1. Like MOVE_NONE it has equal origin and target, so
  // is_ok(Move) rejects both.
  MOVE_NULL = 65
};

// Values are already shifted into bits 14-15, so type_of(Move) only masks and they can be added
// straight into a move.
enum MoveType {
  NORMAL,
  PROMOTION = 1 << 14,
  EN_PASSANT = 2 << 14,
  CASTLING = 3 << 14
};

enum Color {
  WHITE,
  BLACK,
  COLOR_COUNT = 2
};

// One bit per right, so rights combine with OR and every combination fits an index below 16.
enum CastlingRights {
  NO_CASTLING,
  WHITE_SHORT = 1,
  WHITE_LONG = WHITE_SHORT << 1,
  BLACK_SHORT = WHITE_SHORT << 2,
  BLACK_LONG = WHITE_SHORT << 3,

  SHORT_SIDE = WHITE_SHORT | BLACK_SHORT,
  LONG_SIDE = WHITE_LONG | BLACK_LONG,
  WHITE_CASTLING = WHITE_SHORT | WHITE_LONG,
  BLACK_CASTLING = BLACK_SHORT | BLACK_LONG,
  ANY_CASTLING = WHITE_CASTLING | BLACK_CASTLING,

  CASTLING_RIGHT_COUNT = 16
};

enum Phase {
  PHASE_ENDGAME,
  PHASE_MIDGAME = 128,
  MG = 0,
  EG = 1,
  PHASE_COUNT = 2
};

enum ScaleFactor {
  SCALE_DRAW = 0,
  SCALE_NORMAL = 64,
  SCALE_MAX = 128,
  SCALE_NONE = 255
};

enum Bound {
  BOUND_NONE,
  BOUND_UPPER,
  BOUND_LOWER,
  // Both bits set, so a test for either an upper or a lower bound also accepts an exact one.
  BOUND_EXACT = BOUND_UPPER | BOUND_LOWER
};

enum Value : int {
  VALUE_ZERO = 0,
  VALUE_DRAW = 0,
  VALUE_SURE_WIN = 10000,
  VALUE_MATE = 32000,
  VALUE_INFINITE = 32001,
  // Lies beyond VALUE_INFINITE, so it cannot be mistaken for a score inside the search range.
  VALUE_NONE = 32002,

  // With MAX_PLY 245 this is 31755, the value of mate_in(245); nearer mates score higher. The
  // tablebase bound below is 31510, which leaves 31510 to 31754 for wins that are not mate scores.
  VALUE_MATE_BOUND = VALUE_MATE - MAX_PLY,
  VALUE_MATED_BOUND = -VALUE_MATE_BOUND,
  VALUE_TB_WIN_BOUND = VALUE_MATE - 2 * MAX_PLY,
  VALUE_TB_LOSS_BOUND = -VALUE_TB_WIN_BOUND,

  PawnValueMg = 126,
  PawnValueEg = 208,
  KnightValueMg = 781,
  KnightValueEg = 854,
  BishopValueMg = 825,
  BishopValueEg = 915,
  RookValueMg = 1276,
  RookValueEg = 1380,
  QueenValueMg = 2538,
  QueenValueEg = 2682,

  PhaseMaterialMin = 3915,
  PhaseMaterialMax = 15258
};

enum PieceType {
  NO_PIECE_TYPE,
  PAWN,
  KNIGHT,
  BISHOP,
  ROOK,
  QUEEN,
  KING,
  ALL_PIECES = 0,
  PIECE_TYPE_COUNT = 8
};

enum Piece {
  NO_PIECE,
  W_PAWN = 1,
  W_KNIGHT,
  W_BISHOP,
  W_ROOK,
  W_QUEEN,
  W_KING,
  B_PAWN = 9,
  B_KNIGHT,
  B_BISHOP,
  B_ROOK,
  B_QUEEN,
  B_KING,
  PIECE_COUNT = 16
};

// Indexed by MG or EG, then by piece. Kings, NO_PIECE and the unused codes are worth zero, so any
// piece code can be looked up without a test.
constexpr Value PieceValue[PHASE_COUNT][PIECE_COUNT] = {
  { VALUE_ZERO, PawnValueMg, KnightValueMg, BishopValueMg, RookValueMg, QueenValueMg, VALUE_ZERO, VALUE_ZERO,
    VALUE_ZERO, PawnValueMg, KnightValueMg, BishopValueMg, RookValueMg, QueenValueMg, VALUE_ZERO, VALUE_ZERO },
  { VALUE_ZERO, PawnValueEg, KnightValueEg, BishopValueEg, RookValueEg, QueenValueEg, VALUE_ZERO, VALUE_ZERO,
    VALUE_ZERO, PawnValueEg, KnightValueEg, BishopValueEg, RookValueEg, QueenValueEg, VALUE_ZERO, VALUE_ZERO }
};

using Depth = int;

// Depths as stored in hash entries (depth - DEPTH_STORE_BIAS; stored 0 means empty).
enum : int {
  QS_DEPTH_CHECKS = 0,
  QS_DEPTH_CAPTURES = -1,
  QS_DEPTH_RECAPTURES = -5,
  NO_DEPTH = -6,
  // One below NO_DEPTH, so even that depth is stored as -6 + 7 = 1 and does not collide with the
  // empty mark 0.
  DEPTH_STORE_BIAS = -7
};

enum Square : int {
  SQ_A1,
  SQ_B1,
  SQ_C1,
  SQ_D1,
  SQ_E1,
  SQ_F1,
  SQ_G1,
  SQ_H1,
  SQ_A2,
  SQ_B2,
  SQ_C2,
  SQ_D2,
  SQ_E2,
  SQ_F2,
  SQ_G2,
  SQ_H2,
  SQ_A3,
  SQ_B3,
  SQ_C3,
  SQ_D3,
  SQ_E3,
  SQ_F3,
  SQ_G3,
  SQ_H3,
  SQ_A4,
  SQ_B4,
  SQ_C4,
  SQ_D4,
  SQ_E4,
  SQ_F4,
  SQ_G4,
  SQ_H4,
  SQ_A5,
  SQ_B5,
  SQ_C5,
  SQ_D5,
  SQ_E5,
  SQ_F5,
  SQ_G5,
  SQ_H5,
  SQ_A6,
  SQ_B6,
  SQ_C6,
  SQ_D6,
  SQ_E6,
  SQ_F6,
  SQ_G6,
  SQ_H6,
  SQ_A7,
  SQ_B7,
  SQ_C7,
  SQ_D7,
  SQ_E7,
  SQ_F7,
  SQ_G7,
  SQ_H7,
  SQ_A8,
  SQ_B8,
  SQ_C8,
  SQ_D8,
  SQ_E8,
  SQ_F8,
  SQ_G8,
  SQ_H8,
  SQ_NONE,

  SQUARE_ZERO = 0,
  SQUARE_COUNT = 64
};

// Steps are plain offsets and do not notice the board edge: h1 (7) plus EAST is 8, which is a2.
// Callers must mask or test for wrapping.
enum Direction : int {
  NORTH = 8,
  EAST = 1,
  SOUTH = -NORTH,
  WEST = -EAST,

  NORTH_EAST = NORTH + EAST,
  SOUTH_EAST = SOUTH + EAST,
  SOUTH_WEST = SOUTH + WEST,
  NORTH_WEST = NORTH + WEST
};

enum File : int {
  FILE_A,
  FILE_B,
  FILE_C,
  FILE_D,
  FILE_E,
  FILE_F,
  FILE_G,
  FILE_H,
  FILE_COUNT
};

enum Rank : int {
  RANK_1,
  RANK_2,
  RANK_3,
  RANK_4,
  RANK_5,
  RANK_6,
  RANK_7,
  RANK_8,
  RANK_COUNT
};

// Packed middlegame (low 32 bits) and endgame (high 32 bits) score: halves this wide
// hold any sum of piece values a position can have, fifteen queens included.
enum Score : int64_t {
  ZERO_SCORE
};

#define ENABLE_BASE_OPERATORS_ON(T)                               \
  constexpr T operator+(T d1, int d2) { return T(int(d1) + d2); } \
  constexpr T operator-(T d1, int d2) { return T(int(d1) - d2); } \
  constexpr T operator-(T d) { return T(-int(d)); }               \
  inline T& operator+=(T& d1, int d2) { return d1 = d1 + d2; }    \
  inline T& operator-=(T& d1, int d2) { return d1 = d1 - d2; }

#define ENABLE_INCR_OPERATORS_ON(T)                        \
  inline T& operator++(T& d) { return d = T(int(d) + 1); } \
  inline T& operator--(T& d) { return d = T(int(d) - 1); }

#define ENABLE_FULL_OPERATORS_ON(T)                                 \
  ENABLE_BASE_OPERATORS_ON(T)                                       \
  constexpr T operator*(int i, T d) { return T(i * int(d)); }       \
  constexpr T operator*(T d, int i) { return T(int(d) * i); }       \
  constexpr T operator/(T d, int i) { return T(int(d) / i); }       \
  constexpr int operator/(T d1, T d2) { return int(d1) / int(d2); } \
  inline T& operator*=(T& d, int i) { return d = T(int(d) * i); }   \
  inline T& operator/=(T& d, int i) { return d = T(int(d) / i); }

ENABLE_FULL_OPERATORS_ON(Value)
ENABLE_FULL_OPERATORS_ON(Direction)

ENABLE_INCR_OPERATORS_ON(Piece)
ENABLE_INCR_OPERATORS_ON(PieceType)
ENABLE_INCR_OPERATORS_ON(Square)
ENABLE_INCR_OPERATORS_ON(File)
ENABLE_INCR_OPERATORS_ON(Rank)

#undef ENABLE_FULL_OPERATORS_ON
#undef ENABLE_INCR_OPERATORS_ON
#undef ENABLE_BASE_OPERATORS_ON

constexpr Value operator+(Value v, Value w) { return Value(int(v) + int(w)); }
constexpr Value operator-(Value v, Value w) { return Value(int(v) - int(w)); }
inline Value& operator+=(Value& v, Value w) { return v = v + w; }
inline Value& operator-=(Value& v, Value w) { return v = v - w; }

// The result is not checked against the board; use is_ok(Square) where a step may leave it.
constexpr Square operator+(Square s, Direction d) { return Square(int(s) + int(d)); }
constexpr Square operator-(Square s, Direction d) { return Square(int(s) - int(d)); }
inline Square& operator+=(Square& s, Direction d) { return s = s + d; }
inline Square& operator-=(Square& s, Direction d) { return s = s - d; }

// One 64-bit addition sums both halves at once; a borrow or carry out of the low half is put right
// when eg_value reads the high one.
constexpr Score operator+(Score s1, Score s2) { return Score(int64_t(s1) + int64_t(s2)); }
constexpr Score operator-(Score s1, Score s2) { return Score(int64_t(s1) - int64_t(s2)); }
constexpr Score operator-(Score s) { return Score(-int64_t(s)); }
inline Score& operator+=(Score& s1, Score s2) { return s1 = s1 + s2; }
inline Score& operator-=(Score& s1, Score s2) { return s1 = s1 - s2; }

// The middlegame part is added, not ORed in, so a negative one borrows from the endgame half:
// make_score(-1, 2) holds 1 in its upper 32 bits. The shift is done unsigned because eg may be
// negative.
constexpr Score make_score(int mg, int eg) {
  return Score(int64_t(uint64_t(int64_t(eg)) << 32) + mg);
}

// The added half unit undoes the borrow a negative middlegame half leaves above it.
inline Value eg_value(Score s) {
  union {
    uint32_t u;
    int32_t s;
  } eg = { uint32_t(uint64_t(int64_t(s) + 0x80000000LL) >> 32) };
  return Value(eg.s);
}

inline Value mg_value(Score s) {
  union {
    uint32_t u;
    int32_t s;
  } mg = { uint32_t(uint64_t(s)) };
  return Value(mg.s);
}

// Divides the halves separately, as dividing the packed number would spill the endgame remainder
// into the middlegame half. Each half rounds toward zero.
inline Score operator/(Score s, int i) {
  return make_score(mg_value(s) / i, eg_value(s) / i);
}

// Multiplying the packed number scales both halves, as long as each product still fits 32 bits.
// The asserts check this in debug builds only.
inline Score operator*(Score s, int i) {
  Score result = Score(int64_t(s) * i);
  assert(eg_value(result) == (i * eg_value(s)));
  assert(mg_value(result) == (i * mg_value(s)));
  assert((i == 0) || (result / i) == s);
  return result;
}

// Keeps the score or drops it by a condition; being an exact match for bool, it is chosen over the
// int version.
inline Score operator*(Score s, bool b) {
  return b ? s : ZERO_SCORE;
}

// The product of two packed scores would mix their halves, so it is rejected at compile time.
Score operator*(Score, Score) = delete;

constexpr Color operator~(Color c) { return Color(c ^ BLACK); }

// XOR with 56 flips the three rank bits: a2 (8) becomes a7 (48). flip_file does the same to the
// file bits with 7.
constexpr Square flip_rank(Square s) { return Square(s ^ SQ_A8); }
constexpr Square flip_file(Square s) { return Square(s ^ SQ_H1); }

// Toggles the colour bit: W_KNIGHT (2) becomes B_KNIGHT (10). NO_PIECE would become 8, which is no
// piece, so test for it first.
constexpr Piece operator~(Piece pc) { return Piece(pc ^ 8); }

constexpr CastlingRights operator&(Color c, CastlingRights cr) {
  return CastlingRights((c == WHITE ? WHITE_CASTLING : BLACK_CASTLING) & cr);
}

// Counting plies from the root makes a quicker mate worth more: 31997 at ply 3 against 31995 at
// ply 5. mated_in mirrors this, so the losing side prefers the longer line.
constexpr Value mate_in(int ply) { return VALUE_MATE - ply; }
constexpr Value mated_in(int ply) { return -VALUE_MATE + ply; }

// Three low bits for the file and the rank above them: e4 is 3 * 8 + 4 = 28.
constexpr Square make_square(File f, Rank r) { return Square((r << 3) + f); }
constexpr Piece make_piece(Color c, PieceType pt) { return Piece((c << 3) + pt); }
constexpr PieceType type_of(Piece pc) { return PieceType(pc & 7); }

// NO_PIECE would shift down to 0 and pass for WHITE, hence the assert.
inline Color color_of(Piece pc) {
  assert(pc != NO_PIECE);
  return Color(pc >> 3);
}

constexpr bool is_ok(Square s) { return s >= SQ_A1 && s <= SQ_H8; }
constexpr File file_of(Square s) { return File(s & 7); }
constexpr Rank rank_of(Square s) { return Rank(s >> 3); }

// Leaves White's squares alone and mirrors Black's ranks, so one rule can serve both sides;
// applying it twice gives the square back.
constexpr Square relative_square(Color c, Square s) { return Square(s ^ (c * 56)); }
constexpr Rank relative_rank(Color c, Rank r) { return Rank(r ^ (c * 7)); }
constexpr Rank relative_rank(Color c, Square s) { return relative_rank(c, rank_of(s)); }

constexpr Direction pawn_step(Color c) { return c == WHITE ? NORTH : SOUTH; }
constexpr Direction pawn_push(Color c) { return pawn_step(c); }

constexpr Square from_sq(Move m) { return Square((m >> 6) & 0x3F); }
constexpr Square to_sq(Move m) { return Square(m & 0x3F); }
// Drops the move type and promotion bits, leaving an index below 4096.
constexpr int from_to(Move m) { return m & 0xFFF; }
constexpr MoveType type_of(Move m) { return MoveType(m & (3 << 14)); }
// Meaningful only for promotions: other moves built here have zero in these bits and would read as
// KNIGHT.
constexpr PieceType promotion_type(Move m) { return PieceType(((m >> 12) & 3) + KNIGHT); }

constexpr Move make_move(Square from, Square to) { return Move((from << 6) + to); }
// Rebuilt from the squares alone, so the result is a NORMAL move whatever m was.
constexpr Move reverse_move(Move m) { return make_move(to_sq(m), from_sq(m)); }

// pt matters for promotions; the default adds zero. A queen promotion from a7 to a8 is 16384 + (3
// << 12) + (48 << 6) + 56 = 31800.
template<MoveType T>
constexpr Move make(Square from, Square to, PieceType pt = KNIGHT) {
  return Move(T + ((pt - KNIGHT) << 12) + (from << 6) + to);
}

// Tests only that the squares differ, not that the move is possible on a board.
constexpr bool is_ok(Move m) { return from_sq(m) != to_sq(m); }

// The mixer that folds the 50-move counter into Position::key().
constexpr Key make_key(uint64_t seed) {
  // Unsigned arithmetic wraps modulo 2^64 by definition, so large products are well defined. The
  // added constant keeps seed 0 from giving key 0.
  return seed * 6364136223846793005ULL + 1442695040888963407ULL;
}

} // namespace Kordavin

#endif // #ifndef TYPES_H_INCLUDED
