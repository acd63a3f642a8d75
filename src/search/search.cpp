#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <thread>
#include <chrono>

#include "evaluation/evaluate.h"
#include "evaluation/evaluate_nnue.h"
#include "stores/experience.h"
#include "board/misc.h"
#include "board/move_generation.h"
#include "search/move_ordering.h"
#include "stores/polybook.h"
#include "board/position.h"
#include "search/search.h"
#include "search/tb_root_ranking.h"
#include "search/thread.h"
#include "search/time_management.h"
#include "search/tt.h"
#include "board/notation.h"
#include "board/options.h"

namespace Kordavin {

namespace Search {

LimitsType Limits;
int openingVariety;
int multiPvSearch;

} // namespace Search

using namespace Search;

namespace {

// Node search tunables
constexpr double   ReductionScale              = 21.9;
constexpr int      ReductionRound              = 534;
constexpr int      ReductionNotImproving       = 904;
constexpr int      FutilityMargin              = 214;
constexpr int      FutilityMaxDepth            = 5;
constexpr int      NullMoveStatLimit           = 23766;
constexpr int      NullMoveDivisor             = 205;
constexpr int      ProbCutMargin               = 209;
constexpr int      ProbCutImproving            = 44;
constexpr int      SingularMargin              = 93;
constexpr int      StatScoreOffset             = 4923;
constexpr int      StatScoreDivisor            = 14721;
constexpr uint64_t HitAverageWindow            = 4096;
constexpr uint64_t HitAverageResolution        = 1024;
constexpr uint64_t HitAverageHigh              = 2199552;
constexpr int      Rule50NoCutoff              = 87;
constexpr int      EarlyPlyHistoryDepth        = 12; // deeper nodes near the root teach the early-ply history
constexpr int      EarlyPlyHistoryPly          = 4;
constexpr int      EvalSwingScale              = 4; // the previous quiet move's bonus per depth and eval swing
constexpr int      EvalSwingLimit              = 1000;
constexpr int      NodePruningEvalLimit        = 19999; // no pruning before the moves beyond this evaluation
constexpr int      FutilityValueLimit          = 9999;
constexpr int      KingDangerRootDepth         = 10; // king danger counts from this root depth on
constexpr int      NullMoveDepthMargin         = 20;
constexpr int      NullMoveImprovingMargin     = 22;
constexpr int      NullMoveTtPvMargin          = 168;
constexpr int      NullMoveMargin              = 159;
constexpr int      NullMoveLegalMovesRootDepth = 11; // from here on, a null move needs six legal moves
constexpr int      NullMoveHashFailDepth       = 10;
constexpr int      NullMoveQsVerifyDepth       = 11; // below, a quiescence search may confirm the null move
constexpr int      ProbCutMinDepth             = 5;
constexpr int      ContHistPruneMargin         = 3000;
constexpr int      ParentFutilityDepthMargin   = 157;
constexpr int      ParentFutilityMargin        = 174;
constexpr int      SeeQuietMargin              = 21;
constexpr int      SeeCaptureMargin            = 218;
constexpr int      CheckExtensionEval          = 100; // checks extend when the evaluation is not balanced
constexpr int      SingularDepthMargin         = 2;
constexpr int      MaxDoubleExtensions         = 3;
constexpr int      LateParentMoveCount         = 13;
constexpr double   ReductionPlyScale           = 2.8;
constexpr double   ReductionPlyBase            = 2.0;
constexpr Key      ExcludedMoveMul             = 0x5851F42D4C957F2DULL;
constexpr Key      ExcludedMoveAdd             = 0x14057B7EF767814FULL;

// Quiescence tunables
constexpr int QsFutilityMargin = 155;

// Driver tunables
constexpr int AspirationDelta   = 17;
constexpr TimePoint InfoDelayMs = 3000;
constexpr int TbScoreShownLimit = 19759; // Scores beyond are mates, shown as such
constexpr int TbWinValue = 21008;          // Tablebase win in the tree, less ply and defenders
constexpr int TbBlessedLossValue = -56;    // A loss the 50-move rule saves
constexpr int TbBoundMargin = 19;          // Hash hits within this of a tablebase bound are kept

enum NodeType { NonPV, PV, Root };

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

// Adds a move and the child's principal variation (which may be absent) to a pv.
void update_pv(Move* pv, Move move, const Move* childPv) {

  for (*pv++ = move; childPv && *childPv != MOVE_NONE; )
      *pv++ = *childPv++;
  *pv = MOVE_NONE;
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

template <NodeType nodeType>
Value search(Position& pos, Stack* ss, Value alpha, Value beta, Depth depth, bool cutNode);

template <NodeType nodeType>
Value qsearch(Position& pos, Stack* ss, Value alpha, Value beta, Depth depth);


// Call points of the subsystems the search consults: experience store,
// tablebases, books and network.

// The experience store offers a record of this position as if the hash held it;
// in non-PV nodes every record deep enough also teaches the histories.
void adopt_experience(Position& pos, Stack* ss, HashEntry* tte, Key posKey, Depth depth, bool pvNode,
                      Value beta, Move& ttMove, Value& ttValue) {

  const Experience::ExpEntryEx* e = Experience::probe(posKey);
  if (!e)
      return;

  Thread* thisThread = thread_of(pos);
  const int ply = ss->ply;
  const bool probedHit = ss->ttHit;
  const Depth probedDepth = tte->depth();
  const Square prevSq = to_sq((ss-1)->currentMove);
  const bool priorCapture = pos.captured_piece();
  bool adopted = false;

  for ( ; e; e = e->next)
  {
      Move m = e->record_move();
      if (   e->depth < depth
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
          ttMove = m;
          ttValue = v;
      }

      if (pvNode)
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

          if ((ss-1)->moveCount <= 2 && !priorCapture)
              update_continuation_histories(ss-1, pos.piece_on(prevSq), prevSq,
                                            -history_bonus(e->depth + 1));
      }
      else if (quiet)
      {
          thisThread->quietHistory[pos.side_to_move()][from_to(m)] << -bonus;
          update_continuation_histories(ss, pos.moved_piece(m), to_sq(m), -bonus);
      }
  }
}

// Probes the tablebases at an inner node; true with value when the node returns.
bool probe_tablebases(Position& pos, Stack* ss, HashEntry* tte, Key posKey, Depth depth,
                      Value alpha, Value beta, Value& value) {

  int pieceCount = pos.count<ALL_PIECES>();

  if (   !Tablebases::Cardinality
      || pieceCount > Tablebases::Cardinality
      || (pieceCount == Tablebases::Cardinality && depth < Tablebases::ProbeDepth)
      || pos.rule50_count() != 0
      || pos.can_castle(ANY_CASTLING))
      return false;

  Thread* thisThread = thread_of(pos);
  Tablebases::ProbeState err;
  Tablebases::WDLScore wdl = Tablebases::probe_wdl(pos, &err);

  // Probes can be slow: the time check runs at the next node
  if (thisThread == thisThread->pool->main())
      thisThread->pool->main()->callsCnt = 0;

  if (err == Tablebases::FAIL)
      return false;

  thisThread->tbHits.fetch_add(1, std::memory_order_relaxed);

  int drawScore = Tablebases::UseRule50 ? 1 : 0;
  bool loss = wdl < -drawScore, win = wdl > drawScore;
  int plyPenalty = ss->ply * PawnValueEg / 100;

  value = loss ? Value(plyPenalty + PawnValueEg * popcount(pos.pieces(pos.side_to_move())) - TbWinValue)
        : win  ? Value(TbWinValue - plyPenalty - PawnValueEg * popcount(pos.pieces(~pos.side_to_move())))
        : Value(wdl < 0 ? TbBlessedLossValue : VALUE_DRAW);

  if (   std::abs(wdl) <= drawScore
      || !ss->ttHit
      || (loss && value + TbBoundMargin < beta)
      || (win && value - TbBoundMargin > alpha))
  {
      tte->save(posKey, value_to_tt(value, ss->ply), ss->ttPv,
                win ? BOUND_LOWER : loss ? BOUND_UPPER : BOUND_EXACT,
                depth, MOVE_NONE, VALUE_NONE, thisThread->tt->generation());
      return true;
  }
  return false;
}

// The root is ranked from the tablebases (scores then come from tbScore).
bool root_in_tablebases() { return Tablebases::RootInTB; }

// The books and the experience book, asked in that order before searching.
Move book_move(Position& pos) {

  for (int i = 0; i < 2; ++i)
  {
      const std::string book = "Book" + std::to_string(i + 1);
      if (   int(Options[book])
          && pos.game_ply() / 2 < int(Options[book + " Depth"]))
          if (Move m = polybook[i].probe(pos, int(Options[book + " BestBookMove"])))
              return m;
  }

  return Experience::probe_book(pos);
}

// The experience store finishes loading before the first search reads it.
void wait_for_experience() { Experience::wait_for_loading_finished(); }

// The network named by the options must be loaded before searching with it.
void verify_network() { Eval::NNUE::verify(); }

// Feeds the result of a search (not a book move) back into the experience store.
void learn_from_search(Thread* bestThread) {

  const RootMove& best = bestThread->rootMoves[0];
  if (best.pv[0] == MOVE_NONE)
      return;

  std::vector<Experience::ThreadResult> others;
  for (Thread* th : Threads)
      if (th != bestThread && !th->rootMoves.empty())
          others.push_back({ th->rootMoves[0].pv[0], th->completedDepth, th->rootMoves[0].score });

  Experience::learn(bestThread->rootPos, best.pv[0], best.score, bestThread->completedDepth, others);
}

// The static evaluation of a node not in check: the hash entry's evaluation (refined by its
// search result when the bound allows), damped as the position nears the fifty-move rule,
// twice on a cycle path.
Value damped_static_eval(const Position& pos, Stack* ss, const HashEntry* tte, Value ttValue, bool cycle) {

  Value e;
  if (ss->ttHit)
  {
      e = tte->eval();
      if (e == VALUE_NONE)
          e = Eval::evaluate(pos);

      if (   ttValue != VALUE_NONE
          && (tte->bound() & (e < ttValue ? BOUND_LOWER : BOUND_UPPER)))
          e = ttValue;
  }
  else
      e = (ss-1)->currentMove != MOVE_NULL ? Eval::evaluate(pos) : -(ss-1)->staticEval;

  int f = std::max(0, 100 - pos.rule50_count());
  Value v = Value(f * int(e) / 100);
  return cycle ? Value(int(v) * f / 100) : v;
}

} // namespace


void Search::init() {

  Reductions[0] = 0;
  for (int i = 1; i < MAX_MOVES; ++i)
      Reductions[i] = int(ReductionScale * std::log(i));
}


int Search::reduction_entry(int i) {
  return Reductions[i];
}


void Search::clear() {

  if (Options["NeverClearHash"])
      return;

  if (!Threads.empty())
      Threads.main()->wait_for_search_finished();

  Time.availableNodes = 0;
  TT.clear();
  Threads.clear();
  Tablebases::init(Options["SyzygyPath"]);

  Experience::save(false); // a rewrite of the file must not hold up "ucinewgame"
  Experience::learningPaused = false;
}


// Mate and tablebase scores are stored relative to the node, not the root.
Value Search::value_to_tt(Value v, int ply) {

  assert(v != VALUE_NONE);

  return  v >= VALUE_TB_WIN_BOUND  ? v + ply
        : v <= VALUE_TB_LOSS_BOUND ? v - ply : v;
}


// Writes an experience record the node adopts into its hash slot; value is the record's
// value as seen from the node at ply and goes back into the table's own frame.
void Search::store_adopted(HashEntry* tte, uint8_t generation, Key key, const Experience::ExpEntryEx& e, Value value, int ply, Value beta) {
  tte->save(key, value_to_tt(value, ply), true, value < beta ? BOUND_EXACT : BOUND_LOWER,
            e.depth, e.record_move(), VALUE_NONE, generation);
}


// A mate that the fifty-move rule could prevent comes back as a plain win.
Value Search::value_from_tt(Value v, int ply, int r50) {

  if (v == VALUE_NONE)
      return VALUE_NONE;

  if (v >= VALUE_TB_WIN_BOUND)
  {
      if (v >= VALUE_MATE_BOUND && VALUE_MATE - v > 99 - r50)
          return VALUE_MATE_BOUND - 1;
      return v - ply;
  }

  if (v <= VALUE_TB_LOSS_BOUND)
  {
      if (v <= VALUE_MATED_BOUND && VALUE_MATE + v > 99 - r50)
          return VALUE_MATED_BOUND + 1;
      return v + ply;
  }

  return v;
}


// The main thread's search: books, iterative deepening, the vote and "bestmove".
void MainThread::search() {

  if (Limits.perft)
  {
      nodes = perft<true>(rootPos, Limits.perft, Limits.perftStop);
      if (Limits.perftStop && *Limits.perftStop)
          sync_cout << "info string Perft stopped: the counts are partial" << sync_endl;
      sync_cout << "\nNodes searched: " << nodes << "\n" << sync_endl;
      return;
  }

  wait_for_experience();

  Color us = rootPos.side_to_move();
  Time.init(Limits, us, rootPos.game_ply());
  TT.new_search();
  verify_network();

  openingVariety = int(Options["Variety"]);
  multiPvSearch = int(Options["multiPV Search"]);

  bool bookPlayed = false;

  if (rootMoves.empty())
  {
      rootMoves.emplace_back(MOVE_NONE);
      sync_cout << "info depth 0 score "
                << UCI::value(rootPos.checkers() ? -VALUE_MATE : VALUE_DRAW)
                << sync_endl;
  }
  else
  {
      Move bookMove = Limits.infinite || Limits.mate ? MOVE_NONE : book_move(rootPos);

      if (bookMove && std::count(rootMoves.begin(), rootMoves.end(), bookMove))
      {
          bookPlayed = true;
          for (Thread* th : Threads)
              std::swap(th->rootMoves[0],
                        *std::find(th->rootMoves.begin(), th->rootMoves.end(), bookMove));
      }
      else
      {
          Threads.start_searching(); // start non-main threads
          Thread::search();          // main thread start searching
      }
  }

  // A ponder or infinite search may not print "bestmove" before "stop" or "ponderhit".
  while (!Threads.stop && (ponder || Limits.infinite))
      std::this_thread::sleep_for(std::chrono::milliseconds(1));

  Threads.stop = true;
  Threads.wait_for_search_finished();

  if (Limits.npmsec)
      Time.availableNodes += Limits.inc[us] - Threads.nodes_searched();

  Thread* bestThread = this;

  if (   int(Options["MultiPV"]) == 1
      && !Limits.depth
      && rootMoves[0].pv[0] != MOVE_NONE)
      bestThread = Threads.get_best_thread();

  if (!bookPlayed)
      learn_from_search(bestThread);

  previousScore = bestThread->rootMoves[0].score;

  if (bestThread != this)
      sync_cout << UCI::pv(bestThread->rootPos, bestThread->completedDepth,
                           -VALUE_INFINITE, VALUE_INFINITE) << sync_endl;

  RootMove& best = bestThread->rootMoves[0];
  sync_cout << "bestmove " << UCI::move(best.pv[0], rootPos.is_chess960());

  if (best.pv.size() > 1 || best.extract_ponder_from_tt(rootPos))
      std::cout << " ponder " << UCI::move(best.pv[1], rootPos.is_chess960());

  std::cout << sync_endl;
}


void MainThread::show_pv(Depth depth, Value alpha, Value beta) {

  sync_cout << UCI::pv(rootPos, depth, alpha, beta) << sync_endl;
}


// Iterative deepening with aspiration windows, run by every thread.
void Thread::search() {

  Stack stack[StackSize] = {};
  Stack* ss = stack + StackOffset;
  Move pv[MAX_PLY + 1];
  Value bestValue, alpha, beta, delta;
  Move  lastBestMove = MOVE_NONE;
  Depth lastBestMoveDepth = 0;
  MainThread* mainThread = (this == pool->main() ? pool->main() : nullptr);
  const LimitsType& limits = *pool->limits;
  double timeReduction = 1, totBestMoveChanges = 0;
  Color us = rootPos.side_to_move();
  int iterIdx = 0;
  int searchAgainCounter = 0;

  for (int i = StackOffset; i > 0; --i)
      (ss - i)->continuationHistory = null_move_continuation();

  for (int i = 0; i < StackSize - StackOffset; ++i)
      (ss + i)->ply = i;

  ss->pv = pv;

  if (mainThread)
      for (Value& v : mainThread->iterValue)
          v = mainThread->previousScore == VALUE_INFINITE ? VALUE_ZERO
                                                          : mainThread->previousScore;

  // The early-ply history of the previous move's plies 2 and 3 now applies to 0 and 1
  std::copy(&earlyPlyHistory[2][0], &earlyPlyHistory[2][0] + 2 * FromToCount, &earlyPlyHistory[0][0]);
  for (int ply : {2, 3})
      earlyPlyHistory[ply].fill(0);

  size_t multiPV = multiPvSearch ? size_t(1) << multiPvSearch : size_t(Options["MultiPV"]);
  multiPV = std::min(multiPV, rootMoves.size());

  bool dynamicContempt = bool(Options["Dynamic Contempt"]);

  ttHitAverage = HitAverageWindow * HitAverageResolution / 2;
  trend = ZERO_SCORE;
  bestValue = delta = alpha = -VALUE_INFINITE;
  beta = VALUE_INFINITE;

  while (   ++rootDepth < MAX_PLY
         && !stopped()
         && !(limits.depth && mainThread && rootDepth > limits.depth))
  {
      // Save the last iteration's scores before the first PV line is searched
      for (RootMove& rm : rootMoves)
          rm.previousScore = rm.score;

      size_t pvFirst = 0;
      pvLast = 0;

      if (!pool->increaseDepth)
          searchAgainCounter++;

      for (pvIdx = 0; pvIdx < multiPV && !stopped(); ++pvIdx)
      {
          if (pvIdx == pvLast)
          {
              pvFirst = pvLast;
              for (pvLast++; pvLast < rootMoves.size(); pvLast++)
                  if (rootMoves[pvLast].tbRank != rootMoves[pvFirst].tbRank)
                      break;
          }

          selDepth = 0;

          if (rootDepth > 3)
          {
              delta = Value(AspirationDelta);
              Value p = rootMoves[pvIdx].previousScore;
              alpha = std::max(p - delta, -VALUE_INFINITE);
              beta  = std::min(p + delta,  VALUE_INFINITE);

              int t = dynamicContempt * (113 * p / (std::abs(p) + 147));
              trend = us == WHITE ?  make_score(t, t / 2)
                                  : -make_score(t, t / 2);
          }

          while (true)
          {
              Depth adjustedDepth = std::max(1, rootDepth - searchAgainCounter);
              bestValue = Kordavin::search<Root>(rootPos, ss, alpha, beta, adjustedDepth, false);

              // Moves not improved in this search sink, the others keep their order
              std::stable_sort(rootMoves.begin() + pvIdx, rootMoves.begin() + pvLast);

              if (stopped())
                  break;

              if (   mainThread
                  && multiPV == 1
                  && (bestValue <= alpha || bestValue >= beta)
                  && Time.elapsed() > InfoDelayMs)
                  mainThread->show_pv(rootDepth, alpha, beta);

              if (bestValue <= alpha)
              {
                  beta = (alpha + beta) / 2;
                  alpha = std::max(bestValue - delta, -VALUE_INFINITE);
                  if (mainThread)
                      mainThread->stopOnPonderhit = false;
              }
              else if (bestValue >= beta)
                  beta = std::min(bestValue + delta, VALUE_INFINITE);
              else
                  break;

              delta += delta / 4 + 5;

              assert(alpha >= -VALUE_INFINITE && beta <= VALUE_INFINITE);
          }

          std::stable_sort(rootMoves.begin() + pvFirst, rootMoves.begin() + pvIdx + 1);

          if (    mainThread
              && (stopped() || pvIdx + 1 == multiPV || Time.elapsed() > InfoDelayMs))
              mainThread->show_pv(rootDepth, alpha, beta);
      }

      if (!stopped())
          completedDepth = rootDepth;

      if (rootMoves[0].pv[0] != lastBestMove)
      {
          lastBestMove = rootMoves[0].pv[0];
          lastBestMoveDepth = rootDepth;
      }

      // The best line, not the last one searched, decides a mate search
      Value best = rootMoves[0].score;
      if (   limits.mate
          && !stopped()
          && best >= VALUE_MATE_BOUND
          && VALUE_MATE - best <= 2 * limits.mate)
          pool->stop = true;

      if (!mainThread)
          continue;

      totBestMoveChanges /= 2;

      if (limits.uses_clock() && !stopped() && !mainThread->stopOnPonderhit)
      {
          double fallingEval = (318 + 6 * (mainThread->previousScore - bestValue)
                                    + 6 * (mainThread->iterValue[iterIdx] - bestValue)) / 825.0;
          fallingEval = std::clamp(fallingEval, 0.5, 1.5);

          timeReduction = lastBestMoveDepth + 9 < completedDepth ? 1.92 : 0.95;
          double reduction = (1.47 + mainThread->previousTimeReduction) / (2.32 * timeReduction);

          for (Thread* th : *pool)
              totBestMoveChanges += double(th->bestMoveChanges.exchange(0));

          double bestMoveInstability = 1.073 + std::max(1.0, 2.25 - 9.9 / rootDepth)
                                              * totBestMoveChanges / pool->size();

          double totalTime = double(Time.optimum()) * fallingEval * reduction * bestMoveInstability;

          if (   (rootMoves.size() == 1 && Time.elapsed() > Time.optimum() / 16)
              || Time.elapsed() > totalTime)
          {
              // A ponder search may not stop on its own: it waits for "ponderhit"
              if (mainThread->ponder)
                  mainThread->stopOnPonderhit = true;
              else
                  pool->stop = true;
          }
          else
              pool->increaseDepth = !(   pool->increaseDepth
                                      && !mainThread->ponder
                                      && Time.elapsed() > totalTime * 0.58);
      }

      mainThread->iterValue[iterIdx] = bestValue;
      iterIdx = (iterIdx + 1) & 3;
  }

  if (mainThread)
      mainThread->previousTimeReduction = timeReduction;
}


namespace {

// The steps of search<>, in the order it takes them.

// Draws by the fifty-move rule or by repetition within the search, and the ply limit:
// the node's value, or VALUE_NONE to go on.
Value draw_or_ply_limit(const Position& pos, const Stack* ss) {

  if (pos.rule50_count() > (ss->inCheck ? 100 : 99))
      return VALUE_DRAW;

  if (pos.state()->repetition && pos.state()->repetition < ss->ply)
      return VALUE_DRAW;

  if (ss->ply >= MAX_PLY)
      return ss->inCheck ? VALUE_DRAW : Eval::evaluate(pos);

  return VALUE_NONE;
}

// The side to move can reach a repetition: the node is worth at least a draw.
bool draw_in_reach(const Position& pos, int ply) {
  return   std::min(pos.rule50_count(), pos.state()->pliesFromNull) >= 3
        && pos.has_upcoming_repetition(ply);
}

// A hash cutoff teaches the histories about the hash move and the move that led here.
void update_stats_at_hash_cutoff(Position& pos, Stack* ss, Move ttMove, Value ttValue, Value beta,
                                 Depth depth) {

  Thread* thisThread = thread_of(pos);
  const Square prevSq = to_sq((ss-1)->currentMove);

  if (ttValue >= beta)
  {
      if (!pos.capture_or_promotion(ttMove))
          update_quiet_stats(*thisThread, pos, ss, ttMove, history_bonus(depth), depth);

      // A quiet move refuted the previous move early
      if ((ss-1)->moveCount <= 2 && !pos.captured_piece())
          update_continuation_histories(ss-1, pos.piece_on(prevSq), prevSq, -history_bonus(depth + 1));
  }
  else if (!pos.capture_or_promotion(ttMove))
  {
      int penalty = -history_bonus(depth);
      thisThread->quietHistory[pos.side_to_move()][from_to(ttMove)] << penalty;
      update_continuation_histories(ss, pos.moved_piece(ttMove), to_sq(ttMove), penalty);
  }
}

// Futility pruning of the child: the evaluation beats beta by a margin that grows with depth.
bool futility_prunes_node(Depth depth, bool improving, Value alpha, Value beta, Value eval) {
  return   depth <= FutilityMaxDepth
        && std::abs(alpha) <= FutilityValueLimit
        && eval <= FutilityValueLimit
        && eval - FutilityMargin * (depth - improving) >= beta;
}

// Null move search with verification: the node's value when passing still fails high
// and a search of the node itself confirms it, else VALUE_NONE.
Value null_move_search(Position& pos, Stack* ss, StateInfo& st, Value beta, Depth depth, bool cutNode,
                       bool improving, Value eval, const HashEntry* tte, Value ttValue) {

  Thread* thisThread = thread_of(pos);

  if (   (ss-1)->currentMove == MOVE_NULL
      || (ss-1)->statScore > NullMoveStatLimit
      || eval < beta
      || eval < beta - NullMoveDepthMargin * depth - NullMoveImprovingMargin * improving
                     + NullMoveTtPvMargin * ss->ttPv + NullMoveMargin
      || !pos.non_pawn_material(pos.side_to_move())
      || (thisThread->rootDepth >= NullMoveLegalMovesRootDepth && !has_at_least_legal_moves(pos, 6)))
      return VALUE_NONE;

  Depth R = 4 + depth / 3 + std::min(int(eval - beta) / NullMoveDivisor, 3);
  Depth nullDepth = depth - R;

  // The hash says a search of about this depth fails low
  if (   ss->ttHit
      && (tte->bound() & BOUND_UPPER)
      && depth > NullMoveHashFailDepth
      && ttValue < beta
      && tte->depth() >= nullDepth)
      return VALUE_NONE;

  const NodeState saved = save_node(ss);
  ss->currentMove = MOVE_NULL;
  ss->continuationHistory = thisThread->null_move_continuation();

  pos.do_null_move(st);
  Value nullValue = -search<NonPV>(pos, ss+1, -beta, -beta+1, nullDepth, !cutNode);
  pos.undo_null_move();

  if (nullValue < beta)
      return VALUE_NONE;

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
  return VALUE_NONE;
}

// ProbCut: a good capture that beats beta by a margin at reduced depth gives the node's
// value, else VALUE_NONE.
Value probcut(Position& pos, Stack* ss, StateInfo& st, Value beta, Depth depth, bool cutNode,
              bool improving, HashEntry* tte, Key posKey, Move ttMove) {

  if (   depth < ProbCutMinDepth
      || std::abs(beta) >= VALUE_TB_WIN_BOUND
      || (ss->ttHit && tte->depth() >= depth - 3))
      return VALUE_NONE;

  Thread* thisThread = thread_of(pos);
  const Value probCutBeta = beta + ProbCutMargin - ProbCutImproving * improving;
  MovePicker mp(pos, ttMove, probCutBeta - ss->staticEval, &thisThread->captureHistory);
  int probCutCount = 0;
  const bool ttPv = ss->ttPv;
  ss->ttPv = false;
  Move move;

  while (   probCutCount < (cutNode ? 4 : 2)
         && (move = mp.next_move()) != MOVE_NONE)
  {
      probCutCount++;

      ss->currentMove = move;
      ss->continuationHistory = &thisThread->continuationHistory[ss->inCheck]
                                                                [pos.capture_or_promotion(move)]
                                                                [pos.moved_piece(move)]
                                                                [to_sq(move)];

      pos.do_move(move, st);

      // A preliminary quiescence search checks that the move holds
      Value value = -qsearch<NonPV>(pos, ss+1, -probCutBeta, -probCutBeta+1, 0);

      if (value >= probCutBeta)
          value = -search<NonPV>(pos, ss+1, -probCutBeta, -probCutBeta+1, depth - 4, !cutNode);

      pos.undo_move(move);

      if (value >= probCutBeta)
      {
          Value capped = std::min(value, VALUE_TB_WIN_BOUND);
          ss->ttPv = ttPv;
          tte->save(posKey, value_to_tt(capped, ss->ply), ttPv, BOUND_LOWER,
                    depth - 3, move, ss->staticEval, thisThread->tt->generation());
          return capped;
      }
  }

  ss->ttPv = ttPv;
  return VALUE_NONE;
}

// Pruning before the moves of a zero-window node: the node's value, or VALUE_NONE to
// search its moves.
Value prune_before_moves(Position& pos, Stack* ss, StateInfo& st, Value alpha, Value beta, Depth depth,
                         bool cutNode, bool improving, Value eval, HashEntry* tte, Key posKey,
                         Move ttMove, Value ttValue) {

  const bool kingDanger = thread_of(pos)->rootDepth > KingDangerRootDepth && pos.king_danger();

  if (!kingDanger && futility_prunes_node(depth, improving, alpha, beta, eval))
      return eval;

  if (!kingDanger)
  {
      Value v = null_move_search(pos, ss, st, beta, depth, cutNode, improving, eval, tte, ttValue);
      if (v != VALUE_NONE)
          return v;
  }

  return probcut(pos, ss, st, beta, depth, cutNode, improving, tte, posKey, ttMove);
}

// Pruning of a move at shallow depth in a zero-window node, which still has moves to
// spare and a move that does not lose.
bool prunes_move_at_shallow_depth(const Position& pos, const Stack* ss, Move move, Depth depth,
                                  int moveCount, bool improving, Value alpha, bool captureOrPromotion,
                                  bool givesCheck, const PieceDestHistory* const* contHist) {

  const Piece movedPiece = pos.moved_piece(move);
  const Square to = to_sq(move);
  int lmrDepth = depth - 1 - reduction(improving, depth, moveCount);

  if (!captureOrPromotion && !givesCheck)
  {
      lmrDepth = std::max(lmrDepth, 0);

      // Continuation history based pruning
      if (   lmrDepth <= 4
          && (*contHist[0])[movedPiece][to]
           + (*contHist[1])[movedPiece][to]
           + (*contHist[3])[movedPiece][to] < ContHistPruneMargin - ContHistPruneMargin * depth)
          return true;

      // Futility pruning: parent node
      if (   lmrDepth <= 2
          && !ss->inCheck
          && alpha >= ss->staticEval + ParentFutilityDepthMargin * lmrDepth + ParentFutilityMargin)
          return true;

      return !pos.see_ge(move, Value(-SeeQuietMargin * lmrDepth * (lmrDepth + 1)));
  }

  if (   lmrDepth < 1
      && !givesCheck
      && thread_of(pos)->captureHistory[movedPiece][to][type_of(pos.piece_on(to))] < 0)
      return true;

  return !pos.see_ge(move, Value(-SeeCaptureMargin * depth));
}

// What the hash move's singular search needs, fixed for the whole node.
struct SingularTest {
  bool eligible;
  Value beta;
  Depth depth;
};

// The extension of a move, or a multi-cut: the hash move is not singular and several
// moves fail high, so the node does as well and its value goes into cutoff.
template <NodeType nodeType>
Depth move_extension(Position& pos, Stack* ss, Move move, Depth depth, Value beta, bool cutNode,
                     bool cycle, bool givesCheck, Move ttMove, Value ttValue,
                     const SingularTest& singular, bool& singularQuietLMR, bool& doubleExtension,
                     Value& cutoff) {

  constexpr bool PvNode   = nodeType != NonPV;
  constexpr bool rootNode = nodeType == Root;

  const bool checkExtension = givesCheck && std::abs(ss->staticEval) > CheckExtensionEval;

  if (rootNode)
      return depth > 6 && checkExtension;

  // Shallow nodes extend only on a cycle path
  if (PvNode ? (depth < 7 || cycle) : depth < 7)
      return cycle && (PvNode || depth < 5) ? 2 : 0;

  if (!singular.eligible || move != ttMove)
      return checkExtension;

  // Singular extension: is the hash move much better than every other?
  const NodeState saved = save_node(ss);
  ss->excludedMove = move;
  Value value = search<NonPV>(pos, ss, singular.beta - 1, singular.beta, singular.depth,
                              PvNode ? false : cutNode);
  ss->excludedMove = MOVE_NONE;
  restore_node(ss, saved);

  if (value < singular.beta)
  {
      singularQuietLMR = !(ttMove && pos.capture_or_promotion(ttMove));

      if (   !PvNode
          && value < singular.beta - SingularMargin
          && ss->doubleExtensions < MaxDoubleExtensions)
      {
          doubleExtension = true;
          return 2;
      }
      return 1;
  }

  // Multi-cut: several moves fail high, so this node will as well
  if (!PvNode && (ss->ply % 2 == 0 || (ss-1)->moveCount <= 1))
  {
      if (singular.beta >= beta)
      {
          cutoff = std::min(singular.beta, VALUE_TB_WIN_BOUND);
          return 0;
      }

      if (ttValue >= beta)
      {
          ss->excludedMove = ttMove;
          value = search<NonPV>(pos, ss, beta - 1, beta, (depth + 3) / 2, cutNode);
          ss->excludedMove = MOVE_NONE;
          restore_node(ss, saved);

          if (value >= beta)
          {
              cutoff = beta;
              return 0;
          }
      }
  }

  return checkExtension;
}

// What the late move reduction of a node reads besides the move.
struct ReductionContext {
  bool improving, cutNode, ttCapture, likelyFailLow, singularQuietLMR;
};

// The late move reduction of a move already made (the position is the child's); also
// stores the move's history score in ss->statScore.
template <NodeType nodeType>
Depth late_move_reduction(const Position& pos, Stack* ss, Move move, Piece movedPiece, Depth depth,
                          Depth newDepth, int moveCount, const PieceDestHistory* const* contHist,
                          const ReductionContext& node) {

  constexpr bool PvNode   = nodeType != NonPV;
  constexpr bool rootNode = nodeType == Root;

  Thread* thisThread = thread_of(pos);
  Depth r = reduction(node.improving, depth, moveCount);
  const bool hitsHigh = thisThread->ttHitAverage > HitAverageHigh;
  const bool kingDanger = thisThread->rootDepth > KingDangerRootDepth && pos.king_danger();
  const Color us = ~pos.side_to_move();

  ss->statScore =  thisThread->quietHistory[us][from_to(move)]
                 + (*contHist[0])[movedPiece][to_sq(move)]
                 + (*contHist[1])[movedPiece][to_sq(move)]
                 + (*contHist[3])[movedPiece][to_sq(move)]
                 - StatScoreOffset;

  if (!PvNode)
  {
      r -= ((ss-1)->moveCount == 1) + hitsHigh;
      if (ss->ttPv)
          r -= 2;
      r -= kingDanger;
      r -= node.singularQuietLMR;
      r -= (ss-1)->moveCount > LateParentMoveCount;
      if (node.cutNode && move != ss->killers[0])
          r += 2;
      r += node.ttCapture;
      r -= ss->statScore / StatScoreDivisor;
      if ((ss-1)->moveCount >= 2)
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
      r -= (ss-1)->moveCount > LateParentMoveCount;
  }

  return r;
}

// The alpha-beta search of one node, PV or zero-window, and the root.
template <NodeType nodeType>
Value search(Position& pos, Stack* ss, Value alpha, Value beta, Depth depth, bool cutNode) {

  constexpr bool PvNode   = nodeType != NonPV;
  constexpr bool rootNode = nodeType == Root;

  if (depth < 1)
      return qsearch<PvNode ? PV : NonPV>(pos, ss, alpha, beta, 0);

  // Cycle extensions can grow the depth along a line; it must stay storable and
  // inside the reduction table.
  depth = std::min(depth, MAX_PLY - 1);

  assert(-VALUE_INFINITE <= alpha && alpha < beta && beta <= VALUE_INFINITE);
  assert(PvNode || (alpha == beta - 1));
  assert(!(PvNode && cutNode));

  Move pv[MAX_PLY + 1], capturesSearched[32], quietsSearched[64];
  StateInfo st;
  Move move, bestMove;
  Value bestValue, value, eval;
  bool improving, cycle = false;
  bool doubleExtension = false, singularQuietLMR = false, moveCountPruning = false;
  int moveCount = 0, captureCount = 0, quietCount = 0;

  // Step 1. Node set-up
  Thread* thisThread = thread_of(pos);
  const Color us = pos.side_to_move();
  const int ply = ss->ply;
  ss->inCheck = pos.checkers();
  ss->moveCount = 0;

  if (thisThread == thisThread->pool->main())
      static_cast<MainThread*>(thisThread)->check_time();

  thisThread->nodes.fetch_add(1);

  if (PvNode && thisThread->selDepth < ply + 1)
      thisThread->selDepth = ply + 1;

  // Step 2. Hash probe
  const Move excludedMove = ss->excludedMove;
  const Key posKey = excludedMove == MOVE_NONE ? pos.key() : pos.key() ^ mix_key(excludedMove);
  HashEntry* tte = thisThread->tt->probe(posKey, ss->ttHit);
  Value ttValue = ss->ttHit ? value_from_tt(tte->value(), ply, pos.rule50_count()) : VALUE_NONE;
  Move ttMove =  rootNode  ? thisThread->rootMoves[thisThread->pvIdx].pv[0]
               : ss->ttHit ? tte->move() : MOVE_NONE;

  // A loaded hash file or a torn slot may hold any bits: a hash move counts only when pseudo-legal
  if (!rootNode && ttMove && !pos.pseudo_legal(ttMove))
      ttMove = MOVE_NONE;

  if (!excludedMove)
      ss->ttPv = PvNode || (ss->ttHit && tte->is_pv());

  const Square prevSq = to_sq((ss-1)->currentMove);
  const Piece priorCapture = pos.captured_piece();

  // Step 3. Early-ply history of the move that led here
  if (   depth > EarlyPlyHistoryDepth
      && ss->ttPv
      && ply <= EarlyPlyHistoryPly
      && !priorCapture
      && is_ok((ss-1)->currentMove))
      thisThread->earlyPlyHistory[ply - 1][from_to((ss-1)->currentMove)] << history_bonus(depth - 5);

  // Step 4. Running average of hash hits
  thisThread->ttHitAverage = thisThread->ttHitAverage * (HitAverageWindow - 1) / HitAverageWindow
                           + HitAverageResolution * ss->ttHit;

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

      // Step 6. Draws and limits
      Value v = draw_or_ply_limit(pos, ss);
      if (v != VALUE_NONE)
          return v;

      if (thisThread->stopped())
          return VALUE_DRAW;

      // Step 7. Mate distance pruning
      if (alpha >= mate_in(ply + 1))
          return mate_in(ply + 1);
  }

