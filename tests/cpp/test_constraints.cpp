/*
 * Grows real trees on small random tables and checks that the constraints held in TreeParams shape
 * them. The tests attach a constraint as a pointer to a local vector, so that vector has to
 * outlive the call to grow. grow bins the table and returns a GrownTree, which the tests then
 * inspect from outside: by predicting along a column, by walking from the root, or by comparing
 * two trees node by node.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <vector>

#include "fixtures.hpp"
#include "tree_reference.hpp"
#include "trees/grower.hpp"

using Eigen::MatrixXd;
using Eigen::VectorXd;
using vorrel::SplitStrategy;
using vorrel::TreeParams;

namespace {

// The binner that learns the bins from X also encodes X, so the codes and the thresholds of the
// tree refer to the same bins. The missing slot is needed because noisy_table puts NaN into the
// columns.
vorrel::GrownTree grow(const MatrixXd& X, const VectorXd& target, const TreeParams& p) {
    vorrel::Binner binner;
    binner.one_bin_per_value = true;
    binner.missing_slot = true;
    binner.fit(X, 32);
    return vorrel::grow_tree(X, binner.transform(X), binner, tree_reference::all_features(X), {}, target, p);
}

// A noisy target that rises in column 0 and falls in column 1, with NaN.
void noisy_table(int n, unsigned seed, MatrixXd& X, VectorXd& y) {
    X = fixtures::random_uniform(n, 3, seed);
    const MatrixXd noise = fixtures::random_normal(n, 1, seed + 1);
    y.resize(n);
    for (int i = 0; i < n; ++i) y[i] = X(i, 0) - X(i, 1) + X(i, 2) * X(i, 0) + 0.7 * noise(i, 0);
    // Blanks one column in each seventh row, taking turns: rows 0, 7 and 14 lose columns 0, 1 and
    // 2. This comes after the target is computed, since a NaN input would otherwise make y NaN
    // too.
    for (int i = 0; i < n; i += 7) X(i, i % 3) = std::nan("");
}

// leaf_index gives a position in nodes, not a leaf_id, so the value is read straight from that
// node.
double predict_one(const vorrel::PartitionTree& tree, const Eigen::RowVector3d& row) {
    return tree.nodes[static_cast<std::size_t>(tree.leaf_index(row.data(), 1))].value;
}

}  // namespace

// Every tree is monotone along a constrained column, NaN counting as below
// every value, for every row of a grid; both split strategies.
TEST(Constraints, MonotonicTreesOnEveryRow) {
    // One direction per column: predictions may not fall along column 0, may not rise along column
    // 1, and column 2 is free.
    const std::vector<int> directions = {1, -1, 0};
    for (SplitStrategy strategy : {SplitStrategy::Best, SplitStrategy::Random}) {
        for (unsigned seed : {1u, 2u, 3u}) {
            MatrixXd X;
            VectorXd y;
            noisy_table(600, seed, X, y);
            TreeParams p = tree_reference::params(32, 5, 6, strategy, static_cast<int>(seed));
            p.monotonic = &directions;
            const vorrel::GrownTree grown = grow(X, y, p);
            // A tree with a single leaf is monotone whatever the grower does, so the test insists
            // on real splits first.
            ASSERT_GT(grown.tree.n_leaves, 4);
            ASSERT_EQ(grown.leaf_lower.size(), static_cast<std::size_t>(grown.tree.n_leaves));
            for (const vorrel::TreeNode& node : grown.tree.nodes) {
                // NaN ranks below every value, so a split on a constrained column has to send it
                // to the side of the small values. Column 2 has direction 0 and may send it either
                // way.
                if (!node.is_leaf && directions[static_cast<std::size_t>(node.feature)] != 0) {
                    EXPECT_TRUE(node.missing_left);
                }
            }
            const MatrixXd base = fixtures::random_uniform(30, 3, seed + 10);
            for (int column : {0, 1}) {
                for (int b = 0; b < base.rows(); ++b) {
                    Eigen::RowVector3d row = base.row(b);
                    // Starting from NaN makes the first comparison, at g = 0, test that the
                    // missing value is ordered before the lowest grid point.
                    row[column] = std::nan("");
                    double previous = predict_one(grown.tree, row);
                    for (int g = 0; g <= 200; ++g) {
                        // 201 points from -1.2 to 1.2 in steps of 0.012.
                        row[column] = -1.2 + 2.4 * g / 200.0;
                        const double value = predict_one(grown.tree, row);
                        // Multiplying by the direction lets one check serve both signs: in column
                        // 1 a fall from 0.5 to 0.3 gives -0.2 * -1 = 0.2, which passes. Equal
                        // neighbours give 0 and pass as well.
                        EXPECT_GE((value - previous) * directions[static_cast<std::size_t>(column)], 0.0)
                            << "column " << column << " seed " << seed;
                        previous = value;
                    }
                }
            }
        }
    }
}

// Every root-to-leaf path splits on the columns of one allowed set.
TEST(Constraints, InteractionSetsBoundEveryPath) {
    // Column 1 is in two sets, so a path that starts with it may go on to column 0 or to column 2,
    // but not to both.
    const std::vector<std::vector<int>> sets = {{0, 1}, {1, 2}, {3}};
    MatrixXd X = fixtures::random_uniform(800, 4, 5);
    VectorXd y(800);
    // Each product pairs columns that no set holds together, which gives the grower a reason to
    // break the rule if it were not enforced.
    for (int i = 0; i < 800; ++i) y[i] = X(i, 0) * X(i, 2) + X(i, 1) * X(i, 3) + X(i, 0) * X(i, 3);
    TreeParams p = tree_reference::params(64, 3, 8, SplitStrategy::Best, 0);
    p.interaction_sets = &sets;
    const vorrel::GrownTree grown = grow(X, y, p);
    ASSERT_GT(grown.tree.n_leaves, 8);
    // Walk every path, collecting its columns.
    std::vector<std::pair<int, std::set<int>>> stack = {{0, {}}};
    int leaves = 0;
    while (!stack.empty()) {
        // The binding copies the entry, so it stays valid after pop_back, and both children get
        // their own copy of the columns used so far.
        auto [v, used] = stack.back();
        stack.pop_back();
        const vorrel::TreeNode& node = grown.tree.nodes[static_cast<std::size_t>(v)];
        if (node.is_leaf) {
            ++leaves;
            bool inside_one = false;
            for (const auto& set : sets) {
                bool all = true;
                for (int f : used) all = all && std::find(set.begin(), set.end(), f) != set.end();
                inside_one = inside_one || all;
            }
            EXPECT_TRUE(inside_one);
            continue;
        }
        used.insert(node.feature);
        stack.push_back({node.left, used});
        stack.push_back({node.right, used});
    }
    // Shows that the walk reached as many leaves as the tree reports, so no path went unchecked.
    EXPECT_EQ(leaves, grown.tree.n_leaves);
}

// No constraint given, or directions all 0: the very same tree.
TEST(Constraints, AbsentConstraintsChangeNothing) {
    MatrixXd X;
    VectorXd y;
    noisy_table(500, 9, X, y);
    // The random strategy with a fixed seed makes this strict: one extra random draw caused by the
    // zero directions could shift the later splits.
    const TreeParams free = tree_reference::params(16, 5, 4, SplitStrategy::Random, 3);
    TreeParams zeros = free;
    const std::vector<int> none = {0, 0, 0};
    zeros.monotonic = &none;
    const vorrel::GrownTree a = grow(X, y, free);
    const vorrel::GrownTree b = grow(X, y, zeros);
    ASSERT_EQ(a.tree.nodes.size(), b.tree.nodes.size());
    for (std::size_t k = 0; k < a.tree.nodes.size(); ++k) {
        EXPECT_EQ(a.tree.nodes[k].feature, b.tree.nodes[k].feature);
        EXPECT_EQ(a.tree.nodes[k].threshold, b.tree.nodes[k].threshold);
        EXPECT_EQ(a.tree.nodes[k].value, b.tree.nodes[k].value);
        EXPECT_EQ(a.tree.nodes[k].missing_left, b.tree.nodes[k].missing_left);
    }
    // Directions that are all 0 count as no constraint, so no lower bounds per leaf are stored,
    // unlike in the monotonic test.
    EXPECT_TRUE(b.leaf_lower.empty());
}
