#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "concurrency/parallel_for.hpp"
#include "concurrency/partitioned.hpp"
#include "concurrency/thread_count.hpp"
#include "concurrency/thread_pool.hpp"

namespace {

using vorrel::PoolSlot;
using vorrel::ThreadPool;
using namespace std::chrono_literals;

// Failures are read only after the pool is joined. A worker may still hold the
// finished task, and with it a reference to the stored exception, after the
// future is ready; that reference count lives in the uninstrumented standard
// library, so reading the exception before the join shows up as a false race
// under ThreadSanitizer.
std::string failure_message(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::runtime_error& e) {
        return e.what();
    } catch (...) {
        return "unexpected exception type";
    }
}

TEST(ThreadPool, ThrowingTaskReachesItsFutureOnly) {
    auto pool = std::make_unique<ThreadPool>(2);
    std::vector<int> slots(8, 0);
    auto body = [&slots](int p) {
        if (p == 3) throw std::runtime_error("task 3 failed");
        std::this_thread::sleep_for(1ms);
        slots[static_cast<std::size_t>(p)] = p + 1;
    };
    std::vector<std::future<void>> futures;
    for (int p = 0; p < 8; ++p) futures.push_back(pool->submit(body, p));
    for (auto& f : futures) f.wait();
    for (int p = 0; p < 8; ++p) {
        if (p != 3) EXPECT_EQ(slots[static_cast<std::size_t>(p)], p + 1);
    }
    // The workers survive the failure.
    EXPECT_EQ(pool->submit([](int a, int b) { return a * b; }, 6, 7).get(), 42);

    pool.reset();
    for (int p = 0; p < 8; ++p) {
        if (p == 3) continue;
        EXPECT_NO_THROW(futures[static_cast<std::size_t>(p)].get());
    }
    std::exception_ptr failure;
    try {
        futures[3].get();
    } catch (...) {
        failure = std::current_exception();
    }
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure_message(failure), "task 3 failed");
}

TEST(ThreadPool, DestructorRunsQueuedTasksThenRefusesWork) {
    std::atomic<int> ran{0};
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    std::atomic<bool> destroying{false};
    std::string refusal;
    std::thread opener;
    {
        auto pool = std::make_unique<ThreadPool>(2);
        ThreadPool* raw = pool.get();
        // Hold both workers so that everything below stays queued.
        for (int w = 0; w < 2; ++w) pool->submit([opened] { opened.wait(); });
        for (int i = 0; i < 20; ++i) pool->submit([&ran] { ran.fetch_add(1); });
        // A queued task that keeps submitting until the pool reports it is stopping.
        pool->submit([raw, &refusal] {
            for (;;) {
                try {
                    raw->submit([] {});
                } catch (const std::runtime_error& e) {
                    refusal = e.what();
                    return;
                }
                std::this_thread::yield();
            }
        });
        opener = std::thread([&] {
            while (!destroying.load()) std::this_thread::yield();
            std::this_thread::sleep_for(20ms);
            gate.set_value();
        });
        destroying.store(true);
        pool.reset();
        EXPECT_EQ(ran.load(), 20);
    }
    opener.join();
    EXPECT_EQ(refusal, "ThreadPool is stopped");
}

TEST(RunPartitioned, SequentialBelowTwoThreads) {
    for (int n_threads : {0, 1}) {
        PoolSlot pool;
        std::vector<int> order;
        std::vector<std::thread::id> ids;
        vorrel::run_partitioned(pool, n_threads, 5, [&](int p) {
            order.push_back(p);
            ids.push_back(std::this_thread::get_id());
        });
        EXPECT_FALSE(pool) << "n_threads=" << n_threads;
        EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
        for (const auto& id : ids) EXPECT_EQ(id, std::this_thread::get_id());
    }
}

TEST(RunPartitioned, ReusesPoolOfSameSizeAndReplacesOnChange) {
    PoolSlot pool;
    std::vector<long> slots(16, 0);
    auto body = [&slots](int p) { slots[static_cast<std::size_t>(p)] = static_cast<long>(p) * p; };

    // Nothing to run still sets up the pool.
    vorrel::run_partitioned(pool, 3, 0, body);
    ASSERT_TRUE(pool);
    EXPECT_EQ(pool->size(), 3u);
    const ThreadPool* first = pool.get();

    vorrel::run_partitioned(pool, 3, 16, body);
    EXPECT_EQ(pool.get(), first);
    for (int p = 0; p < 16; ++p) EXPECT_EQ(slots[static_cast<std::size_t>(p)], static_cast<long>(p) * p);

    // The replacement is built while the old pool still exists, so it cannot share its address.
    std::fill(slots.begin(), slots.end(), 0);
    vorrel::run_partitioned(pool, 2, 16, body);
    EXPECT_NE(pool.get(), first);
    EXPECT_EQ(pool->size(), 2u);
    for (int p = 0; p < 16; ++p) EXPECT_EQ(slots[static_cast<std::size_t>(p)], static_cast<long>(p) * p);

    // Dropping to the sequential path leaves the pool alone.
    const ThreadPool* second = pool.get();
    vorrel::run_partitioned(pool, 1, 4, body);
    EXPECT_EQ(pool.get(), second);
}

