#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdlib>
#include <optional>

#include "evaluation/evaluate.h"
#include "stores/experience.h"
#include "board/console.h"
#include "board/memory.h"
#include "board/move_generation.h"
#include "search/move_ordering.h"
#include "board/position.h"
#include "search/node_search.h"
#include "search/search.h"
#include "search/tb_root_ranking.h"
#include "search/thread.h"
#include "search/time_management.h"
#include "search/tt.h"
#include "board/notation.h"

namespace Kordavin {

namespace Search {

namespace {

// Node search tunables
constexpr double ReductionScale = 21.9;
constexpr int ReductionRound = 534;
constexpr int ReductionNotImproving = 904;
constexpr int FutilityMargin = 214;
constexpr int FutilityMaxDepth = 5;
constexpr int NullMoveStatLimit = 23766;
constexpr int NullMoveDivisor = 205;
constexpr int ProbCutMargin = 209;
constexpr int ProbCutImproving = 44;
constexpr int SingularMargin = 93;
constexpr int StatScoreOffset = 4923;
constexpr int StatScoreDivisor = 14721;
constexpr uint64_t HitAverageHigh = 2199552;
constexpr int EarlyPlyHistoryDepth = 12; // deeper nodes near the root teach the early-ply history
constexpr int EarlyPlyHistoryPly = 4;
constexpr int EvalSwingScale = 4; // the previous quiet move's bonus per depth and eval swing
constexpr int EvalSwingLimit = 1000;
constexpr int NodePruningEvalLimit = 19999; // no pruning before the moves beyond this evaluation
constexpr int FutilityValueLimit = 9999;
constexpr int KingDangerRootDepth = 10; // king danger counts from this root depth on
constexpr int NullMoveDepthMargin = 20;
constexpr int NullMoveImprovingMargin = 22;
constexpr int NullMoveTtPvMargin = 168;
constexpr int NullMoveMargin = 159;
constexpr int NullMoveLegalMovesRootDepth = 11; // from here on, a null move needs six legal moves
constexpr int NullMoveHashFailDepth = 10;
constexpr int NullMoveQsVerifyDepth = 11; // below, a quiescence search may confirm the null move
constexpr int ProbCutMinDepth = 5;
constexpr int ContHistPruneMargin = 3000;
constexpr int ParentFutilityDepthMargin = 157;
constexpr int ParentFutilityMargin = 174;
constexpr int SeeQuietMargin = 21;
constexpr int SeeCaptureMargin = 218;
constexpr int CheckExtensionEval = 100; // checks extend when the evaluation is not balanced
constexpr int SingularDepthMargin = 2;
constexpr int MaxDoubleExtensions = 3;
constexpr int LateParentMoveCount = 13;
constexpr double ReductionPlyScale = 2.8;
constexpr double ReductionPlyBase = 2.0;
constexpr Key ExcludedMoveMul = 0x5851F42D4C957F2DULL;
constexpr Key ExcludedMoveAdd = 0x14057B7EF767814FULL;
constexpr int TbWinValue = 21008;       // Tablebase win in the tree, less ply and defenders
constexpr int TbBlessedLossValue = -56; // A loss the 50-move rule saves
constexpr int TbBoundMargin = 19;       // Hash hits within this of a tablebase bound are kept

int Reductions[MAX_MOVES]; // [depth or moveCount]

Depth reduction(bool improving, Depth d, int mn) {
  int r = Reductions[std::min(d, MAX_MOVES - 1)] * Reductions[std::min(mn, MAX_MOVES - 1)];
  return (r + ReductionRound) / 1024 + (!improving && r > ReductionNotImproving);
}

constexpr int futility_move_count(bool improving, Depth depth) {
  return improving ? (3 + depth * depth) : (3 + depth * depth) / 2;
}

Key mix_key(Move m) {
  return Key(m) * ExcludedMoveMul + ExcludedMoveAdd;
}

// True when the side to move, after a checking move, has no legal reply.
bool is_mate_after(Position& pos, Move move) {

  StateInfo st;
  ExtMove list[MAX_MOVES];

  pos.do_move(move, st, true);
  ExtMove* end = generate<EVASIONS>(pos, list);
  bool mate = std::none_of(list, end, [&](const ExtMove& m) { return pos.legal(m); });
  pos.undo_move(move);
  return mate;
}

// What a search of the same node (a verification or a singular search) overwrites
// in its stack entry and the node itself still needs.
struct NodeState {
  Value staticEval;
  int moveCount;
  bool ttPv, ttHit;
};

NodeState save_node(const Stack* ss) {
  return { ss->staticEval, ss->moveCount, ss->ttPv, ss->ttHit };
}

void restore_node(Stack* ss, const NodeState& s) {
  ss->staticEval = s.staticEval;
  ss->moveCount = s.moveCount;
  ss->ttPv = s.ttPv;
  ss->ttHit = s.ttHit;
}

// Counts legal moves only until n of them are found; the side to move is not in check.
bool has_at_least_legal_moves(const Position& pos, int n) {

  ExtMove list[MAX_MOVES];
  ExtMove* end = generate<NON_EVASIONS>(pos, list);

  for (ExtMove* m = list; m < end && n > 0; ++m)
    n -= pos.legal(*m);

  return n <= 0;
}

// What the hash move's singular search needs, fixed for the whole node.
struct SingularTest {
  bool eligible;
  Value beta;
  Depth depth;
};

// The state of one node of search<> that its steps read. search<> keeps its own
// variables in here, so a step always sees the node as it stands.
struct NodeContext {
  Position& pos;
  Stack* const ss;
  Thread* const thread;
  StateInfo& st; // The child's state, shared by the node's searches of children
  const bool pvNode;
  Value alpha;
  const Value beta;
  Depth depth;
  const bool cutNode;
  HashEntry* tte = nullptr;
  Key posKey = 0;
  Move ttMove = MOVE_NONE;
  Value ttValue = VALUE_NONE;
  Value eval = VALUE_NONE;
  bool cycle = false, improving = false;

