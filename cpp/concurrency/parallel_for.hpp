// Data-parallel loops for the hot kernels, on a pool kept per calling thread.
#pragma once

#include <algorithm>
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

}  // namespace vorrel
