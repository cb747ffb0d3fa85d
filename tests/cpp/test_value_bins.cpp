// One bin per value on few-valued columns (the booster's binning): every
// boundary between two values can be split, and the gain a split is scored
// with is the gain of the partition the threshold makes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "trees/binner.hpp"
#include "trees/partition_tree.hpp"
#include "tree_reference.hpp"

using Eigen::MatrixXd;
using Eigen::VectorXd;
using vorrel::Binner;
using vorrel::PartitionTree;
using vorrel::SplitCandidate;
using vorrel::SplitStrategy;

namespace {

struct ColumnKind {
    std::string name;
    std::vector<double> levels;  // distinct values, repeated cyclically over the rows
};

// 120 rows cycling through the levels in a scrambled order.
MatrixXd level_column(const std::vector<double>& levels) {
    MatrixXd X(120, 1);
    for (int i = 0; i < 120; ++i) X(i, 0) = levels[static_cast<size_t>((i * 7 + i / 5) % levels.size())];
    return X;
}

// Gain of the partition x <= threshold, computed from the rows themselves.
double partition_gain(const MatrixXd& X, const VectorXd& t, double threshold) {
    double S = 0, Q = 0, S_l = 0, Q_l = 0, n_l = 0;
    for (Eigen::Index i = 0; i < X.rows(); ++i) {
        S += t[i];
        Q += t[i] * t[i];
        if (X(i, 0) <= threshold) {
            S_l += t[i];
            Q_l += t[i] * t[i];
            n_l += 1;
        }
    }
    return vorrel::split_gain(static_cast<double>(X.rows()), S, Q, n_l, S_l, Q_l);
}

const std::vector<ColumnKind> kFewValued = {
    {"zero_one", {0.0, 1.0}},
    {"minus_one_two", {2.0, -1.0}},
    {"three_levels", {5.0, -3.0, 0.25}},
    {"five_levels", {4.0, 1.0, 3.0, 0.0, 2.0}},
};

}  // namespace

TEST(ValueBins, EveryBoundaryBetweenValuesIsReachableAndScoredAsMade) {
    for (const ColumnKind& kind : kFewValued) {
        SCOPED_TRACE(kind.name);
        const MatrixXd X = level_column(kind.levels);
        Binner binner;
        binner.one_bin_per_value = true;
        binner.fit(X, 64);
        ASSERT_FALSE(binner.is_binary[0]);
        std::vector<double> sorted = kind.levels;
        std::sort(sorted.begin(), sorted.end());
        const auto& e = binner.edges[0];
        ASSERT_EQ(e.size(), sorted.size() + 1);
        EXPECT_EQ(e.front(), sorted.front());
        EXPECT_EQ(e.back(), sorted.back());
        const auto codes = binner.transform(X);
        for (Eigen::Index i = 0; i < X.rows(); ++i) {
            const auto v = std::find(sorted.begin(), sorted.end(), X(i, 0)) - sorted.begin();
            EXPECT_EQ(codes(i, 0), v) << "each value has its own code";
        }

        // A step target at every boundary b: the best split is that boundary,
        // its threshold separates value b from value b + 1, and its gain is
        // the gain of the partition it makes.
        for (size_t b = 0; b + 1 < sorted.size(); ++b) {
            VectorXd t(X.rows());
            for (Eigen::Index i = 0; i < X.rows(); ++i) t[i] = X(i, 0) > sorted[b] ? 3.0 : -1.0;
            const SplitCandidate c = tree_reference::evaluate_continuous_splits(
            fixtures::all_rows(X.rows()), codes, {0}, t, binner, 1, SplitStrategy::Best, 1);
            ASSERT_TRUE(c.found);
            EXPECT_EQ(c.bin, static_cast<int>(b));
            EXPECT_GT(c.threshold, sorted[b]);
            EXPECT_LT(c.threshold, sorted[b + 1]);
            EXPECT_NEAR(c.gain, partition_gain(X, t, c.threshold), 1e-9 * std::max(1.0, c.gain));
        }
        // Any target: whatever boundary wins, histogram and partition agree.
        const VectorXd noise = fixtures::random_normal(static_cast<int>(X.rows()), 1, 11).col(0);
        for (SplitStrategy s : {SplitStrategy::Best, SplitStrategy::Random}) {
            const SplitCandidate c = tree_reference::evaluate_continuous_splits(
            fixtures::all_rows(X.rows()), codes, {0}, noise, binner, 1, s, 5);
            ASSERT_TRUE(c.found);
            EXPECT_NEAR(c.gain, partition_gain(X, noise, c.threshold), 1e-9 * std::max(1.0, c.gain));
        }
    }
}

TEST(ValueBins, ConstantAndManyValuedColumnsKeepTheirQuantileEdges) {
    const MatrixXd constant = fixtures::column(std::vector<double>(50, 4.5));
    const MatrixXd many = fixtures::random_normal(300, 1, 3);
    const MatrixXd exactly_budget = level_column({0, 1, 2, 3, 4, 5, 6, 7});
    for (const MatrixXd* X : {&constant, &many}) {
        Binner plain;
        plain.fit(*X, 64);
        Binner valued;
        valued.one_bin_per_value = true;
        valued.fit(*X, 64);
        EXPECT_EQ(valued.edges, plain.edges);
        EXPECT_EQ(valued.is_binary, plain.is_binary);
        EXPECT_EQ(valued.transform(*X), plain.transform(*X));
    }
    // u == n_bins still gets a bin per value; u == n_bins + 1 falls back to quantiles.
    Binner at_budget;
    at_budget.one_bin_per_value = true;
    at_budget.fit(exactly_budget, 8);
    EXPECT_EQ(at_budget.edges[0].size(), 9u);
    Binner over_budget;
    over_budget.one_bin_per_value = true;
    over_budget.fit(exactly_budget, 7);
    Binner quantiles;
    quantiles.fit(exactly_budget, 7);
    EXPECT_EQ(over_budget.edges, quantiles.edges);
}

TEST(ValueBins, AdjacentAndHugeValuesStayOrderedAndFinite) {
    // Midpoints between adjacent doubles are dropped; the sum of two values
    // near the top of the range must not overflow into an infinite edge.
    const double a = 1.0;
    const double b = std::nextafter(1.0, 2.0);
    const double big = std::numeric_limits<double>::max();
    const MatrixXd X = level_column({a, b, 2.0, big * 0.75, big});
    Binner binner;
    binner.one_bin_per_value = true;
    binner.fit(X, 64);
    const auto& e = binner.edges[0];
    for (size_t i = 0; i + 1 < e.size(); ++i) EXPECT_GT(e[i + 1], e[i] + 1e-15);
    for (double v : e) EXPECT_TRUE(std::isfinite(v));
    EXPECT_EQ(e.back(), big);
    // The two adjacent values share a bin; the other values are separated.
    EXPECT_EQ(binner.transform(level_column({a}))(0, 0), binner.transform(level_column({b}))(0, 0));
    EXPECT_LT(binner.transform(level_column({b}))(0, 0), binner.transform(level_column({2.0}))(0, 0));
}
