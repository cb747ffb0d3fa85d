#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <stdexcept>
#include <vector>

#include "resampling/noise.hpp"
#include "fixtures.hpp"
#include "portable_algorithms.hpp"

namespace {

using quarvo::MatrixXd;
using quarvo::VectorXd;

double population_variance(const VectorXd& v) { return (v.array() - v.mean()).square().mean(); }

// The query rows: all rows, or above 500 the first 500 of a shuffle on an
// mt19937 seeded with `seed`.
std::vector<int> query_sample(int N, int seed) {
    std::vector<int> rows(static_cast<std::size_t>(N));
    std::iota(rows.begin(), rows.end(), 0);
    if (N > 500) {
        std::mt19937 engine(static_cast<std::uint32_t>(seed));
        quarvo::portable::shuffle(rows.begin(), rows.end(), engine);
        rows.resize(500);
    }
    return rows;
}

// Direct reference: query rows from the same seeded shuffle, neighbours by
// sorting sums of squared differences, the same variance ratio and mapping
// (left unclamped).
double reference_ratio_mapping(const MatrixXd& X, const VectorXd& y, int k, int seed) {
    const int N = static_cast<int>(X.rows());
    const std::vector<int> rows = query_sample(N, seed);
    VectorXd v(static_cast<Eigen::Index>(rows.size()));
    std::vector<int> order(static_cast<std::size_t>(N));
    std::vector<double> dist(static_cast<std::size_t>(N));
    for (std::size_t q = 0; q < rows.size(); ++q) {
        for (int j = 0; j < N; ++j) dist[j] = (X.row(rows[q]) - X.row(j)).squaredNorm();
        std::iota(order.begin(), order.end(), 0);
        std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return dist[a] < dist[b]; });
        double sum = 0.0;
        int used = 0;
        for (int p = 0; used < k; ++p) {
            if (order[p] == rows[q]) continue;
            sum += y[order[p]];
            ++used;
        }
        v[static_cast<Eigen::Index>(q)] = sum / k;
    }
    return (population_variance(v) / population_variance(y) - 0.15) / 0.45;
}

