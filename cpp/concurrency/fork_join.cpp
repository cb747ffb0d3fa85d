#include "concurrency/fork_join.hpp"

#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include "concurrency/thread_count.hpp"
#include "concurrency/thread_pool.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace vorrel {

namespace {

// Claims the task of step `seq` of a slot whose last claimed step is
// `claimed`: true for the first claimant. Claims only move forward, so a
// worker that read a step's number and was then held up while the caller ran
// that step's task and posted later ones can never claim (and run) a task
// that is not its step's.
bool claim(std::atomic<std::uint64_t>& claimed, std::uint64_t seq) {
    std::uint64_t last = claimed.load();
    while (last < seq) {
        if (claimed.compare_exchange_weak(last, seq)) return true;
    }
    return false;
}

// Set while the calling thread runs task 0 of a run().
thread_local bool t_in_task = false;

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

long long now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Waits for done() without sleeping for up to kSpinNanoseconds: first a
// short busy spin, then yielding the CPU between checks, so that a thread
// that shares this CPU (more runnable threads than CPUs) runs meanwhile.
// True when done().
template <class Done>
bool spin_until(const Done& done) {
    const long long start = now_ns();
    for (;;) {
        for (int i = 0; i < 64; ++i) {
            if (done()) return true;
            cpu_relax();
        }
        const long long waited = now_ns() - start;
        if (waited > ForkJoinPool::kSpinNanoseconds) return done();
        if (waited > ForkJoinPool::kBusySpinNanoseconds) std::this_thread::yield();
    }
}

}  // namespace

ForkJoinPool::ForkJoinPool(int n_workers) : owner_pid_(static_cast<long>(::getpid())) {
    if (n_workers < 1) throw std::invalid_argument("ForkJoinPool needs at least 1 worker");
    spin_ = n_workers + 1 <= available_cpus();
    slots_.reserve(static_cast<std::size_t>(n_workers));
    for (int w = 0; w < n_workers; ++w) slots_.push_back(std::make_unique<Slot>());
    threads_.reserve(static_cast<std::size_t>(n_workers));
    try {
        for (int w = 0; w < n_workers; ++w) threads_.emplace_back(&ForkJoinPool::worker_loop, this, w);
    } catch (...) {
        stopping_.store(true);
        {
            std::lock_guard<std::mutex> lock(sleep_mutex_);
        }
        workers_cv_.notify_all();
        for (auto& t : threads_) t.join();
        throw;
    }
}

ForkJoinPool::~ForkJoinPool() {
    stopping_.store(true);
    {
        std::lock_guard<std::mutex> lock(sleep_mutex_);
    }
    workers_cv_.notify_all();
    for (auto& t : threads_) t.join();
}

bool in_parallel_region() { return t_in_task || ThreadPool::on_worker_thread(); }

bool ForkJoinPool::owned_by_this_process() const { return owner_pid_ == static_cast<long>(::getpid()); }

void ForkJoinPool::worker_loop(int w) {
    ThreadPool::mark_worker_thread();
    Slot& slot = *slots_[static_cast<std::size_t>(w)];
    std::uint64_t seen = 0;
    for (;;) {
        // (Sequentially consistent loads: they pair with run()'s store and count.)
        const auto ready = [&] { return slot.posted.load() != seen || stopping_.load(); };
        if (!(spin_ && spin_until(ready))) {
            std::unique_lock<std::mutex> lock(sleep_mutex_);
            sleeping_workers_.fetch_add(1);
            workers_cv_.wait(lock, ready);
            sleeping_workers_.fetch_sub(1);
        }
        const std::uint64_t seq = slot.posted.load(std::memory_order_acquire);
        if (seq == seen) return;  // stopping, no task
        seen = seq;
        // The caller may have run it already (or, when this worker was held
        // up, this and later steps' tasks).
        if (!claim(slot.claimed, seq)) continue;
        try {
            slot.task(slot.context, slot.index);
        } catch (...) {
            slot.failure = std::current_exception();
        }
        slot.finished.store(seq);  // before the count of sleeping callers is read
        if (caller_sleeping_.load() != 0) {
            std::lock_guard<std::mutex> lock(sleep_mutex_);
            caller_cv_.notify_all();
        }
    }
}

void ForkJoinPool::wait_finished(Slot& slot, std::uint64_t seq) {
    const auto done = [&] { return slot.finished.load() == seq; };
    if (spin_ && spin_until(done)) return;
    if (done()) return;
    std::unique_lock<std::mutex> lock(sleep_mutex_);
    caller_sleeping_.fetch_add(1);
    caller_cv_.wait(lock, done);
    caller_sleeping_.fetch_sub(1);
}

namespace {

// The calling thread's pool; one built in another process (inherited across
// fork(), its threads absent here) is forgotten, never joined.
struct KernelPoolHolder {
    std::unique_ptr<ForkJoinPool> pool;
    ~KernelPoolHolder() {
        if (pool && !pool->owned_by_this_process()) (void)pool.release();
    }
};

}  // namespace

ForkJoinPool& kernel_pool(int n_workers) {
    thread_local KernelPoolHolder holder;
    std::unique_ptr<ForkJoinPool>& pool = holder.pool;
    if (!pool || pool->size() != n_workers || !pool->owned_by_this_process()) {
        if (pool && !pool->owned_by_this_process()) (void)pool.release();
        pool.reset();
        pool = std::make_unique<ForkJoinPool>(n_workers);
    }
    return *pool;
}

void ForkJoinPool::run(int n_tasks, void (*task)(void*, int), void* context) {
    if (n_tasks - 1 > size()) throw std::invalid_argument("ForkJoinPool::run: more tasks than threads");
    if (in_parallel_region()) {
        // The workers may be taken by the enclosing step: run in task order here.
        for (int c = 0; c < n_tasks; ++c) task(context, c);
        return;
    }
    const std::uint64_t seq = ++seq_;
    for (int c = 1; c < n_tasks; ++c) {
        Slot& slot = *slots_[static_cast<std::size_t>(c - 1)];
        slot.task = task;
        slot.context = context;
        slot.index = c;
        slot.failure = nullptr;
        slot.posted.store(seq, std::memory_order_seq_cst);
    }
    // A worker that counted itself asleep before the tasks were posted is
    // woken; one counted after sees its task in the wait's condition.
    if (n_tasks > 1 && sleeping_workers_.load() != 0) {
        std::lock_guard<std::mutex> lock(sleep_mutex_);
        workers_cv_.notify_all();
    }
    std::exception_ptr first;
    t_in_task = true;
    try {
        task(context, 0);
    } catch (...) {
        first = std::current_exception();
    }
    t_in_task = false;
    for (int c = 1; c < n_tasks; ++c) {
        Slot& slot = *slots_[static_cast<std::size_t>(c - 1)];
        if (claim(slot.claimed, seq)) {
            // Not started by its worker: run it here rather than wait for it.
            t_in_task = true;
            try {
                task(context, c);
            } catch (...) {
                slot.failure = std::current_exception();
            }
            t_in_task = false;
        } else {
            wait_finished(slot, seq);
        }
        if (!first && slot.failure) first = slot.failure;
        slot.failure = nullptr;
    }
    if (first) std::rethrow_exception(first);
}

}  // namespace vorrel
