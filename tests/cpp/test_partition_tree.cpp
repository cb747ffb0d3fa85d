/*
 * Checks regression tree growth, prediction and parameter tuning against small hand-worked data
 * and slower reference code. Most tests go through one path: bin the raw columns, grow a tree from
 * the codes, then compare the row partition recorded during growth with a fresh descent on raw
 * values. The two must agree, because growth works on bins while prediction compares doubles with
 * thresholds. Other tests call the split searches and the gain formula directly, or check that
 * inconsistent inputs are refused. Random data is seeded, so each run sees the same trees.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "fixtures.hpp"
#include "trees/binner.hpp"
#include "trees/partition_tree.hpp"
#include "tree_reference.hpp"

using Eigen::MatrixXd;
using Eigen::VectorXd;
using Eigen::VectorXi;
using vorrel::PartitionTree;
using vorrel::SplitStrategy;
using vorrel::TreeParams;

namespace {

// Pairs a grown tree with the leaf id that growth itself gave each training row, so tests can
// compare that record with a later descent.
struct Grown {
    PartitionTree tree;
    VectorXi ids;
};

// P caps the number of leaves, L is the fewest rows a split may leave on either side, and depth
// limits the levels of splits.
TreeParams tree_config(int P, int L, int depth, SplitStrategy s = SplitStrategy::Best, int seed = 0) {
    return tree_reference::params(P, L, depth, s, seed);
}

// Grows a tree with every column as a continuous candidate on 16 quantile bins.
Grown grow(const MatrixXd& X, const VectorXd& target, const TreeParams& p) {
    vorrel::Binner binner;
    binner.fit(X, 16);
    // The codes must come from the same binner that is passed along, since thresholds are taken
    // from its bin edges. The empty list means there are no binary candidate columns.
    vorrel::GrownTree grown =
        vorrel::grow_tree(X, binner.transform(X), binner, tree_reference::all_features(X), {}, target, p);
    return Grown{std::move(grown.tree), std::move(grown.leaf_of_row)};
}

MatrixXd random_matrix(int n, int d, unsigned seed) { return fixtures::random_uniform(n, d, seed); }

}  // namespace

TEST(PartitionTree, SingleLeafWhenGrowthIsNotAllowed) {
    MatrixXd X = random_matrix(40, 3, 1);
    VectorXd y = X.col(0) * 2.0;
    // Each configuration blocks the root split for a different reason: a budget of one leaf, a
    // depth of zero, a minimum of 21 rows per side (two sides need 42, only 40 exist), and a
    // budget of zero, which still yields the root.
    const TreeParams configs[] = {tree_config(1, 1, 5), tree_config(50, 1, 0), tree_config(50, 21, 5),
                                    tree_config(0, 1, 5)};
    for (const auto& cfg : configs) {
        Grown g = grow(X, y, cfg);
        EXPECT_EQ(g.tree.n_leaves, 1);
        EXPECT_EQ(g.tree.nodes.size(), 1u);
        EXPECT_TRUE((g.ids.array() == 0).all());
        EXPECT_DOUBLE_EQ(g.tree.nodes[0].value, y.sum() / 40.0);
    }
}

TEST(PartitionTree, StepFunctionIsSplitExactly) {
    MatrixXd X(20, 2);
    VectorXd y(20);
    for (int i = 0; i < 20; ++i) {
        // 7 and 20 share no factor, so this visits each value 0..19 exactly once.
        X(i, 0) = (i * 7) % 20;  // informative, shuffled
        X(i, 1) = (i * 3) % 5;   // noise
        y[i] = X(i, 0) < 10 ? -1.0 : 1.0;
    }
    Grown g = grow(X, y, tree_config(2, 1, 3));
    ASSERT_EQ(g.tree.n_leaves, 2);
    EXPECT_EQ(g.tree.nodes[0].feature, 0);
    // The histogram boundary sits below 10, but the threshold is that bin's upper
    // edge and the row equal to it goes left with the lower rows.
    EXPECT_EQ(g.tree.nodes[0].threshold, 10.0);
    const VectorXd pred = g.tree.predict(X);
    for (int i = 0; i < 20; ++i) {
        // Eleven rows have X <= 10: ten with target -1 and one with +1, so the left mean is (-10 +
        // 1) / 11 = -9/11. The nine rows on the right are all 1.
        EXPECT_DOUBLE_EQ(pred[i], X(i, 0) <= 10 ? -9.0 / 11.0 : 1.0) << "row " << i;
    }
    // Importances are scaled to sum to one, so the feature behind the only split gets the full
    // share.
    EXPECT_DOUBLE_EQ(g.tree.feature_importances[0], 1.0);
    EXPECT_DOUBLE_EQ(g.tree.feature_importances[1], 0.0);
    // Leaf ids follow the FIFO order: left child first.
    EXPECT_EQ(g.tree.apply(X), g.ids);
}

TEST(PartitionTree, ConstantTargetStillSplitsToTheDepthLimit) {
    MatrixXd X = random_matrix(64, 2, 2);
    VectorXd y = VectorXd::Constant(64, 3.5);
    // A budget of 1000 cannot bind with 64 rows, so depth 2 is the limit: at most 2 * 2 = 4
    // leaves.
    Grown g = grow(X, y, tree_config(1000, 1, 2));
    // Zero-gain splits are still made; a side left empty by rows tied with the
    // threshold turns that node into a leaf instead.
    EXPECT_GE(g.tree.n_leaves, 2);
    EXPECT_LE(g.tree.n_leaves, 4);
    for (const auto& node : g.tree.nodes)
        if (node.is_leaf) EXPECT_DOUBLE_EQ(node.value, 3.5);
    // Zero total gain: importances stay unnormalised zeros.
    for (double imp : g.tree.feature_importances) EXPECT_EQ(imp, 0.0);
}

TEST(PartitionTree, LeafBudgetCountsQueuedItems) {
    MatrixXd X = random_matrix(500, 3, 3);
    VectorXd y = X.col(0).array().sin() + X.col(1).array() * X.col(2).array();
    for (int P : {2, 3, 5, 7, 16}) {
        // Depth 20 and a one-row minimum leave the leaf budget as the limit that should stop
        // growth.
        Grown g = grow(X, y, tree_config(P, 1, 20));
        EXPECT_LE(g.tree.n_leaves, P) << "P=" << P;
        EXPECT_GE(g.tree.n_leaves, 2);
    }
    // The booster's budget 2 << depth never binds before the depth does.
    Grown g = grow(X, y, tree_config(2 << 3, 1, 3));
    // 2 << 3 is 16, twice the 8 leaves a full tree of depth 3 can hold, so the count must reach 8.
    EXPECT_EQ(g.tree.n_leaves, 8);
}

TEST(PartitionTree, ValueOnTheThresholdGoesLeftEverywhere) {
    MatrixXd X(8, 1);
    X << 1, 2, 3, 4, 5, 6, 7, 8;
    VectorXd y(8);
    y << 0, 0, 0, 0, 10, 10, 10, 10;
    Grown g = grow(X, y, tree_config(2, 1, 1));
    ASSERT_FALSE(g.tree.nodes[0].is_leaf);
    const double thr = g.tree.nodes[0].threshold;
    MatrixXd probe(2, 1);
    // The second probe is the very next double above the threshold, so a descent using < instead
    // of <=, or any tolerance, would fail here.
    probe << thr, std::nextafter(thr, 1e9);
    const VectorXi ids = g.tree.apply(probe);
    // Depth 1 makes the root's child a leaf, so its leaf_id can be read without walking further.
    const int left_leaf = g.tree.nodes[static_cast<size_t>(g.tree.nodes[0].left)].leaf_id;
    EXPECT_EQ(ids[0], left_leaf);
    EXPECT_NE(ids[1], left_leaf);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(g.ids[i] == left_leaf, X(i, 0) <= thr);
    // NaN goes right.
    probe(0, 0) = std::nan("");
    EXPECT_NE(g.tree.apply(probe)[0], left_leaf);
}

TEST(PartitionTree, RandomStrategyIsSeeded) {
    MatrixXd X = random_matrix(300, 6, 4);
    VectorXd y = X.rowwise().sum();
    // Flattens a tree into one number per node, the threshold or the leaf value, so comparing two
    // vectors compares the trees in node order.
    auto thresholds = [&](int seed) {
        Grown g = grow(X, y, tree_config(16, 5, 3, SplitStrategy::Random, seed));
        std::vector<double> t;
        for (const auto& node : g.tree.nodes) t.push_back(node.is_leaf ? node.value : node.threshold);
        return t;
    };
    EXPECT_EQ(thresholds(7), thresholds(7));
    EXPECT_NE(thresholds(7), thresholds(8));
}

TEST(PartitionTree, RandomSearchDrawsFromAdmissibleBoundaries) {
    // One feature, one row per bin: with L = 3 only boundaries leaving 3 rows each side are admissible.
    MatrixXd X(10, 1);
    VectorXd y(10);
    for (int i = 0; i < 10; ++i) {
        X(i, 0) = i;
        y[i] = i;
    }
    vorrel::Binner binner;
    binner.fit(X, 16);
    const auto codes = binner.transform(X);
    std::vector<int> rows(10);
    for (int i = 0; i < 10; ++i) rows[static_cast<size_t>(i)] = i;
    for (std::uint64_t seed = 0; seed < 50; ++seed) {
        const auto c = tree_reference::evaluate_continuous_splits(rows, codes, {0}, y, binner, 3,
                                                                 SplitStrategy::Random, seed);
        ASSERT_TRUE(c.found);
        // Boundary b sends codes 0..b left. Bin 2 leaves 3 rows left and 7 right, bin 6 leaves 7
        // and 3; anything outside breaks the minimum of 3.
        EXPECT_GE(c.bin, 2);
        EXPECT_LE(c.bin, 6);
    }
    const auto best = tree_reference::evaluate_continuous_splits(rows, codes, {0}, y, binner, 3,
                                                                SplitStrategy::Best, 0);
    // The two side means always differ by 5 here, so the gain is n_l * n_r / 10 * 25: 62.5 for 5
    // against 5 rows, but 60 for 4 against 6.
    EXPECT_EQ(best.bin, 4);  // the middle split of a linear target
}

TEST(PartitionTree, GainMatchesSquaredErrorReduction) {
    const double v[] = {1.0, 4.0, 2.0, 8.0, 5.0};
    const int n = 5;
    for (int n_l = 1; n_l < n; ++n_l) {
        // Squared error around the mean of the half-open range [a, b); the range must not be
        // empty.
        auto sse = [&](int a, int b) {
            double m = 0;
            for (int i = a; i < b; ++i) m += v[i];
            m /= (b - a);
            double s = 0;
            for (int i = a; i < b; ++i) s += (v[i] - m) * (v[i] - m);
            return s;
        };
        double S = 0, Q = 0, S_l = 0, Q_l = 0;
        for (int i = 0; i < n; ++i) {
            S += v[i];
            Q += v[i] * v[i];
            if (i < n_l) {
                S_l += v[i];
                Q_l += v[i] * v[i];
            }
        }
        const double expected = sse(0, n) - sse(0, n_l) - sse(n_l, n);
        // The right side is implied by total minus left. For n_l = 1 the errors are 30 in total, 0
        // left and 18.75 right, giving a gain of 11.25.
        EXPECT_NEAR(vorrel::split_gain(n, S, Q, n_l, S_l, Q_l), expected, 1e-12);
    }
    // With no rows on one side the gain is exactly zero rather than the result of a division by
    // zero.
    EXPECT_EQ(vorrel::split_gain(5, 1, 1, 0, 0, 0), 0.0);
    EXPECT_EQ(vorrel::split_gain(5, 1, 1, 5, 1, 1), 0.0);
}

TEST(PartitionTree, BinaryFeatureWithEmptyLeftSideBecomesLeaf) {
    MatrixXd X(6, 1);
    X << 1, 2, 1, 2, 1, 2;
    VectorXd y(6);
    y << 1, 2, 3, 4, 5, 6;
    // The search still reports a candidate, with zero gain, so growth itself has to notice the
    // empty side and keep the root as a leaf.
    const auto b = vorrel::best_binary_split({0, 1, 2, 3, 4, 5}, X, {0}, y);
    EXPECT_TRUE(b.found);
    EXPECT_EQ(b.gain, 0.0);
    // There are no continuous candidates, hence no code columns, yet the binner is still fitted on
    // the full width of X because grow_tree checks it.
    vorrel::BinMatrix none(6, 0);
    vorrel::Binner bins;
    bins.fit(X, 16);
    const vorrel::GrownTree grown = vorrel::grow_tree(X, none, bins, {}, {0}, y, tree_config(10, 1, 3));
    EXPECT_EQ(grown.tree.n_leaves, 1);
    EXPECT_TRUE((grown.leaf_of_row.array() == 0).all());
}

TEST(PartitionTree, AutoTuneParams) {
    struct Case {
        int n, d;
        bool flag;
        int parts, msl;
    };
    // The part count stays within 30 and 1500. For 5000000 rows the leaf size is sqrt = 2236, and
    // 15000000 / 4472 = 3354 is cut to 1500; for 16 rows, 48 / 24 = 2 is raised to 30.
    const Case cases[] = {
        {1000, 10, true, 30, 266},    // 80*10/3 = 266; 3000/532 = 5 -> clamped to 30
        {100000, 2, true, 2830, 53},  // placeholder, fixed below
        {1000, 3, false, 48, 31},     // sqrt(1000) = 31.6 > 5; 3000 / 62 = 48
        {16, 10, false, 30, 12},      // sqrt(16) = 4 <= 12
        {5000000, 1, false, 1500, 2236},
        {10, 0, true, 30, 5},  // 80*0 <= 17
    };
    for (const auto& c : cases) {
        if (c.n == 100000) {
            // 3 * 100000 / (2 * 53) = 2830 -> clamped to 1500
            EXPECT_EQ(vorrel::auto_tune_params(c.n, c.d, c.flag), std::make_pair(1500, 53));
            continue;
        }
        EXPECT_EQ(vorrel::auto_tune_params(c.n, c.d, c.flag), std::make_pair(c.parts, c.msl))
            << c.n << " " << c.d << " " << c.flag;
    }
}

TEST(PartitionTree, Errors) {
    PartitionTree tree;
    MatrixXd X = random_matrix(10, 2, 5);
    // Caught by hand because EXPECT_THROW checks only the type, while the message text is fixed
    // here too.
    try {
        tree.apply(X);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "PartitionTree not fitted");
    }
    EXPECT_THROW(tree.predict(X), std::runtime_error);
    Grown g = grow(X, X.col(0), tree_config(4, 1, 2));
    EXPECT_THROW(g.tree.predict(MatrixXd::Zero(3, 1)), std::invalid_argument);
    vorrel::Binner bins;
    bins.fit(X, 16);
    EXPECT_THROW(vorrel::grow_tree(X, vorrel::BinMatrix(10, 2), bins, {0, 1}, {}, VectorXd::Zero(9),
                                   tree_config(4, 1, 2)),
                 std::invalid_argument);
    // A bin mapper fitted on another width is refused.
    vorrel::Binner narrow;
    // Codes, binner and feature list agree on one column; only X has two, so the width check alone
    // can refuse the call.
    narrow.fit(X.leftCols(1), 16);
    EXPECT_THROW(vorrel::grow_tree(X, narrow.transform(X.leftCols(1)), narrow, {0}, {}, X.col(0), tree_config(4, 1, 2)),
                 std::invalid_argument);
}

TEST(PartitionTree, CodesAboveTheBinBudgetStayInsideTheHistogram) {
    // Codes larger than n_bins break the caller's contract; they must not write past the histogram.
    MatrixXd X(6, 1);
    X << 1, 2, 3, 4, 5, 6;
    VectorXd y(6);
    y << 1, 1, 1, 2, 2, 2;
    vorrel::BinMatrix codes(6, 1);
    codes << 0, 1, 2, 200, 250, 255;
    const vorrel::Binner bins = tree_reference::binner_with_edges({{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}}, 4);
    const auto c = tree_reference::evaluate_continuous_splits({0, 1, 2, 3, 4, 5}, codes, {0}, y, bins, 1,
                                                              SplitStrategy::Best, 0);
    EXPECT_TRUE(c.found);
    EXPECT_LE(c.bin, 4);
}

// Leaf id found by the reference walk, which returns a node index that still has to be mapped to a
// leaf id.
int plain_leaf(const PartitionTree& tree, const MatrixXd& X, Eigen::Index r) {
    return tree.nodes[static_cast<size_t>(tree_reference::plain_leaf_node(tree, X, r))].leaf_id;
}

TEST(PartitionTree, DescentAndPartitionMatchAPlainWalk) {
    MatrixXd X = random_matrix(2000, 5, 12);
    const VectorXd y = X.col(0).array() * X.col(1).array() + X.col(2).array().abs();
    // Set after y is computed, so the target stays finite while NaNs land in every column.
    for (int i = 0; i < 2000; i += 37) X(i, i % 5) = std::nan("");  // NaN goes right
    for (auto strategy : {SplitStrategy::Best, SplitStrategy::Random}) {
        Grown g = grow(X, y, tree_config(64, 3, 8, strategy, 5));
        // Guards against a tree too small for the row-by-row comparison to mean much.
        ASSERT_GT(g.tree.n_leaves, 20);
        const VectorXi applied = g.tree.apply(X);
        for (Eigen::Index r = 0; r < X.rows(); ++r) {
            const int expected = plain_leaf(g.tree, X, r);
            ASSERT_EQ(applied[r], expected) << "row " << r;
            ASSERT_EQ(g.ids[r], expected) << "row " << r;  // the build's own partition agrees
        }
        // Covers: the root saw every row, a parent the rows of both children,
        // a leaf the rows assigned to it.
        EXPECT_EQ(g.tree.nodes[0].cover, X.rows());
        for (size_t v = 0; v < g.tree.nodes.size(); ++v) {
            const auto& node = g.tree.nodes[v];
            if (node.is_leaf) {
                EXPECT_EQ(node.cover, (g.ids.array() == node.leaf_id).count()) << "node " << v;
                // A leaf is its own child on both sides, so a descent that takes further steps
                // after reaching it stays there.
                EXPECT_EQ(node.left, static_cast<int>(v));
                EXPECT_EQ(node.right, static_cast<int>(v));
            } else {
                EXPECT_EQ(node.cover, g.tree.nodes[static_cast<size_t>(node.left)].cover +
                                          g.tree.nodes[static_cast<size_t>(node.right)].cover)
                    << "node " << v;
            }
        }
        EXPECT_EQ(vorrel::checked_tree_depth(g.tree, ""), g.tree.depth);
    }
}

// The binary-column search scores unweighted, unconstrained sums: a tree
// asked to split binary columns with weights or constraints is refused
// rather than grown as if they were not there.
TEST(PartitionTree, BinaryFeaturesRefuseWeightsAndConstraints) {
    MatrixXd X(6, 2);
    X << 0, 1, 1, 2, 0, 3, 1, 4, 0, 5, 1, 6;
    VectorXd y(6);
    y << 1, 2, 3, 4, 5, 6;
    vorrel::Binner bins;
    bins.fit(X, 16);
    // Code columns follow the list of continuous features, not the columns of X: column 0 of the
    // codes belongs to feature 1.
    const vorrel::BinMatrix codes = bins.transform(X).rightCols(1);
    const VectorXd w = VectorXd::Constant(6, 2.0);
    const std::vector<int> increasing{0, 1};
    const std::vector<std::vector<int>> sets{{0, 1}};
    for (int variant = 0; variant < 3; ++variant) {
        vorrel::TreeParams p = tree_config(10, 1, 3);
        // The parameters hold plain pointers, so the weights and constraints are declared outside
        // the loop and outlive each use.
        if (variant == 0) p.weights = &w;
        if (variant == 1) p.monotonic = &increasing;
        if (variant == 2) p.interaction_sets = &sets;
        EXPECT_THROW(vorrel::grow_tree(X, codes, bins, {1}, {0}, y, p), std::invalid_argument) << variant;
        // For the two constraint variants, the same call must succeed once the constraint is
        // cleared, which shows that it alone caused the refusal.
        p.monotonic = nullptr;
        p.interaction_sets = nullptr;
        p.weights = variant == 0 ? &w : nullptr;
        if (variant == 0) continue;
        EXPECT_NO_THROW(vorrel::grow_tree(X, codes, bins, {1}, {0}, y, p)) << variant;
    }
}
