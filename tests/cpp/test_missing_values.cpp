// Missing values in the booster's trees: their own histogram slot, a learned
// direction per split, and nothing changed for data without them.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>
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

const double kNaN = std::numeric_limits<double>::quiet_NaN();

Binner booster_binner(const MatrixXd& X, int n_bins = 64) {
    Binner b;
    b.one_bin_per_value = true;
    b.missing_slot = true;
    b.fit(X, n_bins);
    return b;
}

SplitCandidate search(const MatrixXd& X, const VectorXd& t, SplitStrategy s = SplitStrategy::Best, int L = 1) {
    const Binner b = booster_binner(X);
    return tree_reference::evaluate_continuous_splits(fixtures::all_rows(X.rows()), b.transform(X), {0}, t, b, L, s,
                                                      7);
}

}  // namespace

TEST(MissingValues, BinnerGivesNaNTheCodeAboveTheLastValueBin) {
    struct Case {
        const char* name;
        std::vector<double> column;
        int missing_code;
    };
    const std::vector<Case> cases = {
        {"three values", {1, 2, 3, kNaN, 2}, 3},
        {"constant", {5, 5, kNaN, 5}, 1},
        {"all missing", {kNaN, kNaN, kNaN}, 1},
    };
    for (const Case& c : cases) {
        const MatrixXd X = fixtures::column(c.column);
        const Binner b = booster_binner(X);
        const auto codes = b.transform(X);
        for (Eigen::Index i = 0; i < X.rows(); ++i) {
            if (std::isnan(X(i, 0))) {
                EXPECT_EQ(codes(i, 0), c.missing_code) << c.name;
            } else {
                EXPECT_LT(codes(i, 0), c.missing_code) << c.name;
            }
        }
    }
    // 256 bins and NaN: the last two value bins share a code so NaN fits in a byte.
    std::vector<double> wide(600);
    for (size_t i = 0; i < wide.size(); ++i) wide[i] = static_cast<double>(i);
    wide[7] = kNaN;
    const Binner b = booster_binner(fixtures::column(wide), 256);
    EXPECT_EQ(b.edges[0].size(), 256u);
    EXPECT_EQ(b.transform(fixtures::column({kNaN}))(0, 0), 255);
}

TEST(MissingValues, EachSplitScoresTheMissingRowsOnBothSides) {
    // x in 1..8, target low below 5 and high above; the missing rows' target
    // decides where they belong.
    struct Case {
        const char* name;
        double missing_target;
        bool expect_left;
    };
    for (const Case& c : {Case{"missing rows look low", 0.0, true}, Case{"missing rows look high", 10.0, false}}) {
        std::vector<double> x;
        std::vector<double> t;
        for (int rep = 0; rep < 5; ++rep) {
            for (int v = 1; v <= 8; ++v) {
                x.push_back(v);
                t.push_back(v <= 4 ? 0.0 : 10.0);
            }
            x.push_back(kNaN);
            t.push_back(c.missing_target);
        }
        const MatrixXd X = fixtures::column(x);
        const VectorXd target = Eigen::Map<const VectorXd>(t.data(), static_cast<Eigen::Index>(t.size()));
        const SplitCandidate best = search(X, target, SplitStrategy::Best);
        ASSERT_TRUE(best.found) << c.name;
        EXPECT_EQ(best.missing_left, c.expect_left) << c.name;
        EXPECT_GT(best.threshold, 4.0);
        EXPECT_LT(best.threshold, 5.0);
        // The tree sends the missing rows where the split decided.
        const Binner b = booster_binner(X);
        const PartitionTree tree =
            vorrel::grow_tree(X, b.transform(X), b, {0}, {}, target, tree_reference::params(2, 1, 1)).tree;
        const VectorXd p = tree.predict(fixtures::column({1.0, 8.0, kNaN}));
        EXPECT_EQ(p[2], c.expect_left ? p[0] : p[1]) << c.name;
    }
}

TEST(MissingValues, PresentAgainstMissingIsACandidateAndTiesStayRight) {
    // A constant column whose missing rows carry the signal: only the
    // present/missing split separates them.
    MatrixXd X = fixtures::column({2, 2, 2, 2, kNaN, kNaN, kNaN, kNaN});
    VectorXd t(8);
    t << 0, 0, 0, 0, 5, 5, 5, 5;
    const SplitCandidate c = search(X, t);
    ASSERT_TRUE(c.found);
    EXPECT_FALSE(c.missing_left);
    EXPECT_EQ(c.threshold, std::numeric_limits<double>::max());
    EXPECT_DOUBLE_EQ(c.gain, 50.0);
    // Missing rows whose target equals the mean of both sides: the same gain
    // either way, and the right side (the default) is kept.
    X = fixtures::column({1, 1, 2, 2, kNaN, kNaN});
    t.resize(6);
    t << 0, 0, 4, 4, 2, 2;
    const SplitCandidate tie = search(X, t);
    ASSERT_TRUE(tie.found);
    EXPECT_FALSE(tie.missing_left);
}

TEST(MissingValues, WithoutMissingRowsTheSearchIsUnchanged) {
    // The random draw and the best split of NaN-free data do not see the new
    // candidates; a column with NaN only elsewhere keeps its draws.
    const MatrixXd X = fixtures::random_normal(300, 1, 4);
    const VectorXd t = X.col(0).array().sin().matrix() + fixtures::random_normal(300, 1, 5).col(0) * 0.1;
    for (SplitStrategy s : {SplitStrategy::Best, SplitStrategy::Random}) {
        Binner plain;
        plain.one_bin_per_value = true;
        plain.fit(X, 64);
        const SplitCandidate before = tree_reference::evaluate_continuous_splits(
            fixtures::all_rows(300), plain.transform(X), {0}, t, plain, 5, s, 11);
        const Binner with_slot = booster_binner(X);
        const SplitCandidate after = tree_reference::evaluate_continuous_splits(
            fixtures::all_rows(300), with_slot.transform(X), {0}, t, with_slot, 5, s, 11);
        EXPECT_EQ(after.bin, before.bin);
        EXPECT_EQ(after.threshold, before.threshold);
        EXPECT_EQ(after.gain, before.gain);
        EXPECT_FALSE(after.missing_left);
    }
}
