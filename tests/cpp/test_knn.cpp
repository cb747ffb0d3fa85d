#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "resampling/knn.hpp"
#include "fixtures.hpp"

namespace {

using quarvo::MatrixXd;
using quarvo::VectorXd;

// Direct reference: distances as sums of squared differences, neighbours by
// (distance, index), the same inverse-distance weights.
VectorXd brute_force_knn(const MatrixXd& Q, const MatrixXd& R, const VectorXd& t) {
    const Eigen::Index k = std::min<Eigen::Index>(3, R.rows());
    VectorXd out(Q.rows());
    std::vector<Eigen::Index> order(static_cast<std::size_t>(R.rows()));
    std::vector<double> dist(static_cast<std::size_t>(R.rows()));
    for (Eigen::Index i = 0; i < Q.rows(); ++i) {
        for (Eigen::Index j = 0; j < R.rows(); ++j) dist[j] = (Q.row(i) - R.row(j)).squaredNorm();
        std::iota(order.begin(), order.end(), Eigen::Index{0});
        std::stable_sort(order.begin(), order.end(), [&](Eigen::Index a, Eigen::Index b) { return dist[a] < dist[b]; });
        double num = 0.0;
        double den = 0.0;
        for (Eigen::Index p = 0; p < k; ++p) {
            const double w = 1.0 / (std::sqrt(dist[order[p]]) + 1e-10);
            num += w * t[order[p]];
            den += w;
        }
        out[i] = num / den;
    }
    return out;
}

MatrixXd gaussian(Eigen::Index rows, Eigen::Index cols, std::mt19937& gen) {
    std::normal_distribution<double> normal;
    MatrixXd M(rows, cols);
    for (Eigen::Index j = 0; j < cols; ++j)
        for (Eigen::Index i = 0; i < rows; ++i) M(i, j) = normal(gen);
    return M;
}

TEST(Knn, MatchesBruteForceOnRandomData) {
    std::mt19937 gen(7);
    MatrixXd scratch;  // reused across shapes, as the model does
    const struct {
        Eigen::Index n_q, n_r, d;
    } shapes[] = {{40, 300, 4}, {1, 50, 2}, {120, 7, 10}, {25, 2, 3}, {10, 1, 5}, {60, 3, 1}};
    for (const auto& s : shapes) {
        SCOPED_TRACE(testing::Message() << s.n_q << "x" << s.n_r << "x" << s.d);
        const MatrixXd Q = gaussian(s.n_q, s.d, gen);
        const MatrixXd R = gaussian(s.n_r, s.d, gen);
        const VectorXd t = gaussian(s.n_r, 1, gen).col(0) * 5.0;
        const VectorXd got = quarvo::knn_assign_targets(Q, R, t, scratch);
        const VectorXd want = brute_force_knn(Q, R, t);
        ASSERT_EQ(got.size(), s.n_q);
        for (Eigen::Index i = 0; i < s.n_q; ++i) EXPECT_NEAR(got[i], want[i], 1e-9) << "query " << i;
    }
}

TEST(Knn, SmallReferenceSets) {
    MatrixXd scratch;
    MatrixXd Q(3, 1);
    Q << 0.0, 10.0, -4.0;

    // One reference: every query receives its target.
    MatrixXd R1(1, 1);
    R1 << 2.0;
    const VectorXd got1 = quarvo::knn_assign_targets(Q, R1, VectorXd::Constant(1, 7.5), scratch);
    for (Eigen::Index i = 0; i < 3; ++i) EXPECT_NEAR(got1[i], 7.5, 1e-14);

    // Two references at distances 1 and 3 from the query 0: weights 1 and 1/3.
    MatrixXd R2(2, 1);
    R2 << 1.0, -3.0;
    VectorXd t2(2);
    t2 << 4.0, 8.0;
    MatrixXd q0 = MatrixXd::Zero(1, 1);
    const double w1 = 1.0 / (1.0 + 1e-10);
    const double w3 = 1.0 / (3.0 + 1e-10);
    EXPECT_NEAR(quarvo::knn_assign_targets(q0, R2, t2, scratch)[0], (w1 * 4.0 + w3 * 8.0) / (w1 + w3), 1e-12);
}

TEST(Knn, CoincidentQueryTakesThatTarget) {
    MatrixXd R(4, 2);
    R << 0.0, 0.0,
         1.0, 0.0,
         0.0, 2.0,
         3.0, 3.0;
    VectorXd t(4);
    t << -5.0, 100.0, 40.0, 7.0;
    MatrixXd scratch;
    // Weight 1e10 on the coincident row against at most 1 on the others.
    const VectorXd got = quarvo::knn_assign_targets(R, R, t, scratch);
    for (Eigen::Index i = 0; i < 4; ++i) EXPECT_NEAR(got[i], t[i], 1e-7) << i;
}

TEST(Knn, EqualDistancesKeepLowerIndex) {
    MatrixXd scratch;
    const MatrixXd q = MatrixXd::Zero(1, 2);
    const double w1 = 1.0 / (1.0 + 1e-10);
    const double w2 = 1.0 / (2.0 + 1e-10);
    const double w3 = 1.0 / (3.0 + 1e-10);

    // The third slot is contested by rows 0 and 3 (both at distance 3): row 0 wins.
    MatrixXd R(4, 2);
    R << 3.0, 0.0,
         1.0, 0.0,
         0.0, 2.0,
         0.0, -3.0;
    VectorXd t(4);
    t << 100.0, 1.0, 2.0, -100.0;
    EXPECT_NEAR(quarvo::knn_assign_targets(q, R, t, scratch)[0], (w1 * 1.0 + w2 * 2.0 + w3 * 100.0) / (w1 + w2 + w3),
                1e-12);

    // Four rows at one distance: the first three indices are used.
    MatrixXd S(5, 2);
    S << 0.0, 1.0,
         1.0, 0.0,
         0.0, -1.0,
         -1.0, 0.0,
         5.0, 5.0;
    VectorXd u(5);
    u << 1.0, 2.0, 3.0, 1000.0, -1000.0;
    EXPECT_NEAR(quarvo::knn_assign_targets(q, S, u, scratch)[0], 2.0, 1e-12);
}

// Positions on a line with uneven gaps, so no two distances from a row coincide.
MatrixXd line_rows(Eigen::Index n) {
    MatrixXd R(n, 1);
    for (Eigen::Index j = 0; j < n; ++j) R(j, 0) = static_cast<double>(j) + 0.01 * static_cast<double>((j * j) % 13);
    return R;
}

// The single row left out of the 5000-row subset of n_r = 5001 references.
Eigen::Index excluded_reference(Eigen::Index n_r) {
    std::vector<Eigen::Index> perm(static_cast<std::size_t>(n_r));
    std::iota(perm.begin(), perm.end(), Eigen::Index{0});
    std::uint64_t s = static_cast<std::uint64_t>(n_r) | 1ULL;
    for (Eigen::Index j = 0; j < 5000; ++j) {
        const auto r = static_cast<Eigen::Index>(quarvo::lcg_below(s, static_cast<std::uint64_t>(n_r - j)));
        std::swap(perm[j], perm[j + r]);
    }
    return perm[5000];
}

TEST(Knn, ReferenceSubsetAboveFiveThousandRows) {
    const MatrixXd R = line_rows(5001);
    VectorXd t(5001);
    for (Eigen::Index j = 0; j < 5001; ++j) t[j] = std::sin(0.37 * static_cast<double>(j)) * 10.0;
    const Eigen::Index gone = excluded_reference(5001);
    const Eigen::Index kept = gone == 2500 ? 2501 : 2500;
    MatrixXd Q(2, 1);
    Q << R(gone, 0), R(kept, 0);
    MatrixXd scratch;

    // 5000 rows are searched in full: both queries sit on a reference row.
    const VectorXd full = quarvo::knn_assign_targets(Q, R.topRows(5000), t.head(5000), scratch);
    if (gone < 5000) EXPECT_NEAR(full[0], t[gone], 1e-7);
    EXPECT_NEAR(full[1], t[kept], 1e-7);

    // One row more: the subset misses row `gone`, so its query is labelled by
    // the remaining rows; a row in the subset still labels its own query.
    const VectorXd sub = quarvo::knn_assign_targets(Q, R, t, scratch);
    MatrixXd R_rest(5000, 1);
    VectorXd t_rest(5000);
    for (Eigen::Index j = 0, r = 0; j < 5001; ++j) {
        if (j == gone) continue;
        R_rest(r, 0) = R(j, 0);
        t_rest[r++] = t[j];
    }
    EXPECT_NEAR(sub[0], brute_force_knn(Q.topRows(1), R_rest, t_rest)[0], 1e-9);
    EXPECT_GT(std::abs(sub[0] - t[gone]), 1e-3);
    EXPECT_NEAR(sub[1], t[kept], 1e-7);
}

TEST(Knn, EmptyQueryAndInvalidShapes) {
    MatrixXd scratch;
    const MatrixXd R = MatrixXd::Ones(4, 3);
    const VectorXd t = VectorXd::Ones(4);
    EXPECT_EQ(quarvo::knn_assign_targets(MatrixXd(0, 3), R, t, scratch).size(), 0);
    EXPECT_EQ(quarvo::knn_assign_targets(MatrixXd(0, 3), MatrixXd(0, 3), VectorXd(), scratch).size(), 0);

    EXPECT_THROW(quarvo::knn_assign_targets(MatrixXd::Ones(2, 3), R, VectorXd::Ones(3), scratch),
                 std::invalid_argument);
    EXPECT_THROW(quarvo::knn_assign_targets(MatrixXd::Ones(2, 2), R, t, scratch), std::invalid_argument);
    try {
        quarvo::knn_assign_targets(MatrixXd::Ones(2, 3), MatrixXd(0, 3), VectorXd(), scratch);
        ADD_FAILURE() << "empty reference set accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), "knn_assign_y needs at least one reference row");
    }
}

}  // namespace

