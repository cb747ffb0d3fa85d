// Data-parallel loops for the hot kernels, on a pool kept per calling thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <exception>
#include <future>
#include <vector>

#include "concurrency/thread_pool.hpp"

namespace vorrel {

// The calling thread's kernel pool with n_workers workers (built, or rebuilt
// after a fork or a change of size, on demand). Each calling thread has its
// own, so two fits on two threads never share workers.
ThreadPool& kernel_pool(int n_workers);

// Splits [0, n_items) into at most n_threads contiguous chunks of at least
// min_chunk items and runs body(begin, end) on each, the calling thread taking
// the first chunk. Every chunk has finished when this returns; the first
// failure in chunk order is then rethrown. Which items a chunk holds never
// affects what body computes for an item, so results do not depend on
// n_threads. Runs inline below 2 threads, for a single chunk, and on pool
// workers (no nested waiting).
template <class Body>
void parallel_for(std::ptrdiff_t n_items, int n_threads, std::ptrdiff_t min_chunk, const Body& body) {
    if (n_items <= 0) return;
    min_chunk = std::max<std::ptrdiff_t>(min_chunk, 1);
    const std::ptrdiff_t max_chunks = (n_items + min_chunk - 1) / min_chunk;
    const int chunks = static_cast<int>(std::min<std::ptrdiff_t>(n_threads, max_chunks));
    if (chunks < 2 || ThreadPool::on_worker_thread()) {
        body(std::ptrdiff_t{0}, n_items);
        return;
    }
    const auto bound = [&](int c) { return n_items * c / chunks; };
    ThreadPool& pool = kernel_pool(n_threads - 1);
    std::vector<std::future<void>> futures;
    futures.reserve(static_cast<std::size_t>(chunks - 1));
    std::exception_ptr failure;
    try {
        for (int c = 1; c < chunks; ++c) {
            futures.push_back(pool.submit([&body, b = bound(c), e = bound(c + 1)] { body(b, e); }));
        }
    } catch (...) {
        failure = std::current_exception();
    }
    std::exception_ptr first_chunk_failure;
    try {
        body(std::ptrdiff_t{0}, bound(1));
    } catch (...) {
        first_chunk_failure = std::current_exception();
    }
    std::exception_ptr later_failure;
    for (auto& f : futures) {
        try {
            f.get();
        } catch (...) {
            if (!later_failure) later_failure = std::current_exception();
        }
    }
    if (first_chunk_failure) std::rethrow_exception(first_chunk_failure);
    if (later_failure) std::rethrow_exception(later_failure);
    if (failure) std::rethrow_exception(failure);
}

}  // namespace vorrel
