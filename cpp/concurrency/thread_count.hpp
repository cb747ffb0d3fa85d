// How many threads a run uses.
#pragma once

namespace vorrel {

// Most threads a run may ask for; more would only add scheduling overhead.
constexpr int kMaxThreads = 1024;

// CPUs this process may run on (its affinity mask), at least 1.
int available_cpus();

// The thread count for a requested setting: a positive request as it is
// (capped at kMaxThreads); 0 means automatic: OMP_NUM_THREADS when it holds a
// positive integer (how process pools keep their workers from
// oversubscribing the machine), otherwise available_cpus().
int resolve_thread_count(int requested);

}  // namespace vorrel
