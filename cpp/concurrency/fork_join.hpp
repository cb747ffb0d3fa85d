// A fork-join pool for short data-parallel steps: the caller hands task c to
// worker c - 1 and runs task 0 itself, then waits for the others.
//
// The tree kernels issue a few such steps per tree, each a few tens of
// microseconds long. Waking a sleeping thread through a condition variable
// and a future costs about as much on a virtual machine, so here workers and
// the waiting caller first spin on an atomic for a while (kSpinNanoseconds),
// and only then sleep. Past a short busy spin the waiting thread yields its
// CPU between checks, so that another thread that needs the CPU (the one
// waited for, or another process's on a busy machine) runs meanwhile. With
// more pool threads than CPUs the process may run on, threads sleep at once.
//
// A task is handed to one worker through that worker's own slot (a sequence
// number, the task, its claim and completion flags), so a worker never sees
// a task that was not meant for it; whoever claims a task first runs it. Fork safety as for ThreadPool: a pool remembers the
// process that built it, and kernel_pool() builds a new one after fork().
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace vorrel {

class ForkJoinPool {
public:
    // How long a worker waits awake for its next task, and the caller for
    // its workers, before sleeping; the first kBusySpinNanoseconds of it in
    // a busy spin, the rest yielding the CPU between checks.
    static constexpr long long kSpinNanoseconds = 2'000'000;
    static constexpr long long kBusySpinNanoseconds = 50'000;

    explicit ForkJoinPool(int n_workers);
    // Wakes and joins the workers (every run() has returned by then).
    ~ForkJoinPool();
    ForkJoinPool(const ForkJoinPool&) = delete;
    ForkJoinPool& operator=(const ForkJoinPool&) = delete;

    int size() const { return static_cast<int>(slots_.size()); }
    bool owned_by_this_process() const;

    // Runs task(context, c) for c = 0 .. n_tasks - 1 (n_tasks <= size() + 1):
    // task 0 on the calling thread, task c on worker c - 1 unless the caller,
    // done with task 0, finds it not yet started (its worker asleep or
    // descheduled) and runs it itself. Returns when all have finished; then
    // rethrows the first failure in task order. Not to be called from inside
    // a task (see in_parallel_region).
    void run(int n_tasks, void (*task)(void*, int), void* context);

private:
    struct alignas(64) Slot {
        std::atomic<std::uint64_t> posted{0};    // bumped to hand over a task
        std::atomic<std::uint64_t> claimed{0};   // set to posted by whoever runs it
        std::atomic<std::uint64_t> finished{0};  // set to posted when the worker has run it
        void (*task)(void*, int) = nullptr;
        void* context = nullptr;
        int index = 0;
        std::exception_ptr failure;
    };

    void worker_loop(int w);
    void wait_finished(Slot& slot, std::uint64_t seq);

    std::vector<std::unique_ptr<Slot>> slots_;
    std::vector<std::thread> threads_;
    bool spin_ = false;
    std::atomic<bool> stopping_{false};
    // Sleeping workers and a sleeping caller wait here.
    std::mutex sleep_mutex_;
    std::condition_variable workers_cv_;
    std::condition_variable caller_cv_;
    std::atomic<int> sleeping_workers_{0};
    std::atomic<int> caller_sleeping_{0};
    std::uint64_t seq_ = 0;
    long owner_pid_ = 0;
};

// True inside a task of a run() (on a worker, or the caller's own task 0)
// and on any pool worker: a data-parallel step started there runs inline,
// as the pool's threads are taken.
bool in_parallel_region();

// The calling thread's kernel pool with n_workers workers (built, or rebuilt
// after a fork or a change of size, on demand). Each calling thread has its
// own, so two fits on two threads never share workers.
ForkJoinPool& kernel_pool(int n_workers);

}  // namespace vorrel
