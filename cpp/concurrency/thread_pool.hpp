// Fixed-size worker pool with a FIFO queue; submit() returns a future.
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

private:
    static void worker_loop(ThreadPool* pool);

    std::vector<std::thread> workers;
    std::deque<std::function<void()>> pending;
    std::mutex pending_mutex;
    std::condition_variable pending_cv;
    bool stopping = false;
};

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
