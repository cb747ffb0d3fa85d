// Timing of the tree kernels on the benchmark's shape (Friedman #1-like
// features, 100,000 rows x 10, 64 bins, depth-3 trees on the Random strategy,
// min 5 rows per leaf): whole trees from the grower against the plain grower
// kept in tests/cpp, and the histogram fill alone on one and two threads
// (the rows of one node split in two runs), which isolates what a second
// thread gives the load/store-bound loop on this machine.
//
// Build (after the C++ tests' build in build/cpp-tests):
//   g++ -O2 -std=c++17 -ffp-contract=off -I cpp -I tests/cpp -isystem /usr/include/eigen3 \
//       benchmarks/tree_kernels.cpp build/cpp-tests/libquarvo_core.a -lpthread -o build/tree_kernels
// Run: build/tree_kernels [rows] [trees] [threads [codes]]: with a thread
// count, only the grower at that count (for a profiler), routing rows by
// their codes when a fourth argument is given.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "fixtures.hpp"
#include "trees/binner.hpp"
#include "trees/certified_split.hpp"
#include "trees/fast_histogram.hpp"
#include "trees/grower.hpp"
#include "trees/histogram.hpp"
#include "tree_reference.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

}  // namespace

int main(int argc, char** argv) {
    const int n = argc > 1 ? std::atoi(argv[1]) : 100000;
    const int trees = argc > 2 ? std::atoi(argv[2]) : 100;
    const Eigen::MatrixXd X = fixtures::random_uniform(n, 10, 5).array() * 0.5 + 0.5;
    const Eigen::VectorXd noise = fixtures::random_normal(n, 1, 6).col(0);
    Eigen::VectorXd y(n);
    for (int i = 0; i < n; ++i) {
        y[i] = 10 * std::sin(3.14159 * X(i, 0) * X(i, 1)) + 20 * (X(i, 2) - 0.5) * (X(i, 2) - 0.5) + 10 * X(i, 3) +
               5 * X(i, 4) + noise[i];
    }
    vorrel::Binner bins;
    bins.one_bin_per_value = true;
    bins.missing_slot = true;
    bins.fit(X, 64);
    const quarvo::BinMatrix codes = bins.transform(X);
    const std::vector<int> features = tree_reference::all_features(X);
    // Gradients of successive rounds: the target shrunk a little each time.
    std::vector<Eigen::VectorXd> gradients;
    for (int t = 0; t < trees; ++t) gradients.push_back(y * (1.0 - 0.001 * t) - Eigen::VectorXd::Constant(n, y.mean()));

    std::printf("rows %d, trees %d\n", n, trees);
    const int only_threads = argc > 3 ? std::atoi(argv[3]) : 0;
    if (only_threads == 0) {
        const auto t0 = Clock::now();
        for (int t = 0; t < trees; ++t) {
            vorrel::TreeParams p = tree_reference::params(16, 5, 3, vorrel::SplitStrategy::Random, t);
            tree_reference::grow_tree_plain(X, codes, bins, features, {}, gradients[static_cast<std::size_t>(t)], p);
        }
        std::printf("plain grower (row-order histograms for every node), 1 thread: %.3f ms per tree\n",
                    1e3 * seconds_since(t0) / trees);
    }
    // Rows routed by their values, then by their codes and edge bits (as the
    // booster routes them: X is not read).
    const vorrel::EdgeBits edge_bits = bins.edge_bits(X, codes);
    for (const bool by_codes : {false, true}) {
        for (const int threads : {1, 2}) {
            if (only_threads != 0 && (threads != only_threads || by_codes != (argc > 4))) continue;
            vorrel::reset_split_search_counts();
            // Buffers kept from tree to tree, as the booster keeps them.
            vorrel::GrowthWorkspace workspace;
            const auto t0 = Clock::now();
            for (int t = 0; t < trees; ++t) {
                vorrel::TreeParams p = tree_reference::params(16, 5, 3, vorrel::SplitStrategy::Random, t);
                p.n_threads = threads;
                p.workspace = &workspace;
                p.edge_bits = by_codes ? &edge_bits : nullptr;
                vorrel::grow_tree(X, codes, bins, features, {}, gradients[static_cast<std::size_t>(t)], p);
            }
            const vorrel::SplitSearchCounts c = vorrel::split_search_counts();
            std::printf("grower%s, %d thread(s): %.3f ms per tree (searches: %lld row order, %lld certified, %lld "
                        "confirmed)\n",
                        by_codes ? " (routed by codes)" : "", threads, 1e3 * seconds_since(t0) / trees, c.row_order,
                        c.certified, c.confirmed);
        }
    }
    if (only_threads != 0) return 0;
    // The fill kernel alone: all rows on one thread, then two runs of half
    // the rows on two threads.
    const std::vector<int> rows = fixtures::all_rows(n);
    const std::vector<int> layout = vorrel::histogram_layout(bins, features);
    std::vector<vorrel::NodeHistograms> partials;
    vorrel::FastHistograms out;
    for (const int threads : {1, 2}) {
        const auto t0 = Clock::now();
        for (int t = 0; t < trees; ++t) {
            vorrel::fill_fast_histograms(rows, codes, gradients[static_cast<std::size_t>(t)], layout, threads, out,
                                         partials);
        }
        std::printf("histogram fill of %d rows, %d thread(s): %.3f ms\n", n, threads, 1e3 * seconds_since(t0) / trees);
    }
    return 0;
}