TEST(RunPartitioned, FirstFailureInPartitionOrderAfterEveryTaskFinished) {
    PoolSlot pool;
    std::vector<int> done(6, 0);
    std::atomic<int> finished{0};
    auto body = [&](int p) {
        struct Count {
            std::atomic<int>& n;
            ~Count() { n.fetch_add(1); }
        } count{finished};
        if (p == 4) throw std::runtime_error("partition 4");  // fails first in time
        if (p == 1) {
            std::this_thread::sleep_for(20ms);
            throw std::runtime_error("partition 1");  // fails first in partition order
        }
        std::this_thread::sleep_for(p == 5 ? 80ms : 5ms);
        done[static_cast<std::size_t>(p)] = 1;
    };
    std::exception_ptr failure;
    try {
        vorrel::run_partitioned(pool, 2, 6, body);
    } catch (...) {
        failure = std::current_exception();
    }
    ASSERT_TRUE(failure);
    // Partition 5 is the slowest and comes after the failing one: it still
    // finished before the failure left run_partitioned.
    EXPECT_EQ(finished.load(), 6);
    EXPECT_EQ(done, (std::vector<int>{1, 0, 1, 1, 0, 1}));

    // The pool keeps working after a failed batch.
    std::fill(done.begin(), done.end(), 0);
    vorrel::run_partitioned(pool, 2, 6, [&done](int p) { done[static_cast<std::size_t>(p)] = 1; });
    EXPECT_EQ(done, (std::vector<int>(6, 1)));

    pool.reset();
    EXPECT_EQ(failure_message(failure), "partition 1");
}

}  // namespace

TEST(ThreadCount, ResolvesRequestsAndTheEnvironment) {
    const char* saved = std::getenv("OMP_NUM_THREADS");
    const std::string saved_text = saved ? saved : "";
    EXPECT_EQ(vorrel::resolve_thread_count(3), 3);
    EXPECT_EQ(vorrel::resolve_thread_count(1 << 20), vorrel::kMaxThreads);
    struct Case {
        const char* env;
        int expected;  // 0: the CPU count
    };
    for (const Case& c : {Case{"5", 5}, Case{"2,1", 2}, Case{" 7 ", 7}, Case{"0", 0}, Case{"-3", 0},
                          Case{"four", 0}, Case{"3x", 0}, Case{"", 0}, Case{"99999999999", vorrel::kMaxThreads}}) {
        setenv("OMP_NUM_THREADS", c.env, 1);
        const int expected = c.expected > 0 ? c.expected : vorrel::available_cpus();
        EXPECT_EQ(vorrel::resolve_thread_count(0), expected) << "OMP_NUM_THREADS='" << c.env << "'";
        EXPECT_EQ(vorrel::resolve_thread_count(2), 2);
    }
    unsetenv("OMP_NUM_THREADS");
    EXPECT_EQ(vorrel::resolve_thread_count(0), vorrel::available_cpus());
    EXPECT_GE(vorrel::available_cpus(), 1);
    if (saved) setenv("OMP_NUM_THREADS", saved_text.c_str(), 1);
}

TEST(ParallelFor, CoversEveryItemOnceInChunksAndRethrowsTheFirstFailure) {
    for (int threads : {1, 2, 3, 8}) {
        for (std::ptrdiff_t n : {0, 1, 5, 1000}) {
            std::vector<int> hits(static_cast<std::size_t>(n), 0);
            vorrel::parallel_for(n, threads, 2, [&](std::ptrdiff_t b, std::ptrdiff_t e) {
                for (std::ptrdiff_t i = b; i < e; ++i) hits[static_cast<std::size_t>(i)] += 1;
            });
            for (int h : hits) EXPECT_EQ(h, 1) << "threads=" << threads << " n=" << n;
        }
    }
    // Every chunk finishes before the failure of the earliest failing chunk surfaces.
    std::atomic<int> finished{0};
    try {
        vorrel::parallel_for(400, 4, 1, [&](std::ptrdiff_t b, std::ptrdiff_t) {
            std::this_thread::sleep_for(5ms);
            finished += 1;
            if (b >= 100) throw std::runtime_error("chunk at " + std::to_string(b));
        });
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "chunk at 100");
    }
    EXPECT_EQ(finished.load(), 4);
}