// Plain version of the estimate: every query's distances to all rows from
// one product per block of 64 queries, then the heap-based partial sort of the row
// indices for the k + 1 nearest.
double plain_noise_modulation(const MatrixXd& X, const VectorXd& y, int k_cap, int seed) {
    const auto variance = [](const VectorXd& v) {
        const double n = static_cast<double>(v.size());
        const double mean = v.sum() / n;
        return (v.array() - mean).square().sum() / n;
    };
    const double var_y = variance(y);
    if (var_y < 1e-12) return 0.0;
    const int N = static_cast<int>(X.rows());
    const int k = quarvo::noise_neighbour_count(N, k_cap);
    if (k <= 0) return 1.0;
    const std::vector<int> queries = query_sample(N, seed);
    const int m = static_cast<int>(queries.size());
    MatrixXd Xq(m, X.cols());
    for (int q = 0; q < m; ++q) Xq.row(q) = X.row(queries[static_cast<std::size_t>(q)]);
    const VectorXd q_norms = Xq.rowwise().squaredNorm();
    const VectorXd x_norms = X.rowwise().squaredNorm();
    const int block = std::min(m, 64);
    MatrixXd D(N, block);
    VectorXd smoothed(m);
    std::vector<int> order(static_cast<std::size_t>(N));
    for (int q0 = 0; q0 < m; q0 += block) {
        const int width = std::min(block, m - q0);
        D.leftCols(width).noalias() = X * Xq.middleRows(q0, width).transpose();
        for (int c = 0; c < width; ++c) {
            const int q = q0 + c;
            double* dist = D.col(c).data();
            for (int j = 0; j < N; ++j) {
                const double d2 = (dist[j] * -2.0 + q_norms[q]) + x_norms[j];
                dist[j] = d2 < 0.0 ? 0.0 : d2;
            }
            std::iota(order.begin(), order.end(), 0);
            quarvo::portable::partial_sort(order.begin(), order.begin() + (k + 1), order.end(),
                                           [dist](int a, int b) { return dist[a] < dist[b]; });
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
    const double modulation = (variance(smoothed) / var_y - 0.15) / 0.45;
    if (std::isnan(modulation) || modulation >= 1.0) return 1.0;
    return modulation <= 0.0 ? 0.0 : modulation;
}

struct Data {
    MatrixXd X;
    VectorXd y;
};

// Rows in 3 dimensions; y mixes a smooth function of the rows with noise, so
// the modulation falls strictly inside (0, 1).
Data partly_smooth(int N, unsigned seed, double noise) {
    std::mt19937 gen(seed);
    std::normal_distribution<double> normal;
    Data data{MatrixXd(N, 3), VectorXd(N)};
    for (int i = 0; i < N; ++i) {
        for (int j = 0; j < 3; ++j) data.X(i, j) = normal(gen);
        data.y[i] = std::sin(data.X(i, 0)) + data.X(i, 1) + noise * normal(gen);
    }
    return data;
}

TEST(NoiseModulation, NeighbourCount) {
    struct Case {
        int N;
        int k_cap;
        int k;
    };
    const Case cases[] = {
        {1, 10, 0},   {2, 10, 1},    {3, 10, 2},     {100, 10, 3},  {119, 10, 3},  {119, 2, 2},
        {120, 10, 4}, {150, 10, 5},  {300, 10, 10},  {500, 10, 10}, {501, 10, 10}, {5000, 10, 10},
        {600, 40, 20}, {100, 0, 0},  {300, -1, -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(quarvo::noise_neighbour_count(c.N, c.k_cap), c.k) << "N=" << c.N << " k_cap=" << c.k_cap;
    }
}

TEST(NoiseModulation, MatchesDirectReference) {
    const struct {
        int N;
        int seed;
    } cases[] = {{60, 1}, {100, 2}, {120, 3}, {300, 4}, {500, 5}, {501, 6}, {900, -7}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "N=" << c.N << " seed=" << c.seed);
        const Data data = partly_smooth(c.N, 100 + static_cast<unsigned>(c.N), 1.3);
        const int k = quarvo::noise_neighbour_count(c.N, 10);
        const double expected = reference_ratio_mapping(data.X, data.y, k, c.seed);
        ASSERT_GT(expected, 0.0);
        ASSERT_LT(expected, 1.0);
        EXPECT_NEAR(quarvo::estimate_noise_modulation(data.X, data.y, 10, c.seed), expected, 1e-9);
    }
}

TEST(NoiseModulation, SeedMattersOnlyAboveFiveHundredRows) {
    for (int N : {100, 500}) {
        const Data data = partly_smooth(N, 5, 1.3);
        const double a = quarvo::estimate_noise_modulation(data.X, data.y, 10, 1);
        EXPECT_EQ(a, quarvo::estimate_noise_modulation(data.X, data.y, 10, 987654)) << "N=" << N;
    }
    const Data data = partly_smooth(501, 5, 1.3);
    const double a = quarvo::estimate_noise_modulation(data.X, data.y, 10, 1);
    EXPECT_EQ(a, quarvo::estimate_noise_modulation(data.X, data.y, 10, 1));
    EXPECT_NE(a, quarvo::estimate_noise_modulation(data.X, data.y, 10, 2));
}

TEST(NoiseModulation, CleanClustersAndPureNoise) {
    std::mt19937 gen(3);
    std::normal_distribution<double> normal;
    // Six tight, well-separated clusters; y is a function of the cluster.
    const int N = 300;
    MatrixXd X(N, 2);
    VectorXd y(N);
    for (int i = 0; i < N; ++i) {
        const int c = i % 6;
        X(i, 0) = 100.0 * c + 0.01 * normal(gen);
        X(i, 1) = -50.0 * c + 0.01 * normal(gen);
        y[i] = static_cast<double>(c * c);
    }
    EXPECT_EQ(quarvo::estimate_noise_modulation(X, y, 10, 0), 1.0);

    // Independent noise, k = 10: neighbour means keep about a tenth of the variance.
    VectorXd noise(N);
    for (int i = 0; i < N; ++i) noise[i] = normal(gen);
    EXPECT_EQ(quarvo::estimate_noise_modulation(X, noise, 10, 0), 0.0);
}

TEST(NoiseModulation, DegenerateInputs) {
    const Data data = partly_smooth(50, 9, 0.5);
    // Constant target: nothing to explain.
    EXPECT_EQ(quarvo::estimate_noise_modulation(data.X, VectorXd::Constant(50, 3.0), 10, 0), 0.0);
    // No neighbours possible.
    EXPECT_EQ(quarvo::estimate_noise_modulation(data.X, data.y, 0, 0), 1.0);
    // A single row has no spread, so the constant-target rule answers first.
    EXPECT_EQ(quarvo::estimate_noise_modulation(data.X.topRows(1), data.y.head(1), 10, 0), 0.0);
    // Two rows: one neighbour each, and each takes the other's value.
    EXPECT_EQ(quarvo::estimate_noise_modulation(data.X.topRows(2), data.y.head(2), 10, 0), 1.0);
    EXPECT_THROW(quarvo::estimate_noise_modulation(data.X, data.y.head(49), 10, 0), std::invalid_argument);
}

}  // namespace

TEST(NoiseModulation, ScanAndRowTilesMatchThePlainVersionExactly) {
    // Shapes around the query cap, the query block and the row tile, with
    // duplicated rows so that equal distances compete for the last neighbour.
    struct Shape {
        int N;
        int d;
    };
    int inside = 0;
    for (const Shape s : {Shape{2, 1}, Shape{7, 3}, Shape{119, 2}, Shape{130, 5}, Shape{501, 4}, Shape{4096, 3},
                          Shape{4097, 6}, Shape{9000, 2}, Shape{12289, 10}}) {
        MatrixXd X = fixtures::random_uniform(s.N, s.d, static_cast<std::uint64_t>(s.N));
        for (int i = 0; i < s.N; i += 3) X.row(i) = X.row(i / 2);
        // Coarse values make many exactly equal distances.
        if (s.N % 2 == 1) X = (X * 4.0).array().round().matrix();
        // A target the geometry explains in part, so the modulation lies
        // strictly between its clamps and any different neighbour shows.
        const VectorXd y = 0.25 * X.col(0) + fixtures::random_uniform(s.N, 1, 7).col(0);
        for (int seed : {0, 17}) {
            const double plain = plain_noise_modulation(X, y, 10, seed);
            inside += plain > 0.0 && plain < 1.0;
            for (int threads : {1, 2, 3}) {
                EXPECT_EQ(quarvo::estimate_noise_modulation(X, y, 10, seed, threads), plain)
                    << "N=" << s.N << " d=" << s.d << " seed=" << seed << " threads=" << threads;
            }
        }
    }
    EXPECT_GE(inside, 8) << "too few cases strictly between the clamps";
}