  // Step 8. Child initialisation
  (ss+1)->ttPv = false;
  (ss+1)->excludedMove = MOVE_NONE;
  (ss+2)->killers[0] = (ss+2)->killers[1] = MOVE_NONE;
  ss->doubleExtensions = (ss-1)->doubleExtensions;
  (ss+2)->statScore = 0;

  // Step 9. Experience seeding; the cutoff still reads the depth and bound as probed
  const Depth ttDepth = tte->depth();
  const Bound ttBound = tte->bound();
  if (!excludedMove)
      adopt_experience(pos, ss, tte, posKey, depth, PvNode, beta, ttMove, ttValue);

  // Step 10. Hash cutoff
  if (   !PvNode
      && ss->ttHit
      && !cycle
      && pos.rule50_count() <= Rule50NoCutoff
      && ttDepth >= depth
      && ttValue != VALUE_NONE // Possible in case of TT access race
      && (beta <= VALUE_DRAW || ttValue != VALUE_DRAW)
      && (ttBound & (ttValue >= beta ? BOUND_LOWER : BOUND_UPPER)))
  {
      if (ttMove)
          update_stats_at_hash_cutoff(pos, ss, ttMove, ttValue, beta, depth);

      return ttValue;
  }

  // Step 11. Tablebase probe
  if (!rootNode)
  {
      Value tbValue;
      if (probe_tablebases(pos, ss, tte, posKey, depth, alpha, beta, tbValue))
          return tbValue;
  }

