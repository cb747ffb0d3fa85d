#include "concurrency/thread_pool.hpp"

namespace vorrel {

ThreadPool::ThreadPool(int n_threads) {
    // A pool without workers would leave every future waiting forever.
    if (n_threads < 1) throw std::invalid_argument("ThreadPool needs at least 1 thread");
    workers.reserve(static_cast<std::size_t>(n_threads));
    try {
        for (int i = 0; i < n_threads; ++i) workers.emplace_back(&ThreadPool::worker_loop, this);
    } catch (...) {
        // Threads already started must be stopped and joined before the half-built pool goes away.
        {
            std::lock_guard<std::mutex> lock(pending_mutex);
            stopping = true;
        }
        pending_cv.notify_all();
        for (auto& w : workers) w.join();
        throw;
    }
}

ThreadPool::~ThreadPool() {
    {
        std::lock_guard<std::mutex> lock(pending_mutex);
        stopping = true;
    }
    pending_cv.notify_all();
    for (auto& w : workers) w.join();
}

void ThreadPool::worker_loop(ThreadPool* pool) {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock<std::mutex> lock(pool->pending_mutex);
            pool->pending_cv.wait(lock, [pool] { return pool->stopping || !pool->pending.empty(); });
            if (pool->stopping && pool->pending.empty()) return;
            task = std::move(pool->pending.front());
            pool->pending.pop_front();
        }
        task();
    }
}

}  // namespace vorrel
