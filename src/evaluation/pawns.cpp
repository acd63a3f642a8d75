#include <algorithm>

#include "board/bitboards.h"
#include "evaluation/pawns.h"
#include "evaluation/eval_thread_state.h"

namespace Kordavin {

namespace {

#define S(mg, eg) make_score(mg, eg)

// Structure penalties and bonuses
constexpr Score IsolatedPawn = S(3, 15);
constexpr Score UnopposedWeakness = S(13, 24);
constexpr Score BackwardPawn = S(9, 22);
constexpr Score DoubledPawn = S(13, 51);
constexpr Score EarlyDoubled = S(20, 7);
constexpr Score ExposedLever = S(4, 58);

// Middlegame base of a connected pawn by relative rank
constexpr int Connected[RANK_COUNT] = { 0, 5, 7, 11, 23, 48, 87, 0 };

// Blocked pawn on the fifth and sixth rank
constexpr Score BlockedPawn[2] = { S(-17, -6), S(-9, 2) };

// Shelter of our pawns and storm of theirs, by edge distance of the file and relative rank
constexpr int ShelterStrength[4][RANK_COUNT] = {
  { -5, 82, 92, 54, 36, 22, 28, 0 },
  { -44, 63, 33, -50, -30, -12, -62, 0 },
  { -11, 77, 22, -6, 31, 8, -45, 0 },
  { -39, -12, -29, -50, -43, -68, -164, 0 }
};

constexpr int UnblockedStorm[4][RANK_COUNT] = {
  { 87, -288, -168, 96, 47, 44, 46, 0 },
  { 42, -25, 120, 45, 34, -9, 24, 0 },
  { -8, 51, 167, 35, -4, -16, -12, 0 },
  { -17, -13, 100, 4, 9, -16, -31, 0 }
};

constexpr Score BlockedStorm[RANK_COUNT] = {
  S(0, 0), S(0, 0), S(75, 78), S(-8, 16), S(-6, 10), S(-6, 6), S(0, 2), S(0, 0)
};

// Indexed by [no pawn of ours on the king's file][no pawn of theirs on it]
constexpr Score KingOnFile[2][2] = {
  { S(-21, 10), S(-7, 1) },
  { S(0, -3), S(9, -4) }
};

#undef S

template<Color Us>
Score evaluate(const Position& pos, Pawns::Entry* e) {

  constexpr Color Them = ~Us;
  constexpr Direction Up = pawn_push(Us);
  constexpr Direction Down = -Up;

  Bitboard ourPawns = pos.pieces(Us, PAWN);
  Bitboard theirPawns = pos.pieces(Them, PAWN);
  Bitboard doubleAttackThem = pawn_double_attacks_bb<Them>(theirPawns);
  Score score = ZERO_SCORE;

  e->passedPawns[Us] = 0;
  e->kingSquares[Us] = SQ_NONE;
  e->pawnAttacks[Us] = e->pawnAttacksSpan[Us] = pawn_attacks_bb<Us>(ourPawns);
  e->blockedCount += popcount(shift<Up>(ourPawns) & (theirPawns | doubleAttackThem));

  Bitboard b = ourPawns;
  while (b)
  {
    Square s = pop_lsb(b);
    Rank r = relative_rank(Us, s);

    Bitboard opposed = theirPawns & forward_file_bb(Us, s);
    Bitboard blocked = theirPawns & (s + Up);
    Bitboard stoppers = theirPawns & passed_pawn_span(Us, s);
    Bitboard lever = theirPawns & pawn_attacks_bb(Us, s);
    Bitboard leverPush = theirPawns & pawn_attacks_bb(Us, s + Up);
    Bitboard doubled = ourPawns & (s - Up);
    Bitboard neighbours = ourPawns & adjacent_files_bb(s);
    Bitboard phalanx = neighbours & rank_bb(s);
    Bitboard support = neighbours & rank_bb(s - Up);

    // Doubled pawns cost more while none of their pawns is fixed
    if (doubled && !(ourPawns & shift<Down>(theirPawns | pawn_attacks_bb<Them>(theirPawns))))
      score -= EarlyDoubled;

    bool backward = !(neighbours & forward_ranks_bb(Them, s + Up))
                    && (leverPush | blocked);

    if (!backward && !blocked)
      e->pawnAttacksSpan[Us] |= pawn_attack_span(Us, s);

    bool passed = stoppers == lever
                  || (stoppers == leverPush && popcount(phalanx) >= popcount(leverPush))
                  || (stoppers == blocked && r >= RANK_5
                      && (shift<Up>(support) & ~(theirPawns | doubleAttackThem)));

    if (passed && !(forward_file_bb(Us, s) & ourPawns))
      e->passedPawns[Us] |= s;

    if (support | phalanx)
    {
      int v = Connected[r] * (2 + bool(phalanx) - bool(opposed))
              + 22 * popcount(support);
      score += make_score(v, v * (r - 2) / 4);
    }
    else if (!neighbours)
    {
      if (opposed
          && (ourPawns & forward_file_bb(Them, s))
          && !(theirPawns & adjacent_files_bb(s)))
        score -= DoubledPawn;
      else
        score -= IsolatedPawn + UnopposedWeakness * !opposed;
    }
    else if (backward)
      score -= BackwardPawn + UnopposedWeakness * (!opposed && !((FileABB | FileHBB) & s));

    if (!support)
      score -= DoubledPawn * bool(doubled) + ExposedLever * has_several(lever);

    if (blocked && r >= RANK_5)
      score += BlockedPawn[r - RANK_5];
  }

  return score;
}

} // namespace


Pawns::Entry* Pawns::probe(const Position& pos) {

  Key key = pos.pawn_key();
  Entry* e = pos.this_thread()->pawnsTable[key];

  if (e->key == key)
    return e;

  e->key = key;
  e->blockedCount = 0;
  e->scores[WHITE] = evaluate<WHITE>(pos, e);
  e->scores[BLACK] = evaluate<BLACK>(pos, e);

  return e;
}


// Our pawns in front of the king and their storming pawns on its file and the two beside.
template<Color Us>
Score Pawns::Entry::shelter_score(const Position& pos, Square ksq) const {

  constexpr Color Them = ~Us;

  Bitboard b = pos.pieces(PAWN) & ~forward_ranks_bb(Them, ksq);
  Bitboard ourPawns = b & pos.pieces(Us) & ~pawnAttacks[Them];
  Bitboard theirPawns = b & pos.pieces(Them);

  Score bonus = make_score(5, 5);

  File center = std::clamp(file_of(ksq), FILE_B, FILE_G);
  for (File f = File(center - 1); f <= File(center + 1); ++f)
  {
    b = ourPawns & file_bb(f);
    int ourRank = b ? relative_rank(Us, frontmost_sq(Them, b)) : 0;

    b = theirPawns & file_bb(f);
    int theirRank = b ? relative_rank(Us, frontmost_sq(Them, b)) : 0;

    int d = edge_distance(f);
    bonus += make_score(ShelterStrength[d][ourRank], 0);

    if (ourRank && (ourRank == theirRank - 1))
      bonus -= BlockedStorm[theirRank];
    else
      bonus -= make_score(UnblockedStorm[d][theirRank], 0);
  }

  bonus -= KingOnFile[pos.is_on_semiopen_file(Us, ksq)][pos.is_on_semiopen_file(Them, ksq)];

  return bonus;
}


// Takes the best shelter of the king's square and the squares it may still castle to.
template<Color Us>
Score Pawns::Entry::do_king_safety(const Position& pos) {

  Square ksq = pos.square<KING>(Us);
  kingSquares[Us] = ksq;
  castlingRights[Us] = pos.castling_rights(Us);

  auto lower_mg = [](Score a, Score b) { return mg_value(a) < mg_value(b); };

  Score shelter = shelter_score<Us>(pos, ksq);

  if (pos.can_castle(Us & SHORT_SIDE))
    shelter = std::max(shelter, shelter_score<Us>(pos, relative_square(Us, SQ_G1)), lower_mg);

  if (pos.can_castle(Us & LONG_SIDE))
    shelter = std::max(shelter, shelter_score<Us>(pos, relative_square(Us, SQ_C1)), lower_mg);

  // In the endgame the king should stay near its pawns
  Bitboard pawns = pos.pieces(Us, PAWN);
  int minPawnDist = 6;

  if (pawns & attacks_bb<KING>(ksq))
    minPawnDist = 1;
  else
    while (pawns)
      minPawnDist = std::min(minPawnDist, distance(ksq, pop_lsb(pawns)));

  return shelter - make_score(0, 16 * minPawnDist);
}

// king_safety in the header calls this template from including files, which need these
// instantiations to link.
template Score Pawns::Entry::do_king_safety<WHITE>(const Position& pos);
template Score Pawns::Entry::do_king_safety<BLACK>(const Position& pos);

} // namespace Kordavin
