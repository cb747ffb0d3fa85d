/*
 * Checks how Expander turns rows into per-partition records. prepare groups the rows of X by
 * partition id and leaves one PartitionKDEParams in params for each id from 0 to the largest,
 * while fit_partition builds a single record from a continuous and a categorical block. Expected
 * values are worked out by hand, recomputed with Eigen, or taken from a second Expander run
 * another way. Where whole records must agree, they are compared field by field and without
 * tolerance. The tests share no state, and their data come from fixed formulas, so a failure
 * repeats on each run.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "expansion/expander.hpp"

namespace {

using vorrel::Expander;
using vorrel::GenerationStrategy;
using vorrel::MatrixXd;
using vorrel::PartitionKDEParams;
using vorrel::VectorXi;

const std::vector<int> kNoCols;

// Compares without tolerance, so even a difference in the last bit is reported, and a NaN in a
// field would differ from itself. EXPECT rather than ASSERT lets one run list each differing
// field, with the trace naming the record. A field added to PartitionKDEParams needs a line here,
// or the thread-count and refused-input tests will not notice changes in it.
void expect_same_record(const PartitionKDEParams& a, const PartitionKDEParams& b, const std::string& where) {
    SCOPED_TRACE(where);
    EXPECT_EQ(a.partition_id, b.partition_id);
    EXPECT_EQ(a.n_samples, b.n_samples);
    EXPECT_EQ(a.dim_std, b.dim_std);
    EXPECT_EQ(a.laplace_scale, b.laplace_scale);
    EXPECT_EQ(a.laplace_center, b.laplace_center);
    EXPECT_EQ(a.kde_cholesky, b.kde_cholesky);
    EXPECT_EQ(a.samples, b.samples);
    EXPECT_EQ(a.copula_quantiles, b.copula_quantiles);
    EXPECT_EQ(a.copula_levels, b.copula_levels);
    EXPECT_EQ(a.copula_cholesky, b.copula_cholesky);
    EXPECT_EQ(a.category_freqs, b.category_freqs);
    EXPECT_EQ(a.bandwidth, b.bandwidth);
    EXPECT_EQ(a.strategy, b.strategy);
}

// The expectation is a default-constructed record with only its id set, so it follows the defaults
// of the struct instead of repeating them here.
void expect_default_record(const PartitionKDEParams& p, int id) {
    PartitionKDEParams expected;
    expected.partition_id = id;
    expect_same_record(p, expected, "empty partition " + std::to_string(id));
}

// Deterministic, irregular data: row i, column j.
MatrixXd sample_matrix(Eigen::Index n, Eigen::Index d) {
    MatrixXd X(n, d);
    // Column 0 is sin(0.7 i) and column 1 is 2 sin(1.4 i + 1.3): each column has its own
    // frequency, phase and amplitude, so no column is a multiple of another.
    for (Eigen::Index i = 0; i < n; ++i)
        for (Eigen::Index j = 0; j < d; ++j) X(i, j) = std::sin(0.7 * static_cast<double>(i) * (1.0 + j) + 1.3 * j) * (1.0 + j);
    return X;
}

// Gives the identity selection, for example {0, 1} for d = 2, so that model columns and matrix
// columns have the same numbers.
std::vector<int> all_cols(int d) {
    std::vector<int> cols(static_cast<std::size_t>(d));
    for (int j = 0; j < d; ++j) cols[static_cast<std::size_t>(j)] = j;
    return cols;
}

// The cases sit on both sides of the limit max(15, 2d), which itself already selects the
// multivariate kernel. For d = 3 the limit is 15, so 14 rows are too few and 15 are enough; for d
// = 11 it is 22; for d = 0 the constant 15 decides.
TEST(ExpanderAutoSelect, ThresholdIsMaxOf15AndTwiceDim) {
    struct Case { int n, d; GenerationStrategy expected; };
    const Case cases[] = {
        {14, 3, GenerationStrategy::Epanechnikov},   {15, 3, GenerationStrategy::MultivariateKDE},
        {21, 11, GenerationStrategy::Epanechnikov},  {22, 11, GenerationStrategy::MultivariateKDE},
        {15, 0, GenerationStrategy::MultivariateKDE}, {1, 0, GenerationStrategy::Epanechnikov},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Expander::auto_select_strategy(c.n, c.d), c.expected) << "n=" << c.n << " d=" << c.d;
}

TEST(ExpanderPrepare, IdsWithoutRowsGetDefaultRecords) {
    MatrixXd X = sample_matrix(7, 2);
    VectorXi ids(7);
    // Rows 1, 3 and 6 go to partition 0, rows 2 and 5 to partition 2, rows 0 and 4 to partition 5.
    // The largest id is 5, hence six records, of which 1, 3 and 4 own no row.
    ids << 5, 0, 2, 0, 5, 2, 0;
    Expander e;
    e.prepare(X, ids, all_cols(2), kNoCols, GenerationStrategy::Epanechnikov, 1);
    ASSERT_TRUE(e.fitted);
    // Must be an ASSERT, because the loops below index params up to 5.
    ASSERT_EQ(e.params.size(), 6u);
    for (int id : {1, 3, 4}) expect_default_record(e.params[static_cast<std::size_t>(id)], id);
    // The row lists ascend: a partition's samples keep the order that its rows have in X.
    struct Fitted { int id; std::vector<Eigen::Index> rows; };
    for (const Fitted& f : {Fitted{0, {1, 3, 6}}, Fitted{2, {2, 5}}, Fitted{5, {0, 4}}}) {
        const PartitionKDEParams& p = e.params[static_cast<std::size_t>(f.id)];
        EXPECT_EQ(p.partition_id, f.id);
        EXPECT_EQ(p.n_samples, static_cast<int>(f.rows.size()));
        EXPECT_EQ(p.strategy, GenerationStrategy::Epanechnikov);
        ASSERT_EQ(p.samples.rows(), static_cast<Eigen::Index>(f.rows.size()));
        for (std::size_t i = 0; i < f.rows.size(); ++i)
            EXPECT_EQ(p.samples.row(static_cast<Eigen::Index>(i)), X.row(f.rows[i])) << "partition " << f.id;
    }

    // A later preparation with fewer partitions replaces everything.
    VectorXi two(7);
    two << 1, 1, 0, 0, 1, 1, 0;
    // Rows 0, 1, 4 and 5 carry id 1, which gives the four samples checked below. The six earlier
    // records must shrink to two, and the new column list {1} leaves one model column.
    e.prepare(X, two, {1}, kNoCols, GenerationStrategy::Auto, 1);
    ASSERT_EQ(e.params.size(), 2u);
    EXPECT_EQ(e.n_continuous, 1);
    EXPECT_EQ(e.params[1].samples.cols(), 1);
    EXPECT_EQ(e.params[1].n_samples, 4);
}

// Model column k is the matrix column named at position k of the list, so {2, 0} both drops column
// 1 and swaps the other two.
TEST(ExpanderPrepare, ColumnListsSelectAndOrderModelColumns) {
    MatrixXd X = sample_matrix(4, 3);
    VectorXi ids = VectorXi::Zero(4);
    Expander e;
    e.prepare(X, ids, {2, 0}, kNoCols, GenerationStrategy::Epanechnikov, 1);
    // n_cols keeps the width of the input matrix, not the number of modelled columns; generated
    // rows have this full width.
    EXPECT_EQ(e.n_cols, 3);
    EXPECT_EQ(e.n_continuous, 2);
    EXPECT_EQ(e.continuous_cols, (std::vector<int>{2, 0}));
    const MatrixXd& S = e.params[0].samples;
    ASSERT_EQ(S.cols(), 2);
    EXPECT_EQ(S.col(0), X.col(2));
    EXPECT_EQ(S.col(1), X.col(0));
    // Each partition's bandwidth is n^(-1/(d+4)).
    EXPECT_EQ(e.params[0].bandwidth, std::pow(4.0, -1.0 / 6.0));
}

// With this few rows the strategy's own model cannot be built. The record still names the
// requested strategy and holds samples and spreads, but the kernel factor and copula fields stay
// empty. Generation then draws from such a record with the Epanechnikov kernel, so a change here
// also affects the sampling side.
TEST(ExpanderFit, SmallPartitionsKeepStrategyWithoutModelFields) {
    struct Case { GenerationStrategy strategy; Eigen::Index n; };
    const Case cases[] = {
        {GenerationStrategy::MultivariateKDE, 1},
        {GenerationStrategy::UnivariateCopula, 1},
        {GenerationStrategy::UnivariateCopula, 2},
        {GenerationStrategy::SimplexMixup, 1},
    };
    // fit_partition is a const member that works on an Expander that was never prepared; it
    // returns the record and stores nothing in the object.
    const Expander e;
    for (const Case& c : cases) {
        SCOPED_TRACE("strategy " + std::to_string(static_cast<int>(c.strategy)) + " n=" + std::to_string(c.n));
        const MatrixXd X = sample_matrix(c.n, 3);
        // The categorical block has no columns but must still have as many rows as X, since
        // differing row counts are refused.
        const PartitionKDEParams p = e.fit_partition(X, MatrixXd(c.n, 0), 9, c.strategy);
        EXPECT_EQ(p.strategy, c.strategy);
        EXPECT_EQ(p.partition_id, 9);
        EXPECT_EQ(p.n_samples, c.n);
        EXPECT_EQ(p.samples, X);
        ASSERT_EQ(p.dim_std.size(), 3u);
        EXPECT_EQ(p.kde_cholesky.size(), 0);
        EXPECT_TRUE(p.copula_quantiles.empty());
        EXPECT_TRUE(p.copula_levels.empty());
        EXPECT_EQ(p.copula_cholesky.size(), 0);
        if (c.n == 1) {
            // One row gives 1 raised to any power, so the bandwidth is exactly 1. Its variance is
            // 0, and the spread is sqrt(0 + 1e-8) = 1e-4.
            EXPECT_EQ(p.bandwidth, 1.0);
            for (double s : p.dim_std) EXPECT_DOUBLE_EQ(s, 1e-4);
        }
    }
}

TEST(ExpanderFit, SpreadAndBandwidthUsePopulationVariance) {
    MatrixXd X(4, 2);
    // The comma initialiser fills row by row, so column 0 is 1, 2, 3, 4 and column 1 is 7
    // throughout.
    X << 1, 7, 2, 7, 3, 7, 4, 7;
    const PartitionKDEParams p = Expander().fit_partition(X, MatrixXd(4, 0), 0, GenerationStrategy::Epanechnikov);
    ASSERT_EQ(p.dim_std.size(), 2u);
    // The mean is 2.5 and the squared deviations sum to 5, so dividing by n gives 1.25, where n -
    // 1 would give 5/3. The 1e-8 is added to the variance before the root, which is why the
    // constant column ends at 1e-4 and not at 0.
    EXPECT_DOUBLE_EQ(p.dim_std[0], std::sqrt(1.25 + 1e-8));
    EXPECT_DOUBLE_EQ(p.dim_std[1], 1e-4);
    EXPECT_DOUBLE_EQ(p.bandwidth, std::pow(4.0, -1.0 / 6.0));
}

TEST(ExpanderFit, LaplaceUsesUpperMedianAndFloorsScale) {
    // Column 0: median 3 (upper middle), deviations 2, 1, 0, 1 -> MAD 1.
    // Column 1: constant -> scale floored.
    MatrixXd X(4, 3);
    X << 4, 5, 10,
         1, 5, 0,
         3, 5, 0,
         2, 5, 1;
    const PartitionKDEParams p = Expander().fit_partition(X, MatrixXd(4, 0), 0, GenerationStrategy::Laplace);
    ASSERT_EQ(p.laplace_scale.size(), 3u);
    ASSERT_EQ(p.laplace_center.size(), 3);
    // The scale is the MAD times 1.4826, the usual factor that brings the MAD to the standard
    // deviation of normal data.
    EXPECT_DOUBLE_EQ(p.laplace_scale[0], 1.4826);
    // The centre is the mean, 10 / 4 = 2.5, although the scale is measured around the median 3.
    // The two must not be merged into one location value.
    EXPECT_DOUBLE_EQ(p.laplace_center(0), 2.5);
    EXPECT_EQ(p.laplace_scale[1], 1e-8);
    EXPECT_DOUBLE_EQ(p.laplace_center(1), 5.0);
    // Column 2: values 0, 0, 1, 10 -> median 1, deviations 1, 1, 0, 9 -> MAD 1.
    EXPECT_DOUBLE_EQ(p.laplace_scale[2], 1.4826);
    // The mean is 11 / 4 = 2.75, far from the median 1. This column also tells the median rules
    // apart: an averaged median of 0.5 would give deviations 9.5, 0.5, 0.5, 0.5 and a MAD of 0.5.
    EXPECT_DOUBLE_EQ(p.laplace_center(2), 2.75);
    // Other strategies leave the Laplace fields empty.
    const PartitionKDEParams q = Expander().fit_partition(X, MatrixXd(4, 0), 0, GenerationStrategy::Epanechnikov);
    EXPECT_TRUE(q.laplace_scale.empty());
    EXPECT_EQ(q.laplace_center.size(), 0);
}

TEST(ExpanderFit, KernelFactorMatchesScaledCovariance) {
    const MatrixXd X = sample_matrix(30, 3);
    const PartitionKDEParams p = Expander().fit_partition(X, MatrixXd(30, 0), 0, GenerationStrategy::Auto);
    // Auto is resolved while fitting: 30 rows reach the limit of 15 for three columns, and the
    // record stores the strategy chosen, not Auto.
    ASSERT_EQ(p.strategy, GenerationStrategy::MultivariateKDE);
    ASSERT_EQ(p.kde_cholesky.rows(), 3);
    const MatrixXd C = X.rowwise() - X.colwise().mean();
    // The covariance divides by n - 1 = 29, unlike dim_std, which divides by n. The squared
    // bandwidth scales it because H is a covariance, not a spread.
    const MatrixXd H = (C.transpose() * C) / 29.0 * (p.bandwidth * p.bandwidth);
    const MatrixXd& L = p.kde_cholesky;
    EXPECT_TRUE(L.isLowerTriangular());
    // Comparing the product instead of L leaves the signs of L's columns free. The tolerance is
    // relative to the size of the matrices.
    EXPECT_TRUE((L * L.transpose()).isApprox(H, 1e-10));
}

TEST(ExpanderFit, ConstantColumnGetsFlooredKernelVariance) {
    MatrixXd X = sample_matrix(20, 2);
    // A constant column makes its row and column of the covariance zero, so the matrix is singular
    // and a plain Cholesky factorisation has no positive pivot there. The zero eigenvector is axis
    // 1 itself, so raising its eigenvalue does not mix the columns, and the last row of the factor
    // is (0, 1e-3).
    X.col(1).setConstant(3.0);
    const PartitionKDEParams p = Expander().fit_partition(X, MatrixXd(20, 0), 0, GenerationStrategy::MultivariateKDE);
    ASSERT_EQ(p.kde_cholesky.rows(), 2);
    EXPECT_TRUE(p.kde_cholesky.allFinite());
    // The zero eigenvalue becomes 1e-6, so the constant direction keeps a 1e-3 spread.
    EXPECT_NEAR(p.kde_cholesky(1, 1), 1e-3, 1e-9);
    EXPECT_NEAR(p.kde_cholesky(1, 0), 0.0, 1e-9);
}

TEST(ExpanderFit, CategoryCodesRoundHalfAwayFromZero) {
    MatrixXd cat(4, 2);
    cat << 2.4, 2.5,
           2.6, -2.5,
           3.0, 0.49,
          -0.5, -0.49;
    const PartitionKDEParams p =
        Expander().fit_partition(MatrixXd(4, 0), cat, 0, GenerationStrategy::Epanechnikov);
    using Freqs = std::vector<std::pair<int, double>>;
    // Column 0 rounds to 2, 3, 3, -1 and column 1 to 3, -3, 0, 0; rounding halves to even would
    // give 2 and -2 in column 1. The pairs are listed by ascending code, an order that matters
    // because generation walks their running sum. Quarters are exact in binary, so plain equality
    // is enough.
    ASSERT_EQ(p.category_freqs.size(), 2u);
    EXPECT_EQ(p.category_freqs[0], (Freqs{{-1, 0.25}, {2, 0.25}, {3, 0.5}}));
    EXPECT_EQ(p.category_freqs[1], (Freqs{{-3, 0.25}, {0, 0.5}, {3, 0.25}}));
}

TEST(ExpanderPrepare, ThreadCountDoesNotChangeRecordsAndPoolIsKept) {
    const Eigen::Index n = 240;
    MatrixXd X = sample_matrix(n, 4);
    VectorXi ids(n);
    for (Eigen::Index i = 0; i < n; ++i) {
        // The ids cycle through 0 to 8, which gives each of these partitions 26 or 27 rows, enough
        // for Auto to choose the multivariate kernel with three columns.
        ids(i) = static_cast<int>((i * 7) % 9);
        X(i, 3) = static_cast<double>(i % 3);  // categorical column
    }
    // The single row of partition 11 brings the small-partition paths into the comparison, and the
    // gap before it brings in default records.
    ids(0) = 11;  // partitions 9 and 10 have no rows, partition 11 has one
    const GenerationStrategy strategies[] = {
        GenerationStrategy::Epanechnikov, GenerationStrategy::MultivariateKDE, GenerationStrategy::BootstrapNoise,
        GenerationStrategy::UnivariateCopula, GenerationStrategy::Auto, GenerationStrategy::SimplexMixup,
        GenerationStrategy::Laplace};
    Expander parallel;
    Expander sequential;
    for (GenerationStrategy s : strategies) {
        const std::string label = "strategy " + std::to_string(static_cast<int>(s));
        parallel.prepare(X, ids, {0, 1, 2}, {3}, s, 4);
        sequential.prepare(X, ids, {0, 1, 2}, {3}, s, 1);
        ASSERT_EQ(parallel.params.size(), 12u);
        ASSERT_EQ(sequential.params.size(), 12u);
        // The comparison is exact, so the number of threads may not change even the order in which
        // floating-point values are summed.
        for (std::size_t c = 0; c < 12; ++c)
            expect_same_record(parallel.params[c], sequential.params[c], label + " partition " + std::to_string(c));
    }
    EXPECT_FALSE(sequential.pool);

    // The pool survives a sequential preparation and is reused at the same size.
    ASSERT_TRUE(parallel.pool);
    // The raw pointer serves only to recognise the pool object again. It is not used after the
    // last call, which asks for another size and may have destroyed that pool.
    const vorrel::ThreadPool* first = parallel.pool.get();
    EXPECT_EQ(first->size(), 4u);
    parallel.prepare(X, ids, {0, 1, 2}, {3}, GenerationStrategy::Auto, 1);
    EXPECT_EQ(parallel.pool.get(), first);
    parallel.prepare(X, ids, {0, 1, 2}, {3}, GenerationStrategy::Auto, 4);
    EXPECT_EQ(parallel.pool.get(), first);
    parallel.prepare(X, ids, {0, 1, 2}, {3}, GenerationStrategy::Auto, 2);
    ASSERT_TRUE(parallel.pool);
    EXPECT_EQ(parallel.pool->size(), 2u);
}

TEST(ExpanderPrepare, RefusesInputThatWouldReadOutOfBounds) {
    const MatrixXd X = sample_matrix(5, 2);
    const VectorXi ids = VectorXi::Zero(5);
    VectorXi negative = ids;
    negative(3) = -1;
    MatrixXd bad_category = X;
    // A NaN cannot be rounded to an integer code, so the column is refused when it is listed as
    // categorical.
    bad_category(2, 1) = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        std::string name;
        MatrixXd X;
        VectorXi ids;
        std::vector<int> cont, cat;
    };
    // Each case breaks a valid call in one respect; valid here means five rows, five ids that are
    // not negative and columns 0 or 1.
    const std::vector<Case> cases = {
        {"empty X", MatrixXd(0, 2), VectorXi(0), {0}, {}},
        {"fewer ids than rows", X, VectorXi::Zero(4), {0, 1}, {}},
        {"more ids than rows", X, VectorXi::Zero(6), {0, 1}, {}},
        {"negative id", X, negative, {0, 1}, {}},
        {"continuous column past the end", X, ids, {0, 2}, {}},
        {"negative continuous column", X, ids, {-1}, {}},
        {"categorical column past the end", X, ids, {0}, {5}},
        {"categorical value without a code", bad_category, ids, {0}, {1}},
    };
    // A refused preparation leaves the previous model untouched.
    Expander e;
    VectorXi two = ids;
    // The kept model has two partitions, while the ids of most cases would give one. A refused
    // call that had already begun to replace params would therefore show up in the size check.
    two(4) = 1;
    e.prepare(X, two, {0, 1}, {}, GenerationStrategy::Epanechnikov, 1);
    const std::vector<PartitionKDEParams> before = e.params;
    for (const Case& c : cases) {
        // Two threads are requested, yet the exception has to arrive in the calling thread, where
        // EXPECT_THROW looks for it.
        EXPECT_THROW(e.prepare(c.X, c.ids, c.cont, c.cat, GenerationStrategy::Epanechnikov, 2),
                     std::invalid_argument)
            << c.name;
        EXPECT_TRUE(e.fitted) << c.name;
        ASSERT_EQ(e.params.size(), before.size()) << c.name;
        for (std::size_t k = 0; k < before.size(); ++k) expect_same_record(e.params[k], before[k], c.name);
        EXPECT_EQ(e.continuous_cols, (std::vector<int>{0, 1})) << c.name;
    }

    Expander fresh;
    EXPECT_THROW(fresh.prepare(MatrixXd(0, 2), VectorXi(0), {0}, {}, GenerationStrategy::Auto, 1),
                 std::invalid_argument);
    EXPECT_FALSE(fresh.fitted);
    // fit_partition does its own shape checks when called directly: it refuses zero rows, and
    // blocks whose row counts differ, here 3 and 2.
    EXPECT_THROW(fresh.fit_partition(MatrixXd(0, 2), MatrixXd(0, 0), 0, GenerationStrategy::Laplace),
                 std::invalid_argument);
    EXPECT_THROW(fresh.fit_partition(MatrixXd(3, 2), MatrixXd(2, 1), 0, GenerationStrategy::Laplace),
                 std::invalid_argument);
}

// NaN compares false with everything, which breaks the strict weak ordering that sorting and
// selection need. The test requires that this stays confined to the affected column and makes no
// demand on that column's own values.
TEST(ExpanderFit, NaNInAColumnDoesNotBreakOrdering) {
    MatrixXd X = sample_matrix(40, 2);
    X(7, 0) = std::numeric_limits<double>::quiet_NaN();
    for (GenerationStrategy s : {GenerationStrategy::Laplace, GenerationStrategy::UnivariateCopula}) {
        const PartitionKDEParams p = Expander().fit_partition(X, MatrixXd(40, 0), 0, s);
        EXPECT_EQ(p.n_samples, 40);
        // The clean column is modelled as if the other held no NaN.
        const PartitionKDEParams clean =
            Expander().fit_partition(X.col(1), MatrixXd(40, 0), 0, s);
        // Only per-column fields are compared. The bandwidth depends on the number of columns,
        // 40^(-1/6) here against 40^(-1/5) for the single column, so the full records differ.
        if (s == GenerationStrategy::Laplace) {
            EXPECT_EQ(p.laplace_scale[1], clean.laplace_scale[0]);
        } else {
            EXPECT_EQ(p.copula_quantiles[1], clean.copula_quantiles[0]);
        }
    }
}

}  // namespace
