/*
 * Checks Expander::generate by replaying its random draws. Each partition gets its own engine,
 * seeded from the call's seed and the partition id, and its rows are written one partition after
 * another in id order. reference_rows takes a fitted record and an engine state and rebuilds those
 * rows, so the order of draws is part of what is tested: an extra, missing or swapped draw changes
 * the values after it. For the copula the continuous block comes from vorrel::sample_copula
 * itself, so there the comparison covers seeding, placement and the categories that follow.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "expansion/copula.hpp"
#include "expansion/expander.hpp"
#include "pcg_draws.hpp"

namespace {

using vorrel::Expander;
using vorrel::GenerationStrategy;
using vorrel::MatrixXd;
using vorrel::PartitionKDEParams;
using vorrel::VectorXi;

// Partition c starts from seed + c * kStride in unsigned 64-bit arithmetic, which wraps modulo
// 2^64. The constant is odd, so different partition ids give different states for the same seed.
constexpr std::uint64_t kStride = 6364136223846793005ULL;

MatrixXd sample_matrix(Eigen::Index n, Eigen::Index d) {
    MatrixXd X(n, d);
    // All columns share the frequency 0.9, so each is a mix of cos(0.9 i) and sin(0.9 i). Three
    // such columns have a covariance of rank two at most, apart from rounding, which makes the
    // multivariate kernel rely on its eigenvalue floor.
    for (Eigen::Index i = 0; i < n; ++i)
        for (Eigen::Index j = 0; j < d; ++j) X(i, j) = std::cos(0.9 * static_cast<double>(i) + 2.1 * j) * (2.0 + j);
    return X;
}

// Entry k is the number of rows wanted from partition k; {4, 5, 0, 3} asks for 12 rows in total.
VectorXi budgets_of(std::initializer_list<int> values) {
    VectorXi b(static_cast<Eigen::Index>(values.size()));
    Eigen::Index i = 0;
    for (int v : values) b(i++) = v;
    return b;
}

std::string name_of(GenerationStrategy s) { return "strategy " + std::to_string(static_cast<int>(s)); }

// The rows one partition must produce from an engine seeded with `state`: the
// continuous block (d columns) followed by one column per categorical list.
// Written from the draw procedures, independently of the samplers.
MatrixXd reference_rows(const PartitionKDEParams& P, int b, std::uint64_t state) {
    // One engine and one normal source serve the whole partition, the continuous block first and
    // the categories after it. Creating them anew per row would repeat or shift the draws.
    pcg64 engine = vorrel::make_pcg64(state);
    vorrel::NormalSource normal;
    const Eigen::Index d = static_cast<Eigen::Index>(P.dim_std.size());
    const Eigen::Index c = static_cast<Eigen::Index>(P.category_freqs.size());
    const std::uint64_t n = static_cast<std::uint64_t>(P.n_samples);
    const MatrixXd& X = P.samples;
    MatrixXd out(b, d + c);
    GenerationStrategy s = P.strategy;
    // These records cannot be sampled by their own strategy: no kernel factor, a single row to
    // mix, no copula levels, or an Auto that was never resolved. The decision is made once for the
    // partition, before the first draw.
    if ((s == GenerationStrategy::MultivariateKDE && P.kde_cholesky.rows() == 0) ||
        (s == GenerationStrategy::SimplexMixup && n <= 1) ||
        (s == GenerationStrategy::UnivariateCopula && P.copula_levels.empty()) || s == GenerationStrategy::Auto)
        s = GenerationStrategy::Epanechnikov;
    if (s == GenerationStrategy::UnivariateCopula) {
        out.leftCols(d) = vorrel::sample_copula(P, b, engine, normal);
    } else {
        for (int r = 0; r < b; ++r) {
            if (s == GenerationStrategy::Laplace) {
                for (Eigen::Index j = 0; j < d; ++j) {
                    const double u = vorrel::uniform01(engine);
                    // This inverts the Laplace distribution function. For u = 0.75 the logarithm
                    // is log(0.5) = -0.693 and beta is negative, so the value lies 0.693 scales
                    // above the centre; u = 0.5 gives the centre. The added 1e-15 keeps the
                    // logarithm finite when u is 0.
                    const double beta = u > 0.5 ? -P.laplace_scale[j] : P.laplace_scale[j];
                    out(r, j) = P.laplace_center(j) + beta * std::log(1.0 - 2.0 * std::fabs(u - 0.5) + 1e-15);
                }
            } else if (s == GenerationStrategy::SimplexMixup) {
                // The draw order is first index, second index, then the weight, each in its own
                // statement so that the order is fixed. The indices are drawn with replacement, so
                // both may name the same row, which is then copied. One weight serves all columns
                // and keeps the result on the segment.
                const auto i1 = static_cast<Eigen::Index>(vorrel::uniform_index(engine, n));
                const auto i2 = static_cast<Eigen::Index>(vorrel::uniform_index(engine, n));
                const double lambda = vorrel::uniform01(engine);
                for (Eigen::Index j = 0; j < d; ++j) out(r, j) = X(i1, j) + lambda * (X(i2, j) - X(i1, j));
            } else {
                const auto idx = static_cast<Eigen::Index>(vorrel::uniform_index(engine, n));
                if (s == GenerationStrategy::MultivariateKDE) {
                    // All d normals are drawn before the product is formed. With z standard
                    // normal, L z has covariance L L^T, the scaled covariance stored at fitting.
                    Eigen::VectorXd z(d);
                    for (Eigen::Index j = 0; j < d; ++j) z(j) = normal(engine);
                    const Eigen::VectorXd w = P.kde_cholesky * z;
                    for (Eigen::Index j = 0; j < d; ++j) out(r, j) = X(idx, j) + w(j);
                } else if (s == GenerationStrategy::BootstrapNoise) {
                    for (Eigen::Index j = 0; j < d; ++j) out(r, j) = X(idx, j) + normal(engine) * 0.1 * P.dim_std[j];
                } else {
                    for (Eigen::Index j = 0; j < d; ++j) {
                        const double half = P.bandwidth * P.dim_std[j];
                        // Each value takes three uniforms on the interval from -half to half and
                        // returns the third, unless that is the largest in magnitude, in which
                        // case it returns the second. With half = 1, (0.2, -0.5, 0.9) gives -0.5
                        // and (0.9, 0.1, 0.3) gives 0.3. Ties count as largest. All three are
                        // drawn in either case, so the number of draws per value is fixed.
                        double y[3];
                        for (double& v : y) v = (2.0 * vorrel::uniform01(engine) - 1.0) * half;
                        const bool third_largest = std::fabs(y[2]) >= std::fabs(y[1]) && std::fabs(y[2]) >= std::fabs(y[0]);
                        out(r, j) = X(idx, j) + (third_largest ? y[1] : y[2]);
                    }
                }
            }
        }
    }
    // Categories are drawn column by column after the continuous values of all rows. Exchanging
    // the two loops would hand the same uniforms to other cells.
    for (Eigen::Index k = 0; k < c; ++k) {
        const auto& freqs = P.category_freqs[static_cast<std::size_t>(k)];
        for (int r = 0; r < b; ++r) {
            const double u = vorrel::uniform01(engine);
            double sum = 0.0;
            // The last code is the default because the running sum of frequencies may end slightly
            // below 1 through rounding, and u could then exceed it.
            int code = freqs.back().first;
            for (const auto& f : freqs) {
                sum += f.second;
                if (sum >= u) {
                    code = f.first;
                    break;
                }
            }
            out(r, d + k) = code;
        }
    }
    return out;
}

// Four partitions of a 4-column matrix: columns 0-2 continuous, column 3 categorical.
struct Fixture {
    MatrixXd X;
    VectorXi ids;
    explicit Fixture(Eigen::Index n = 60) : X(sample_matrix(n, 4)), ids(n) {
        for (Eigen::Index i = 0; i < n; ++i) {
            // Every fourth row goes to partition 3 and the others go by i % 3. With 60 rows each
            // partition gets 15, which is just enough for Auto to choose the multivariate kernel
            // for three columns; a smaller fixture would change what the Auto case covers.
            ids(i) = static_cast<int>(i % 4 == 3 ? 3 : i % 3);
            // Since 5i and i leave the same remainder modulo 4, partition 3 sees only code 3, and
            // the others see codes 0, 1 and 2.
            X(i, 3) = static_cast<double>((i * 5) % 4);
        }
    }
    Expander prepared(GenerationStrategy s) const {
        Expander e;
        e.prepare(X, ids, {0, 1, 2}, {3}, s, 1);
        return e;
    }
};

TEST(ExpanderGenerate, RefusesUnfittedAndMalformedBudgets) {
    const Expander unfitted;
    // A try block is used instead of EXPECT_THROW so that the message text can be checked too.
    try {
        (void)unfitted.generate(budgets_of({1}), 0);
        FAIL() << "expected std::runtime_error";
    } catch (const std::runtime_error& err) {
        EXPECT_STREQ(err.what(), "Expander not fitted");
    }
    const Expander e = Fixture().prepared(GenerationStrategy::Epanechnikov);
    // More budgets than partitions are refused, as is a negative one. Fewer are accepted, and the
    // partitions left out produce no rows.
    EXPECT_THROW((void)e.generate(budgets_of({1, 1, 1, 1, 1}), 0), std::invalid_argument);
    EXPECT_THROW((void)e.generate(budgets_of({1, -1, 1}), 0), std::invalid_argument);

    // Asking for nothing is not an error: the result has no rows but keeps the full width of the
    // fitted matrix.
    for (const VectorXi& b : {VectorXi(0), budgets_of({0, 0, 0, 0})}) {
        const MatrixXd out = e.generate(b, 0);
        EXPECT_EQ(out.rows(), 0);
        EXPECT_EQ(out.cols(), 4);
    }
}

TEST(ExpanderGenerate, EveryStrategyFollowsItsDrawOrder) {
    const Fixture f;
    const GenerationStrategy strategies[] = {
        GenerationStrategy::Epanechnikov, GenerationStrategy::MultivariateKDE, GenerationStrategy::BootstrapNoise,
        GenerationStrategy::UnivariateCopula, GenerationStrategy::Auto, GenerationStrategy::SimplexMixup,
        GenerationStrategy::Laplace};
    const int seed = 17;
    const VectorXi budgets = budgets_of({4, 5, 0, 3});
    for (GenerationStrategy s : strategies) {
        SCOPED_TRACE(name_of(s));
        const Expander e = f.prepared(s);
        const MatrixXd out = e.generate(budgets, seed);
        ASSERT_EQ(out.rows(), 12);
        ASSERT_EQ(out.cols(), 4);
        Eigen::Index offset = 0;
        for (int c = 0; c < 4; ++c) {
            const int b = budgets(c);
            // A partition with no budget takes no space in the output, but the ids after it keep
            // their place in the seeding: partition 3 still starts from 3 * kStride although its
            // rows come third.
            if (b == 0) continue;
            const MatrixXd expected =
                reference_rows(e.params[c], b, static_cast<std::uint64_t>(seed) + static_cast<std::uint64_t>(c) * kStride);
            for (Eigen::Index r = 0; r < b; ++r)
                for (Eigen::Index k = 0; k < 4; ++k)
                    EXPECT_NEAR(out(offset + r, k), expected(r, k), 1e-12) << "partition " << c << " row " << r;
            offset += b;
        }
        // generate keeps no random state between calls, so the rows depend on the model, the
        // budgets and the seed alone.
        EXPECT_EQ(e.generate(budgets, seed), out) << "a repeated call must give the same rows";
        EXPECT_NE(e.generate(budgets, seed + 1), out);
    }
}

TEST(ExpanderGenerate, PartitionEnginesDependOnlyOnSeedAndId) {
    const Fixture f;
    const Expander e = f.prepared(GenerationStrategy::Laplace);
    struct Case { int seed; int partition; std::uint64_t state; };
    // The sums wrap as unsigned values. A seed of -1 becomes 2^64 - 1, so partition 3 starts from
    // 3 * kStride - 1; INT_MIN is widened to a signed 64-bit value before it becomes unsigned.
    const Case cases[] = {
        {7, 1, 7ULL + kStride},
        {7, 2, 7ULL + 2 * kStride},
        {-1, 0, ~0ULL},  // sign-extended: 2^64 - 1
        {-1, 3, ~0ULL + 3 * kStride},
        {INT_MIN, 2, static_cast<std::uint64_t>(static_cast<long long>(INT_MIN)) + 2 * kStride},
    };
    for (const Case& c : cases) {
        VectorXi budgets = VectorXi::Zero(4);
        budgets(c.partition) = 3;
        const MatrixXd out = e.generate(budgets, c.seed);
        const MatrixXd expected = reference_rows(e.params[static_cast<std::size_t>(c.partition)], 3, c.state);
        // Exact equality here, unlike the tolerance in the draw-order test, means that the Laplace
        // expression in reference_rows must keep its order of operations.
        EXPECT_EQ(out.leftCols(4), expected) << "seed " << c.seed << " partition " << c.partition;
    }

    // Budgets (0, 3, 2): partition 1 then partition 2, each from its own engine;
    // growing partition 0's budget moves those rows without changing them.
    const int seed = 123;
    const MatrixXd base = e.generate(budgets_of({0, 3, 2}), seed);
    ASSERT_EQ(base.rows(), 5);
    EXPECT_EQ(base.topRows(3), reference_rows(e.params[1], 3, 123ULL + kStride));
    EXPECT_EQ(base.bottomRows(2), reference_rows(e.params[2], 2, 123ULL + 2 * kStride));
    const MatrixXd grown = e.generate(budgets_of({4, 3, 2}), seed);
    ASSERT_EQ(grown.rows(), 9);
    EXPECT_EQ(grown.bottomRows(5), base);
}

TEST(ExpanderGenerate, PartitionsWithoutRowsYieldZeroRows) {
    MatrixXd X = sample_matrix(6, 2);
    VectorXi ids(6);
    ids << 0, 2, 0, 2, 2, 0;
    Expander e;
    e.prepare(X, ids, {0, 1}, {}, GenerationStrategy::Epanechnikov, 1);
    // Partition 1 owns no rows, yet its budget is honoured with three zero rows at positions 2 to
    // 4, so the output size still equals the sum of the budgets.
    const MatrixXd out = e.generate(budgets_of({2, 3, 2}), 5);
    ASSERT_EQ(out.rows(), 7);
    EXPECT_TRUE(out.middleRows(2, 3).isZero(0.0));
    EXPECT_EQ(out.bottomRows(2), e.generate(budgets_of({0, 0, 2}), 5));
}

TEST(ExpanderGenerate, DegeneratePartitionsFallBackToEpanechnikov) {
    struct Case { GenerationStrategy strategy; Eigen::Index rows; };
    const Case cases[] = {
        {GenerationStrategy::MultivariateKDE, 1},
        {GenerationStrategy::UnivariateCopula, 2},
        {GenerationStrategy::SimplexMixup, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(name_of(c.strategy) + " rows=" + std::to_string(c.rows));
        const MatrixXd X = sample_matrix(c.rows, 3);
        const VectorXi ids = VectorXi::Zero(c.rows);
        Expander e, plain;
        e.prepare(X, ids, {0, 1, 2}, {}, c.strategy, 1);
        plain.prepare(X, ids, {0, 1, 2}, {}, GenerationStrategy::Epanechnikov, 1);
        const MatrixXd out = e.generate(budgets_of({50}), 9);
        // Both models hold the same samples, spreads and bandwidth and use the same seed, so a
        // fallback with the same draws must give identical rows, not merely similar ones.
        EXPECT_EQ(out, plain.generate(budgets_of({50}), 9));
        if (c.rows == 1) {
            // h = 1 and sigma = 1e-4: every value within 1e-4 of the stored row.
            for (Eigen::Index r = 0; r < out.rows(); ++r)
                EXPECT_LE((out.row(r) - X.row(0)).cwiseAbs().maxCoeff(), 1e-4) << "row " << r;
        }
    }
}

TEST(ExpanderGenerate, MixupRowsLieOnSegmentBetweenStoredRows) {
    MatrixXd X(2, 3);
    X << 1.0, -2.0, 0.5,
         4.0, 2.0, 0.5;
    Expander e;
    e.prepare(X, VectorXi::Zero(2), {0, 1, 2}, {}, GenerationStrategy::SimplexMixup, 1);
    const MatrixXd out = e.generate(budgets_of({200}), 3);
    for (Eigen::Index r = 0; r < out.rows(); ++r) {
        // Column 0 runs from 1 to 4, which recovers the position on the segment: 2.5 gives 0.5,
        // and column 1 must then be 0. Column 2 is equal in both rows, so its difference is 0 and
        // the value stays exactly 0.5.
        const double lambda = (out(r, 0) - 1.0) / 3.0;
        EXPECT_GE(lambda, 0.0);
        EXPECT_LE(lambda, 1.0);
        EXPECT_NEAR(out(r, 1), -2.0 + lambda * 4.0, 1e-12);
        EXPECT_EQ(out(r, 2), 0.5);
    }
}

TEST(ExpanderGenerate, CategoryCodesFollowCumulativeFrequencies) {
    // No continuous columns: the category uniforms are the engine's first outputs.
    // Column 0 belongs to neither list and stays 0.
    MatrixXd X(4, 2);
    X << 9.0, 2.4,
         9.0, 2.6,
         9.0, 3.0,
         9.0, -0.5;
    Expander e;
    e.prepare(X, VectorXi::Zero(4), {}, {1}, GenerationStrategy::Laplace, 1);
    const int b = 400;
    const MatrixXd out = e.generate(budgets_of({b}), 31);
    pcg64 engine = vorrel::make_pcg64(31);
    int counts[3] = {0, 0, 0};
    for (int r = 0; r < b; ++r) {
        const double u = vorrel::uniform01(engine);
        // The codes -1, 2 and 3 have frequencies 0.25, 0.25 and 0.5, so the running sum is 0.25,
        // 0.5, 1. A uniform equal to a bound belongs to the lower code, hence the <=.
        const double expected = u <= 0.25 ? -1.0 : (u <= 0.5 ? 2.0 : 3.0);
        ASSERT_EQ(out(r, 1), expected) << "row " << r << " u=" << u;
        EXPECT_EQ(out(r, 0), 0.0);
        counts[expected < 0 ? 0 : (expected < 2.5 ? 1 : 2)] += 1;
    }
    // For 400 draws the standard deviation of this share is sqrt(0.25 / 400) = 0.025, so the
    // tolerance is four of them. The seed is fixed, so the outcome does not vary between runs.
    EXPECT_NEAR(counts[2] / static_cast<double>(b), 0.5, 0.1);
}

// With one choice the index is known without a draw, but skipping the draw would shift all later
// values of a one-row partition. Exactly one engine output has to be used.
TEST(UniformIndex, SingleChoiceStillConsumesAnOutput) {
    pcg64 engine = vorrel::make_pcg64(77);
    pcg64 advanced = vorrel::make_pcg64(77);
    advanced.discard(1);
    EXPECT_EQ(vorrel::uniform_index(engine, 1), 0u);
    EXPECT_TRUE(engine == advanced);
}

}  // namespace
