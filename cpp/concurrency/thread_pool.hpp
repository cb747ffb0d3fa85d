// Fixed-size worker pool with a FIFO queue; submit() returns a future.
//
// Fork safety: a forked child inherits a pool's memory but none of its worker
// threads. Each pool remembers the process that created it; PoolSlot, the
// owner's handle, never uses such a foreign pool and never joins or destroys
// it (its threads cannot be joined and its condition variable still counts
// waiters that do not exist in the child): it is left allocated and a new
// pool is built in its place.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <vector>

namespace vorrel {

class ThreadPool {
public:
    explicit ThreadPool(int n_threads);
    // Stops accepting work, lets the workers drain the queue, joins them.
    ~ThreadPool();

    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;
    ThreadPool(ThreadPool&&) = delete;
    ThreadPool& operator=(ThreadPool&&) = delete;

    template <class F, class... Args>
    auto submit(F&& f, Args&&... args)
        -> std::future<std::invoke_result_t<std::decay_t<F>&, std::decay_t<Args>&...>>;

    std::size_t size() const { return workers.size(); }
    // True when this pool's workers run in the current process.
    bool owned_by_this_process() const;
    // True on a thread that is one of some pool's workers.
    static bool on_worker_thread();
    // Marks the calling thread as a pool worker (for pools of other kinds).
    static void mark_worker_thread();

private:
    static void worker_loop(ThreadPool* pool);

    std::vector<std::thread> workers;
    std::deque<std::function<void()>> pending;
    std::mutex pending_mutex;
    std::condition_variable pending_cv;
    bool stopping = false;
    long owner_pid = 0;
};

// An owner's handle to a pool: a unique pointer that forgets (rather than
// destroys) a pool inherited across fork().
class PoolSlot {
public:
    PoolSlot() = default;
    ~PoolSlot();
    PoolSlot(const PoolSlot&) = delete;
    PoolSlot& operator=(const PoolSlot&) = delete;
    PoolSlot(PoolSlot&& other) noexcept : pool(std::move(other.pool)) {}
    PoolSlot& operator=(PoolSlot&& other) noexcept {
        if (this != &other) replace(std::move(other.pool));
        return *this;
    }

    ThreadPool* get() const { return pool.get(); }
    ThreadPool* operator->() const { return pool.get(); }
    explicit operator bool() const { return static_cast<bool>(pool); }
    // Installs `fresh`; the previous pool (if any) is joined after the swap,
    // or forgotten when it belongs to another process.
    void replace(std::unique_ptr<ThreadPool> fresh);
    void reset() { replace(nullptr); }

private:
    std::unique_ptr<ThreadPool> pool;
};

// Makes sure `pool` holds a pool of this process with exactly n_threads
// workers. A replacement is created and installed before the previous pool is
// joined (a pool inherited across fork() is forgotten instead).
ThreadPool& ensure_pool(PoolSlot& pool, int n_threads);

template <class F, class... Args>
auto ThreadPool::submit(F&& f, Args&&... args)
    -> std::future<std::invoke_result_t<std::decay_t<F>&, std::decay_t<Args>&...>> {
    using R = std::invoke_result_t<std::decay_t<F>&, std::decay_t<Args>&...>;
    auto task = std::make_shared<std::packaged_task<R()>>(
        std::bind(std::forward<F>(f), std::forward<Args>(args)...));
    std::future<R> result = task->get_future();
    {
        std::lock_guard<std::mutex> lock(pending_mutex);
        if (stopping) throw std::runtime_error("ThreadPool is stopped");
        pending.emplace_back([task]() { (*task)(); });
    }
    pending_cv.notify_one();
    return result;
}

}  // namespace vorrel
