#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iomanip>
#include <memory>
#include <sstream>

#include "board/bitboards.h"
#include "board/console.h"
#include "evaluation/evaluate.h"
#include "evaluation/evaluate_nnue.h"
#include "evaluation/material.h"
#include "evaluation/pawns.h"
#include "board/position.h"
#include "evaluation/eval_thread_state.h"

namespace Kordavin {

namespace Eval {

// Read on each evaluate and trace call, so a change takes effect at the next one.
bool useNNUE = false;
std::string eval_file_loaded;

namespace Trace {

// Global and unlocked: traced evaluations on two threads would overwrite each other's terms. The
// untraced instance never touches it.
Score scores[TERM_COUNT][COLOR_COUNT];

} // namespace Trace

} // namespace Eval

namespace {

using namespace Eval::Trace;

enum Tracing {
  NO_TRACE,
  TRACE
};

// Lazy exits and the space term's material threshold
constexpr int LazyThreshold1 = 3130;
// Lower than the first limit, because by then mobility, king and passed pawn terms are in the
// score and less can still change.
constexpr int LazyThreshold2 = 2204;
constexpr int SpaceThreshold = 11551;

// Weights of the pieces that attack the enemy king ring
constexpr int KingAttackWeights[PIECE_TYPE_COUNT] = { 0, 0, 81, 52, 44, 10 };

// Safe checks by piece type: [piece type][more than one such check]
constexpr int SafeCheck[][2] = {
  {}, {}, { 803, 1292 }, { 639, 974 }, { 1087, 1878 }, { 759, 1132 }
};

#define S(mg, eg) make_score(mg, eg)

// By piece type and number of reachable squares of the mobility area
constexpr Score MobilityBonus[][32] = {
  { S(-62, -79), S(-53, -57), S(-12, -31), S(-3, -17), S(3, 7), S(12, 13), // Knight
    S(21, 16), S(28, 21), S(37, 26) },
  { S(-47, -59), S(-20, -25), S(14, -8), S(29, 12), S(39, 21), S(53, 40), // Bishop
    S(53, 56), S(60, 58), S(62, 65), S(69, 72), S(78, 78), S(83, 87),
    S(91, 88), S(96, 98) },
  { S(-60, -82), S(-24, -15), S(0, 17), S(3, 43), S(4, 72), S(14, 100), // Rook
    S(20, 102), S(30, 122), S(41, 133), S(41, 139), S(41, 153), S(45, 160),
    S(57, 165), S(58, 170), S(67, 175) },
  { S(-29, -49), S(-16, -29), S(-8, -8), S(-8, 17), S(18, 39), S(25, 54), // Queen
    S(23, 59), S(37, 73), S(41, 76), S(54, 95), S(65, 95), S(68, 101),
    S(69, 124), S(70, 128), S(70, 132), S(70, 133), S(71, 136), S(72, 140),
    S(74, 147), S(76, 149), S(90, 153), S(104, 169), S(105, 171), S(106, 171),
    S(112, 178), S(114, 185), S(114, 187), S(119, 221) }
};

// By the bishop file's distance from the nearer edge
constexpr Score BishopPawns[int(FILE_COUNT) / 2] = { S(3, 8), S(3, 9), S(2, 8), S(3, 8) };

// Indexed by whether the file is also free of enemy pawns
constexpr Score RookOnOpenFile[2] = { S(19, 6), S(47, 26) };

// By relative rank of a passed pawn
constexpr Score PassedRank[RANK_COUNT] = {
  S(0, 0), S(7, 27), S(16, 32), S(17, 40), S(64, 71), S(170, 174), S(278, 262), S(0, 0)
};

// By type of the attacked piece
constexpr Score ThreatByMinor[PIECE_TYPE_COUNT] = {
  S(0, 0), S(5, 32), S(55, 41), S(77, 56), S(89, 119), S(79, 162), S(0, 0)
};
constexpr Score ThreatByRook[PIECE_TYPE_COUNT] = {
  S(0, 0), S(3, 44), S(37, 68), S(42, 60), S(0, 39), S(58, 43), S(0, 0)
};

// Indexed by [piece is a bishop]
constexpr Score OutpostBonus[2] = { S(57, 38), S(31, 24) };
// Taken off once per step between the piece and its own king: a knight 4 steps away costs S(32,
// 36).
constexpr Score KingDistance[2] = { S(8, 9), S(6, 9) };

constexpr Score LoneOutpost = S(1, 10);
constexpr Score OutpostReach = S(31, 22);
constexpr Score MinorShielded = S(18, 3);
constexpr Score BishopRingAttack = S(24, 0);
constexpr Score RookRingAttack = S(16, 0);
constexpr Score CenterDiagonal = S(45, 0);
constexpr Score BishopEnemyPawns = S(4, 5);
constexpr Score CornerBlockedBishop = S(50, 50);
constexpr Score RookBlockedFile = S(10, 5);
constexpr Score RookBoxedIn = S(55, 13);
constexpr Score QueenPinRisk = S(56, 15);
constexpr Score EmptyFlank = S(17, 95);
constexpr Score FlankPressure = S(8, 0);
constexpr Score KingTouchThreat = S(24, 89);
constexpr Score LooseTarget = S(69, 36);
constexpr Score QueenGuardedTarget = S(14, 0);
constexpr Score ContestedSquares = S(7, 7);
constexpr Score SafePawnThreat = S(173, 94);
constexpr Score PawnPushThreat = S(48, 39);
constexpr Score KnightQueenReach = S(16, 11);
constexpr Score SliderQueenReach = S(60, 18);
constexpr Score PasserEdgeDistance = S(11, 8);

#undef S

// For terms computed one colour at a time; the other colour's entry stays as it is.
void add_trace(int idx, Color c, Score s) { scores[idx][c] = s; }

// For terms known for both colours at once. A term with a single White-minus-Black value goes in
// as w, with Black left at zero, so the difference in the total column still comes out right.
void add_trace(int idx, Score w, Score b = ZERO_SCORE) {
  scores[idx][WHITE] = w;
  scores[idx][BLACK] = b;
}

// One classical evaluation; the traced instance also fills the term table.
template<Tracing T>
class Evaluation {

public:
  Evaluation() = delete;
  explicit Evaluation(const Position& p) : pos(p) {}
  Evaluation& operator=(const Evaluation&) = delete;
  Value value();

private:
  template<Color Us>
  void initialize();
  template<Color Us, PieceType Pt>
  Score pieces();
  template<Color Us>
  Score king() const;
  template<Color Us>
  Score threats() const;
  template<Color Us>
  Score passed() const;
  template<Color Us>
  Score space() const;
  Value winnable(Score score) const;
  bool lazy_skip(Score score, int threshold) const;

