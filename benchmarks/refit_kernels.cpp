// Timing of a refit's heaviest steps on their own, without the boosting
// loop: the noise estimate's neighbour index (its build, and 500 queries on
// a fresh index per sample, as each refit draws new query rows), the
// partitioning model's refit (its tree regrown on a new target), the
// reduction of its partitions to 88 % of the rows, and the booster's binning (one sort per column against a selection per quantile,
// the rule the edges must equal).
//
// Build (after the C++ tests' build in build/cpp-tests):
//   g++ -O2 -std=c++17 -ffp-contract=off -I cpp -isystem /usr/include/eigen3 \
//       benchmarks/refit_kernels.cpp build/cpp-tests/libquarvo_core.a -lpthread -o build/refit_kernels
// Run: build/refit_kernels [rows] [threads]   (e.g. taskset -c 0,1 build/refit_kernels 1000000 2)
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "partitioning/vorrel.hpp"
#include "portable_algorithms.hpp"
#include "resampling/noise.hpp"
#include "resampling/noise_neighbours.hpp"
#include "trees/binner.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Friedman #1 features (uniform on [0, 1]) and target, unit noise.
void friedman(int n, Eigen::MatrixXd& X, Eigen::VectorXd& y) {
    std::mt19937_64 g(1);
    std::normal_distribution<double> noise;
    X.resize(n, 10);
    y.resize(n);
    for (int j = 0; j < 10; ++j)
        for (int i = 0; i < n; ++i) X(i, j) = static_cast<double>(g() >> 11) * (1.0 / 9007199254740992.0);
    for (int i = 0; i < n; ++i) {
        y[i] = 10 * std::sin(3.14159265358979 * X(i, 0) * X(i, 1)) + 20 * (X(i, 2) - 0.5) * (X(i, 2) - 0.5) +
               10 * X(i, 3) + 5 * X(i, 4) + noise(g);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const int n = argc > 1 ? std::atoi(argv[1]) : 100000;
    const int threads = argc > 2 ? std::atoi(argv[2]) : 1;
    Eigen::MatrixXd X;
    Eigen::VectorXd y;
    friedman(n, X, y);
    std::printf("rows %d, threads %d\n", n, threads);

    // Noise estimate: a fresh index per sample (a refit's query rows are new).
    std::vector<double> builds, queries;
    double check = 0.0;
    for (int s = 0; s < 9; ++s) {
        auto t0 = Clock::now();
        quarvo::NoiseNeighbours index(X);
        builds.push_back(seconds_since(t0));
        t0 = Clock::now();
        check += quarvo::estimate_noise_modulation(X, y, 10, 100 + s, threads, &index);
        queries.push_back(seconds_since(t0));
    }
    std::printf("noise index: build %.1f ms, 500 queries %.1f ms (medians of 9; check %.6f)\n",
                1e3 * median(builds), 1e3 * median(queries), check);

    // Partitioning model: fitted once, then refitted on new targets.
    vorrel::VorrelConfig v;
    v.n_partitions = 50;
    v.min_samples_leaf = 20;
    v.max_depth = 10;
    v.n_bins = 16;
    v.n_threads = threads;
    v.random_state = 0;
    v.y_weight = 0.5f;
    v.auto_tune = true;
    v.split_strategy = vorrel::SplitStrategy::Best;
    v.keep_training_rows = false;
    vorrel::Vorrel model(v);
    auto t0 = Clock::now();
    model.fit(X, Eigen::VectorXd(y), std::nullopt);
    const double fit_seconds = seconds_since(t0);
    std::mt19937_64 g(7);
    std::normal_distribution<double> noise;
    std::vector<double> refits;
    for (int r = 0; r < 8; ++r) {
        Eigen::VectorXd residual(n);
        for (int i = 0; i < n; ++i) residual[i] = 0.3 * y[i] + noise(g);
        t0 = Clock::now();
        model.refit(&residual, -1);  // read in place, as the resampler hands its label over
        refits.push_back(seconds_since(t0));
    }
    std::printf("partitioning model: fit %.1f ms, refit %.1f ms (median of 8), %d partitions\n", 1e3 * fit_seconds,
                1e3 * median(refits), static_cast<int>(model.partition_ids.maxCoeff()) + 1);

    // Reduction: the kept rows of a refit (88 % of the rows, the default
    // fit's share on this data), by variance-ordered selection.
    std::vector<double> reductions;
    int kept = 0;
    for (int r = 0; r < 9; ++r) {
        t0 = Clock::now();
        kept = static_cast<int>(model.reduce_indices(static_cast<int>(0.88 * n), std::nullopt, "variance", false,
                                                     std::nullopt).size());
        reductions.push_back(seconds_since(t0));
    }
    std::printf("reduction: %.2f ms (median of 9), %d rows kept\n", 1e3 * median(reductions), kept);

    // Binning: the binner's edges, and the sort plus a selection per
    // quantile they equal, column by column on one thread.
    vorrel::Binner bins;
    t0 = Clock::now();
    bins.fit(X, 64);
    const double binner = seconds_since(t0);
    t0 = Clock::now();
    double sum = 0.0;
    for (Eigen::Index j = 0; j < X.cols(); ++j) {
        std::vector<double> values(X.col(j).data(), X.col(j).data() + n);
        std::vector<double> sorted(values);
        quarvo::portable::sort(sorted.begin(), sorted.end());
        for (int q = 0; q <= 64; ++q) {
            const auto p = static_cast<std::ptrdiff_t>(std::round(q / 64.0 * (n - 1)));
            quarvo::portable::nth_element(values.begin(), values.begin() + p, values.end());
            sum += values[static_cast<std::size_t>(p)];
        }
    }
    std::printf("binning, one thread: %.3f s (one sort per column); %.3f s (sort + selection per quantile; %g)\n",
                binner, seconds_since(t0), sum);
    return 0;
}