  // Step 12. Static evaluation
  if (ss->inCheck)
      ss->staticEval = eval = VALUE_NONE;
  else
  {
      eval = damped_static_eval(pos, ss, tte, ttValue, cycle);
      ss->staticEval = eval;

      if (!ss->ttHit && !excludedMove)
          tte->save(posKey, VALUE_NONE, ss->ttPv, BOUND_NONE, NO_DEPTH, MOVE_NONE, eval,
                    thisThread->tt->generation());

      // A quiet previous move is judged by how the evaluation swung
      if (is_ok((ss-1)->currentMove) && !(ss-1)->inCheck && !priorCapture)
      {
          int bonus = std::clamp(-EvalSwingScale * depth * int((ss-1)->staticEval + eval),
                                 -EvalSwingLimit, EvalSwingLimit);
          thisThread->quietHistory[~us][from_to((ss-1)->currentMove)] << bonus;
      }
  }

  // Step 13. Brute force: no pruning, reduction or extension
  if (thisThread->fullSearch)
      improving = true;
  else
  {
      // Step 14. Improving
      improving =  (ss-2)->staticEval != VALUE_NONE ? ss->staticEval > (ss-2)->staticEval
                 : ss->staticEval > (ss-4)->staticEval || (ss-4)->staticEval == VALUE_NONE;

      // Step 15. Pruning before the moves
      if (   !PvNode
          && !excludedMove
          && !cycle
          && !thisThread->nmpVerifying
          && std::abs(eval) <= NodePruningEvalLimit)
      {
          Value v = prune_before_moves(pos, ss, st, alpha, beta, depth, cutNode, improving, eval,
                                       tte, posKey, ttMove, ttValue);
          if (v != VALUE_NONE)
              return v;
      }

      // Step 16. A PV node without a hash move is searched shallower
      if (PvNode && !ttMove && depth >= 6)
          depth -= 2;
  }

