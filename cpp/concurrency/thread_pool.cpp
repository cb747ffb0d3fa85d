#include "concurrency/thread_pool.hpp"

#include <unistd.h>


namespace vorrel {

namespace {
thread_local bool t_pool_worker = false;
}

bool ThreadPool::on_worker_thread() { return t_pool_worker; }

void ThreadPool::mark_worker_thread() { t_pool_worker = true; }

bool ThreadPool::owned_by_this_process() const { return owner_pid == static_cast<long>(::getpid()); }

PoolSlot::~PoolSlot() { reset(); }

ThreadPool& ensure_pool(PoolSlot& pool, int n_threads) {
    if (!pool || pool->size() != static_cast<std::size_t>(n_threads) || !pool->owned_by_this_process()) {
        pool.replace(std::make_unique<ThreadPool>(n_threads));
    }
    return *pool.get();
}

void PoolSlot::replace(std::unique_ptr<ThreadPool> fresh) {
    pool.swap(fresh);
    if (fresh && !fresh->owned_by_this_process()) {
        // Inherited across fork(): its workers do not exist here. Leave it allocated.
        (void)fresh.release();
    }
    fresh.reset();  // joins the previous pool's workers
}

ThreadPool::ThreadPool(int n_threads) : owner_pid(static_cast<long>(::getpid())) {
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
    t_pool_worker = true;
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