  // Set up for the moves loop
  bool ttCapture = false, likelyFailLow = false;
  SingularTest singular = {};
  const PieceDestHistory* const* contHist = nullptr;
  Move* childPv = nullptr;

  // Learnt in the moves loop, kept for the later moves
  bool singularQuietLMR = false, doubleExtension = false;
};

// One move of the moves loop, as its steps read it.
struct MoveContext {
  Move move;
  Piece movedPiece;
  int moveCount;
  bool captureOrPromotion, givesCheck;
};

// Call points of the subsystems the search consults: experience store,
// tablebases, books and network.

// The experience store offers a record of this position as if the hash held it;
// in non-PV nodes every record deep enough also teaches the histories. Returns the
// record taken as the node's hash move and value, if any.
struct AdoptedRecord {
  Move move;
  Value value;
};

std::optional<AdoptedRecord> adopt_experience(const NodeContext& node) {

  Position& pos = node.pos;
  Stack* const ss = node.ss;
  HashEntry* const tte = node.tte;
  const Key posKey = node.posKey;
  const Depth depth = node.depth;
  const Value beta = node.beta;

  const Experience::ExpEntryEx* e = Experience::probe(posKey);
  if (!e)
    return std::nullopt;

  Thread* thisThread = node.thread;
  std::optional<AdoptedRecord> adoptedRecord;
  const int ply = ss->ply;
  const bool probedHit = ss->ttHit;
  const Depth probedDepth = tte->depth();
  const Square prevSq = to_sq((ss - 1)->currentMove);
  const bool priorCapture = pos.captured_piece();
  bool adopted = false;

  for (; e; e = e->next)
  {
    Move m = e->record_move();
    if (e->depth < depth
        || std::abs(e->value) > VALUE_MATE
        || !Experience::is_playable(pos, m))
      continue;

    Value v = value_from_tt(Value(e->value), ply, pos.rule50_count());

    if (!adopted && (!probedHit || e->depth > probedDepth))
    {
      adopted = true;
      store_adopted(tte, thisThread->tt->generation(), posKey, *e, v, ply, beta);
      ss->ttHit = true;
      ss->ttPv = true;
      adoptedRecord = AdoptedRecord{ m, v };
    }

    if (node.pvNode)
    {
      if (adopted)
        break;
      continue;
    }

    int bonus = history_bonus(e->depth);
    bool quiet = !pos.capture_or_promotion(m);
    if (v >= beta)
    {
      if (quiet)
        update_quiet_stats(*thisThread, pos, ss, m, bonus, e->depth);

      if ((ss - 1)->moveCount <= 2 && !priorCapture)
        update_continuation_histories(ss - 1, pos.piece_on(prevSq), prevSq,
                                      -history_bonus(e->depth + 1));
    }
    else if (quiet)
    {
      thisThread->quietHistory[pos.side_to_move()][from_to(m)] << -bonus;
      update_continuation_histories(ss, pos.moved_piece(m), to_sq(m), -bonus);
    }
  }
  return adoptedRecord;
}

// Probes the tablebases at an inner node: the node's value when it returns with it.
std::optional<Value> probe_tablebases(const NodeContext& node) {

  Position& pos = node.pos;
  const Stack* const ss = node.ss;
  const Depth depth = node.depth;

  int pieceCount = pos.count<ALL_PIECES>();

  if (!Tablebases::Cardinality
      || pieceCount > Tablebases::Cardinality
      || (pieceCount == Tablebases::Cardinality && depth < Tablebases::ProbeDepth)
      || pos.rule50_count() != 0
      || pos.can_castle(ANY_CASTLING))
    return std::nullopt;

  Thread* thisThread = node.thread;
  Tablebases::ProbeState err;
  Tablebases::WDLScore wdl = Tablebases::probe_wdl(pos, &err);

  // Probes can be slow: the time check runs at the next node
  if (thisThread == thisThread->pool->main())
    thisThread->pool->main()->callsCnt = 0;

  if (err == Tablebases::FAIL)
    return std::nullopt;

  thisThread->tbHits.fetch_add(1, std::memory_order_relaxed);

  int drawScore = Tablebases::UseRule50 ? 1 : 0;
  bool loss = wdl<-drawScore, win = wdl> drawScore;
  int plyPenalty = ss->ply * PawnValueEg / 100;

  const Value value = loss  ? Value(plyPenalty + PawnValueEg * popcount(pos.pieces(pos.side_to_move())) - TbWinValue)
                      : win ? Value(TbWinValue - plyPenalty - PawnValueEg * popcount(pos.pieces(~pos.side_to_move())))
                            : Value(wdl < 0 ? TbBlessedLossValue : VALUE_DRAW);

  if (std::abs(wdl) <= drawScore
      || !ss->ttHit
      || (loss && value + TbBoundMargin < node.beta)
      || (win && value - TbBoundMargin > node.alpha))
  {
    node.tte->save(node.posKey, value_to_tt(value, ss->ply), ss->ttPv,
                   win ? BOUND_LOWER : loss ? BOUND_UPPER
                                            : BOUND_EXACT,
                   depth, MOVE_NONE, VALUE_NONE, thisThread->tt->generation());
    return value;
  }
  return std::nullopt;
}

// A hash cutoff teaches the histories about the hash move and the move that led here.
void update_stats_at_hash_cutoff(const NodeContext& node) {

  Position& pos = node.pos;
  Stack* const ss = node.ss;
  const Move ttMove = node.ttMove;
  const Depth depth = node.depth;
  Thread* thisThread = node.thread;
  const Square prevSq = to_sq((ss - 1)->currentMove);

  if (node.ttValue >= node.beta)
  {
    if (!pos.capture_or_promotion(ttMove))
      update_quiet_stats(*thisThread, pos, ss, ttMove, history_bonus(depth), depth);

    // A quiet move refuted the previous move early
    if ((ss - 1)->moveCount <= 2 && !pos.captured_piece())
      update_continuation_histories(ss - 1, pos.piece_on(prevSq), prevSq, -history_bonus(depth + 1));
  }
  else if (!pos.capture_or_promotion(ttMove))
  {
    int penalty = -history_bonus(depth);
    thisThread->quietHistory[pos.side_to_move()][from_to(ttMove)] << penalty;
    update_continuation_histories(ss, pos.moved_piece(ttMove), to_sq(ttMove), penalty);
  }
}

// Futility pruning of the child: the evaluation beats beta by a margin that grows with depth.
bool futility_prunes_node(const NodeContext& node) {
  return node.depth <= FutilityMaxDepth
         && std::abs(node.alpha) <= FutilityValueLimit
         && node.eval <= FutilityValueLimit
         && node.eval - FutilityMargin * (node.depth - node.improving) >= node.beta;
}

// Null move search with verification: the node's value when passing still fails high
// and a search of the node itself confirms it.
std::optional<Value> null_move_search(const NodeContext& node) {

  Position& pos = node.pos;
  Stack* const ss = node.ss;
  const Value beta = node.beta, eval = node.eval;
  const Depth depth = node.depth;
  const bool improving = node.improving;
  Thread* thisThread = node.thread;

  if ((ss - 1)->currentMove == MOVE_NULL
      || (ss - 1)->statScore > NullMoveStatLimit
      || eval < beta
      || eval < beta - NullMoveDepthMargin * depth - NullMoveImprovingMargin * improving
                  + NullMoveTtPvMargin * ss->ttPv + NullMoveMargin
      || !pos.non_pawn_material(pos.side_to_move())
      || (thisThread->rootDepth >= NullMoveLegalMovesRootDepth && !has_at_least_legal_moves(pos, 6)))
    return std::nullopt;

  Depth R = 4 + depth / 3 + std::min(int(eval - beta) / NullMoveDivisor, 3);
  Depth nullDepth = depth - R;

  // The hash says a search of about this depth fails low
  if (ss->ttHit
      && (node.tte->bound() & BOUND_UPPER)
      && depth > NullMoveHashFailDepth
      && node.ttValue < beta
      && node.tte->depth() >= nullDepth)
    return std::nullopt;

  const NodeState saved = save_node(ss);
  ss->currentMove = MOVE_NULL;
  ss->continuationHistory = thisThread->null_move_continuation();

  pos.do_null_move(node.st);
  Value nullValue = -search<NonPV>(pos, ss + 1, -beta, -beta + 1, nullDepth, !node.cutNode);
  pos.undo_null_move();

  if (nullValue < beta)
    return std::nullopt;

  Value capped = std::min(nullValue, VALUE_TB_WIN_BOUND);

  if (depth < NullMoveQsVerifyDepth && std::abs(beta) <= FutilityValueLimit)
  {
    Value v = qsearch<NonPV>(pos, ss, beta - 1, beta, 0);
    if (v >= beta)
      return capped;
  }

  thisThread->nmpVerifying = true;
  Value v = search<NonPV>(pos, ss, beta - 1, beta, nullDepth, false);
  thisThread->nmpVerifying = false;

  if (v >= beta)
    return capped;

  // The verification searched this very node: take back what it changed
  restore_node(ss, saved);
  return std::nullopt;
}

// ProbCut: a good capture that beats beta by a margin at reduced depth gives the node's
// value.
std::optional<Value> probcut(const NodeContext& node) {

  Position& pos = node.pos;
  Stack* const ss = node.ss;
  const Depth depth = node.depth;
  const bool cutNode = node.cutNode;

  if (depth < ProbCutMinDepth
      || std::abs(node.beta) >= VALUE_TB_WIN_BOUND
      || (ss->ttHit && node.tte->depth() >= depth - 3))
    return std::nullopt;

  Thread* thisThread = node.thread;
  const Value probCutBeta = node.beta + ProbCutMargin - ProbCutImproving * node.improving;
  MovePicker mp(pos, node.ttMove, probCutBeta - ss->staticEval, &thisThread->captureHistory);
  int probCutCount = 0;
  const bool ttPv = ss->ttPv;
  ss->ttPv = false;
  Move move;

  while (probCutCount < (cutNode ? 4 : 2)
         && (move = mp.next_move()) != MOVE_NONE)
  {
    probCutCount++;

    ss->currentMove = move;
    ss->continuationHistory = &thisThread->continuationHistory[ss->inCheck]
                                                              [pos.capture_or_promotion(move)]
                                                              [pos.moved_piece(move)]
                                                              [to_sq(move)];

    pos.do_move(move, node.st);

    // A preliminary quiescence search checks that the move holds
    Value value = -qsearch<NonPV>(pos, ss + 1, -probCutBeta, -probCutBeta + 1, 0);

    if (value >= probCutBeta)
      value = -search<NonPV>(pos, ss + 1, -probCutBeta, -probCutBeta + 1, depth - 4, !cutNode);

    pos.undo_move(move);

    if (value >= probCutBeta)
    {
      Value capped = std::min(value, VALUE_TB_WIN_BOUND);
      ss->ttPv = ttPv;
      node.tte->save(node.posKey, value_to_tt(capped, ss->ply), ttPv, BOUND_LOWER,
                     depth - 3, move, ss->staticEval, thisThread->tt->generation());
      return capped;
    }
  }

  ss->ttPv = ttPv;
  return std::nullopt;
}

// Pruning before the moves of a zero-window node: the node's value, if it returns
// without searching its moves.
std::optional<Value> prune_before_moves(const NodeContext& node) {

  const bool kingDanger = node.thread->rootDepth > KingDangerRootDepth && node.pos.king_danger();

  if (!kingDanger && futility_prunes_node(node))
    return node.eval;

  if (!kingDanger)
    if (std::optional<Value> v = null_move_search(node))
      return v;

  return probcut(node);
}

// Pruning of a move at shallow depth in a zero-window node, which still has moves to
// spare and a move that does not lose.
bool prunes_move_at_shallow_depth(const NodeContext& node, const MoveContext& m) {

  const Position& pos = node.pos;
  const Stack* const ss = node.ss;
  const Move move = m.move;
  const Depth depth = node.depth;
  const bool givesCheck = m.givesCheck;
  const PieceDestHistory* const* contHist = node.contHist;
  const Piece movedPiece = m.movedPiece;
  const Square to = to_sq(move);
  int lmrDepth = depth - 1 - reduction(node.improving, depth, m.moveCount);

  if (!m.captureOrPromotion && !givesCheck)
  {
    lmrDepth = std::max(lmrDepth, 0);

    // Continuation history based pruning
    if (lmrDepth <= 4
        && (*contHist[0])[movedPiece][to]
               + (*contHist[1])[movedPiece][to]
               + (*contHist[3])[movedPiece][to]
             < ContHistPruneMargin - ContHistPruneMargin * depth)
      return true;

    // Futility pruning: parent node
    if (lmrDepth <= 2
        && !ss->inCheck
        && node.alpha >= ss->staticEval + ParentFutilityDepthMargin * lmrDepth + ParentFutilityMargin)
      return true;

    return !pos.see_ge(move, Value(-SeeQuietMargin * lmrDepth * (lmrDepth + 1)));
  }

  if (lmrDepth < 1
      && !givesCheck
      && node.thread->captureHistory[movedPiece][to][type_of(pos.piece_on(to))] < 0)
    return true;

  return !pos.see_ge(move, Value(-SeeCaptureMargin * depth));
}

// What move_extension decides for a move.
struct Extension {
  Depth plies = 0;
  std::optional<Value> cutoff; // A multi-cut: the node returns this value at once
  bool singular = false;       // The hash move proved singular...
  bool singularQuiet = false;  // ... and is quiet
  bool doubled = false;        // The extension is a double one
};

// The extension of a move, or a multi-cut: the hash move is not singular and several
// moves fail high, so the node does as well.
template<NodeType nodeType>
Extension move_extension(const NodeContext& node, const MoveContext& m) {

  constexpr bool PvNode = nodeType != NonPV;
  constexpr bool rootNode = nodeType == Root;

  Position& pos = node.pos;
  Stack* const ss = node.ss;
  const Move move = m.move, ttMove = node.ttMove;
  const Depth depth = node.depth;
  const Value beta = node.beta;
  const bool cutNode = node.cutNode, cycle = node.cycle;
  const SingularTest& singular = node.singular;
  Extension ext;

  const bool checkExtension = m.givesCheck && std::abs(ss->staticEval) > CheckExtensionEval;

  if (rootNode)
  {
    ext.plies = depth > 6 && checkExtension;
    return ext;
  }

  // Shallow nodes extend only on a cycle path
  if (PvNode ? (depth < 7 || cycle) : depth < 7)
  {
    ext.plies = cycle && (PvNode || depth < 5) ? 2 : 0;
    return ext;
  }

  ext.plies = checkExtension;
  if (!singular.eligible || move != ttMove)
    return ext;

  // Singular extension: is the hash move much better than every other?
  const NodeState saved = save_node(ss);
  ss->excludedMove = move;
  Value value = search<NonPV>(pos, ss, singular.beta - 1, singular.beta, singular.depth,
                              PvNode ? false : cutNode);
  ss->excludedMove = MOVE_NONE;
  restore_node(ss, saved);

  if (value < singular.beta)
  {
    ext.singular = true;
    ext.singularQuiet = !(ttMove && pos.capture_or_promotion(ttMove));

    if (!PvNode
        && value < singular.beta - SingularMargin
        && ss->doubleExtensions < MaxDoubleExtensions)
    {
      ext.doubled = true;
      ext.plies = 2;
      return ext;
    }
    ext.plies = 1;
    return ext;
  }

  // Multi-cut: several moves fail high, so this node will as well
  if (!PvNode && (ss->ply % 2 == 0 || (ss - 1)->moveCount <= 1))
  {
    if (singular.beta >= beta)
    {
      ext.plies = 0;
      ext.cutoff = std::min(singular.beta, VALUE_TB_WIN_BOUND);
      return ext;
    }

    if (node.ttValue >= beta)
    {
      ss->excludedMove = ttMove;
      value = search<NonPV>(pos, ss, beta - 1, beta, (depth + 3) / 2, cutNode);
      ss->excludedMove = MOVE_NONE;
      restore_node(ss, saved);

      if (value >= beta)
      {
        ext.plies = 0;
        ext.cutoff = beta;
        return ext;
      }
    }
  }

  return ext;
}

// The late move reduction of a move already made (the position is the child's); also
// stores the move's history score in ss->statScore.
template<NodeType nodeType>
Depth late_move_reduction(const NodeContext& node, const MoveContext& m, Depth newDepth) {

  constexpr bool PvNode = nodeType != NonPV;
  constexpr bool rootNode = nodeType == Root;

  const Position& pos = node.pos;
  Stack* const ss = node.ss;
  const Move move = m.move;
  const Piece movedPiece = m.movedPiece;
  const PieceDestHistory* const* contHist = node.contHist;
  Thread* thisThread = node.thread;
  Depth r = reduction(node.improving, node.depth, m.moveCount);
  const bool hitsHigh = thisThread->ttHitAverage > HitAverageHigh;
  const bool kingDanger = thisThread->rootDepth > KingDangerRootDepth && pos.king_danger();
  const Color us = ~pos.side_to_move();

  ss->statScore = thisThread->quietHistory[us][from_to(move)]
                  + (*contHist[0])[movedPiece][to_sq(move)]
                  + (*contHist[1])[movedPiece][to_sq(move)]
                  + (*contHist[3])[movedPiece][to_sq(move)]
                  - StatScoreOffset;

  if (!PvNode)
  {
    r -= ((ss - 1)->moveCount == 1) + hitsHigh;
    if (ss->ttPv)
      r -= 2;
    r -= kingDanger;
    r -= node.singularQuietLMR;
    r -= (ss - 1)->moveCount > LateParentMoveCount;
    if (node.cutNode && move != ss->killers[0])
      r += 2;
    r += node.ttCapture;
    r -= ss->statScore / StatScoreDivisor;
    if ((ss - 1)->moveCount >= 2)
      r -= int(newDepth / (ss->ply / ReductionPlyScale + ReductionPlyBase));
  }
  else
  {
    r -= 1 + hitsHigh;
    if (ss->ttPv && !node.likelyFailLow)
      r -= 2;
    r -= kingDanger;
    r += node.ttCapture;
    r -= ss->statScore / StatScoreDivisor;
    if (!rootNode)
      r -= node.singularQuietLMR;
    r -= (ss - 1)->moveCount > LateParentMoveCount;
  }

  return r;
}

// Step 1: the node is counted and its selective depth noted; the main thread checks
// its time.
void set_up_node(const NodeContext& node) {

  Stack* const ss = node.ss;
  Thread* const thisThread = node.thread;
  const int ply = ss->ply;
  ss->inCheck = node.pos.checkers();
  ss->moveCount = 0;

  if (thisThread == thisThread->pool->main())
    static_cast<MainThread*>(thisThread)->check_time();

  thisThread->nodes.fetch_add(1);

  if (node.pvNode && thisThread->selDepth < ply + 1)
    thisThread->selDepth = ply + 1;
}

// The histories a node teaches on entry: the early-ply history of the move that led
// here, and the running average of hash hits.
void update_entry_statistics(const NodeContext& node, Piece priorCapture) {

  const Stack* const ss = node.ss;
  Thread* const thisThread = node.thread;
  const Depth depth = node.depth;
  const int ply = ss->ply;

  // Step 3. Early-ply history of the move that led here
  if (depth > EarlyPlyHistoryDepth
      && ss->ttPv
      && ply <= EarlyPlyHistoryPly
      && !priorCapture
      && is_ok((ss - 1)->currentMove))
    thisThread->earlyPlyHistory[ply - 1][from_to((ss - 1)->currentMove)] << history_bonus(depth - 5);

  // Step 4. Running average of hash hits
  thisThread->ttHitAverage = thisThread->ttHitAverage * (HitAverageWindow - 1) / HitAverageWindow
                             + HitAverageResolution * ss->ttHit;
}

// A zero-window node returns the hash value when the entry is deep enough and its bound
// applies; depth and bound are the entry's as probed.
bool takes_hash_cutoff(const NodeContext& node, Depth ttDepth, Bound ttBound) {

  const Value ttValue = node.ttValue, beta = node.beta;
  return !node.pvNode
         && node.ss->ttHit
         && !node.cycle
         && node.pos.rule50_count() <= Rule50NoCutoff
         && ttDepth >= node.depth
         && ttValue != VALUE_NONE // Possible in case of TT access race
         && (beta <= VALUE_DRAW || ttValue != VALUE_DRAW)
         && (ttBound & (ttValue >= beta ? BOUND_LOWER : BOUND_UPPER));
}

// The static evaluation of a node not in check, stored in its stack entry and, without a
// hash entry, in the table; a quiet previous move is judged by how the evaluation swung.
Value evaluate_node(const NodeContext& node, bool excluded, Piece priorCapture) {

  const Position& pos = node.pos;
  Stack* const ss = node.ss;
  Thread* const thisThread = node.thread;

  Value eval = damped_static_eval(pos, ss, node.tte, node.ttValue, node.cycle);
  ss->staticEval = eval;

  if (!ss->ttHit && !excluded)
    node.tte->save(node.posKey, VALUE_NONE, ss->ttPv, BOUND_NONE, NO_DEPTH, MOVE_NONE, eval,
                   thisThread->tt->generation());

  if (is_ok((ss - 1)->currentMove) && !(ss - 1)->inCheck && !priorCapture)
  {
    int bonus = std::clamp(-EvalSwingScale * node.depth * int((ss - 1)->staticEval + eval),
                           -EvalSwingLimit, EvalSwingLimit);
    thisThread->quietHistory[~pos.side_to_move()][from_to((ss - 1)->currentMove)] << bonus;
  }
  return eval;
}

// The singular test of the node's hash move: whether it applies, and its window and depth.
SingularTest singular_test(const NodeContext& node, bool rootNode, bool excluded) {

  const HashEntry* const tte = node.tte;
  const Depth depth = node.depth;
  return { !rootNode
             && node.ttMove
             && !excluded
             && node.ttValue != VALUE_NONE
             && (tte->bound() & BOUND_LOWER)
             && std::abs(node.beta) < VALUE_TB_WIN_BOUND
             && tte->depth() >= depth - 3,
           std::max(node.ttValue - SingularDepthMargin * depth, VALUE_TB_LOSS_BOUND),
           (depth - 1) / 2 };
}

// A checking move that leaves no reply is a mate in one, taken without a search.
Value mate_in_one(const NodeContext& node, const MoveContext& m) {

  Stack* const ss = node.ss;
  const Value value = mate_in(ss->ply + 1);

  ss->currentMove = m.move;
  ss->continuationHistory = &node.thread->continuationHistory[ss->inCheck]
                                                             [m.captureOrPromotion]
                                                             [m.movedPiece]
                                                             [to_sq(m.move)];

  if (node.pvNode && (m.moveCount == 1 || (value > node.alpha && value < node.beta)))
  {
    (ss + 1)->pv = node.childPv;
    (ss + 1)->pv[0] = MOVE_NONE;
  }
  return value;
}

// The end of a node: it stays on the PV if its child does, and its result goes into the
// hash table unless it is an excluded-move search or a later MultiPV line at the root.
void store_node_result(const NodeContext& node, Value bestValue, Move bestMove, bool store) {

  Stack* const ss = node.ss;
  const Depth depth = node.depth;

  // Step 26. The node stays on the PV if its child does
  if (bestValue <= node.alpha)
    ss->ttPv = ss->ttPv || ((ss - 1)->ttPv && depth > 3);
  else if (depth > 3)
    ss->ttPv = ss->ttPv && (ss + 1)->ttPv;

  // Step 27. Store
  if (store)
    node.tte->save(node.posKey, value_to_tt(bestValue, ss->ply), ss->ttPv,
                   bestValue >= node.beta ? BOUND_LOWER : node.pvNode && bestMove ? BOUND_EXACT
                                                                                  : BOUND_UPPER,
                   depth, bestMove, ss->staticEval, node.thread->tt->generation());
}

// Steps 6 and 7 of a node below the root: the value of a draw, of the ply limit, of a
// stopped search or of mate distance pruning, when one of them ends the node.
std::optional<Value> ends_by_rule(const NodeContext& node) {

  const int ply = node.ss->ply;

  // Step 6. Draws and limits
  Value v = draw_or_ply_limit(node.pos, node.ss);
  if (v != VALUE_NONE)
    return v;

  if (node.thread->stopped())
    return VALUE_DRAW;

  // Step 7. Mate distance pruning
  if (node.alpha >= mate_in(ply + 1))
    return mate_in(ply + 1);

  return std::nullopt;
}

// A PV node whose hash entry says a search of this depth failed low.
bool likely_fails_low(const NodeContext& node) {
  return node.pvNode
         && node.ttMove
         && node.ss->ttHit
         && (node.tte->bound() & BOUND_UPPER)
         && node.tte->depth() >= node.depth;
}

// At the root the moves of the current tablebase group are searched, and after a while
// the main thread tells which move it is on.
bool searches_root_move(const NodeContext& node, Move move, int moveNumber) {

  Thread* const thisThread = node.thread;
  if (!std::count(thisThread->rootMoves.begin() + thisThread->pvIdx,
                  thisThread->rootMoves.begin() + thisThread->pvLast, move))
    return false;

  if (thisThread == Threads.main() && Time.elapsed() > InfoDelayMs)
    sync_cout << "info depth " << node.depth
              << " currmove " << UCI::move(move, node.pos.is_chess960())
              << " currmovenumber " << moveNumber + thisThread->pvIdx << sync_endl;
  return true;
}

// A move of the moves loop, made, searched and taken back: the reduced search when the
// late move reduction applies, the zero-window search, and the full-window search of the
// first move and of moves that land inside the window. Returns the move's value.
template<NodeType nodeType>
Value search_move(const NodeContext& node, const MoveContext& m, Depth newDepth) {

  constexpr bool PvNode = nodeType != NonPV;
  constexpr bool rootNode = nodeType == Root;

  Position& pos = node.pos;
  Stack* const ss = node.ss;
  Thread* const thisThread = node.thread;
  const Move move = m.move;
  const Piece movedPiece = m.movedPiece;
  const bool captureOrPromotion = m.captureOrPromotion;
  const int moveCount = m.moveCount;
  const Value alpha = node.alpha, beta = node.beta;
  const Depth depth = node.depth;
  const bool cutNode = node.cutNode;
  Value value = -VALUE_INFINITE;

  // Speculative prefetch as early as possible
  Key nextKey = pos.key_after(move);
  prefetch(thisThread->tt->cluster_of(nextKey));
  Experience::prefetch(nextKey);

  ss->currentMove = move;
  ss->continuationHistory = &thisThread->continuationHistory[ss->inCheck]
                                                            [captureOrPromotion]
                                                            [movedPiece]
                                                            [to_sq(move)];

  pos.do_move(move, node.st, m.givesCheck);

  // Step 21. Late move reduction
  const bool lmrAllowed = !PvNode
                            ? (!captureOrPromotion || (cutNode && (ss - 1)->moveCount >= 2))
                            : (!captureOrPromotion && (ss->ply >= 2 || thisThread->id() % 4 != 3));

  const bool doLMR = !thisThread->fullSearch
                     && depth >= 3
                     && !node.cycle
                     && moveCount > (rootNode ? 3 : 1)
                     && !m.givesCheck
                     && depth < thisThread->selDepth
                     && lmrAllowed;

  if (doLMR)
  {
    Depth r = late_move_reduction<nodeType>(node, m, newDepth);

    const int deeper = r < -1
                       && (!PvNode ? moveCount <= 5 && !node.doubleExtension
                                   : moveCount <= 5 || depth > 6);
    Depth d = std::clamp(newDepth - r, 1, newDepth + deeper);

    value = -search<NonPV>(pos, ss + 1, -(alpha + 1), -alpha, d, true);

    // Step 22. A reduced move that beats alpha is searched again at full depth
    if (value > alpha && d < newDepth)
    {
      value = -search<NonPV>(pos, ss + 1, -(alpha + 1), -alpha, newDepth,
                             PvNode ? true : !cutNode);

      if (!captureOrPromotion)
      {
        int bonus = value > alpha ? history_bonus(newDepth)
                                  : -history_bonus(newDepth);
        update_continuation_histories(ss, movedPiece, to_sq(move), bonus);
      }
    }
  }
  else if (!PvNode)
    value = -search<NonPV>(pos, ss + 1, -(alpha + 1), -alpha, newDepth, !cutNode);

  else if (moveCount > 1 || thisThread->fullSearch)
    value = -search<NonPV>(pos, ss + 1, -(alpha + 1), -alpha, newDepth, true);

  // Full-window search of the first move and of moves that landed inside the window
  if (PvNode && (moveCount == 1 || (value > alpha && value < beta)))
  {
    (ss + 1)->pv = node.childPv;
    (ss + 1)->pv[0] = MOVE_NONE;

    value = -search<PV>(pos, ss + 1, -beta, -alpha,
                        std::min(newDepth, rootNode ? depth : depth + 1), false);
  }

  pos.undo_move(move);

  assert(value > -VALUE_INFINITE && value < VALUE_INFINITE);
  return value;
}

// At the root a move's result goes into its root move: the score and line of the first
// move and of a new best move, the lowest value for the others.
void update_root_move(const NodeContext& node, Move move, int moveCount, Value value) {

  Thread* const thisThread = node.thread;
  RootMove& rm = *std::find(thisThread->rootMoves.begin(),
                            thisThread->rootMoves.end(), move);

  if (moveCount == 1 || value > node.alpha)
  {
    rm.score = value;
    rm.selDepth = thisThread->selDepth;
    rm.pv.resize(1);

    for (Move* m = (node.ss + 1)->pv; m && *m != MOVE_NONE; ++m)
      rm.pv.push_back(*m);

    if (moveCount > 1)
      thisThread->bestMoveChanges.fetch_add(1);
  }
  else
    // All other moves but the PV are set to the lowest value
    rm.score = -VALUE_INFINITE;
}

} // namespace


// The alpha-beta search of one node, PV or zero-window, and the root.
template<NodeType nodeType>
Value search(Position& pos, Stack* ss, Value alphaIn, Value betaIn, Depth depthIn, bool cutNodeIn) {

  constexpr bool PvNode = nodeType != NonPV;
  constexpr bool rootNode = nodeType == Root;

  if (depthIn < 1)
    return qsearch<(PvNode ? PV : NonPV)>(pos, ss, alphaIn, betaIn, 0);

  assert(-VALUE_INFINITE <= alphaIn && alphaIn < betaIn && betaIn <= VALUE_INFINITE);
  assert(PvNode || (alphaIn == betaIn - 1));
  assert(!(PvNode && cutNodeIn));

  Move pv[MAX_PLY + 1], capturesSearched[32], quietsSearched[64];
  StateInfo st;

  // Cycle extensions can grow the depth along a line; it must stay storable and
  // inside the reduction table.
  NodeContext node = { pos, ss, thread_of(pos), st, PvNode, alphaIn, betaIn,
                       std::min(depthIn, MAX_PLY - 1), cutNodeIn };

  // The node's variables live in its context, where its steps read them
  Value& alpha = node.alpha;
  const Value beta = node.beta;
  Depth& depth = node.depth;
  Move& ttMove = node.ttMove;
  Value& ttValue = node.ttValue;
  Value& eval = node.eval;
  bool& improving = node.improving;
  bool& cycle = node.cycle;

  Move move, bestMove;
  Value bestValue, value;
  bool moveCountPruning = false;
  int moveCount = 0, captureCount = 0, quietCount = 0;

  // Step 1. Node set-up
  Thread* thisThread = node.thread;
  const Color us = pos.side_to_move();
  const int ply = ss->ply;
  set_up_node(node);

  // Step 2. Hash probe
  const Move excludedMove = ss->excludedMove;
  const Key posKey = node.posKey = excludedMove == MOVE_NONE ? pos.key() : pos.key() ^ mix_key(excludedMove);
  HashEntry* const tte = node.tte = thisThread->tt->probe(posKey, ss->ttHit);
  ttValue = ss->ttHit ? value_from_tt(tte->value(), ply, pos.rule50_count()) : VALUE_NONE;
  ttMove = rootNode    ? thisThread->rootMoves[thisThread->pvIdx].pv[0]
           : ss->ttHit ? tte->move()
                       : MOVE_NONE;

  // A loaded hash file or a torn slot may hold any bits: a hash move counts only when pseudo-legal
  if (!rootNode && ttMove && !pos.pseudo_legal(ttMove))
    ttMove = MOVE_NONE;

  if (!excludedMove)
    ss->ttPv = PvNode || (ss->ttHit && tte->is_pv());

  const Square prevSq = to_sq((ss - 1)->currentMove);
  const Piece priorCapture = pos.captured_piece();

  // Steps 3 and 4
  update_entry_statistics(node, priorCapture);

  if (!rootNode)
  {
    // Step 5. Upcoming repetition: a draw is in reach
    if (draw_in_reach(pos, ply))
    {
      if (beta > VALUE_DRAW)
      {
        alpha = std::max(alpha, VALUE_DRAW);
        cycle = true;
      }
      else
      {
        tte->save(posKey, VALUE_DRAW, ss->ttPv, BOUND_UPPER, depth, MOVE_NONE, VALUE_NONE,
                  thisThread->tt->generation());
        return VALUE_DRAW;
      }
    }

    // Steps 6 and 7
    if (std::optional<Value> v = ends_by_rule(node))
      return *v;
  }

  // Step 8. Child initialisation
  (ss + 1)->ttPv = false;
  (ss + 1)->excludedMove = MOVE_NONE;
  (ss + 2)->killers[0] = (ss + 2)->killers[1] = MOVE_NONE;
  ss->doubleExtensions = (ss - 1)->doubleExtensions;
  (ss + 2)->statScore = 0;

  // Step 9. Experience seeding; the cutoff still reads the depth and bound as probed
  const Depth ttDepth = tte->depth();
  const Bound ttBound = tte->bound();
  if (!excludedMove)
    if (std::optional<AdoptedRecord> adopted = adopt_experience(node))
    {
      ttMove = adopted->move;
      ttValue = adopted->value;
    }

  // Step 10. Hash cutoff
  if (takes_hash_cutoff(node, ttDepth, ttBound))
  {
    if (ttMove)
      update_stats_at_hash_cutoff(node);

    return ttValue;
  }

  // Step 11. Tablebase probe
  if (!rootNode)
    if (std::optional<Value> tbValue = probe_tablebases(node))
      return *tbValue;

  // Step 12. Static evaluation
  if (ss->inCheck)
    ss->staticEval = eval = VALUE_NONE;
  else
    eval = evaluate_node(node, excludedMove, priorCapture);

  // Step 13. Brute force: no pruning, reduction or extension
  if (thisThread->fullSearch)
    improving = true;
  else
  {
    // Step 14. Improving
    improving = (ss - 2)->staticEval != VALUE_NONE ? ss->staticEval > (ss - 2)->staticEval
                                                   : ss->staticEval > (ss - 4)->staticEval || (ss - 4)->staticEval == VALUE_NONE;

    // Step 15. Pruning before the moves
    if (!PvNode
        && !excludedMove
        && !cycle
        && !thisThread->nmpVerifying
        && std::abs(eval) <= NodePruningEvalLimit)
      if (std::optional<Value> v = prune_before_moves(node))
        return *v;

    // Step 16. A PV node without a hash move is searched shallower
    if (PvNode && !ttMove && depth >= 6)
      depth -= 2;
  }

  // Step 17. Move loop set-up
  node.ttCapture = ttMove && pos.capture_or_promotion(ttMove);

  const PieceDestHistory* contHist[] = { (ss - 1)->continuationHistory, (ss - 2)->continuationHistory,
                                         nullptr, (ss - 4)->continuationHistory,
                                         nullptr, (ss - 6)->continuationHistory };
  node.contHist = contHist;
  node.childPv = pv;

  Move countermove = thisThread->counterMoves[pos.piece_on(prevSq)][prevSq];

  MovePicker mp(pos, ttMove, depth, &thisThread->quietHistory,
                &thisThread->earlyPlyHistory,
                &thisThread->captureHistory,
                contHist,
                countermove,
                ss->killers,
                ply);

  value = bestValue = -VALUE_INFINITE;
  bestMove = MOVE_NONE;

  node.likelyFailLow = likely_fails_low(node);

  node.singular = singular_test(node, rootNode, excludedMove);

  // Step 18. Loop through all legal moves until no moves remain or a beta cutoff occurs
  while ((move = mp.next_move(moveCountPruning)) != MOVE_NONE)
  {
    assert(is_ok(move));

    if (move == excludedMove)
      continue;

    if (rootNode && !searches_root_move(node, move, moveCount + 1))
      continue;

    ss->moveCount = ++moveCount;

    if (PvNode)
      (ss + 1)->pv = nullptr;

    const bool captureOrPromotion = pos.capture_or_promotion(move);
    const Piece movedPiece = pos.moved_piece(move);
    const bool givesCheck = pos.gives_check(move);

    const MoveContext m = { move, movedPiece, moveCount, captureOrPromotion, givesCheck };

    // Mate in one: no need to search a checking move that leaves no reply
    if (givesCheck && is_mate_after(pos, move))
      value = mate_in_one(node, m);
    else
    {
      Depth newDepth = depth - 1;

      if (!thisThread->fullSearch)
      {
        // Step 19. Pruning at shallow depth
        if (!PvNode
            && bestValue > VALUE_TB_LOSS_BOUND
            && pos.non_pawn_material(us))
        {
          moveCountPruning = moveCount >= futility_move_count(improving, depth);

          if (prunes_move_at_shallow_depth(node, m))
            continue;
        }

        // Step 20. Extensions
        const Extension extension = move_extension<nodeType>(node, m);
        if (extension.cutoff)
          return *extension.cutoff;

        if (extension.singular)
          node.singularQuietLMR = extension.singularQuiet;
        node.doubleExtension |= extension.doubled;

        ss->doubleExtensions = (ss - 1)->doubleExtensions + (extension.plies == 2);
        newDepth += extension.plies;
      }

      // Steps 21 and 22
      value = search_move<nodeType>(node, m, newDepth);

      // A stopped search returns at once; the driver discards its result
      if (thisThread->stopped())
        return VALUE_ZERO;
    }

    // Step 23. The move's result
    if (rootNode)
      update_root_move(node, move, moveCount, value);

    if (value > bestValue)
    {
      bestValue = value;

      if (value > alpha)
      {
        bestMove = move;

        if (PvNode && !rootNode)
          update_pv(ss->pv, move, (ss + 1)->pv);

        if (value >= beta)
          break;

        alpha = value; // Update alpha! Always alpha < beta
      }
    }

    if (move != bestMove)
    {
      if (captureOrPromotion && captureCount < 32)
        capturesSearched[captureCount++] = move;

      else if (!captureOrPromotion && quietCount < 64)
        quietsSearched[quietCount++] = move;
    }
  }

  // Step 24. No legal move: mate or stalemate
  if (!moveCount)
    bestValue = excludedMove  ? alpha
                : ss->inCheck ? mated_in(ply)
                              : VALUE_DRAW;

  // Step 25. Statistics
  if (bestMove)
    update_all_stats(*thisThread, pos, ss, bestMove, bestValue, beta, prevSq,
                     quietsSearched, quietCount, capturesSearched, captureCount, depth);

  else if (!priorCapture && (PvNode || depth >= 3))
    update_continuation_histories(ss - 1, pos.piece_on(prevSq), prevSq, history_bonus(depth));

  // Steps 26 and 27
  store_node_result(node, bestValue, bestMove, !excludedMove && !(rootNode && thisThread->pvIdx));

  assert(bestValue > -VALUE_INFINITE && bestValue < VALUE_INFINITE);

  return bestValue;
}


void init() {

  Reductions[0] = 0;
  for (int i = 1; i < MAX_MOVES; ++i)
    Reductions[i] = int(ReductionScale * std::log(i));
}


int reduction_entry(int i) {
  return Reductions[i];
}


// Writes an experience record the node adopts into its hash slot; value is the record's
// value as seen from the node at ply and goes back into the table's own frame.
void store_adopted(HashEntry* tte, uint8_t generation, Key key, const Experience::ExpEntryEx& e, Value value, int ply, Value beta) {
  tte->save(key, value_to_tt(value, ply), true, value < beta ? BOUND_EXACT : BOUND_LOWER,
            e.depth, e.record_move(), VALUE_NONE, generation);
}


template Value search<NonPV>(Position&, Stack*, Value, Value, Depth, bool);
template Value search<PV>(Position&, Stack*, Value, Value, Depth, bool);
template Value search<Root>(Position&, Stack*, Value, Value, Depth, bool);

} // namespace Search

} // namespace Kordavin
