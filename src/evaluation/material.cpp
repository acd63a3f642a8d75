#include <cstring>

#include "evaluation/material.h"
#include "evaluation/eval_thread_state.h"

namespace Kordavin {

namespace {

// Non-pawn material that counts as a full middlegame and as a pure endgame
constexpr int MidgameLimit = 15258, EndgameLimit = 3915;

// Material that is enough to mate a bare king in general
constexpr int LoneKingMaterial = KnightValueMg;

enum {
  BISHOP_PAIR,
  PAWN_COUNT,
  KNIGHT_COUNT,
  BISHOP_COUNT,
  ROOK_COUNT,
  QUEEN_COUNT,
  IMBALANCE_TERMS
};

// Quadratic imbalance terms: {middlegame, endgame} per pair of piece kinds
constexpr int ImbalanceOwn[IMBALANCE_TERMS][IMBALANCE_TERMS][PHASE_COUNT] = {
  { { 1419, 1455 } },
  { { 101, 28 }, { 37, 39 } },
  { { 57, 64 }, { 249, 187 }, { -49, -62 } },
  { { 0, 0 }, { 118, 137 }, { 10, 27 }, { 0, 0 } },
  { { -63, -68 }, { -5, 3 }, { 100, 81 }, { 132, 118 }, { -246, -244 } },
  { { -210, -211 }, { 37, 14 }, { 147, 141 }, { 161, 105 }, { -158, -174 }, { -9, -31 } }
};

constexpr int ImbalanceEnemy[IMBALANCE_TERMS][IMBALANCE_TERMS][PHASE_COUNT] = {
  {},
  { { 33, 30 } },
  { { 46, 18 }, { 106, 84 } },
  { { 75, 35 }, { 59, 44 }, { 60, 15 } },
  { { 26, 35 }, { 6, 22 }, { 38, 39 }, { -12, -2 } },
  { { 97, 93 }, { 100, 163 }, { -58, -91 }, { 112, 192 }, { 276, 225 } }
};

// The generic rules, one per stronger side
Endgame<KXK> EvaluateKXK[] = { Endgame<KXK>(WHITE), Endgame<KXK>(BLACK) };
Endgame<KBPsK> ScaleKBPsK[] = { Endgame<KBPsK>(WHITE), Endgame<KBPsK>(BLACK) };
Endgame<KQKRPs> ScaleKQKRPs[] = { Endgame<KQKRPs>(WHITE), Endgame<KQKRPs>(BLACK) };
Endgame<KPsK> ScaleKPsK[] = { Endgame<KPsK>(WHITE), Endgame<KPsK>(BLACK) };
Endgame<KPKP> ScaleKPKP[] = { Endgame<KPKP>(WHITE), Endgame<KPKP>(BLACK) };

bool is_KXK(const Position& pos, Color us) {
  return !has_several(pos.pieces(~us))
         && pos.non_pawn_material(us) >= LoneKingMaterial;
}

// The entry is shared by every position with these counts, so the rule itself
// checks that the bishops stand on one colour.
bool is_KBPsK(const Position& pos, Color us) {
  return !pos.count<KNIGHT>(us) && !pos.count<ROOK>(us) && !pos.count<QUEEN>(us)
         && pos.count<BISHOP>(us) >= 1
         && pos.count<PAWN>(us) >= 1;
}

bool is_KQKRPs(const Position& pos, Color us) {
  return !pos.count<PAWN>(us)
         && pos.non_pawn_material(us) == QueenValueMg
         && pos.count<ROOK>(~us) == 1
         && pos.count<PAWN>(~us) >= 1;
}

// Both halves of the imbalance of `us`, before the final division.
void imbalance(const int counts[][IMBALANCE_TERMS], Color us, int result[PHASE_COUNT]) {

  const Color them = ~us;
  result[MG] = result[EG] = 0;

  for (int i = 0; i < IMBALANCE_TERMS; ++i)
  {
    if (!counts[us][i])
      continue;

    for (int ph = MG; ph <= EG; ++ph)
    {
      int v = ImbalanceOwn[i][i][ph] * counts[us][i];
      for (int j = 0; j < i; ++j)
        v += ImbalanceOwn[i][j][ph] * counts[us][j]
             + ImbalanceEnemy[i][j][ph] * counts[them][j];
      result[ph] += counts[us][i] * v;
    }
  }
}

void set_generic_scaling(const Position& pos, Material::Entry* e) {

  for (Color c : { WHITE, BLACK })
  {
    if (is_KBPsK(pos, c))
      e->scalingFunction[c] = &ScaleKBPsK[c];
    else if (is_KQKRPs(pos, c))
      e->scalingFunction[c] = &ScaleKQKRPs[c];
  }

  Value npmW = pos.non_pawn_material(WHITE), npmB = pos.non_pawn_material(BLACK);

  // The pawn test keeps two bare kings out, which would otherwise match the first branch below.
  if (npmW + npmB == VALUE_ZERO && pos.pieces(PAWN))
  {
    if (!pos.count<PAWN>(BLACK))
      e->scalingFunction[WHITE] = &ScaleKPsK[WHITE];
    else if (!pos.count<PAWN>(WHITE))
      e->scalingFunction[BLACK] = &ScaleKPsK[BLACK];
    else if (pos.count<PAWN>(WHITE) == 1 && pos.count<PAWN>(BLACK) == 1)
    {
      // Either side may turn out the stronger one, so both get the rule.
      e->scalingFunction[WHITE] = &ScaleKPKP[WHITE];
      e->scalingFunction[BLACK] = &ScaleKPKP[BLACK];
    }
  }
}

// Without pawns a small material edge rarely wins.
void set_pawnless_factors(const Position& pos, Material::Entry* e) {

  for (Color us : { WHITE, BLACK })
  {
    int npmUs = pos.non_pawn_material(us), npmThem = pos.non_pawn_material(~us);
    if (!pos.count<PAWN>(us) && npmUs - npmThem <= BishopValueMg)
      e->factor[us] = uint8_t(npmUs < RookValueMg ? SCALE_DRAW : npmThem <= BishopValueMg ? 4
                                                                                          : 14);
  }
}

} // namespace


Material::Entry* Material::probe(const Position& pos) {

  Key key = pos.material_key();
  Entry* e = pos.this_thread()->materialTable[key];

  if (e->key == key)
    return e;

  std::memset(static_cast<void*>(e), 0, sizeof(Entry));
  e->key = key;
  e->factor[WHITE] = e->factor[BLACK] = uint8_t(SCALE_NORMAL);

  int npm = std::clamp(int(pos.non_pawn_material()), EndgameLimit, MidgameLimit);
  e->gamePhase = int16_t((npm - EndgameLimit) * PHASE_MIDGAME / (MidgameLimit - EndgameLimit));

  if ((e->evaluationFunction = Endgames::probe<Value>(key)) != nullptr)
    return e;

  for (Color c : { WHITE, BLACK })
    if (is_KXK(pos, c))
    {
      e->evaluationFunction = &EvaluateKXK[c];
      return e;
    }

  if (const EndgameBase<ScaleFactor>* sf = Endgames::probe<ScaleFactor>(key))
  {
    e->scalingFunction[sf->strongSide] = sf;
    return e;
  }

  set_generic_scaling(pos, e);
  set_pawnless_factors(pos, e);

  const int counts[COLOR_COUNT][IMBALANCE_TERMS] = {
    { pos.count<BISHOP>(WHITE) > 1, pos.count<PAWN>(WHITE), pos.count<KNIGHT>(WHITE),
      pos.count<BISHOP>(WHITE), pos.count<ROOK>(WHITE), pos.count<QUEEN>(WHITE) },
    { pos.count<BISHOP>(BLACK) > 1, pos.count<PAWN>(BLACK), pos.count<KNIGHT>(BLACK),
      pos.count<BISHOP>(BLACK), pos.count<ROOK>(BLACK), pos.count<QUEEN>(BLACK) }
  };

  int white[PHASE_COUNT], black[PHASE_COUNT];
  imbalance(counts, WHITE, white);
  imbalance(counts, BLACK, black);
  e->score = make_score((white[MG] - black[MG]) / 16, (white[EG] - black[EG]) / 16);

  return e;
}

} // namespace Kordavin
