// The owner-side pattern shared by reduction and expander preparation:
// one task per partition, submitted and awaited in partition order.
#pragma once

#include <exception>
#include <future>
#include <memory>
#include <vector>

#include "concurrency/thread_pool.hpp"

namespace vorrel {

// Runs body(p) for p = 0 .. n_parts-1. Below 2 threads (or when called from a
// pool worker, which must not wait on another pool) the calls run in order on
// the calling thread. Otherwise they run on `pool` (created or replaced to match
// n_threads); every task of the batch finishes before this returns, and then the
// first failure in partition order is rethrown. `body` must stay callable from
// several threads at once and write only its own partition's output slot.
template <class Body>
void run_partitioned(PoolSlot& pool, int n_threads, int n_parts, const Body& body) {
    if (n_threads < 2 || ThreadPool::on_worker_thread()) {
        for (int p = 0; p < n_parts; ++p) body(p);
        return;
    }
    ThreadPool& workers = ensure_pool(pool, n_threads);
    std::vector<std::future<void>> futures;
    futures.reserve(static_cast<std::size_t>(n_parts > 0 ? n_parts : 0));
    std::exception_ptr first_failure;
    try {
        for (int p = 0; p < n_parts; ++p) futures.push_back(workers.submit(body, p));
    } catch (...) {
        first_failure = std::current_exception();
    }
    // Wait for every submitted task: they reference the caller's storage.
    std::exception_ptr first_task_failure;
    for (auto& f : futures) {
        try {
            f.get();
        } catch (...) {
            if (!first_task_failure) first_task_failure = std::current_exception();
        }
    }
    if (first_task_failure) std::rethrow_exception(first_task_failure);
    if (first_failure) std::rethrow_exception(first_failure);
}

}  // namespace vorrel
