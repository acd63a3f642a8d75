#include <algorithm>
#include <cassert>
#include <map>

#include "board/move_generation.h"
#include "search/search.h"
#include "search/tb_root_ranking.h"
#include "search/thread.h"
#include "search/tt.h"

namespace Kordavin {

ThreadPool Threads; // Global object

// Starts the native thread and returns once it sleeps in its idle loop.
Thread::Thread(size_t n, ThreadPool* group)
    : idx(n), stdThread(&Thread::idle_loop, this),
      pool(group ? group : &Threads), tt(pool->tt) {

  wait_for_search_finished();
}


// Wakes the native thread with the exit flag set and joins it.
Thread::~Thread() {

  assert(!searching);

  exit = true;
  start_searching();
  stdThread.join();
}


// Resets the histories; the pawn and material caches keep their entries.
void Thread::clear() {

  HistoryTables::clear();
}


void Thread::start_searching() {

  std::lock_guard<std::mutex> lk(mutex);
  searching = true;
  cv.notify_all();
}


void Thread::wait_for_search_finished() {

  std::unique_lock<std::mutex> lk(mutex);
  cv.wait(lk, [&] { return !searching; });
}


bool Thread::is_searching() {

  std::lock_guard<std::mutex> lk(mutex);
  return searching;
}


// Sleeps until woken, searches, and goes back to sleep.
void Thread::idle_loop() {

  while (true)
  {
    std::unique_lock<std::mutex> lk(mutex);
    searching = false;
    cv.notify_all(); // Wake up anyone waiting for search finished
    cv.wait(lk, [&] { return searching; });

    if (exit)
      return;

    lk.unlock();

    search();
  }
}


// Rebuilds the pool with the requested number of threads; 0 joins them all.
void ThreadPool::set(size_t requested) {

  if (!empty())
  {
    main()->wait_for_search_finished();

    while (!empty())
      delete back(), pop_back();
  }

  if (requested > 0)
  {
    push_back(new MainThread(0));

    while (size() < requested)
      push_back(new Thread(size()));

    clear();
    tt->resize(tt->sizeMB);
    Search::init();
  }
}


// Marks the last count threads as brute-force threads; the main one only when all are.
void ThreadPool::set_brute_force(size_t count) {

  if (empty())
    return;

  main()->wait_for_search_finished(); // The flag is read by the searching threads

  for (size_t i = 0; i < size(); ++i)
    (*this)[i]->fullSearch = i + count >= size();
}


void ThreadPool::clear() {

  if (empty())
    return;

  for (Thread* th : *this)
    th->clear();

  main()->callsCnt = 0;
  main()->previousScore = VALUE_INFINITE;
  main()->previousTimeReduction = 1.0;
}


// Hands a copy of the position and limits to every thread and wakes the main thread.
void ThreadPool::start_thinking(Position& pos, StateListPtr& states,
                                const Search::LimitsType& goLimits, bool ponderMode) {

  main()->wait_for_search_finished();

  main()->stopOnPonderhit = stop = false;
  increaseDepth = true;
  main()->ponder = ponderMode;
  Search::Limits = goLimits;
  Search::RootMoves rootMoves;

  for (const auto& m : GeneratedMoves<LEGAL>(pos))
    if (goLimits.searchmoves.empty()
        || std::count(goLimits.searchmoves.begin(), goLimits.searchmoves.end(), m))
      rootMoves.emplace_back(m);

  if (!rootMoves.empty())
    Tablebases::rank_root_moves(pos, rootMoves);

  // The state list is taken only when a new one is handed over, so that a second
  // "go" on the same position keeps the history behind it.
  if (states.get())
    setupStates = std::move(states);

  assert(setupStates);

  for (Thread* th : *this)
  {
    th->nodes = th->tbHits = th->bestMoveChanges = 0;
    th->nmpVerifying = false;
    th->rootDepth = th->completedDepth = 0;
    th->rootMoves = rootMoves;
    th->rootPos.set(pos.fen(), pos.is_chess960(), &th->rootState, th);
    th->rootState = setupStates->back();
  }

  main()->start_searching();
}


// The thread whose move has the most votes, weighted by score and completed depth.
Thread* ThreadPool::get_best_thread() const {

  Thread* bestThread = front();
  std::map<Move, int64_t> votes;
  Value minScore = VALUE_NONE;

  for (Thread* th : *this)
    minScore = std::min(minScore, th->rootMoves[0].score);

  for (Thread* th : *this)
  {
    votes[th->rootMoves[0].pv[0]] += (int64_t(th->rootMoves[0].score) - minScore + 14) * int64_t(th->completedDepth);

    Value best = bestThread->rootMoves[0].score;
    Value score = th->rootMoves[0].score;

    if (std::abs(best) >= VALUE_TB_WIN_BOUND)
    {
      // Make sure we pick the shortest mate / TB conversion or stave off mate the longest
      if (score > best)
        bestThread = th;
    }
    else if (score >= VALUE_TB_WIN_BOUND
             || (score > VALUE_TB_LOSS_BOUND
                 && votes[th->rootMoves[0].pv[0]] > votes[bestThread->rootMoves[0].pv[0]]))
      bestThread = th;
  }

  return bestThread;
}


// Wakes every thread but the main one.
void ThreadPool::start_searching() {

  for (Thread* th : *this)
    if (th != front())
      th->start_searching();
}


// Waits for every thread but the main one.
void ThreadPool::wait_for_search_finished() const {

  for (Thread* th : *this)
    if (th != front())
      th->wait_for_search_finished();
}

} // namespace Kordavin