namespace {

// Plain reference of the tiled search: every query in one product, the
// distances by the norm expansion clamped at 0, neighbours kept by a scan of
// the references in index order (a strictly nearer one displaces the last
// slot and moves up past farther ones), the same weights; above 5000
// references the same fixed subset.
VectorXd knn_plain(const MatrixXd& Q, const MatrixXd& R_all, const VectorXd& t_all) {
    MatrixXd R = R_all;
    VectorXd t = t_all;
    if (R_all.rows() > quarvo::kKnnReferenceCap) {
        std::vector<Eigen::Index> all(static_cast<std::size_t>(R_all.rows()));
        std::iota(all.begin(), all.end(), Eigen::Index{0});
        std::uint64_t s = static_cast<std::uint64_t>(R_all.rows()) | 1ULL;
        const std::vector<Eigen::Index> subset = quarvo::lcg_draw(std::move(all), quarvo::kKnnReferenceCap, s);
        R = R_all(subset, Eigen::all);
        t = t_all(subset);
    }
    const int k = static_cast<int>(std::min<Eigen::Index>(quarvo::kKnnNeighbours, R.rows()));
    MatrixXd D = Q * R.transpose();
    D *= -2.0;
    D.colwise() += Q.rowwise().squaredNorm();
    D.rowwise() += R.rowwise().squaredNorm().transpose();
    D = D.cwiseMax(0.0);
    VectorXd out(Q.rows());
    for (Eigen::Index i = 0; i < Q.rows(); ++i) {
        std::vector<double> dist(static_cast<std::size_t>(k), 1e300);
        std::vector<Eigen::Index> idx(static_cast<std::size_t>(k), -1);
        for (Eigen::Index j = 0; j < R.rows(); ++j) {
            if (!(D(i, j) < dist[static_cast<std::size_t>(k - 1)])) continue;
            int p = k - 1;
            dist[static_cast<std::size_t>(p)] = D(i, j);
            idx[static_cast<std::size_t>(p)] = j;
            for (; p > 0 && dist[static_cast<std::size_t>(p)] < dist[static_cast<std::size_t>(p - 1)]; --p) {
                std::swap(dist[static_cast<std::size_t>(p)], dist[static_cast<std::size_t>(p - 1)]);
                std::swap(idx[static_cast<std::size_t>(p)], idx[static_cast<std::size_t>(p - 1)]);
            }
        }
        double weighted = 0.0;
        double total = 0.0;
        for (int p = 0; p < k; ++p) {
            const double w = 1.0 / (std::sqrt(dist[static_cast<std::size_t>(p)]) + 1e-10);
            weighted += w * t[idx[static_cast<std::size_t>(p)]];
            total += w;
        }
        out[i] = weighted / total;
    }
    return out;
}

}  // namespace

