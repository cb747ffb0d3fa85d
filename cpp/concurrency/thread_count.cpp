/*
 * Turns a requested thread count into a usable one, each source giving way to the next when it
 * yields nothing positive. Nothing is cached, so environment and affinity are read afresh.
 */
#include "concurrency/thread_count.hpp"

#include <sched.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

namespace vorrel {

int available_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return n;
    }
    // hardware_concurrency() may return 0 when the count is unknown.
    return std::max(1u, std::thread::hardware_concurrency());
}

namespace {

// The leading positive integer of OMP_NUM_THREADS ("4" or "4,2"), or 0.
int omp_num_threads() {
    const char* text = std::getenv("OMP_NUM_THREADS");
    if (text == nullptr) return 0;
    long value = 0;
    const char* p = text;
    while (*p == ' ') ++p;
    if (*p < '0' || *p > '9') return 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + (*p - '0');
        // Clamping at every digit keeps a long digit string from overflowing: 5000 goes 5, 50,
        // 500, 1024.
        if (value > kMaxThreads) value = kMaxThreads;
    }
    while (*p == ' ') ++p;
    if (*p != '\0' && *p != ',') return 0;
    return static_cast<int>(value);
}

}  // namespace

int resolve_thread_count(int requested) {
    if (requested > 0) return std::min(requested, kMaxThreads);
    const int omp = omp_num_threads();
    // Negative requests land here too, like 0.
    return omp > 0 ? omp : available_cpus();
}

}  // namespace vorrel
