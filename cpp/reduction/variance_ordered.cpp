#include "reduction/variance_ordered.hpp"
#include "portable_algorithms.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <numeric>

namespace vorrel {

namespace {

constexpr double kNearTotalRatio = 0.65;
constexpr int kMaxScoredRows = 400;
constexpr double kSameRowDistance = 1e-15;

// Written from the Python thread, read by pool workers: atomic so that the
// concurrent access is defined; relaxed because nothing else is published
// through it.
std::atomic<bool> timing_enabled{false};

// The first m entries of a Fisher-Yates shuffle of 0..n-1 driven by the
// linear congruential state s.
std::vector<int> partial_shuffle(int n, int m, std::uint64_t s) {
    std::vector<int> idx(static_cast<std::size_t>(n));
    std::iota(idx.begin(), idx.end(), 0);
    for (int i = 0; i < m; ++i) {
        const std::uint64_t j = static_cast<std::uint64_t>(i) +
                                quarvo::lcg_below(s, static_cast<std::uint64_t>(n - i));
        std::swap(idx[static_cast<std::size_t>(i)], idx[static_cast<std::size_t>(j)]);
    }
    idx.resize(static_cast<std::size_t>(m));
    return idx;
}

double elapsed_ms(std::chrono::system_clock::time_point from, std::chrono::system_clock::time_point to) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count();
    return static_cast<double>(ns) / 1000000.0;
}

// Scores every row by the population variance of its distances to its kk
// nearest other rows and returns the n_select best rows, best first
// (0 <= n_select < n).
std::vector<int> scored_selection(const MatrixXd& X, int n_select, int kk) {
    // A negative budget fails here with the standard length error.
    std::vector<int> order(static_cast<std::size_t>(n_select));
    const int n = static_cast<int>(X.rows());

    const auto t0 = std::chrono::system_clock::now();
    // Squared distances by the norm expansion, in place of the Gram matrix.
    // The norms come from the Gram diagonal itself so that a row's distance
    // to itself cancels to exactly 0.
    MatrixXd D;
    D.noalias() = X * X.transpose();
    const VectorXd sq = D.diagonal();
    for (int b = 0; b < n; ++b) {
        for (int a = 0; a < n; ++a) {
            D(a, b) = std::max(0.0, (-2.0 * D(a, b) + sq[b]) + sq[a]);
        }
    }
    const auto t1 = std::chrono::system_clock::now();

    std::vector<double> score(static_cast<std::size_t>(n), 0.0);
    if (kk >= 1) {
        std::vector<int> cand(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i) {
            const double* dist = D.col(i).data();
            std::iota(cand.begin(), cand.end(), 0);
            if (kk + 1 < n) {
                // The kk + 1 nearest candidates, visited nearest first; equal
                // distances by ascending index.
                const auto nearer = [dist](int a, int b) {
                    return dist[a] < dist[b] || (dist[a] == dist[b] && a < b);
                };
                quarvo::portable::nth_element(cand.begin(), cand.begin() + kk, cand.end(), nearer);
                quarvo::portable::sort(cand.begin(), cand.begin() + kk + 1, nearer);
            }
            int c = 0;
            double sum = 0.0;
            double sumsq = 0.0;
            for (int pos = 0; pos <= kk; ++pos) {
                const double d2 = dist[cand[static_cast<std::size_t>(pos)]];
                if (d2 <= kSameRowDistance) continue;  // the row itself and exact duplicates
                const double r = std::sqrt(d2);
                ++c;
                sum += r;
                sumsq += r * r;
                if (c >= kk) break;
            }
            if (c >= 2) {
                const double mean = sum / c;
                score[static_cast<std::size_t>(i)] = sumsq / c - mean * mean;
            }
        }
    }
    const auto t2 = std::chrono::system_clock::now();

    // Highest score first; equal scores by ascending index, so the outcome
    // does not depend on the sort implementation.
    std::vector<int> all(static_cast<std::size_t>(n));
    std::iota(all.begin(), all.end(), 0);
    quarvo::portable::partial_sort(all.begin(), all.begin() + n_select, all.end(), [&score](int a, int b) {
        return score[a] > score[b] || (score[a] == score[b] && a < b);
    });
    std::copy(all.begin(), all.begin() + n_select, order.begin());
    const auto t3 = std::chrono::system_clock::now();

    if (timing_enabled.load(std::memory_order_relaxed)) {
        std::printf("  VO n=%d budget=%d: gemm=%.2fms loop=%.2fms sort=%.2fms\n", n, n_select,
                    elapsed_ms(t0, t1), elapsed_ms(t1, t2), elapsed_ms(t2, t3));
        std::fflush(stdout);
    }
    return order;
}

}  // namespace

void variance_ordered_enable_timing(bool enable) { timing_enabled.store(enable, std::memory_order_relaxed); }

bool selected_by_position(int n, int n_select) {
    return n_select >= n || static_cast<double>(n_select) / static_cast<double>(n) >= kNearTotalRatio ||
           (n > kMaxScoredRows && n_select >= kMaxScoredRows);
}

std::optional<std::vector<int>> variance_ordered_by_position(int n, int n_select) {
    if (n_select >= n) {
        std::vector<int> all(static_cast<std::size_t>(n));
        std::iota(all.begin(), all.end(), 0);
        return all;
    }
    if (static_cast<double>(n_select) / static_cast<double>(n) >= kNearTotalRatio) {
        const std::uint64_t s = (static_cast<std::uint64_t>(static_cast<std::int64_t>(n)) * quarvo::kLcgMultiplier +
                                 static_cast<std::uint64_t>(static_cast<std::int64_t>(n_select))) |
                                1ULL;
        return partial_shuffle(n, n_select, s);
    }
    if (n > kMaxScoredRows && n_select >= kMaxScoredRows) {
        return partial_shuffle(n, n_select, static_cast<std::uint64_t>(n) | 1ULL);
    }
    return std::nullopt;
}

std::vector<int> variance_ordered(const MatrixXd& X, int n_select, int k) {
    const int n = static_cast<int>(X.rows());
    if (std::optional<std::vector<int>> by_position = variance_ordered_by_position(n, n_select)) {
        return std::move(*by_position);
    }
    const int kk = std::min(k, n - 1);
    if (n > kMaxScoredRows) {
        const std::uint64_t s = static_cast<std::uint64_t>(n) | 1ULL;
        const std::vector<int> idx = partial_shuffle(n, kMaxScoredRows, s);
        MatrixXd sub(kMaxScoredRows, X.cols());
        for (int r = 0; r < kMaxScoredRows; ++r) sub.row(r) = X.row(idx[static_cast<std::size_t>(r)]);
        std::vector<int> sel = variance_ordered(sub, n_select, kk);
        for (int& v : sel) v = idx[static_cast<std::size_t>(v)];
        return sel;
    }
    return scored_selection(X, n_select, kk);
}

}  // namespace vorrel
