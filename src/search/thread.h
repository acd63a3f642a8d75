#ifndef THREAD_H_INCLUDED
#define THREAD_H_INCLUDED

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <vector>

#include <pthread.h>

#include "evaluation/eval_thread_state.h"
#include "search/move_ordering.h"
#include "board/position.h"
#include "search/search.h"
#include "search/tt.h"
#include "board/types.h"

namespace Kordavin {

struct ThreadPool;

// A native thread with a stack large enough for the deepest search.
class NativeThread {
public:
  template<class T>
  NativeThread(void (T::*fun)(), T* obj);
  void join();

private:
  static constexpr size_t STACK_SIZE = 8 * 1024 * 1024;
  pthread_t thread;
};

// A search thread with its own position copy, caches and histories.
class alignas(64) Thread : public HistoryTables, public EvalThreadState {

  std::mutex mutex;
  std::condition_variable cv;
  size_t idx;
  bool exit = false, searching = true; // Set before starting the native thread
  NativeThread stdThread;

public:
  // A lone thread also serves as the owner of a scratch position. The pool is the group
  // whose stop flag, limits and table the thread's searches use (the engine's by default).
  explicit Thread(size_t n = 0, ThreadPool* group = nullptr);
  virtual ~Thread();
  virtual void search();
  void clear();
  void idle_loop();
  void start_searching();
  void wait_for_search_finished();
  bool is_searching();
  size_t id() const { return idx; }

  // The first iteration always completes, so that even an immediate "stop"
  // answers with a searched move.
  bool stopped() const;

  size_t pvIdx, pvLast;
  uint64_t ttHitAverage;
  int selDepth;
  bool nmpVerifying;
  std::atomic<uint64_t> nodes, tbHits, bestMoveChanges;

  ThreadPool* const pool;
  TranspositionTable* const tt;

  Position rootPos;
  StateInfo rootState;
  Search::RootMoves rootMoves;
  Depth rootDepth, completedDepth;
  bool fullSearch = false;
};


// The first thread: time control, output and the final choice of move.
struct MainThread : public Thread {

  using Thread::Thread;

  void search() override;
  void check_time();

  // Where the search reports its principal variation: the engine prints it.
  virtual void show_pv(Depth depth, Value alpha, Value beta);

  double previousTimeReduction;
  Value previousScore;
  Value iterValue[4];
  int callsCnt;
  bool stopOnPonderhit;
  std::atomic_bool ponder;
};


// All search threads; the main thread comes first. The engine has one (Threads); a tool
// that runs several independent searches at once gives each its own.
struct ThreadPool : public std::vector<Thread*> {

  void start_thinking(Position&, StateListPtr&, const Search::LimitsType&, bool = false);
  void clear();
  void set(size_t);
  void set_brute_force(size_t count);

  MainThread* main() const { return empty() ? nullptr : static_cast<MainThread*>(front()); }
  uint64_t nodes_searched() const { return accumulate(&Thread::nodes); }
  uint64_t tb_hits() const { return accumulate(&Thread::tbHits); }
  Thread* get_best_thread() const;
  void start_searching();
  void wait_for_search_finished() const;

  std::atomic_bool stop, increaseDepth;
  TranspositionTable* tt = &TT;
  const Search::LimitsType* limits = &Search::Limits;

private:
  StateListPtr setupStates;

  uint64_t accumulate(std::atomic<uint64_t> Thread::*member) const {
    uint64_t sum = 0;
    for (Thread* th : *this)
      sum += (th->*member).load(std::memory_order_relaxed);
    return sum;
  }
};

extern ThreadPool Threads;

// The search thread a position is bound to; every position a search works on has one.
inline Thread* thread_of(const Position& pos) { return static_cast<Thread*>(pos.this_thread()); }


template<class T>
NativeThread::NativeThread(void (T::*fun)(), T* obj) {

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, STACK_SIZE);

  struct Call {
    void (T::*fun)();
    T* obj;
  };
  auto start = [](void* p) -> void* {
    Call c = *static_cast<Call*>(p);
    delete static_cast<Call*>(p);
    (c.obj->*c.fun)();
    return nullptr;
  };
  int failed = pthread_create(&thread, &attr, start, new Call{ fun, obj });
  pthread_attr_destroy(&attr);
  if (failed)
  {
    std::cerr << "Failed to start a search thread" << std::endl;
    std::exit(EXIT_FAILURE);
  }
}

inline bool Thread::stopped() const {
  return pool->stop.load(std::memory_order_acquire) && completedDepth > 0;
}

inline void NativeThread::join() { pthread_join(thread, nullptr); }

} // namespace Kordavin

#endif // #ifndef THREAD_H_INCLUDED
