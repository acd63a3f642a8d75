#ifndef DATAGEN_SEARCH_THREAD_H_INCLUDED
#define DATAGEN_SEARCH_THREAD_H_INCLUDED

#include <functional>

#include "board.h"
#include "search/search.h"
#include "search/thread.h"
#include "search/tt.h"

namespace Kordavin::Datagen {

// The answer to one search.
struct SearchResult {
  Move bestmove = MOVE_NONE;
  bool mate = false; // the score is a mate
  int score = 0;     // engine units for the side to move (mates: the engine's mate value)
};

// What a search thread of its own needs besides itself; a base so that it exists first.
struct OwnSearchGroup {
  ThreadPool ownPool;
  TranspositionTable ownTable;
  Search::LimitsType ownLimits;
};

// One engine search thread of its own: a pool of one with its own table and limits, so that
// several games run at once in one process, each on its own thread, without the text protocol.
class SearchThread : private OwnSearchGroup, public MainThread {
public:
  explicit SearchThread(size_t hashMb);
  ~SearchThread() override;

  // Starts job on this thread (its stack is sized for the search); wait_for_search_finished()
  // returns when it has ended.
  void start(std::function<void()> job);

  // What "ucinewgame" does to the engine: empty table, fresh histories.
  void new_game();

  // Searches the board's position (with its history for repetitions); call it inside run().
  SearchResult think(const Match::Board& board, const Search::LimitsType& limits);

private:
  void search() override;
  void show_pv(Depth depth, Value alpha, Value beta) override;

  std::function<void()> job_;
  Value lastExact_ = VALUE_ZERO, lastExactPrevious_ = VALUE_ZERO;
};

} // namespace Kordavin::Datagen

#endif
