#include "thread_pool.h"

namespace Kordavin::Trainer {

ThreadPool::ThreadPool(int threads) {
  for (int id = 1; id < threads; ++id)
    workers.emplace_back([this, id] { work(id); });
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    stopping = true;
  }
  wake.notify_all();
  for (std::thread& t : workers)
    t.join();
}

void ThreadPool::run(const std::function<void(int)>& job) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    // Storing only the pointer is enough because run does not return until the workers have
    // finished with the job.
    current = &job;
    busy = int(workers.size());
    ++generation;
  }
  wake.notify_all();
  job(0);
  std::unique_lock<std::mutex> lock(mutex);
  done.wait(lock, [this] { return busy == 0; });
  current = nullptr;
}

void ThreadPool::work(int id) {
  unsigned seen = 0;
  while (true)
  {
    const std::function<void(int)>* job;
    {
      std::unique_lock<std::mutex> lock(mutex);
      wake.wait(lock, [&] { return stopping || generation != seen; });
      if (stopping)
        return;
      seen = generation;
      job = current;
    }
    (*job)(id);
    std::lock_guard<std::mutex> lock(mutex);
    if (--busy == 0)
      done.notify_one();
  }
}

} // namespace Kordavin::Trainer
