/*
 * Checks column standardisation: each column is centred on its mean and divided by its population
 * deviation, with near-zero deviations replaced by 1. Hand-computed cases fix the statistics,
 * while a whole-matrix reference, plain_whitening, fixes the exact bits of the statistics and of
 * both the copying and the in-place transform. The remaining tests cover round trips, the stored
 * mask, refitting and errors. A Whitener must be fitted before it transforms, and then accepts
 * only matrices of the fitted width.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "partitioning/whitener.hpp"

namespace {

using vorrel::MatrixXd;
using vorrel::VectorXd;
using vorrel::Whitener;

// One column of a fit and the statistics it must produce.
struct ColumnCase {
    // Shown through SCOPED_TRACE, so a failure names its case.
    const char* name;
    std::vector<double> values;
    double mean;
    double scale;
};

TEST(Whitener, ColumnStatistics) {
    // In the last case the mean is 12 / 4 = 3 and the squared deviations are 4, 1, 0 and 9. Their
    // sum 14 over 4 rows is 3.5, whose root is the scale.
    const ColumnCase cases[] = {
        // Population deviation (divisor n): 1, not the sample value sqrt(2).
        {"two_rows", {0.0, 2.0}, 1.0, 1.0},
        // Constant column: centred but not scaled.
        {"constant", {3.5, 3.5, 3.5}, 3.5, 1.0},
        // Deviation exactly at the floor is kept; only values below it are replaced.
        {"at_floor", {-1e-8, 1e-8}, 0.0, 1e-8},
        {"below_floor", {-5e-9, 5e-9}, 0.0, 1.0},
        {"general", {1.0, 2.0, 3.0, 6.0}, 3.0, std::sqrt(3.5)},
    };
    for (const ColumnCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Eigen::Index n = static_cast<Eigen::Index>(c.values.size());
        const MatrixXd X = Eigen::Map<const VectorXd>(c.values.data(), n);
        Whitener w;
        w.fit(X, {false});
        // An assertion rather than an expectation, since the next lines index the statistics and
        // those exist only after a fit.
        ASSERT_TRUE(w.fitted);
        EXPECT_DOUBLE_EQ(w.mean[0], c.mean);
        EXPECT_DOUBLE_EQ(w.scale[0], c.scale);

        const MatrixXd Z = w.transform(X);
        for (Eigen::Index i = 0; i < n; ++i) {
            EXPECT_NEAR(Z(i, 0), (c.values[i] - c.mean) / c.scale, 1e-12);
        }
        const MatrixXd back = w.inverse_transform(Z);
        for (Eigen::Index i = 0; i < n; ++i) EXPECT_NEAR(back(i, 0), c.values[i], 1e-15);
    }
}

// The statistics and the standardised rows as whole-matrix expressions: the
// centred matrix held, the squares summed column-wise, the rows transformed
// into a new matrix (the fit sums column by column and standardises in place).
void plain_whitening(const MatrixXd& X, VectorXd& mean, VectorXd& scale, MatrixXd& Z) {
    const double n = static_cast<double>(X.rows());
    mean = X.colwise().sum().transpose() / n;
    const MatrixXd centred = X.rowwise() - mean.transpose();
    // Divides by n, not n - 1, so a single row is no special case: its deviation is 0 and the
    // floor below turns that into 1.
    scale = (centred.array().square().colwise().sum().transpose() / n).sqrt().matrix();
    for (Eigen::Index j = 0; j < scale.size(); ++j) {
        // The comparison is strict, so a deviation of exactly 1e-8 is kept. Using 1 for smaller
        // ones avoids dividing by zero or magnifying rounding noise.
        if (scale[j] < 1e-8) scale[j] = 1.0;
    }
    Z = ((X.rowwise() - mean.transpose()).array().rowwise() / scale.transpose().array()).matrix();
}

// The shape test comes first and short-circuits, so std::equal never runs past the end of b.
bool same_bits(const MatrixXd& a, const MatrixXd& b) {
    return a.rows() == b.rows() && a.cols() == b.cols() &&
           std::equal(a.data(), a.data() + a.size(), b.data(), [](double x, double y) {
               // Comparing bytes is stricter than ==: 0.0 and -0.0 count as different, while NaNs
               // with the same bits count as equal.
               return std::memcmp(&x, &y, sizeof x) == 0;
           });
}

TEST(Whitener, StatisticsAndInPlaceTransformMatchTheWholeMatrixForm) {
    // Odd and even row counts (columns start on alternating alignments),
    // large offsets (cancellation in the squares), a constant column.
    struct Case {
        int rows;
        double offset;
    };
    for (const Case c : {Case{1, 0.0}, Case{2, 0.0}, Case{7, 1e8}, Case{64, -3.0}, Case{1001, 1e6}, Case{20000, 0.5}}) {
        SCOPED_TRACE(c.rows);
        // The seed follows the row count, so each case draws its own data.
        MatrixXd X = fixtures::random_normal(c.rows, 5, 11 + static_cast<unsigned>(c.rows));
        X.col(1) = X.col(1) * 1e3 + VectorXd::Constant(c.rows, c.offset);
        // Sums of 2.5 at these row counts are exact in double, so the mean is exactly 2.5, the
        // deviation 0 and the scale 1.
        X.col(3).setConstant(2.5);
        VectorXd mean, scale;
        MatrixXd Z;
        plain_whitening(X, mean, scale, Z);
        Whitener w;
        w.fit(X, std::vector<bool>(5, false));
        EXPECT_TRUE(same_bits(w.mean, mean));
        EXPECT_TRUE(same_bits(w.scale, scale));
        EXPECT_TRUE(same_bits(w.transform(X), Z));
        // The transform overwrites its argument, so it works on a copy.
        MatrixXd in_place = X;
        w.transform_in_place(in_place);
        EXPECT_TRUE(same_bits(in_place, Z));
    }
}

TEST(Whitener, ConstantColumnTransformsToZerosAndBack) {
    MatrixXd X(3, 2);
    X << 1.0, 7.0,
         2.0, 7.0,
         4.0, 7.0;
    Whitener w;
    w.fit(X, {false, false});
    const MatrixXd Z = w.transform(X);
    // Exact comparison is justified: 21 / 3 is exactly 7, so each centred value is 0 and the
    // inverse gives 0 * 1 + 7.
    EXPECT_TRUE((Z.col(1).array() == 0.0).all());
    EXPECT_TRUE((w.inverse_transform(Z).col(1).array() == 7.0).all());
}

TEST(Whitener, RoundTripAndStandardisedColumns) {
    Eigen::Index n = 200;
    MatrixXd X = MatrixXd::Random(n, 4);
    // Column 0 now lies between about -4e4 and -2e4 and column 2 within a thousandth of zero, so
    // the scales differ by seven orders of magnitude.
    X.col(0) = X.col(0) * 1e4 + VectorXd::Constant(n, -3e4);
    X.col(2) *= 1e-3;
    Whitener w;
    // Columns 1 and 3 are flagged in the mask, yet the loop below expects them standardised like
    // the others.
    w.fit(X, {false, true, false, true});
    const MatrixXd Z = w.transform(X);
    for (Eigen::Index j = 0; j < 4; ++j) {
        const double mean = Z.col(j).mean();
        const double var = (Z.col(j).array() - mean).square().mean();
        EXPECT_NEAR(mean, 0.0, 1e-12);
        EXPECT_NEAR(var, 1.0, 1e-12);
    }
    const MatrixXd back = w.inverse_transform(Z);
    // An absolute bound, dominated by column 0: 1e-10 on values near 4e4 leaves room for only a
    // few rounding errors.
    EXPECT_LE((back - X).cwiseAbs().maxCoeff(), 1e-10);
}

TEST(Whitener, MaskIsStoredButChangesNothing) {
    const MatrixXd X = MatrixXd::Random(30, 3);
    Whitener plain;
    Whitener flagged;
    plain.fit(X, {false, false, false});
    flagged.fit(X, {true, false, true});
    EXPECT_EQ(flagged.cat_mask, (std::vector<bool>{true, false, true}));
    EXPECT_EQ(plain.mean, flagged.mean);
    EXPECT_EQ(plain.scale, flagged.scale);
    EXPECT_EQ(plain.transform(X), flagged.transform(X));
}

TEST(Whitener, RefitReplacesStatisticsAndWidth) {
    Whitener w;
    w.fit(MatrixXd::Random(10, 3), {false, false, false});
    MatrixXd X(2, 1);
    X << 0.0, 2.0;
    // Going from three columns to one shows that the old statistics are replaced entirely, not
    // overwritten in part.
    w.fit(X, {true});
    EXPECT_EQ(w.mean.size(), 1);
    EXPECT_EQ(w.scale.size(), 1);
    EXPECT_EQ(w.cat_mask, std::vector<bool>{true});
    EXPECT_DOUBLE_EQ(w.mean[0], 1.0);
    EXPECT_EQ(w.transform(X).cols(), 1);
}

// E is named by the caller and F is deduced, hence their order. An exception of another type is
// not caught here and fails the test by escaping, so type and message are both checked.
template <class E, class F>
void expect_message(F&& f, const std::string& message) {
    try {
        f();
        ADD_FAILURE() << "expected an exception with message: " << message;
    } catch (const E& e) {
        EXPECT_EQ(std::string(e.what()), message);
    }
}

TEST(Whitener, Errors) {
    const MatrixXd X = MatrixXd::Random(5, 2);
    Whitener w;
    expect_message<std::runtime_error>([&] { (void)w.transform(X); }, "Whitener not fitted");
    expect_message<std::runtime_error>([&] { (void)w.inverse_transform(X); }, "Whitener not fitted");
    expect_message<std::invalid_argument>([&] { w.fit(X, {false}); }, "cat_mask size must match X columns");
    // A refused first fit must not leave the object marked as fitted.
    EXPECT_FALSE(w.fitted);

    // A refused refit leaves the earlier statistics in place.
    w.fit(X, {false, false});
    // Real copies, not references, so the comparison after the refused fit is against the earlier
    // values.
    const VectorXd mean = w.mean;
    const VectorXd scale = w.scale;
    // Three columns with a two-entry mask: the size check has to run before any member is changed.
    EXPECT_THROW(w.fit(MatrixXd::Random(5, 3), {false, false}), std::invalid_argument);
    EXPECT_EQ(w.mean, mean);
    EXPECT_EQ(w.scale, scale);
    EXPECT_EQ(w.cat_mask.size(), 2u);

    // Matrices of another width are refused rather than read past the statistics.
    EXPECT_THROW((void)w.transform(MatrixXd::Random(4, 3)), std::invalid_argument);
    // Too few columns are refused as well as too many, and in both directions of the transform.
    EXPECT_THROW((void)w.inverse_transform(MatrixXd::Random(4, 1)), std::invalid_argument);
}

}  // namespace