TEST(ParallelForClaimed, RunsEveryItemOnceOnOneTaskAtATimeAndLetsAFreeThreadTakeMore) {
    for (int threads : {1, 2, 3}) {
        for (std::ptrdiff_t n : {0, 1, 2, 7, 200}) {
            std::vector<std::atomic<int>> hits(static_cast<std::size_t>(n));
            const int tasks = static_cast<int>(std::max<std::ptrdiff_t>(1, std::min<std::ptrdiff_t>(threads, n)));
            // A task's scratch is never used by two threads at once.
            std::vector<std::atomic<int>> busy(static_cast<std::size_t>(tasks));
            std::atomic<bool> overlap{false};
            vorrel::parallel_for_claimed(n, threads, [&](int task, std::ptrdiff_t i) {
                ASSERT_GE(task, 0);
                ASSERT_LT(task, tasks);
                if (busy[static_cast<std::size_t>(task)].fetch_add(1) != 0) overlap = true;
                hits[static_cast<std::size_t>(i)] += 1;
                busy[static_cast<std::size_t>(task)] -= 1;
            });
            EXPECT_FALSE(overlap.load());
            for (const auto& h : hits) EXPECT_EQ(h.load(), 1) << "threads=" << threads << " n=" << n;
        }
    }
    // Item 1 does not finish before every other item has: the task that
    // started with item 0 takes all the others.
    std::vector<int> task_of(20, -1);
    std::atomic<int> done{0};
    vorrel::parallel_for_claimed(20, 2, [&](int task, std::ptrdiff_t i) {
        if (i == 1) {
            while (done.load() < 19) std::this_thread::yield();
        }
        task_of[static_cast<std::size_t>(i)] = task;
        done += 1;
    });
    for (std::size_t i = 2; i < task_of.size(); ++i) EXPECT_EQ(task_of[i], task_of[0]) << i;
    EXPECT_NE(task_of[1], task_of[0]);
}

TEST(PoolSlot, AForkedChildBuildsItsOwnPool) {
    PoolSlot pool;
    std::vector<int> parent_out(8, 0);
    vorrel::run_partitioned(pool, 2, 8, [&](int p) { parent_out[static_cast<std::size_t>(p)] = p; });
    ThreadPool* inherited = pool.get();
    ASSERT_NE(inherited, nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The inherited pool's workers do not exist here: using it would hang.
        int status = inherited->owned_by_this_process() ? 10 : 0;
        std::vector<int> out(8, 0);
        vorrel::run_partitioned(pool, 2, 8, [&](int p) { out[static_cast<std::size_t>(p)] = p * 2; });
        if (pool.get() == inherited) status |= 20;
        for (int p = 0; p < 8; ++p) status |= out[static_cast<std::size_t>(p)] == p * 2 ? 0 : 40;
        vorrel::parallel_for(100, 2, 1, [](std::ptrdiff_t, std::ptrdiff_t) {});
        _exit(status);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(inherited->owned_by_this_process());
}

TEST(ForkJoin, NestedStepsRunInlineWhereverTheyStart) {
    // A step started inside another step's task (the caller's own task 0 or
    // a worker's) must not wait on the pool it is running on.
    for (int threads : {2, 3}) {
        std::vector<int> hits(64, 0);
        std::atomic<int> inside{0};
        vorrel::parallel_for(4, threads, 1, [&](std::ptrdiff_t b, std::ptrdiff_t e) {
            if (vorrel::in_parallel_region()) inside += 1;
            for (std::ptrdiff_t outer = b; outer < e; ++outer) {
                vorrel::parallel_for(16, threads, 1, [&](std::ptrdiff_t ib, std::ptrdiff_t ie) {
                    for (std::ptrdiff_t i = ib; i < ie; ++i) hits[static_cast<std::size_t>(outer * 16 + i)] += 1;
                });
            }
        });
        for (int h : hits) EXPECT_EQ(h, 1) << "threads=" << threads;
        EXPECT_EQ(inside.load(), threads) << "every chunk runs inside the step";
        EXPECT_FALSE(vorrel::in_parallel_region());
    }
}

TEST(ForkJoin, ManyShortStepsAndStepsAfterTheWorkersSlept) {
    // Back-to-back steps hand tasks to spinning workers; pauses longer than
    // the spin window make them sleep, and the next step must wake them.
    for (int threads : {2, 3, 8}) {  // 8 exceeds the CPUs here: no spinning at all
        long long total = 0;
        for (int step = 0; step < 2000; ++step) {
            std::atomic<long long> sum{0};
            vorrel::parallel_for(threads, threads, 1, [&](std::ptrdiff_t b, std::ptrdiff_t e) {
                for (std::ptrdiff_t i = b; i < e; ++i) sum += i + 1;
            });
            total += sum.load();
            if (step % 500 == 499) {
                std::this_thread::sleep_for(std::chrono::nanoseconds(vorrel::ForkJoinPool::kSpinNanoseconds) + 3ms);
            }
        }
        EXPECT_EQ(total, 2000LL * threads * (threads + 1) / 2) << "threads=" << threads;
    }
}

TEST(ForkJoin, AForkedChildBuildsItsOwnKernelPool) {
    std::atomic<int> parent_chunks{0};
    vorrel::parallel_for(2, 2, 1, [&](std::ptrdiff_t, std::ptrdiff_t) { parent_chunks += 1; });
    ASSERT_EQ(parent_chunks.load(), 2);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The parent's workers do not exist here: handing them a task would hang.
        std::atomic<int> chunks{0};
        vorrel::parallel_for(2, 2, 1, [&](std::ptrdiff_t, std::ptrdiff_t) { chunks += 1; });
        _exit(chunks.load() == 2 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    vorrel::parallel_for(2, 2, 1, [&](std::ptrdiff_t, std::ptrdiff_t) { parent_chunks += 1; });
    EXPECT_EQ(parent_chunks.load(), 4);
}
