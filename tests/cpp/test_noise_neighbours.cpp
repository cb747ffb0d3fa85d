#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <random>
#include <vector>

#include "resampling/noise.hpp"
#include "resampling/noise_neighbours.hpp"
#include "fixtures.hpp"
#include "portable_algorithms.hpp"

namespace {

using quarvo::MatrixXd;
using quarvo::VectorXd;

// The noise estimate's query sample: all rows, or the first 500 of a seeded shuffle.
std::vector<int> query_sample(int N, int seed) {
    std::vector<int> rows(static_cast<std::size_t>(N));
    std::iota(rows.begin(), rows.end(), 0);
    if (N > quarvo::kNoiseQueryCap) {
        std::mt19937 engine(static_cast<std::uint32_t>(seed));
        quarvo::portable::shuffle(rows.begin(), rows.end(), engine);
        rows.resize(quarvo::kNoiseQueryCap);
    }
    return rows;
}

struct Scanned {
    std::vector<std::vector<double>> dist;  // per query, per row
    std::vector<std::vector<int>> lists;    // per query, the k + 1 nearest rows
};

// Reference: every query's distances to all rows from the scan's tile
// products, then a full partial sort of the row indices for the k + 1 nearest.
Scanned scan_all(const MatrixXd& X, const std::vector<int>& queries, int k) {
    const auto N = X.rows();
    const int m = static_cast<int>(queries.size());
    MatrixXd Xq(m, X.cols());
    for (int q = 0; q < m; ++q) Xq.row(q) = X.row(queries[static_cast<std::size_t>(q)]);
    const VectorXd q_norms = Xq.rowwise().squaredNorm();
    const VectorXd x_norms = X.rowwise().squaredNorm();
    const int block = std::min(m, quarvo::kNoiseQueryBlock);
    const Eigen::Index tile = N <= quarvo::kNoiseRowTile ? N : quarvo::kNoiseRowTile;
    MatrixXd D(tile, block);
    std::vector<std::vector<double>> dist(static_cast<std::size_t>(m), std::vector<double>(N));
    for (int q0 = 0; q0 < m; q0 += block) {
        const int width = std::min(block, m - q0);
        for (Eigen::Index i0 = 0; i0 < N; i0 += tile) {
            const Eigen::Index rows = std::min<Eigen::Index>(tile, N - i0);
            quarvo::noise_tile_product(D, X, i0, rows, Xq, q0, width);
            for (int c = 0; c < width; ++c) {
                for (Eigen::Index j = 0; j < rows; ++j) {
                    const double d2 = (D(j, c) * -2.0 + q_norms[q0 + c]) + x_norms[i0 + j];
                    dist[static_cast<std::size_t>(q0 + c)][static_cast<std::size_t>(i0 + j)] = d2 < 0.0 ? 0.0 : d2;
                }
            }
        }
    }
    Scanned out;
    std::vector<std::vector<int>>& lists = out.lists;
    std::vector<int> order(static_cast<std::size_t>(N));
    for (int q = 0; q < m; ++q) {
        const std::vector<double>& d = dist[static_cast<std::size_t>(q)];
        std::iota(order.begin(), order.end(), 0);
        quarvo::portable::partial_sort(order.begin(), order.begin() + (k + 1), order.end(),
                                       [&d](int a, int b) { return d[a] < d[b]; });
        lists.emplace_back(order.begin(), order.begin() + (k + 1));
    }
    out.dist = std::move(dist);
    return out;
}

// Uniform rows; every third row copies an earlier one, and with `coarse`
// the values are rounded to a grid, so that equal distances compete for the
// last neighbour and tie inside the list.
MatrixXd rows_with_ties(int N, int d, bool coarse) {
    MatrixXd X = fixtures::random_uniform(N, d, static_cast<std::uint64_t>(N) * 31u + static_cast<std::uint64_t>(d));
    for (int i = 0; i < N; i += 3) X.row(i) = X.row(i / 2);
    if (coarse) X = (X * 3.0).array().round().matrix();
    return X;
}

struct Shape {
    int N;
    int d;
    bool coarse;
};

// Row counts around the row tile, with tails of 1, 2, 3 and 5 rows (which the
// matrix product sums in different orders), column counts below, at and
// above the product's 8-column unrolling, and grids that force the scan
// fallback.
const Shape kShapes[] = {
    {600, 1, false},  {2048, 3, true},   {4096, 10, false}, {4097, 10, false}, {4098, 10, false},
    {4099, 9, false}, {8197, 16, false}, {9000, 17, false}, {5000, 2, true},   {6000, 10, true},
    {4100, 64, false},
};

}  // namespace

