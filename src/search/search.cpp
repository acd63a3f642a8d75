#include <algorithm>
#include <cassert>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "evaluation/evaluate_nnue.h"
#include "stores/experience.h"
#include "board/console.h"
#include "board/clock.h"
#include "board/move_generation.h"
#include "stores/polybook.h"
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

LimitsType Limits;
Settings Config;
int openingVariety;
int multiPvSearch;

} // namespace Search

using namespace Search;

namespace {

// The first aspiration window reaches this far on each side of the previous score
constexpr int AspirationDelta = 17;

// Dynamic contempt: a trend towards the side the previous score favours, saturating
constexpr int ContemptScale = 113;
constexpr int ContemptDamper = 147;

// The books and the experience book, asked in that order before searching.
Move book_move(Position& pos) {

  for (int i = 0; i < 2; ++i)
  {
    const PolyBook::Settings& book = polybook[i].settings;
    if (book.use
        && pos.game_ply() / 2 < book.depth)
      if (Move m = polybook[i].probe(pos, book.bestBookMove))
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

// The result of one root search inside an aspiration window: its value, and the window
// it was last searched with, from which the "info" line takes its bound.
struct AspirationResult {
  Value value, alpha, beta;
};

// Searches the thread's current line at the given depth. From root depth 4 on the window
// spans AspirationDelta around the line's previous score; each fail low or high widens
// it, until the value falls inside or the search stops.
AspirationResult aspiration_window(Thread& th, Stack* ss, Depth depth, size_t multiPV) {

  MainThread* mainThread = (&th == th.pool->main() ? th.pool->main() : nullptr);
  Value alpha = -VALUE_INFINITE, beta = VALUE_INFINITE, delta = -VALUE_INFINITE;

  if (th.rootDepth > 3)
  {
    delta = Value(AspirationDelta);
    Value p = th.rootMoves[th.pvIdx].previousScore;
    alpha = std::max(p - delta, -VALUE_INFINITE);
    beta = std::min(p + delta, VALUE_INFINITE);
  }

  while (true)
  {
    Value bestValue = Search::search<Root>(th.rootPos, ss, alpha, beta, depth, false);

    // Moves not improved in this search sink, the others keep their order
    std::stable_sort(th.rootMoves.begin() + th.pvIdx, th.rootMoves.begin() + th.pvLast);

    if (th.stopped())
      return { bestValue, alpha, beta };

    if (mainThread
        && multiPV == 1
        && (bestValue <= alpha || bestValue >= beta)
        && Time.elapsed() > InfoDelayMs)
      mainThread->show_pv(th.rootDepth, alpha, beta);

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
      return { bestValue, alpha, beta };

    delta += delta / 4 + 5;

    assert(alpha >= -VALUE_INFINITE && beta <= VALUE_INFINITE);
  }
}

// Dynamic contempt: the evaluation leans towards the side the previous score favours.
Score contempt_trend(Value previousScore, Color us, bool dynamicContempt) {

  int t = dynamicContempt * (ContemptScale * previousScore / (std::abs(previousScore) + ContemptDamper));
  return us == WHITE ? make_score(t, t / 2)
                     : -make_score(t, t / 2);
}

} // namespace


void Search::clear() {

  if (Config.neverClearHash)
    return;

  if (!Threads.empty())
    Threads.main()->wait_for_search_finished();

  Time.availableNodes = 0;
  TT.clear();
  Threads.clear();
  Tablebases::init(Config.syzygyPath);

  Experience::save(false); // a rewrite of the file must not hold up "ucinewgame"
  Experience::learningPaused = false;
}


// The main thread's search: books, iterative deepening, the vote and "bestmove".
void MainThread::search() {

  if (Limits.perft)
  {
    nodes = perft<true>(rootPos, Limits.perft, Limits.perftStop);
    if (Limits.perftStop && *Limits.perftStop)
      sync_cout << "info string Perft stopped: the counts are partial" << sync_endl;
    sync_cout << "\nNodes searched: " << nodes << "\n"
              << sync_endl;
    return;
  }

  wait_for_experience();

  Color us = rootPos.side_to_move();
  Time.init(Limits, us, rootPos.game_ply());
  TT.new_search();
  verify_network();

  openingVariety = Config.variety;
  multiPvSearch = Config.multiPvSearch;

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

  if (Config.multiPV == 1
      && !Limits.depth
      && rootMoves[0].pv[0] != MOVE_NONE)
    bestThread = Threads.get_best_thread();

  if (!bookPlayed)
    learn_from_search(bestThread);

  previousScore = bestThread->rootMoves[0].score;

  if (bestThread != this)
    sync_cout << UCI::pv(bestThread->rootPos, bestThread->completedDepth,
                         -VALUE_INFINITE, VALUE_INFINITE)
              << sync_endl;

  RootMove& best = bestThread->rootMoves[0];
  sync_cout << "bestmove " << UCI::move(best.pv[0], rootPos.is_chess960());

  if (best.pv.size() > 1 || best.extract_ponder_from_tt(rootPos))
    std::cout << " ponder " << UCI::move(best.pv[1], rootPos.is_chess960());

  std::cout << sync_endl;
}


void MainThread::show_pv(Depth depth, Value alpha, Value beta) {

  sync_cout << UCI::pv(rootPos, depth, alpha, beta) << sync_endl;
}


// Iterative deepening, run by every thread: each depth searches the MultiPV lines, each
// in its aspiration window; after each depth the main thread asks the time rule whether
// to go on.
void Thread::search() {

  Stack stack[StackSize] = {};
  Stack* ss = stack + StackOffset;
  Move pv[MAX_PLY + 1];
  Value bestValue = -VALUE_INFINITE, alpha = -VALUE_INFINITE, beta = VALUE_INFINITE;
  Move lastBestMove = MOVE_NONE;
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
  for (int ply : { 2, 3 })
    earlyPlyHistory[ply].fill(0);

  size_t multiPV = multiPvSearch ? size_t(1) << multiPvSearch : size_t(Config.multiPV);
  multiPV = std::min(multiPV, rootMoves.size());

  bool dynamicContempt = Config.dynamicContempt;

  ttHitAverage = HitAverageWindow * HitAverageResolution / 2;
  trend = ZERO_SCORE;

  while (++rootDepth < MAX_PLY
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
        trend = contempt_trend(rootMoves[pvIdx].previousScore, us, dynamicContempt);

      const AspirationResult result = aspiration_window(*this, ss, std::max(1, rootDepth - searchAgainCounter), multiPV);
      bestValue = result.value;
      alpha = result.alpha;
      beta = result.beta;

      std::stable_sort(rootMoves.begin() + pvFirst, rootMoves.begin() + pvIdx + 1);

      if (mainThread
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
    if (limits.mate
        && !stopped()
        && best >= VALUE_MATE_BOUND
        && VALUE_MATE - best <= 2 * limits.mate)
      pool->stop = true;

    if (!mainThread)
      continue;

    totBestMoveChanges /= 2;

    if (limits.uses_clock() && !stopped() && !mainThread->stopOnPonderhit)
    {
      for (Thread* th : *pool)
        totBestMoveChanges += double(th->bestMoveChanges.exchange(0));

      const IterationReport report = { bestValue, mainThread->previousScore,
                                       mainThread->iterValue[iterIdx], rootDepth,
                                       completedDepth, lastBestMoveDepth,
                                       mainThread->previousTimeReduction, totBestMoveChanges,
                                       pool->size(), rootMoves.size(),
                                       mainThread->ponder, pool->increaseDepth };
      const TimeVerdict verdict = Time.after_iteration(report);
      timeReduction = verdict.timeReduction;

      if (verdict.stop)
      {
        // A ponder search may not stop on its own: it waits for "ponderhit"
        if (mainThread->ponder)
          mainThread->stopOnPonderhit = true;
        else
          pool->stop = true;
      }
      else
        pool->increaseDepth = verdict.increaseDepth;
    }

    mainThread->iterValue[iterIdx] = bestValue;
    iterIdx = (iterIdx + 1) & 3;
  }

  if (mainThread)
    mainThread->previousTimeReduction = timeReduction;
}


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

  if ((limits.uses_clock() && (elapsed > Time.maximum() - 10 || stopOnPonderhit))
      || (limits.movetime && elapsed >= limits.movetime)
      || (limits.nodes && pool->nodes_searched() >= uint64_t(limits.nodes)))
    pool->stop = true;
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
