#include "resampling/noise.hpp"

#include "resampling/noise_neighbours.hpp"

#include "concurrency/interrupt.hpp"
#include "concurrency/parallel_for.hpp"
#include "portable_algorithms.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <random>
#include <stdexcept>
#include <vector>

namespace quarvo {

namespace {

constexpr double kVarianceFloor = 1e-12;
constexpr int kSmallSetRows = 120;
constexpr int kSmallSetNeighbours = 3;
constexpr int kRowsPerNeighbour = 30;
constexpr int kQueryCap = kNoiseQueryCap;
constexpr int kQueryBlock = kNoiseQueryBlock;
// Variance ratios at or below kRatioFloor map to 0, at or above
// kRatioFloor + kRatioSpan to 1.
constexpr double kRatioFloor = 0.15;
constexpr double kRatioSpan = 0.45;

double population_variance(const VectorXd& v) {
    const double n = static_cast<double>(v.size());
    const double mean = v.sum() / n;
    return (v.array() - mean).square().sum() / n;
}

// The variance of y, after checking that it has one entry per row of X.
double target_variance(const MatrixXd& X, const VectorXd& y) {
    if (y.size() != X.rows()) {
        throw std::invalid_argument("estimate_noise_modulation: y must have one entry per row of X");
    }
    return population_variance(y);
}

// Query rows: all rows in order, or the first kQueryCap of a seeded shuffle.
std::vector<int> query_rows(int N, int seed) {
    std::vector<int> queries(static_cast<std::size_t>(N));
    std::iota(queries.begin(), queries.end(), 0);
    if (N > kQueryCap) {
        std::mt19937 engine(static_cast<std::uint32_t>(seed));
        quarvo::portable::shuffle(queries.begin(), queries.end(), engine);
        queries.resize(kQueryCap);
    }
    return queries;
}

// Variance ratios at or below kRatioFloor map to 0, at or above
// kRatioFloor + kRatioSpan to 1; an undefined ratio to 1.
double modulation_of(double ratio) {
    const double modulation = (ratio - kRatioFloor) / kRatioSpan;
    if (std::isnan(modulation)) return 1.0;
    if (modulation >= 1.0) return 1.0;
    if (modulation <= 0.0) return 0.0;
    return modulation;
}

}  // namespace

int noise_neighbour_count(int N, int k_cap) {
    if (N < kSmallSetRows) return std::min({kSmallSetNeighbours, k_cap, N - 1});
    return std::min({N / kRowsPerNeighbour, N - 1, k_cap});
}

double estimate_noise_modulation(const MatrixXd& X, const VectorXd& y, int k_cap, int seed, int n_threads,
                                 NoiseNeighbours* index) {
    const double var_y = target_variance(X, y);
    if (var_y < kVarianceFloor) return 0.0;
    const int N = static_cast<int>(X.rows());
    const int k = noise_neighbour_count(N, k_cap);
    if (k <= 0) return 1.0;
    const std::vector<int> queries = query_rows(N, seed);
    const int m = static_cast<int>(queries.size());
    MatrixXd Xq(m, X.cols());
    for (int q = 0; q < m; ++q) Xq.row(q) = X.row(queries[static_cast<std::size_t>(q)]);

    const VectorXd q_norms = Xq.rowwise().squaredNorm();
    const int block = std::min(m, kQueryBlock);
    const int n_blocks = (m + block - 1) / block;
    VectorXd smoothed(m);
    // Mean of y over the first k of a query's k + 1 nearest rows that are not the query itself.
    const auto smooth = [&](int q, const int* nearest_rows) {
        const int self = queries[static_cast<std::size_t>(q)];
        double sum = 0.0;
        int used = 0;
        for (int p = 0; p <= k; ++p) {
            const int row = nearest_rows[p];
            if (used == k) break;
            if (row == self) continue;
            sum += y[row];
            ++used;
        }
        smoothed[q] = sum / used;
    };

    if (index != nullptr && index->usable() && index->indexes(X)) {
        index->prepare(k, queries);
        // Queries in the order of the leaves they fall in: each one's search
        // finds much of the index its predecessor read still in the cache.
        // (Every query's list is its own whatever the order.)
        std::vector<std::pair<int, int>> by_leaf(static_cast<std::size_t>(m));
        for (int q = 0; q < m; ++q) {
            by_leaf[static_cast<std::size_t>(q)] = {index->leaf_of(queries[static_cast<std::size_t>(q)]), q};
        }
        std::sort(by_leaf.begin(), by_leaf.end());
        const auto run_queries = [&](std::ptrdiff_t first, std::ptrdiff_t end) {
            for (std::ptrdiff_t qi = first; qi < end; ++qi) {
                if ((qi - first) % kQueryBlock == 0) vorrel::poll_interrupt();
                const int q = by_leaf[static_cast<std::size_t>(qi)].second;
                const int width = std::min(block, m - (q / block) * block);
                smooth(q, index->nearest(queries[static_cast<std::size_t>(q)], width, q_norms[q]));
            }
        };
        vorrel::parallel_for(m, n_threads, 16, run_queries);
        return modulation_of(population_variance(smoothed) / var_y);
    }

    const VectorXd x_norms = X.rowwise().squaredNorm();
    // Small sets keep the single product per query block; larger ones go in
    // tiles of rows, whose products hold the same values (checked against
    // the plain version) in a buffer that does not grow with N.
    const Eigen::Index tile = N <= kNoiseRowTile ? N : kNoiseRowTile;
    const auto run_blocks = [&](std::ptrdiff_t first_block, std::ptrdiff_t end_block) {
        MatrixXd D(tile, block);
        std::vector<NearestRows> nearest(static_cast<std::size_t>(block));
        std::vector<int> rows_found;
        for (std::ptrdiff_t bi = first_block; bi < end_block; ++bi) {
            vorrel::poll_interrupt();
            const int q0 = static_cast<int>(bi) * block;
            const int width = std::min(block, m - q0);
            for (int c = 0; c < width; ++c) nearest[static_cast<std::size_t>(c)].reset(k + 1);
            for (Eigen::Index i0 = 0; i0 < N; i0 += tile) {
                const Eigen::Index rows = std::min<Eigen::Index>(tile, N - i0);
                noise_tile_product(D, X, i0, rows, Xq, q0, width);
                for (int c = 0; c < width; ++c) {
                    const double qn = q_norms[q0 + c];
                    const double* dot = D.col(c).data();
                    NearestRows& near = nearest[static_cast<std::size_t>(c)];
                    for (Eigen::Index j = 0; j < rows; ++j) {
                        const double d2 = (dot[j] * -2.0 + qn) + x_norms[i0 + j];
                        near.offer(static_cast<int>(i0 + j), d2 < 0.0 ? 0.0 : d2);
                    }
                }
            }
            for (int c = 0; c < width; ++c) {
                rows_found.clear();
                for (const NoiseCandidate& cand : nearest[static_cast<std::size_t>(c)].sorted()) {
                    rows_found.push_back(cand.row);
                }
                smooth(q0 + c, rows_found.data());
            }
        }
    };
    vorrel::parallel_for(n_blocks, n_threads, 1, run_blocks);

    return modulation_of(population_variance(smoothed) / var_y);
}

}  // namespace quarvo