  // Step 17. Move loop set-up
  const bool ttCapture = ttMove && pos.capture_or_promotion(ttMove);

  const PieceDestHistory* contHist[] = { (ss-1)->continuationHistory, (ss-2)->continuationHistory,
                                         nullptr                    , (ss-4)->continuationHistory,
                                         nullptr                    , (ss-6)->continuationHistory };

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

  const bool likelyFailLow =   PvNode
                            && ttMove
                            && ss->ttHit
                            && (tte->bound() & BOUND_UPPER)
                            && tte->depth() >= depth;

  const SingularTest singular = {   !rootNode
                                 && ttMove
                                 && !excludedMove
                                 && ttValue != VALUE_NONE
                                 && (tte->bound() & BOUND_LOWER)
                                 && std::abs(beta) < VALUE_TB_WIN_BOUND
                                 && tte->depth() >= depth - 3,
                                 std::max(ttValue - SingularDepthMargin * depth, VALUE_TB_LOSS_BOUND),
                                 (depth - 1) / 2 };

  // Step 18. Loop through all legal moves until no moves remain or a beta cutoff occurs
  while ((move = mp.next_move(moveCountPruning)) != MOVE_NONE)
  {
      assert(is_ok(move));

      if (move == excludedMove)
          continue;

      // At the root only the moves of the current tablebase group are searched
      if (rootNode && !std::count(thisThread->rootMoves.begin() + thisThread->pvIdx,
                                  thisThread->rootMoves.begin() + thisThread->pvLast, move))
          continue;

      ss->moveCount = ++moveCount;

      if (   rootNode
          && thisThread == Threads.main()
          && Time.elapsed() > InfoDelayMs)
          sync_cout << "info depth " << depth
                    << " currmove " << UCI::move(move, pos.is_chess960())
                    << " currmovenumber " << moveCount + thisThread->pvIdx << sync_endl;

      if (PvNode)
          (ss+1)->pv = nullptr;

      const bool captureOrPromotion = pos.capture_or_promotion(move);
      const Piece movedPiece = pos.moved_piece(move);
      const bool givesCheck = pos.gives_check(move);

      // Mate in one: no need to search a checking move that leaves no reply
      if (givesCheck && is_mate_after(pos, move))
      {
          ss->currentMove = move;
          ss->continuationHistory = &thisThread->continuationHistory[ss->inCheck]
                                                                    [captureOrPromotion]
                                                                    [movedPiece]
                                                                    [to_sq(move)];
          value = mate_in(ply + 1);

          if (PvNode && (moveCount == 1 || (value > alpha && value < beta)))
          {
              (ss+1)->pv = pv;
              (ss+1)->pv[0] = MOVE_NONE;
          }
      }
      else
      {
          Depth newDepth = depth - 1;

          if (!thisThread->fullSearch)
          {
              // Step 19. Pruning at shallow depth
              if (   !PvNode
                  && bestValue > VALUE_TB_LOSS_BOUND
                  && pos.non_pawn_material(us))
              {
                  moveCountPruning = moveCount >= futility_move_count(improving, depth);

                  if (prunes_move_at_shallow_depth(pos, ss, move, depth, moveCount, improving, alpha,
                                                   captureOrPromotion, givesCheck, contHist))
                      continue;
              }

              // Step 20. Extensions
              Value cutoff = VALUE_NONE;
              Depth extension = move_extension<nodeType>(pos, ss, move, depth, beta, cutNode, cycle,
                                                      givesCheck, ttMove, ttValue, singular,
                                                      singularQuietLMR, doubleExtension, cutoff);
              if (cutoff != VALUE_NONE)
                  return cutoff;

              ss->doubleExtensions = (ss-1)->doubleExtensions + (extension == 2);
              newDepth += extension;
          }

          // Speculative prefetch as early as possible
          Key nextKey = pos.key_after(move);
          prefetch(thisThread->tt->cluster_of(nextKey));
          Experience::prefetch(nextKey);

          ss->currentMove = move;
          ss->continuationHistory = &thisThread->continuationHistory[ss->inCheck]
                                                                    [captureOrPromotion]
                                                                    [movedPiece]
                                                                    [to_sq(move)];

          pos.do_move(move, st, givesCheck);

          // Step 21. Late move reduction
          const bool lmrAllowed =   !PvNode
                                  ? (!captureOrPromotion || (cutNode && (ss-1)->moveCount >= 2))
                                  : (!captureOrPromotion && (ply >= 2 || thisThread->id() % 4 != 3));

          const bool doLMR =   !thisThread->fullSearch
                            && depth >= 3
                            && !cycle
                            && moveCount > (rootNode ? 3 : 1)
                            && !givesCheck
                            && depth < thisThread->selDepth
                            && lmrAllowed;

          if (doLMR)
          {
              const ReductionContext node = { improving, cutNode, ttCapture, likelyFailLow,
                                              singularQuietLMR };
              Depth r = late_move_reduction<nodeType>(pos, ss, move, movedPiece, depth, newDepth,
                                                      moveCount, contHist, node);

              const int deeper =   r < -1
                                && (!PvNode ? moveCount <= 5 && !doubleExtension
                                            : moveCount <= 5 || depth > 6);
              Depth d = std::clamp(newDepth - r, 1, newDepth + deeper);

              value = -search<NonPV>(pos, ss+1, -(alpha+1), -alpha, d, true);

              // Step 22. A reduced move that beats alpha is searched again at full depth
              if (value > alpha && d < newDepth)
              {
                  value = -search<NonPV>(pos, ss+1, -(alpha+1), -alpha, newDepth,
                                         PvNode ? true : !cutNode);

                  if (!captureOrPromotion)
                  {
                      int bonus = value > alpha ?  history_bonus(newDepth)
                                                : -history_bonus(newDepth);
                      update_continuation_histories(ss, movedPiece, to_sq(move), bonus);
                  }
              }
          }
          else if (!PvNode)
              value = -search<NonPV>(pos, ss+1, -(alpha+1), -alpha, newDepth, !cutNode);

          else if (moveCount > 1 || thisThread->fullSearch)
              value = -search<NonPV>(pos, ss+1, -(alpha+1), -alpha, newDepth, true);

          // Full-window search of the first move and of moves that landed inside the window
          if (PvNode && (moveCount == 1 || (value > alpha && value < beta)))
          {
              (ss+1)->pv = pv;
              (ss+1)->pv[0] = MOVE_NONE;

              value = -search<PV>(pos, ss+1, -beta, -alpha,
                                  std::min(newDepth, rootNode ? depth : depth + 1), false);
          }

          pos.undo_move(move);

          assert(value > -VALUE_INFINITE && value < VALUE_INFINITE);

          // A stopped search returns at once; the driver discards its result
          if (thisThread->stopped())
              return VALUE_ZERO;
      }

      // Step 23. The move's result
      if (rootNode)
      {
          RootMove& rm = *std::find(thisThread->rootMoves.begin(),
                                    thisThread->rootMoves.end(), move);

          if (moveCount == 1 || value > alpha)
          {
              rm.score = value;
              rm.selDepth = thisThread->selDepth;
              rm.pv.resize(1);

              for (Move* m = (ss+1)->pv; m && *m != MOVE_NONE; ++m)
                  rm.pv.push_back(*m);

              if (moveCount > 1)
                  thisThread->bestMoveChanges.fetch_add(1);
          }
          else
              // All other moves but the PV are set to the lowest value
              rm.score = -VALUE_INFINITE;
      }

      if (value > bestValue)
      {
          bestValue = value;

          if (value > alpha)
          {
              bestMove = move;

              if (PvNode && !rootNode)
                  update_pv(ss->pv, move, (ss+1)->pv);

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
      bestValue =  excludedMove ? alpha
                 : ss->inCheck  ? mated_in(ply) : VALUE_DRAW;

  // Step 25. Statistics
  if (bestMove)
      update_all_stats(*thisThread, pos, ss, bestMove, bestValue, beta, prevSq,
                       quietsSearched, quietCount, capturesSearched, captureCount, depth);

  else if (!priorCapture && (PvNode || depth >= 3))
      update_continuation_histories(ss-1, pos.piece_on(prevSq), prevSq, history_bonus(depth));

  // Step 26. The node stays on the PV if its child does
  if (bestValue <= alpha)
      ss->ttPv = ss->ttPv || ((ss-1)->ttPv && depth > 3);
  else if (depth > 3)
      ss->ttPv = ss->ttPv && (ss+1)->ttPv;

  // Step 27. Store
  if (!excludedMove && !(rootNode && thisThread->pvIdx))
      tte->save(posKey, value_to_tt(bestValue, ply), ss->ttPv,
                bestValue >= beta    ? BOUND_LOWER :
                PvNode && bestMove   ? BOUND_EXACT : BOUND_UPPER,
                depth, bestMove, ss->staticEval, thisThread->tt->generation());

  assert(bestValue > -VALUE_INFINITE && bestValue < VALUE_INFINITE);

  return bestValue;
}


// The quiescence search: captures, and at depth 0 quiet checks, until the position is quiet.
template <NodeType nodeType>
Value qsearch(Position& pos, Stack* ss, Value alpha, Value beta, Depth depth) {

  static_assert(nodeType != Root);
  constexpr bool PvNode = nodeType == PV;

  assert(alpha >= -VALUE_INFINITE && alpha < beta && beta <= VALUE_INFINITE);
  assert(PvNode || (alpha == beta - 1));
  assert(depth <= 0);

  Move pv[MAX_PLY + 1];
  StateInfo st;
  HashEntry* tte;
  Key posKey;
  Move ttMove, move, bestMove;
  Depth ttDepth;
  Value bestValue, value, ttValue, futilityValue, futilityBase;
  bool pvHit, givesCheck, cycle = false;
  int moveCount = 0;
  const Value oldAlpha = alpha;
  const int ply = ss->ply;
  Thread* thisThread = thread_of(pos);

  // Step 1. PV set-up
  if (PvNode)
  {
      (ss+1)->pv = pv;
      ss->pv[0] = MOVE_NONE;
  }

  // Step 2
  ss->inCheck = pos.checkers();
  thisThread->nodes.fetch_add(1);

  // Step 3. Upcoming repetition
  if (draw_in_reach(pos, ply))
  {
      if (beta <= VALUE_DRAW)
          return VALUE_DRAW;

      alpha = std::max(alpha, VALUE_DRAW);
      cycle = true;
  }

  // Step 4. Draws and the ply limit
  Value drawValue = draw_or_ply_limit(pos, ss);
  if (drawValue != VALUE_NONE)
      return drawValue;

  // Step 5. Mate distance
  if (alpha >= mate_in(ply + 1))
      return mate_in(ply + 1);

  // Step 6. Only checks and evasions count as the deeper kind of entry
  ttDepth = ss->inCheck || depth >= QS_DEPTH_CHECKS ? QS_DEPTH_CHECKS : QS_DEPTH_CAPTURES;

  // Step 7. Hash probe
  posKey = pos.key();
  tte = thisThread->tt->probe(posKey, ss->ttHit);
  ttValue = ss->ttHit ? value_from_tt(tte->value(), ply, pos.rule50_count()) : VALUE_NONE;
  ttMove = ss->ttHit && pos.pseudo_legal(tte->move()) ? tte->move() : MOVE_NONE;
  pvHit = ss->ttHit && tte->is_pv();

  // Step 8. Hash cutoff
  if (   !PvNode
      && ss->ttHit
      && pos.rule50_count() <= Rule50NoCutoff
      && !cycle
      && ttValue != VALUE_NONE // Only in case of TT access race
      && tte->depth() >= ttDepth
      && (beta <= VALUE_DRAW || ttValue != VALUE_DRAW)
      && (tte->bound() & (ttValue >= beta ? BOUND_LOWER : BOUND_UPPER)))
      return ttValue;

  // Step 9. Static evaluation and stand pat
  if (ss->inCheck)
  {
      ss->staticEval = VALUE_NONE;
      bestValue = futilityBase = -VALUE_INFINITE;
  }
  else
  {
      bestValue = damped_static_eval(pos, ss, tte, ttValue, cycle);
      ss->staticEval = bestValue;

      // Stand pat. Return immediately if static value is at least beta
      if (bestValue >= beta)
      {
          if (!ss->ttHit)
              tte->save(posKey, value_to_tt(bestValue, ply), false, BOUND_LOWER,
                        NO_DEPTH, MOVE_NONE, bestValue, thisThread->tt->generation());

          return bestValue;
      }

      if (PvNode && bestValue > alpha)
          alpha = bestValue;

      futilityBase = bestValue + QsFutilityMargin;
  }

  // Step 10. Move picker
  const PieceDestHistory* contHist[] = { (ss-1)->continuationHistory, (ss-2)->continuationHistory,
                                         nullptr                    , (ss-4)->continuationHistory,
                                         nullptr                    , (ss-6)->continuationHistory };

  MovePicker mp(pos, ttMove, depth, &thisThread->quietHistory,
                                    &thisThread->captureHistory,
                                    contHist,
                                    to_sq((ss-1)->currentMove));

  bestMove = MOVE_NONE;

  // Step 11. Loop through the moves until no moves remain or a beta cutoff occurs
  while ((move = mp.next_move()) != MOVE_NONE)
  {
      assert(is_ok(move));

      givesCheck = pos.gives_check(move);
      const bool captureOrPromotion = pos.capture_or_promotion(move);

      moveCount++;

      if (!PvNode && bestValue > VALUE_TB_LOSS_BOUND)
      {
          // Futility pruning and moveCount pruning
          if (   !givesCheck
              && type_of(move) != PROMOTION
              && futilityBase > -VALUE_SURE_WIN)
          {
              if (moveCount > 2)
                  continue;

              futilityValue = futilityBase + PieceValue[EG][pos.piece_on(to_sq(move))];

              if (futilityValue <= alpha)
              {
                  bestValue = std::max(bestValue, futilityValue);
                  continue;
              }

              if (futilityBase <= alpha && !pos.see_ge(move, VALUE_ZERO + 1))
              {
                  bestValue = std::max(bestValue, futilityBase);
                  continue;
              }
          }

          // Do not search moves with negative SEE values
          if (!pos.see_ge(move))
              continue;
      }

      ss->currentMove = move;
      ss->continuationHistory = &thisThread->continuationHistory[ss->inCheck]
                                                                [captureOrPromotion]
                                                                [pos.moved_piece(move)]
                                                                [to_sq(move)];

      prefetch(thisThread->tt->cluster_of(pos.key_after(move)));

      // Quiet evasions with bad continuation histories are not worth a look
      if (   !PvNode
          && bestValue > VALUE_TB_LOSS_BOUND
          && !captureOrPromotion
          && (*contHist[0])[pos.moved_piece(move)][to_sq(move)] < 0
          && (*contHist[1])[pos.moved_piece(move)][to_sq(move)] < 0)
          continue;

      pos.do_move(move, st, givesCheck);
      value = -qsearch<nodeType>(pos, ss+1, -beta, -alpha, depth - 1);
      pos.undo_move(move);

      assert(value > -VALUE_INFINITE && value < VALUE_INFINITE);

      if (value > bestValue)
      {
          bestValue = value;

          if (value > alpha)
          {
              bestMove = move;

              if (PvNode) // Update pv even in fail-high case
                  update_pv(ss->pv, move, (ss+1)->pv);

              if (value >= beta)
                  break; // Fail high

              alpha = value;
          }
      }
  }

  // Step 12. Variety: a little noise for scores that are not lost, never for
  // mate or tablebase scores, which must keep their meaning
  if (   openingVariety
      && bestValue + openingVariety * PawnValueEg / 100 >= 0
      && bestValue > VALUE_TB_LOSS_BOUND
      && bestValue < VALUE_TB_WIN_BOUND - openingVariety)
      bestValue += std::rand() % (openingVariety + 1);

  // Step 13. All legal moves have been searched. A special case: if we're in check
  // and no legal moves were found, it is checkmate.
  if (ss->inCheck && bestValue == -VALUE_INFINITE)
      return mated_in(ply); // Plies to mate from the root

  // Step 14. Store
  tte->save(posKey, value_to_tt(bestValue, ply), pvHit,
            bestValue >= beta                           ? BOUND_LOWER :
            PvNode && bestValue > oldAlpha && bestValue < beta ? BOUND_EXACT : BOUND_UPPER,
            ttDepth, bestMove, ss->staticEval, thisThread->tt->generation());

  assert(bestValue > -VALUE_INFINITE && bestValue < VALUE_INFINITE);

  return bestValue;
}

} // namespace


// Stops the search when its time, move time or node budget is spent.
void MainThread::check_time() {

  if (--callsCnt > 0)
      return;

  const LimitsType& limits = *pool->limits;

  callsCnt = limits.nodes ? int(std::min(int64_t(1024), limits.nodes / 1024)) : 1024;

  // Nothing stops a ponder search but "stop" or "ponderhit"
  if (ponder)
      return;

  TimePoint elapsed = Time.elapsed();

  if (   (limits.uses_clock() && (elapsed > Time.maximum() - 10 || stopOnPonderhit))
      || (limits.movetime && elapsed >= limits.movetime)
      || (limits.nodes && pool->nodes_searched() >= uint64_t(limits.nodes)))
      pool->stop = true;
}


// The "info" lines of the MultiPV lines of the thread that owns pos.
std::string UCI::pv(const Position& pos, Depth depth, Value alpha, Value beta) {

  std::stringstream ss;
  TimePoint elapsed = Time.elapsed() + 1;
  const RootMoves& rootMoves = thread_of(pos)->rootMoves;
  size_t pvIdx = thread_of(pos)->pvIdx;
  size_t multiPV = std::min(size_t(Options["MultiPV"]), rootMoves.size());
  uint64_t nodesSearched = Threads.nodes_searched();
  bool rootInTB = root_in_tablebases();
  uint64_t tbHits = Threads.tb_hits() + (rootInTB ? rootMoves.size() : 0);
  bool showWDL = bool(Options["UCI_ShowWDL"]);

  for (size_t i = 0; i < multiPV; ++i)
  {
      bool updated = rootMoves[i].score != -VALUE_INFINITE;

      if (depth == 1 && !updated && i > 0)
          continue;

      Depth d = updated ? depth : std::max(1, depth - 1);
      Value v = updated ? rootMoves[i].score : rootMoves[i].previousScore;

      if (v == -VALUE_INFINITE)
          v = VALUE_ZERO;

      bool tb = rootInTB && std::abs(v) <= TbScoreShownLimit;
      v = tb ? rootMoves[i].tbScore : v;

      if (ss.rdbuf()->in_avail()) // Not at first line
          ss << "\n";

      ss << "info"
         << " depth "    << d
         << " seldepth " << rootMoves[i].selDepth
         << " multipv "  << i + 1
         << " score "    << UCI::value(v, rootMoves[i].previousScore);

      // Strict parsers look for the bound right after the score
      if (!tb && i == pvIdx)
          ss << (v >= beta ? " lowerbound" : v <= alpha ? " upperbound" : "");

      if (showWDL)
          ss << UCI::wdl(v, pos.game_ply());

      ss << " nodes "    << nodesSearched
         << " nps "      << nodesSearched * 1000 / elapsed;

      if (elapsed > 1000) // Earlier makes little sense
          ss << " hashfull " << TT.hashfull();

      ss << " tbhits "   << tbHits
         << " time "     << elapsed
         << " pv";

      for (Move m : rootMoves[i].pv)
          ss << " " << UCI::move(m, pos.is_chess960());
  }

  return ss.str();
}


// Appends to a one-move pv the hash move of the position after it, when legal.
bool RootMove::extract_ponder_from_tt(Position& pos) {

  StateInfo st;
  bool ttHit;

  assert(pv.size() == 1);

  if (pv[0] == MOVE_NONE)
      return false;

  pos.do_move(pv[0], st);
  HashEntry* tte = TT.probe(pos.key(), ttHit);

  if (ttHit)
  {
      Move m = tte->move(); // Local copy to be SMP safe
      if (GeneratedMoves<LEGAL>(pos).contains(m))
          pv.push_back(m);
  }

  pos.undo_move(pv[0]);
  return pv.size() > 1;
}

} // namespace Kordavin
