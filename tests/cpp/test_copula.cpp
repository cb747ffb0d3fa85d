/*
 * Tests a Gaussian copula from fit to sampling. The fit turns the ranks of a column into normal
 * scores through copula_probit, factors the correlation of those scores, and tabulates the
 * quantiles of the column. The sampler goes the other way: normal draws times the factor become
 * levels, which are looked up in the tables. Sampler tests copy the fitted tables into a
 * PartitionKDEParams and may swap the factor to force known levels. The engine and the
 * NormalSource form one random state and have to be passed on together.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "fixtures.hpp"
#include "expansion/copula.hpp"
#include "expansion/expander.hpp"
#include "pcg_draws.hpp"

namespace {

using vorrel::MatrixXd;

using fixtures::column;

// The value at 0.5 has to be exactly 0, because the score of a middle rank is later expected to be
// 0 within 1e-15.
TEST(CopulaProbit, MatchesNormalQuantileAndClamps) {
    EXPECT_EQ(vorrel::copula_probit(0.5), 0.0);
    // The approximation stays within about 0.2% of the exact quantile.
    struct Case { double u, z; };
    // The tolerance is relative: for u = 0.975 it allows an error of about 0.0039 around 1.96.
    for (const Case& c : {Case{0.75, 0.6744897501960817}, Case{0.975, 1.959963984540054},
                          Case{0.001, -3.090232306167814}}) {
        EXPECT_NEAR(vorrel::copula_probit(c.u), c.z, 2e-3 * std::fabs(c.z)) << "u=" << c.u;
        EXPECT_DOUBLE_EQ(vorrel::copula_probit(1.0 - c.u), -vorrel::copula_probit(c.u)) << "u=" << c.u;
    }
    // Scores outside [1e-12, 1 - 1e-12] are clamped, which bounds |z| near 7.0408.
    EXPECT_EQ(vorrel::copula_probit(0.0), vorrel::copula_probit(1e-12));
    // Input below 0 is treated like 0 and gives a finite score. The constant in the next check is
    // 1 - 1e-12 written out.
    EXPECT_EQ(vorrel::copula_probit(-3.0), vorrel::copula_probit(1e-12));
    EXPECT_EQ(vorrel::copula_probit(1.0), vorrel::copula_probit(0.999999999999));
    EXPECT_NEAR(vorrel::copula_probit(0.0), -7.0408, 1e-3);
    EXPECT_NEAR(vorrel::copula_probit(1.0), 7.0408, 1e-3);
}

// With the sorted values 1, 2, 3, level p falls at position 2p, so entry k is 1 + 2k/1999. The
// entries 999 and 1000 are about 1.9995 and 2.0005, on either side of the observed 2.
TEST(CopulaFit, QuantileTableInterpolatesOrderStatistics) {
    const vorrel::CopulaModel m = vorrel::fit_copula(column({3.0, 1.0, 2.0}));
    ASSERT_EQ(m.quantiles.size(), 1u);
    ASSERT_EQ(m.levels.size(), 1u);
    const std::vector<double>& q = m.quantiles[0];
    const std::vector<double>& lv = m.levels[0];
    ASSERT_EQ(q.size(), 2000u);
    ASSERT_EQ(lv.size(), 2000u);
    EXPECT_EQ(q[0], 1.0);
    EXPECT_NEAR(q[999], 1.0 + 2.0 * 999.0 / 1999.0, 1e-12);
    EXPECT_NEAR(q[1000], 1.0 + 2.0 * 1000.0 / 1999.0, 1e-12);
    EXPECT_EQ(q[1999], 3.0);
    EXPECT_EQ(lv[0], 0.0);
    EXPECT_EQ(lv[1999], 1.0);
    // The table may repeat a value but not step down, and its levels are evenly spaced from 0 to
    // 1.
    for (std::size_t k = 1; k < q.size(); ++k) {
        ASSERT_LE(q[k - 1], q[k]) << "k=" << k;
        ASSERT_EQ(lv[k], static_cast<double>(k) / 1999.0) << "k=" << k;
    }
}

TEST(CopulaFit, NormalScoresFollowRanks) {
    // Three rows give the levels rank / 4, so the top rank scores probit(0.75) and the lowest its
    // negative.
    const double a = vorrel::copula_probit(0.75);
    struct Case { MatrixXd X; std::vector<double> z; };
    const std::vector<Case> cases = {
        // Ranks 3, 1, 2 of 4 slots: U = 0.75, 0.25, 0.5; the middle value scores 0.
        {column({5.0, 1.0, 3.0}), {a, -a, 0.0}},
        // Ties still get distinct consecutive ranks, in row order.
        {column({2.0, 2.0, 2.0}), {-a, 0.0, a}},
    };
    for (std::size_t c = 0; c < cases.size(); ++c) {
        const MatrixXd Z = vorrel::copula_normal_scores(cases[c].X);
        ASSERT_EQ(Z.rows(), 3);
        for (Eigen::Index i = 0; i < 3; ++i)
            EXPECT_NEAR(Z(i, 0), cases[c].z[static_cast<std::size_t>(i)], 1e-15) << "case " << c << " row " << i;
    }
}

TEST(CopulaFit, FactorReproducesGuardedScoreCorrelation) {
    // Scores (a, -a, 0) and (-a, 0, a): correlation -(a^2/2) / (a^2 + 1e-8).
    MatrixXd X(3, 2);
    X << 5.0, 10.0,
         1.0, 20.0,
         3.0, 30.0;
    const double a = vorrel::copula_probit(0.75);
    // The products of the scores sum to -a^2 and the squares of each column to 2a^2. Divided by n
    // - 1 = 2, that is a covariance of -a^2/2 and a variance of a^2, to which the guard 1e-8 is
    // added.
    const double r = -(a * a / 2.0) / (a * a + 1e-8);
    const MatrixXd L = vorrel::fit_copula(X).cholesky;
    ASSERT_EQ(L.rows(), 2);
    // The factor is lower triangular, so the correlation is recovered as L times its transpose,
    // with ones on the diagonal.
    EXPECT_EQ(L(0, 1), 0.0);
    const MatrixXd R = L * L.transpose();
    EXPECT_NEAR(R(0, 0), 1.0, 1e-12);
    EXPECT_NEAR(R(1, 1), 1.0, 1e-12);
    EXPECT_NEAR(R(0, 1), r, 1e-12);
}

TEST(CopulaFit, PerfectlyCorrelatedColumnsStayFactorableAndComonotone) {
    const Eigen::Index n = 50;
    MatrixXd X(n, 2);
    for (Eigen::Index i = 0; i < n; ++i) {
        const double v = std::sin(static_cast<double>(i) * 1.7);
        X(i, 0) = v;
        // An increasing function of the first column has the same ranks and so the same scores.
        // Their plain correlation is 1, which would make the matrix singular.
        X(i, 1) = 3.0 * v + 1.0;
    }
    vorrel::PartitionKDEParams P;
    vorrel::CopulaModel m = vorrel::fit_copula(X);
    const MatrixXd R = m.cholesky * m.cholesky.transpose();
    // The guard has to keep the correlation below 1 so that the factor exists, yet close enough
    // that draws still follow the line.
    EXPECT_LT(R(0, 1), 1.0);
    EXPECT_GT(R(0, 1), 1.0 - 1e-5);
    EXPECT_TRUE(m.cholesky.allFinite());
    P.copula_quantiles = m.quantiles;
    P.copula_levels = m.levels;
    P.copula_cholesky = m.cholesky;

    pcg64 engine = vorrel::make_pcg64(11);
    vorrel::NormalSource normal;
    const MatrixXd G = vorrel::sample_copula(P, 400, engine, normal);
    // Each draw sits close to the line the data lies on.
    for (Eigen::Index r = 0; r < G.rows(); ++r) EXPECT_NEAR(G(r, 1), 3.0 * G(r, 0) + 1.0, 0.05) << "row " << r;
}

// Keeps the fitted tables but replaces the 1 x 1 factor, so a test can scale the normal draw at
// will. For the data 1, 2, 3 a level u maps to 1 + 2u.
vorrel::PartitionKDEParams one_column_copula(double factor) {
    const vorrel::CopulaModel m = vorrel::fit_copula(column({1.0, 2.0, 3.0}));
    vorrel::PartitionKDEParams P;
    P.copula_quantiles = m.quantiles;
    P.copula_levels = m.levels;
    P.copula_cholesky = MatrixXd::Constant(1, 1, factor);
    return P;
}

TEST(CopulaSampler, ZeroScoreMapsToMedianLevel) {
    // A zero factor sends every w to 0: u = 0.5, between levels 999 and 1000.
    const vorrel::PartitionKDEParams P = one_column_copula(0.0);
    pcg64 engine = vorrel::make_pcg64(3);
    vorrel::NormalSource normal;
    const MatrixXd G = vorrel::sample_copula(P, 5, engine, normal);
    // Level 0.5 is position 999.5 in the table, halfway between about 1.9995 and 2.0005, which
    // gives 2.
    for (Eigen::Index r = 0; r < G.rows(); ++r) EXPECT_NEAR(G(r, 0), 2.0, 1e-9);
}

TEST(CopulaSampler, ExtremeScoresAreClampedInsideObservedRange) {
    // A huge factor pushes every |w| far past 4.75: u is clamped to 1e-6 or 0.999999.
    const vorrel::PartitionKDEParams P = one_column_copula(1e6);
    pcg64 engine = vorrel::make_pcg64(5);
    vorrel::NormalSource normal;
    const MatrixXd G = vorrel::sample_copula(P, 200, engine, normal);
    for (Eigen::Index r = 0; r < G.rows(); ++r) {
        const double v = G(r, 0);
        // The sign of the draw decides the end: u = 1e-6 maps to 1 + 2e-6 and u = 0.999999 to 3 -
        // 2e-6. Either is accepted, but nothing in between.
        EXPECT_TRUE(std::fabs(v - (1.0 + 2e-6)) < 1e-9 || std::fabs(v - (3.0 - 2e-6)) < 1e-9) << v;
    }
}

TEST(CopulaSampler, TakesOneNormalPerValue) {
    // With d = 1 and an odd count, the cached second variate must carry over
    // between rows: the engine ends where b plain normal draws leave it.
    const vorrel::PartitionKDEParams P = one_column_copula(1.0);
    // Odd counts stop with a variate still cached, the even count 2 with none, so both states are
    // covered.
    for (int b : {1, 2, 3, 7}) {
        pcg64 engine = vorrel::make_pcg64(42);
        vorrel::NormalSource normal;
        (void)vorrel::sample_copula(P, b, engine, normal);
        pcg64 expected_engine = vorrel::make_pcg64(42);
        vorrel::NormalSource expected_normal;
        for (int i = 0; i < b; ++i) (void)expected_normal(expected_engine);
        EXPECT_TRUE(engine == expected_engine) << "b=" << b;
        // Equal engines do not show whether a variate is still cached. Comparing the next draw
        // checks the state of the NormalSource too.
        EXPECT_EQ(normal(engine), expected_normal(expected_engine)) << "b=" << b;
    }
}

}  // namespace
