#ifndef TRAINER_THREAD_POOL_H_INCLUDED
#define TRAINER_THREAD_POOL_H_INCLUDED

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace Kordavin::Trainer {

// Runs one job on every thread at once (the caller is thread 0) and waits for all of them.
class ThreadPool {
public:
  explicit ThreadPool(int threads);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  int size() const { return int(workers.size()) + 1; }
  void run(const std::function<void(int)>& job);

private:
  void work(int id);

  std::vector<std::thread> workers;
  std::mutex mutex;
  std::condition_variable wake, done;
  const std::function<void(int)>* current = nullptr;
  unsigned generation = 0;
  int busy = 0;
  bool stopping = false;
};

} // namespace Kordavin::Trainer

#endif