TEST(NoiseNeighbours, DistancesAndListsMatchTheTiledScanExactly) {
    for (const Shape& s : kShapes) {
        SCOPED_TRACE(testing::Message() << "N=" << s.N << " d=" << s.d << " coarse=" << s.coarse);
        const MatrixXd X = rows_with_ties(s.N, s.d, s.coarse);
        quarvo::NoiseNeighbours index(X);
        ASSERT_TRUE(index.usable());
        const int k = quarvo::noise_neighbour_count(s.N, 10);
        for (int seed : {3, 44}) {
            const std::vector<int> queries = query_sample(s.N, seed);
            index.prepare(k, queries);
            const Scanned scanned = scan_all(X, queries, k);
            const std::vector<std::vector<int>>& expected = scanned.lists;
            MatrixXd Xq(static_cast<Eigen::Index>(queries.size()), X.cols());
            for (std::size_t q = 0; q < queries.size(); ++q) Xq.row(static_cast<Eigen::Index>(q)) = X.row(queries[q]);
            const VectorXd q_norms = Xq.rowwise().squaredNorm();
            const int m = static_cast<int>(queries.size());
            const int block = std::min(m, quarvo::kNoiseQueryBlock);
            int mismatches = 0;
            long long distance_mismatches = 0;
            for (int q = 0; q < m; ++q) {
                const int width = std::min(block, m - (q / block) * block);
                const int query = queries[static_cast<std::size_t>(q)];
                // Every row for a few queries of each block width, a stride of rows for the others.
                const int step = (q % 61 == 0 || q >= m - 3) ? 1 : 97;
                for (int row = q % step; row < s.N; row += step) {
                    distance_mismatches += index.distance_between(row, query, width, q_norms[q]) !=
                                           scanned.dist[static_cast<std::size_t>(q)][static_cast<std::size_t>(row)];
                }
                const int* got = index.nearest(queries[static_cast<std::size_t>(q)], width, q_norms[q]);
                mismatches += !std::equal(expected[static_cast<std::size_t>(q)].begin(),
                                          expected[static_cast<std::size_t>(q)].end(), got);
            }
            EXPECT_EQ(mismatches, 0) << "seed=" << seed;
            EXPECT_EQ(distance_mismatches, 0) << "seed=" << seed;
        }
    }
}

TEST(NoiseNeighbours, ModulationMatchesTheScanAtEveryThreadCount) {
    for (const Shape& s : kShapes) {
        const MatrixXd X = rows_with_ties(s.N, s.d, s.coarse);
        quarvo::NoiseNeighbours index(X);
        // Refits in a row: new targets and seeds over the same rows, so later
        // calls reuse remembered lists.
        for (int round = 0; round < 3; ++round) {
            const VectorXd y = 0.3 * X.col(0) + fixtures::random_uniform(s.N, 1, 11u + round).col(0);
            const int seed = 42 + 20 * round;
            const double scanned = quarvo::estimate_noise_modulation(X, y, 10, seed, 1);
            for (int threads : {1, 2, 3}) {
                EXPECT_EQ(quarvo::estimate_noise_modulation(X, y, 10, seed, threads, &index), scanned)
                    << "N=" << s.N << " d=" << s.d << " round=" << round << " threads=" << threads;
            }
        }
    }
}

TEST(NoiseNeighbours, IndexOfAnotherMatrixIsNotUsed) {
    const MatrixXd X = rows_with_ties(3000, 4, false);
    const MatrixXd other = rows_with_ties(3000, 4, true);
    quarvo::NoiseNeighbours index(X);
    const VectorXd y = other.col(1) + fixtures::random_uniform(3000, 1, 5).col(0);
    EXPECT_FALSE(index.indexes(other));
    EXPECT_EQ(quarvo::estimate_noise_modulation(other, y, 10, 7, 1, &index),
              quarvo::estimate_noise_modulation(other, y, 10, 7, 1));
}

TEST(NoiseNeighbours, NotBuiltWhereItCannotReproduceTheScan) {
    // Too many columns for the tree; too few rows to have neighbours.
    EXPECT_FALSE(quarvo::NoiseNeighbours(fixtures::random_uniform(3000, 65, 1)).usable());
    EXPECT_FALSE(quarvo::NoiseNeighbours(fixtures::random_uniform(1, 3, 1)).usable());
}

// The wide filter gives the portable filter's sums bit for bit (the index
// takes whichever the processor runs), column counts below, at and above a
// register's width, values from tiny to huge.
TEST(NoiseNeighbours, WideFilterSumsAreThePortableOnes) {
    std::mt19937 g(5);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    const int rows = quarvo::noise_filter::leaf_rows();
    for (const int d : {1, 3, 8, 10, 17, 64}) {
        for (const float scale : {1e-20f, 1.0f, 3e7f}) {
            std::vector<float> block(static_cast<std::size_t>(rows * d));
            std::vector<float> q(static_cast<std::size_t>(d));
            for (float& v : block) v = unit(g) * scale;
            for (float& v : q) v = unit(g) * scale;
            std::vector<float> a(static_cast<std::size_t>(rows)), b(static_cast<std::size_t>(rows));
            quarvo::noise_filter::portable(block.data(), q.data(), d, a.data());
            quarvo::noise_filter::wide(block.data(), q.data(), d, b.data());
            EXPECT_EQ(std::memcmp(a.data(), b.data(), sizeof(float) * a.size()), 0) << "d " << d << " scale " << scale;
        }
    }
}
