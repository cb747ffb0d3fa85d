// Data-parallel loops for the hot kernels, on a pool kept per calling thread.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>

#include "concurrency/fork_join.hpp"
#include "concurrency/thread_pool.hpp"

namespace vorrel {

// Splits [0, n_items) into at most n_threads contiguous chunks of at least
// min_chunk items and runs body(begin, end) on each, the calling thread taking
// the first chunk. Every chunk has finished when this returns; the first
// failure in chunk order is then rethrown. Which items a chunk holds never
// affects what body computes for an item, so results do not depend on
// n_threads. Runs inline below 2 threads, for a single chunk, and inside
// another parallel step (in_parallel_region: no nested waiting).
template <class Body>
void parallel_for(std::ptrdiff_t n_items, int n_threads, std::ptrdiff_t min_chunk, const Body& body) {
    if (n_items <= 0) return;
    min_chunk = std::max<std::ptrdiff_t>(min_chunk, 1);
    const std::ptrdiff_t max_chunks = (n_items + min_chunk - 1) / min_chunk;
    const int chunks = static_cast<int>(std::min<std::ptrdiff_t>(n_threads, max_chunks));
    if (chunks < 2 || in_parallel_region()) {
        body(std::ptrdiff_t{0}, n_items);
        return;
    }
    struct Job {
        const Body& body;
        std::ptrdiff_t n_items;
        int chunks;
    } job{body, n_items, chunks};
    kernel_pool(n_threads - 1).run(chunks, [](void* context, int c) {
        const Job& j = *static_cast<const Job*>(context);
        j.body(j.n_items * c / j.chunks, j.n_items * (c + 1) / j.chunks);
    }, &job);
}

// Runs body(task, i) for every item i in [0, n_items) on up to n_threads
// threads (task: 0 .. n_threads - 1, one per thread at a time, for per-thread
// scratch): task c starts with item c, then each task takes the next item
// nobody has taken, until none is left. For items of unequal or unpredictable
// cost (a thread slowed by its machine takes fewer). Which thread runs an
// item never affects what body computes for it. Runs the items in order on
// the calling thread below 2 threads and inside another parallel step.
template <class Body>
void parallel_for_claimed(std::ptrdiff_t n_items, int n_threads, const Body& body) {
    if (n_items <= 0) return;
    const int tasks = static_cast<int>(std::min<std::ptrdiff_t>(std::max(n_threads, 1), n_items));
    if (tasks < 2 || in_parallel_region()) {
        for (std::ptrdiff_t i = 0; i < n_items; ++i) body(0, i);
        return;
    }
    std::atomic<std::ptrdiff_t> next{tasks};
    parallel_for(tasks, n_threads, 1, [&](std::ptrdiff_t c0, std::ptrdiff_t c1) {
        for (std::ptrdiff_t c = c0; c < c1; ++c) {
            const int task = static_cast<int>(c);
            body(task, c);
            for (std::ptrdiff_t i = next.fetch_add(1); i < n_items; i = next.fetch_add(1)) body(task, i);
        }
    });
}

}  // namespace vorrel