  const Position& pos;
  // Both entries are set in value(). pe is probed after the specialised-rule exit and must be
  // there before initialize runs.
  Material::Entry* me;
  Pawns::Entry* pe;
  Bitboard mobilityArea[COLOR_COUNT];
  // Starts at zero and is only added to, so an object serves one value() call; a second would
  // count mobility twice.
  Score mobility[COLOR_COUNT] = { ZERO_SCORE, ZERO_SCORE };
  // The ALL_PIECES entry grows with each piece visited and is complete only when the four pieces
  // calls of that colour are done.
  Bitboard attackedBy[COLOR_COUNT][PIECE_TYPE_COUNT];
  // Squares attacked by at least two units of one colour.
  Bitboard attackedTwice[COLOR_COUNT];
  // Indexed by the king's own colour, while the three attacker tallies below are indexed by the
  // attacking colour.
  Bitboard kingRing[COLOR_COUNT];
  int ringAttackerCount[COLOR_COUNT];
  int ringAttackerWeight[COLOR_COUNT];
  // Counts attacks on squares next to the enemy king; a square hit by two pieces counts twice.
  int kingZoneHits[COLOR_COUNT];
};


// King and pawn attacks, the mobility area and the king ring.
template<Tracing T>
template<Color Us>
void Evaluation<T>::initialize() {

  constexpr Color Them = ~Us;
  constexpr Direction Up = pawn_push(Us);
  constexpr Direction Down = -Up;
  constexpr Bitboard LowRanks = (Us == WHITE ? Rank2BB | Rank3BB : Rank7BB | Rank6BB);

  const Square ksq = pos.square<KING>(Us);
  Bitboard dblAttackByPawn = pawn_double_attacks_bb<Us>(pos.pieces(Us, PAWN));

  // Our pawns that are blocked or still on a low rank
  Bitboard b = pos.pieces(Us, PAWN) & (shift<Down>(pos.pieces()) | LowRanks);

  mobilityArea[Us] = ~(b | pos.pieces(Us, KING, QUEEN) | pos.blockers_for_king(Us) | pe->pawn_attacks(Them));

  attackedBy[Us][KING] = attacks_bb<KING>(ksq);
  attackedBy[Us][PAWN] = pe->pawn_attacks(Us);
  attackedBy[Us][ALL_PIECES] = attackedBy[Us][KING] | attackedBy[Us][PAWN];
  attackedTwice[Us] = dblAttackByPawn | (attackedBy[Us][KING] & attackedBy[Us][PAWN]);

  Square s = make_square(std::clamp(file_of(ksq), FILE_B, FILE_G),
                         std::clamp(rank_of(ksq), RANK_2, RANK_7));
  kingRing[Us] = attacks_bb<KING>(s) | s;

  ringAttackerCount[Them] = popcount(kingRing[Us] & pe->pawn_attacks(Them));
  kingZoneHits[Them] = ringAttackerWeight[Them] = 0;

  kingRing[Us] &= ~dblAttackByPawn;
}


// Mobility, king-ring attacks and the placement terms of one piece type.
template<Tracing T>
template<Color Us, PieceType Pt>
Score Evaluation<T>::pieces() {

  constexpr Color Them = ~Us;
  constexpr Direction Down = -pawn_push(Us);
  constexpr Bitboard OutpostZone = (Us == WHITE ? Rank4BB | Rank5BB | Rank6BB
                                                : Rank5BB | Rank4BB | Rank3BB);
  const Square ksq = pos.square<KING>(Us);
  Bitboard b1 = pos.pieces(Us, Pt);
  Score score = ZERO_SCORE;

  attackedBy[Us][Pt] = 0;

  while (b1)
  {
    Square s = pop_lsb(b1);

    // Bishops see through queens, rooks through queens and our rooks
    Bitboard b = Pt == BISHOP ? attacks_bb<BISHOP>(s, pos.pieces() ^ pos.pieces(QUEEN))
                 : Pt == ROOK ? attacks_bb<ROOK>(s, pos.pieces() ^ pos.pieces(QUEEN) ^ pos.pieces(Us, ROOK))
                              : attacks_bb<Pt>(s, pos.pieces());

    if (pos.blockers_for_king(Us) & s)
      b &= line_bb(ksq, s);

    attackedTwice[Us] |= attackedBy[Us][ALL_PIECES] & b;
    attackedBy[Us][Pt] |= b;
    attackedBy[Us][ALL_PIECES] |= b;

    if (b & kingRing[Them])
    {
      ringAttackerCount[Us]++;
      ringAttackerWeight[Us] += KingAttackWeights[Pt];
      kingZoneHits[Us] += popcount(b & attackedBy[Them][KING]);
    }
    else if (Pt == ROOK && (file_bb(s) & kingRing[Them]))
      score += RookRingAttack;
    else if (Pt == BISHOP && (attacks_bb<BISHOP>(s, pos.pieces(PAWN)) & kingRing[Them]))
      score += BishopRingAttack;

    int mob = popcount(b & mobilityArea[Us]);
    mobility[Us] += MobilityBonus[Pt - 2][mob];

    if (Pt == BISHOP || Pt == KNIGHT)
    {
      Bitboard bb = OutpostZone & (attackedBy[Us][PAWN] | shift<Down>(pos.pieces(PAWN)))
                    & ~pe->pawn_attacks_span(Them);
      Bitboard targets = pos.pieces(Them) & ~pos.pieces(PAWN);
      Bitboard half = (s & QueenSide) ? QueenSide : KingSide;

      if (Pt == KNIGHT
          && (bb & s & ~CenterFiles)
          && !(b & targets)
          && !has_several(targets & half))
        score += LoneOutpost * popcount(pos.pieces(PAWN) & half);
      else if (bb & s)
        score += OutpostBonus[Pt == BISHOP];
      else if (Pt == KNIGHT && (bb & b & ~pos.pieces(Us)))
        score += OutpostReach;

      if (shift<Down>(pos.pieces(PAWN)) & s)
        score += MinorShielded;

      score -= KingDistance[Pt == BISHOP] * distance(ksq, s);

      if (Pt == BISHOP)
      {
        Bitboard blocked = pos.pieces(Us, PAWN) & shift<Down>(pos.pieces());

        score -= BishopPawns[edge_distance(file_of(s))] * pos.pawns_on_same_color_squares(Us, s)
                 * (!(attackedBy[Us][PAWN] & s) + popcount(blocked & CenterFiles));

        score -= BishopEnemyPawns * popcount(attacks_bb<BISHOP>(s) & pos.pieces(Them, PAWN));

        if (has_several(attacks_bb<BISHOP>(s, pos.pieces(PAWN)) & Center))
          score += CenterDiagonal;

        // A cornered bishop behind its own pawn is nearly out of play
        if (pos.is_chess960()
            && (s == relative_square(Us, SQ_A1) || s == relative_square(Us, SQ_H1)))
        {
          Direction d = pawn_push(Us) + (file_of(s) == FILE_A ? EAST : WEST);
          if (pos.piece_on(s + d) == make_piece(Us, PAWN))
            score -= !pos.empty(s + d + pawn_push(Us)) ? CornerBlockedBishop * 4
                                                       : CornerBlockedBishop * 3;
        }
      }
    }

    if (Pt == ROOK)
    {
      if (pos.is_on_semiopen_file(Us, s))
        score += RookOnOpenFile[pos.is_on_semiopen_file(Them, s)];
      else
      {
        if (pos.pieces(Us, PAWN) & shift<Down>(pos.pieces()) & file_bb(s))
          score -= RookBlockedFile;

        // Boxed in by its own king, worse when castling can no longer free it
        if (mob <= 3)
        {
          File kf = file_of(ksq);
          if ((kf < FILE_E) == (file_of(s) < kf))
            score -= RookBoxedIn * (1 + !pos.castling_rights(Us));
        }
      }
    }

    if (Pt == QUEEN)
    {
      Bitboard queenPinners;
      if (pos.line_blockers(pos.pieces(Them, ROOK, BISHOP), s, queenPinners))
        score -= QueenPinRisk;
    }
  }

  if constexpr (T)
    add_trace(Pt, Us, score);

  return score;
}


// Shelter, enemy checks and attacks around our king.
template<Tracing T>
template<Color Us>
Score Evaluation<T>::king() const {

  constexpr Color Them = ~Us;
  constexpr Bitboard Camp = (Us == WHITE ? AllSquares ^ Rank6BB ^ Rank7BB ^ Rank8BB
                                         : AllSquares ^ Rank1BB ^ Rank2BB ^ Rank3BB);

  Bitboard unsafeChecks = 0;
  int kingDanger = 0;
  const Square ksq = pos.square<KING>(Us);

  Score score = pe->king_safety<Us>(pos);

  // Attacked squares defended at most once, by our queen or king
  Bitboard weak = attackedBy[Them][ALL_PIECES]
                  & ~attackedTwice[Us]
                  & (~attackedBy[Us][ALL_PIECES] | attackedBy[Us][KING] | attackedBy[Us][QUEEN]);

  Bitboard safe = ~pos.pieces(Them);
  safe &= ~attackedBy[Us][ALL_PIECES] | (weak & attackedTwice[Them]);

  Bitboard b1 = attacks_bb<ROOK>(ksq, pos.pieces() ^ pos.pieces(Us, QUEEN));
  Bitboard b2 = attacks_bb<BISHOP>(ksq, pos.pieces() ^ pos.pieces(Us, QUEEN));

  Bitboard rookChecks = b1 & attackedBy[Them][ROOK] & safe;
  if (rookChecks)
    kingDanger += SafeCheck[ROOK][has_several(rookChecks)];
  else
    unsafeChecks |= b1 & attackedBy[Them][ROOK];

  // Queen checks count only where no rook check is possible
  Bitboard queenChecks = (b1 | b2) & attackedBy[Them][QUEEN] & safe
                         & ~(attackedBy[Us][QUEEN] | rookChecks);
  if (queenChecks)
    kingDanger += SafeCheck[QUEEN][has_several(queenChecks)];

  // Bishop checks count only where no queen check is possible
  Bitboard bishopChecks = b2 & attackedBy[Them][BISHOP] & safe & ~queenChecks;
  if (bishopChecks)
    kingDanger += SafeCheck[BISHOP][has_several(bishopChecks)];
  else
    unsafeChecks |= b2 & attackedBy[Them][BISHOP];

  Bitboard knightChecks = attacks_bb<KNIGHT>(ksq) & attackedBy[Them][KNIGHT];
  if (knightChecks & safe)
    kingDanger += SafeCheck[KNIGHT][has_several(knightChecks & safe)];
  else
    unsafeChecks |= knightChecks;

  Bitboard flankAttacks = attackedBy[Them][ALL_PIECES] & KingFlank[file_of(ksq)] & Camp;
  Bitboard flankDefence = attackedBy[Us][ALL_PIECES] & KingFlank[file_of(ksq)] & Camp;
  int kingFlankAttack = popcount(flankAttacks) + popcount(flankAttacks & attackedTwice[Them]);
  int kingFlankDefense = popcount(flankDefence);

  kingDanger += ringAttackerCount[Them] * ringAttackerWeight[Them]
                + 183 * popcount(kingRing[Us] & weak)
                + 148 * popcount(unsafeChecks)
                + 98 * popcount(pos.blockers_for_king(Us))
                + 69 * kingZoneHits[Them]
                + 3 * kingFlankAttack * kingFlankAttack / 8
                + mg_value(mobility[Them] - mobility[Us])
                - 873 * !pos.count<QUEEN>(Them)
                - 100 * bool(attackedBy[Us][KNIGHT] & attackedBy[Us][KING])
                - 6 * mg_value(score) / 8
                - 4 * kingFlankDefense
                + 37;

  if (kingDanger > 100)
    score -= make_score(kingDanger * kingDanger / 4096, kingDanger / 16);

  if (!(pos.pieces(PAWN) & KingFlank[file_of(ksq)]))
    score -= EmptyFlank;

  score -= FlankPressure * kingFlankAttack;

  if constexpr (T)
    add_trace(KING, Us, score);

  return score;
}


// Attacks on enemy pieces, now and after a pawn push.
template<Tracing T>
template<Color Us>
Score Evaluation<T>::threats() const {

  constexpr Color Them = ~Us;
  constexpr Direction Up = pawn_push(Us);
  constexpr Bitboard TRank3BB = (Us == WHITE ? Rank3BB : Rank6BB);

  Score score = ZERO_SCORE;
  Bitboard b;

  Bitboard nonPawnEnemies = pos.pieces(Them) & ~pos.pieces(PAWN);

  // Defended by a pawn, or twice while we attack it at most once
  Bitboard stronglyProtected = attackedBy[Them][PAWN]
                               | (attackedTwice[Them] & ~attackedTwice[Us]);

  Bitboard defended = nonPawnEnemies & stronglyProtected;
  Bitboard weak = pos.pieces(Them) & ~stronglyProtected & attackedBy[Us][ALL_PIECES];

  if (defended | weak)
  {
    b = (defended | weak) & (attackedBy[Us][KNIGHT] | attackedBy[Us][BISHOP]);
    while (b)
      score += ThreatByMinor[type_of(pos.piece_on(pop_lsb(b)))];

    b = weak & attackedBy[Us][ROOK];
    while (b)
      score += ThreatByRook[type_of(pos.piece_on(pop_lsb(b)))];

    if (weak & attackedBy[Us][KING])
      score += KingTouchThreat;

    b = ~attackedBy[Them][ALL_PIECES] | (nonPawnEnemies & attackedTwice[Us]);
    score += LooseTarget * popcount(weak & b);

    score += QueenGuardedTarget * popcount(weak & attackedBy[Them][QUEEN]);
  }

  b = attackedBy[Them][ALL_PIECES] & ~stronglyProtected & attackedBy[Us][ALL_PIECES];
  score += ContestedSquares * popcount(b);

  Bitboard safe = ~attackedBy[Them][ALL_PIECES] | attackedBy[Us][ALL_PIECES];

  b = pawn_attacks_bb<Us>(pos.pieces(Us, PAWN) & safe) & nonPawnEnemies;
  score += SafePawnThreat * popcount(b);

  b = shift<Up>(pos.pieces(Us, PAWN)) & ~pos.pieces();
  b |= shift<Up>(b & TRank3BB) & ~pos.pieces();
  b &= ~attackedBy[Them][PAWN] & safe;
  b = pawn_attacks_bb<Us>(b) & nonPawnEnemies;
  score += PawnPushThreat * popcount(b);

  if (pos.count<QUEEN>(Them) == 1)
  {
    bool queenImbalance = pos.count<QUEEN>() == 1;
    Square s = pos.square<QUEEN>(Them);
    Bitboard safe2 = mobilityArea[Us] & ~pos.pieces(Us, PAWN) & ~stronglyProtected;

    b = attackedBy[Us][KNIGHT] & attacks_bb<KNIGHT>(s);
    score += KnightQueenReach * popcount(b & safe2) * (1 + queenImbalance);

    b = (attackedBy[Us][BISHOP] & attacks_bb<BISHOP>(s, pos.pieces()))
        | (attackedBy[Us][ROOK] & attacks_bb<ROOK>(s, pos.pieces()));
    score += SliderQueenReach * popcount(b & safe2 & attackedTwice[Us]) * (1 + queenImbalance);
  }

  if constexpr (T)
    add_trace(TERM_THREAT, Us, score);

  return score;
}


// Passed pawns: rank, king proximity and a free path to the promotion square.
template<Tracing T>
template<Color Us>
Score Evaluation<T>::passed() const {

  constexpr Color Them = ~Us;
  constexpr Direction Up = pawn_push(Us);
  constexpr Direction Down = -Up;

  auto king_proximity = [&](Color c, Square s) {
    return std::min(distance(pos.square<KING>(c), s), 5);
  };

  Score score = ZERO_SCORE;
  Bitboard b = pe->passed_pawns(Us);

  Bitboard blockedPassers = b & shift<Down>(pos.pieces(Them, PAWN));
  if (blockedPassers)
  {
    Bitboard supportSquares = shift<Up>(pos.pieces(Us, PAWN)) & ~pos.pieces(Them)
                              & (~attackedTwice[Them] | attackedBy[Us][ALL_PIECES]);

    // A blocked candidate stays only with a helper beside it
    b &= ~blockedPassers | shift<WEST>(supportSquares) | shift<EAST>(supportSquares);
  }

  while (b)
  {
    Square s = pop_lsb(b);
    int r = relative_rank(Us, s);
    Score bonus = PassedRank[r];

    if (r > RANK_3)
    {
      int w = 5 * r - 13;
      Square blockSq = s + Up;

      bonus += make_score(0, (king_proximity(Them, blockSq) * 19 / 4
                              - king_proximity(Us, blockSq) * 2)
                               * w);

      if (r != RANK_7)
        bonus -= make_score(0, king_proximity(Us, blockSq + Up) * w);

      if (pos.empty(blockSq))
      {
        Bitboard squaresToQueen = forward_file_bb(Us, s);
        Bitboard unsafeSquares = passed_pawn_span(Us, s);
        Bitboard behind = forward_file_bb(Them, s) & pos.pieces(ROOK, QUEEN);

        if (!(pos.pieces(Them) & behind))
          unsafeSquares &= attackedBy[Them][ALL_PIECES] | pos.pieces(Them);

        int k = !unsafeSquares                             ? 36
                : !(unsafeSquares & ~attackedBy[Us][PAWN]) ? 30
                : !(unsafeSquares & squaresToQueen)        ? 17
                : !(unsafeSquares & blockSq)               ? 7
                                                           : 0;

        if ((pos.pieces(Us) & behind) || (attackedBy[Us][ALL_PIECES] & blockSq))
          k += 5;

        bonus += make_score(k * w, k * w);
      }
    }

    score += bonus - PasserEdgeDistance * edge_distance(file_of(s));
  }

  if constexpr (T)
    add_trace(TERM_PASSED, Us, score);

  return score;
}


// Safe squares behind our pawns in the centre, weighted by our piece count.
template<Tracing T>
template<Color Us>
Score Evaluation<T>::space() const {

  if (pos.non_pawn_material() < SpaceThreshold)
    return ZERO_SCORE;

  constexpr Color Them = ~Us;
  constexpr Direction Down = -pawn_push(Us);
  constexpr Bitboard SpaceZone = Us == WHITE ? CenterFiles & (Rank2BB | Rank3BB | Rank4BB)
                                             : CenterFiles & (Rank7BB | Rank6BB | Rank5BB);

  Bitboard safe = SpaceZone & ~pos.pieces(Us, PAWN) & ~attackedBy[Them][PAWN];

  Bitboard behind = pos.pieces(Us, PAWN);
  behind |= shift<Down>(behind);
  behind |= shift<Down + Down>(behind);

  int bonus = popcount(safe) + popcount(behind & safe & ~attackedBy[Them][ALL_PIECES]);
  int weight = pos.count<ALL_PIECES>(Us) - 3 + std::min(pe->blocked_count(), 9);
  Score score = make_score(bonus * weight * weight / 16, 0);

  if constexpr (T)
    add_trace(TERM_SPACE, Us, score);

  return score;
}


// Corrects the score toward a draw when the position is hard to win, then blends by phase.
template<Tracing T>
Value Evaluation<T>::winnable(Score score) const {

  Square wksq = pos.square<KING>(WHITE), bksq = pos.square<KING>(BLACK);

  int outflanking = distance<File>(wksq, bksq) + int(rank_of(wksq) - rank_of(bksq));

  bool pawnsOnBothFlanks = (pos.pieces(PAWN) & QueenSide) && (pos.pieces(PAWN) & KingSide);
  bool almostUnwinnable = outflanking < 0 && !pawnsOnBothFlanks;
  bool infiltration = rank_of(wksq) > RANK_4 || rank_of(bksq) < RANK_5;

  int complexity = 9 * pe->passed_count()
                   + 12 * pos.count<PAWN>()
                   + 9 * outflanking
                   + 21 * pawnsOnBothFlanks
                   + 24 * infiltration
                   + 51 * !pos.non_pawn_material()
                   - 43 * almostUnwinnable
                   - 110;

  int mg = mg_value(score), eg = eg_value(score);

  // The correction never changes the sign of either half
  int u = ((mg > 0) - (mg < 0)) * std::clamp(complexity + 50, -std::abs(mg), 0);
  int v = ((eg > 0) - (eg < 0)) * std::max(complexity, -std::abs(eg));
  mg += u;
  eg += v;

  Color strongSide = eg > VALUE_DRAW ? WHITE : BLACK;
  int sf = me->scale_factor(pos, strongSide);

  if (sf == SCALE_NORMAL)
  {
    if (pos.opposite_bishops())
    {
      if (pos.non_pawn_material(WHITE) == BishopValueMg
          && pos.non_pawn_material(BLACK) == BishopValueMg)
        sf = 18 + 4 * popcount(pe->passed_pawns(strongSide));
      else
        sf = 22 + 3 * pos.count<ALL_PIECES>(strongSide);
    }
    else if (pos.non_pawn_material(WHITE) == RookValueMg
             && pos.non_pawn_material(BLACK) == RookValueMg
             && pos.count<PAWN>(strongSide) - pos.count<PAWN>(~strongSide) <= 1
             && bool(KingSide & pos.pieces(strongSide, PAWN)) != bool(QueenSide & pos.pieces(strongSide, PAWN))
             && (attacks_bb<KING>(pos.square<KING>(~strongSide)) & pos.pieces(~strongSide, PAWN)))
      sf = 36;
    else if (pos.count<QUEEN>() == 1)
      sf = 37 + 3 * (pos.count<QUEEN>(WHITE) == 1 ? pos.count<BISHOP>(BLACK) + pos.count<KNIGHT>(BLACK) : pos.count<BISHOP>(WHITE) + pos.count<KNIGHT>(WHITE));
    else
      sf = std::min(sf, 36 + 7 * pos.count<PAWN>(strongSide)) - 4 * !pawnsOnBothFlanks;

    sf -= 4 * !pawnsOnBothFlanks;
  }

  int phase = me->game_phase();
  int value = (mg * phase + eg * sf * (PHASE_MIDGAME - phase) / SCALE_NORMAL) / PHASE_MIDGAME;

  if constexpr (T)
  {
    add_trace(TERM_WINNABLE, make_score(u, eg * sf / SCALE_NORMAL - eg_value(score)));
    add_trace(TERM_TOTAL, make_score(mg, eg * sf / SCALE_NORMAL));
  }

  return Value(value);
}


// Compares the sum of both halves, not their average, with a limit that rises with the pieces
// left: 6400 of piece material adds 200.
template<Tracing T>
bool Evaluation<T>::lazy_skip(Score score, int threshold) const {
  return std::abs(mg_value(score) + eg_value(score)) > threshold + pos.non_pawn_material() / 32;
}


template<Tracing T>
Value Evaluation<T>::value() {

  me = Material::probe(pos);

  // A specialised endgame rule replaces everything else
  if (me->specialized_eval_exists())
    return me->evaluate(pos);

  Score score = pos.psq_score() + me->imbalance() + pos.this_thread()->trend;

  pe = Pawns::probe(pos);
  score += pe->pawn_score(WHITE) - pe->pawn_score(BLACK);

  if (!lazy_skip(score, LazyThreshold1))
  {
    initialize<WHITE>();
    initialize<BLACK>();

    score += pieces<WHITE, KNIGHT>() - pieces<BLACK, KNIGHT>()
             + pieces<WHITE, BISHOP>() - pieces<BLACK, BISHOP>()
             + pieces<WHITE, ROOK>() - pieces<BLACK, ROOK>()
             + pieces<WHITE, QUEEN>() - pieces<BLACK, QUEEN>();

    score += mobility[WHITE] - mobility[BLACK];

    score += king<WHITE>() - king<BLACK>()
             + passed<WHITE>() - passed<BLACK>();

    if (!lazy_skip(score, LazyThreshold2))
      score += threats<WHITE>() - threats<BLACK>()
               + space<WHITE>() - space<BLACK>();
  }

  Value v = winnable(score);

  if constexpr (T)
  {
    add_trace(TERM_MATERIAL, pos.psq_score());
    add_trace(TERM_IMBALANCE, me->imbalance());
    add_trace(PAWN, pe->pawn_score(WHITE), pe->pawn_score(BLACK));
    add_trace(TERM_MOBILITY, mobility[WHITE], mobility[BLACK]);
  }

  return pos.side_to_move() == WHITE ? v : -v;
}


// The endgame pawn value counts as 1.00, for middlegame halves too.
double to_pawns(Value v) { return double(v) / PawnValueEg; }

std::ostream& operator<<(std::ostream& os, Score s) {
  os << std::setw(5) << to_pawns(mg_value(s)) << " "
     << std::setw(5) << to_pawns(eg_value(s));
  return os;
}

void write_row(std::ostream& os, const char* label, int t) {

  os << label;
  if (t == TERM_MATERIAL || t == TERM_IMBALANCE || t == TERM_WINNABLE || t == TERM_TOTAL)
    os << " ----  ----"
       << " | "
       << " ----  ----";
  else
    os << scores[t][WHITE] << " | " << scores[t][BLACK];

  os << " | " << scores[t][WHITE] - scores[t][BLACK] << " |\n";
}

// Undoes the turn to the side to move; applying it twice gives the original value back.
Value white_view(const Position& pos, Value v) {
  return pos.side_to_move() == WHITE ? v : -v;
}

} // namespace


// Chooses between network and classical terms, with an extra correction for Chess960 in the
// network case. The result, for the side to move, is kept strictly between the tablebase bounds,
// so a static score cannot pass for a tablebase win or loss.
Value Eval::evaluate(const Position& pos) {

  Value v;
  if (useNNUE)
  {
    v = NNUE::evaluate(pos, true);
    if (pos.is_chess960())
      v += NNUE::fix_FRC(pos);
  }
  else
    v = Evaluation<NO_TRACE>(pos).value();

  return std::clamp(v, VALUE_TB_LOSS_BOUND + 1, VALUE_TB_WIN_BOUND - 1);
}


std::string Eval::trace(Position& pos) {

  if (pos.checkers())
    return "Final evaluation: none (in check)";

  std::memset(scores, 0, sizeof(scores));
  pos.this_thread()->trend = ZERO_SCORE;

  Value v = Evaluation<TRACE>(pos).value();

  std::stringstream ss;
  ss << std::showpoint << std::noshowpos << std::fixed << std::setprecision(2)
     << " Contributing terms for the classical eval:\n"
     << "+------------+-------------+-------------+-------------+\n"
     << "|    Term    |    White    |    Black    |    Total    |\n"
     << "|            |   MG    EG  |   MG    EG  |   MG    EG  |\n"
     << "+------------+-------------+-------------+-------------+\n";

  write_row(ss, "|   Material | ", TERM_MATERIAL);
  write_row(ss, "|  Imbalance | ", TERM_IMBALANCE);
  write_row(ss, "|      Pawns | ", PAWN);
  write_row(ss, "|    Knights | ", KNIGHT);
  write_row(ss, "|    Bishops | ", BISHOP);
  write_row(ss, "|      Rooks | ", ROOK);
  write_row(ss, "|     Queens | ", QUEEN);
  write_row(ss, "|   Mobility | ", TERM_MOBILITY);
  write_row(ss, "|King safety | ", KING);
  write_row(ss, "|    Threats | ", TERM_THREAT);
  write_row(ss, "|     Passed | ", TERM_PASSED);
  write_row(ss, "|      Space | ", TERM_SPACE);
  write_row(ss, "|   Winnable | ", TERM_WINNABLE);
  ss << "+------------+-------------+-------------+-------------+\n";
  write_row(ss, "|      Total | ", TERM_TOTAL);
  ss << "+------------+-------------+-------------+-------------+\n";

  if (useNNUE)
    ss << '\n'
       << NNUE::trace(pos) << '\n';

  ss << std::showpos
     << "\nClassical evaluation   " << to_pawns(white_view(pos, v)) << " (white side)\n";
  if (useNNUE)
    ss << "NNUE evaluation        " << to_pawns(white_view(pos, NNUE::evaluate(pos, true))) << " (white side)\n";
  ss << "Final evaluation       " << to_pawns(white_view(pos, evaluate(pos))) << " (white side)";
  if (useNNUE)
    ss << " [with scaled NNUE, hybrid, ...]";
  ss << "\n";

  return ss.str();
}


void Eval::trace_eval(const Position& pos, bool chess960, EvalThreadState* caches) {

  StateListPtr states(new std::deque<StateInfo>(1));
  auto fresh = std::make_unique<Position>();
  fresh->set(pos.fen(), chess960, &states->back(), caches);

  NNUE::verify();

  sync_cout << "\n"
            << trace(*fresh) << sync_endl;
}

} // namespace Kordavin
