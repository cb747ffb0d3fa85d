#include "booster/noise.hpp"

#include "concurrency/interrupt.hpp"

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
constexpr int kQueryCap = 500;
// Queries whose distance columns are computed together.
constexpr int kQueryBlock = 64;
// Variance ratios at or below kRatioFloor map to 0, at or above
// kRatioFloor + kRatioSpan to 1.
constexpr double kRatioFloor = 0.15;
constexpr double kRatioSpan = 0.45;

double population_variance(const VectorXd& v) {
    const double n = static_cast<double>(v.size());
    const double mean = v.sum() / n;
    return (v.array() - mean).square().sum() / n;
}

}  // namespace

int noise_neighbour_count(int N, int k_cap) {
    if (N < kSmallSetRows) return std::min({kSmallSetNeighbours, k_cap, N - 1});
    return std::min({N / kRowsPerNeighbour, N - 1, k_cap});
}

double estimate_noise_modulation(const MatrixXd& X, const VectorXd& y, int k_cap, int seed) {
    if (y.size() != X.rows()) {
        throw std::invalid_argument("estimate_noise_modulation: y must have one entry per row of X");
    }
    const double var_y = population_variance(y);
    if (var_y < kVarianceFloor) return 0.0;

    const int N = static_cast<int>(X.rows());
    const int k = noise_neighbour_count(N, k_cap);
    if (k <= 0) return 1.0;

    // Query rows: all rows in order, or the first kQueryCap of a seeded shuffle.
    std::vector<int> queries(static_cast<std::size_t>(N));
    std::iota(queries.begin(), queries.end(), 0);
    if (N > kQueryCap) {
        std::mt19937 engine(static_cast<std::uint32_t>(seed));
        std::shuffle(queries.begin(), queries.end(), engine);
        queries.resize(kQueryCap);
    }
    const int m = static_cast<int>(queries.size());

    MatrixXd Xq(m, X.cols());
    for (int q = 0; q < m; ++q) Xq.row(q) = X.row(queries[static_cast<std::size_t>(q)]);

    // Squared distances by the norm expansion, so the bulk is matrix products.
    // Queries go in blocks of columns, each column holding one query's N
    // distances contiguously; the block buffer is reused, which bounds memory
    // at N x kQueryBlock instead of N x 500.
    const VectorXd q_norms = Xq.rowwise().squaredNorm();
    const VectorXd x_norms = X.rowwise().squaredNorm();
    const int block = std::min(m, kQueryBlock);
    MatrixXd D(N, block);

    // Smoothed target of each query: mean of y over its k nearest other rows.
    VectorXd smoothed(m);
    std::vector<int> order(static_cast<std::size_t>(N));
    for (int q0 = 0; q0 < m; q0 += block) {
        vorrel::poll_interrupt();
        const int width = std::min(block, m - q0);
        D.leftCols(width).noalias() = X * Xq.middleRows(q0, width).transpose();
        for (int c = 0; c < width; ++c) {
            const int q = q0 + c;
            double* dist = D.col(c).data();
            for (int j = 0; j < N; ++j) {
                const double d2 = (dist[j] * -2.0 + q_norms[q]) + x_norms[j];
                dist[j] = d2 < 0.0 ? 0.0 : d2;
            }
            const auto nearer = [dist](int a, int b) { return dist[a] < dist[b]; };
            std::iota(order.begin(), order.end(), 0);
            // Heap-based selection of the k + 1 nearest rows, sorted by distance.
            std::partial_sort(order.begin(), order.begin() + (k + 1), order.end(), nearer);
            const int self = queries[static_cast<std::size_t>(q)];
            double sum = 0.0;
            int used = 0;
            for (int p = 0; p <= k && used < k; ++p) {
                const int row = order[static_cast<std::size_t>(p)];
                if (row == self) continue;
                sum += y[row];
                ++used;
            }
            smoothed[q] = sum / used;
        }
    }

    const double ratio = population_variance(smoothed) / var_y;
    const double modulation = (ratio - kRatioFloor) / kRatioSpan;
    if (std::isnan(modulation)) return 1.0;
    if (modulation >= 1.0) return 1.0;
    if (modulation <= 0.0) return 0.0;
    return modulation;
}

}  // namespace quarvo