TEST(KnnAssign, QueryTilesMatchThePlainVersionExactly) {
    struct Shape {
        int n_q;
        int n_r;
        int d;
    };
    for (const Shape s : {Shape{1, 1, 2}, Shape{5, 2, 3}, Shape{512, 40, 4}, Shape{513, 300, 3}, Shape{1500, 800, 6},
                          Shape{1100, 5200, 5}}) {
        // Coarse values make equal distances compete for the last slot.
        const MatrixXd R = (fixtures::random_uniform(s.n_r, s.d, 1) * 3.0).array().round().matrix();
        const MatrixXd Q = (fixtures::random_uniform(s.n_q, s.d, 2) * 3.0).array().round().matrix();
        const VectorXd t = fixtures::random_uniform(s.n_r, 1, 3).col(0);
        const VectorXd plain = knn_plain(Q, R, t);
        for (int threads : {1, 2, 3}) {
            MatrixXd scratch;
            const VectorXd got = quarvo::knn_assign_targets(Q, R, t, scratch, threads);
            ASSERT_EQ(got.size(), plain.size());
            EXPECT_TRUE(got.cwiseEqual(plain).all()) << "n_q=" << s.n_q << " n_r=" << s.n_r << " threads=" << threads;
        }
    }
}

// Several target columns share one neighbour search: column c equals the
// single-target assignment of column c, bit for bit.
TEST(KnnAssign, TargetColumnsMatchOneColumnAtATime) {
    const MatrixXd R = (fixtures::random_uniform(700, 3, 4) * 3.0).array().round().matrix();
    const MatrixXd Q = (fixtures::random_uniform(600, 3, 5) * 3.0).array().round().matrix();
    const MatrixXd T = fixtures::random_uniform(700, 4, 6);
    for (int threads : {1, 2}) {
        MatrixXd scratch;
        const MatrixXd all = quarvo::knn_assign_target_columns(Q, R, T, scratch, threads);
        ASSERT_EQ(all.rows(), 600);
        ASSERT_EQ(all.cols(), 4);
        for (Eigen::Index c = 0; c < T.cols(); ++c) {
            const VectorXd one = quarvo::knn_assign_targets(Q, R, T.col(c), scratch, threads);
            EXPECT_TRUE(all.col(c).cwiseEqual(one).all()) << "column " << c;
        }
    }
}
