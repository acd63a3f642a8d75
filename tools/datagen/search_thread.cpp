#include <algorithm>

#include "board/move_generation.h"
#include "search_thread.h"

namespace Kordavin::Datagen {

namespace {

// A fresh group for the thread about to be built: its table and its limits
ThreadPool* prepared(OwnSearchGroup& g, size_t hashMb) {
  g.ownPool.tt = &g.ownTable;
  g.ownPool.limits = &g.ownLimits;
  g.ownPool.stop = false;
  g.ownPool.increaseDepth = true;
  g.ownTable.resize(hashMb);
  return &g.ownPool;
}

} // namespace

SearchThread::SearchThread(size_t hashMb) : MainThread(0, prepared(*this, hashMb)) {
  ownPool.push_back(this);
  new_game();
}

SearchThread::~SearchThread() {
  wait_for_search_finished();
}

void SearchThread::start(std::function<void()> job) {
  wait_for_search_finished();
  job_ = std::move(job);
  start_searching();
}

void SearchThread::search() {
  job_();
}

void SearchThread::new_game() {
  ownTable.clear(1);
  ownPool.clear();
}

SearchResult SearchThread::think(const Match::Board& board, const Search::LimitsType& searchLimits) {
  ownLimits = searchLimits;
  ownPool.stop = false;
  ownPool.increaseDepth = true;
  stopOnPonderhit = false;
  ponder = false;

  rootMoves.clear();
  for (const auto& m : GeneratedMoves<LEGAL>(board.position()))
    rootMoves.emplace_back(m);
  nodes = tbHits = bestMoveChanges = 0;
  nmpVerifying = false;
  rootDepth = completedDepth = 0;
  rootPos.set(board.position().fen(), false, &rootState, this);
  rootState = *board.position().state();

  SearchResult r;
  if (rootMoves.empty())
    return r;

  ownTable.new_search();
  lastExact_ = lastExactPrevious_ = VALUE_ZERO;
  Thread::search();
  previousScore = rootMoves[0].score;

  r.bestmove = rootMoves[0].pv[0];
  Value v = lastExact_;
  r.mate = std::abs(v) >= VALUE_MATE_BOUND;
  // The engine's own score line smooths a small change with the previous iteration's score
  constexpr int SmoothLimit = 19760;
  r.score = !r.mate && std::abs(v) < SmoothLimit && std::abs(v - lastExactPrevious_) < PawnValueEg
              ? (v + lastExactPrevious_) / 2
              : v;
  return r;
}

// Keeps the score the engine would print last as exact: bounds of a failed window are not results
void SearchThread::show_pv(Depth, Value alpha, Value beta) {
  const Search::RootMove& rm = rootMoves[0];
  bool updated = rm.score != -VALUE_INFINITE;
  Value v = updated ? rm.score : rm.previousScore;
  if (v == -VALUE_INFINITE)
    v = VALUE_ZERO;
  if (v >= beta || v <= alpha)
    return;
  lastExact_ = v;
  lastExactPrevious_ = rm.previousScore;
}

} // namespace Kordavin::Datagen
