#include <bitset>
#include <vector>

#include "board/bitboards.h"
#include "evaluation/kpk_bitbase.h"

namespace Kordavin {

namespace {

// Two sides to move, 24 pawn squares (files a-d, ranks 2-7), 64 x 64 king squares.
constexpr unsigned MAX_INDEX = 2 * 24 * 64 * 64;

std::bitset<MAX_INDEX> KPKBitbase;

unsigned index(Color stm, Square bksq, Square wksq, Square psq) {
  return unsigned(wksq) | (bksq << 6) | (stm << 12) | (file_of(psq) << 13) | ((RANK_7 - rank_of(psq)) << 15);
}

enum Result {
  INVALID = 0,
  UNDECIDED = 1,
  DRAW = 2,
  WIN = 4
};

Result& operator|=(Result& r, Result v) { return r = Result(r | v); }

struct KPKPosition {
  KPKPosition() = default;
  explicit KPKPosition(unsigned idx);
  operator Result() const { return result; }
  Result classify(const std::vector<KPKPosition>& db);

  Color stm;
  Square ksq[COLOR_COUNT], psq;
  Result result;
};


KPKPosition::KPKPosition(unsigned idx) {

  ksq[WHITE] = Square((idx >> 0) & 0x3F);
  ksq[BLACK] = Square((idx >> 6) & 0x3F);
  stm = Color((idx >> 12) & 0x01);
  psq = make_square(File((idx >> 13) & 0x3), Rank(RANK_7 - ((idx >> 15) & 0x7)));

  Square queenSq = psq + NORTH;

  if (distance(ksq[WHITE], ksq[BLACK]) <= 1
      || ksq[WHITE] == psq
      || ksq[BLACK] == psq
      || (stm == WHITE && (pawn_attacks_bb(WHITE, psq) & ksq[BLACK])))
    result = INVALID;

  // The pawn promotes and cannot be taken. A black king on the promotion square
  // blocks it: its distance 0 fails the first test, and the white king cannot be
  // adjacent to that square without touching the black king.
  else if (stm == WHITE
           && rank_of(psq) == RANK_7
           && ksq[WHITE] != queenSq
           && (distance(ksq[BLACK], queenSq) > 1
               || distance(ksq[WHITE], queenSq) == 1))
    result = WIN;

  // Stalemate, or the black king takes an unprotected pawn
  else if (stm == BLACK
           && (!(attacks_bb<KING>(ksq[BLACK]) & ~(attacks_bb<KING>(ksq[WHITE]) | pawn_attacks_bb(WHITE, psq)))
               || (attacks_bb<KING>(ksq[BLACK]) & ~attacks_bb<KING>(ksq[WHITE]) & psq)))
    result = DRAW;

  else
    result = UNDECIDED;
}


// A position is as good for the side to move as its best successor.
Result KPKPosition::classify(const std::vector<KPKPosition>& db) {

  const Color them = ~stm;
  const Result good = stm == WHITE ? WIN : DRAW;
  const Result bad = stm == WHITE ? DRAW : WIN;

  Result r = INVALID;
  Bitboard b = attacks_bb<KING>(ksq[stm]);

  while (b)
    r |= stm == WHITE ? db[index(them, ksq[BLACK], pop_lsb(b), psq)]
                      : db[index(them, pop_lsb(b), ksq[WHITE], psq)];

  if (stm == WHITE)
  {
    if (rank_of(psq) < RANK_7)
      r |= db[index(them, ksq[BLACK], ksq[WHITE], psq + NORTH)];

    if (rank_of(psq) == RANK_2
        && psq + NORTH != ksq[WHITE]
        && psq + NORTH != ksq[BLACK])
      r |= db[index(them, ksq[BLACK], ksq[WHITE], psq + NORTH + NORTH)];
  }

  return result = r & good ? good : r & UNDECIDED ? UNDECIDED
                                                  : bad;
}

} // namespace


void Bitbases::init() {

  std::vector<KPKPosition> db(MAX_INDEX);

  for (unsigned idx = 0; idx < MAX_INDEX; ++idx)
    db[idx] = KPKPosition(idx);

  bool changed = true;
  while (changed)
  {
    changed = false;
    for (unsigned idx = 0; idx < MAX_INDEX; ++idx)
      changed |= db[idx] == UNDECIDED && db[idx].classify(db) != UNDECIDED;
  }

  KPKBitbase.reset();
  for (unsigned idx = 0; idx < MAX_INDEX; ++idx)
    if (db[idx] == WIN)
      KPKBitbase.set(idx);
}


bool Bitbases::probe(Square wksq, Square wpsq, Square bksq, Color stm) {

  assert(file_of(wpsq) <= FILE_D);
  return KPKBitbase[index(stm, bksq, wksq, wpsq)];
}

} // namespace Kordavin
