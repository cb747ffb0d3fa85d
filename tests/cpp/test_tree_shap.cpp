// TreeSHAP against a plain reference: exact Shapley values (and interaction
// values) by enumeration of every feature subset, with the path-dependent
// value function E[f(x) | x_S] computed on the nodes' training covers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

#include "fixtures.hpp"
#include "tree_reference.hpp"
#include "trees/binner.hpp"
#include "trees/grower.hpp"
#include "trees/partition_tree.hpp"
#include "trees/predictor.hpp"
#include "trees/tree_shap.hpp"

using Eigen::MatrixXd;
using Eigen::VectorXd;
using vorrel::ExplainedTree;
using vorrel::PartitionTree;

namespace {

// E[f(x) | x_S]: a split on a feature in S follows x, any other split
// averages its children by their covers.
double conditional_value(const PartitionTree& tree, int node, const double* x, unsigned S) {
    const vorrel::TreeNode& nd = tree.nodes[static_cast<std::size_t>(node)];
    if (nd.is_leaf) return nd.value;
    // S is a bitmask in which bit f stands for feature f; a set bit sends the walk down one child
    // only. A NaN in x goes through goes_left like any other value.
    if ((S >> nd.feature) & 1U) {
        return conditional_value(tree, vorrel::goes_left(nd, x[nd.feature]) ? nd.left : nd.right, x, S);
    }
    // An unknown feature visits both children. With covers 30 and 10 under a node of cover 40 and
    // child values 1 and 5, the result is (30 * 1 + 10 * 5) / 40 = 2. This is an average only
    // while the children's covers add up to the node's.
    const double l = tree.nodes[static_cast<std::size_t>(nd.left)].cover;
    const double r = tree.nodes[static_cast<std::size_t>(nd.right)].cover;
    return (l * conditional_value(tree, nd.left, x, S) + r * conditional_value(tree, nd.right, x, S)) / nd.cover;
}

double factorial(int k) {
    double f = 1.0;
    for (int i = 2; i <= k; ++i) f *= i;
    return f;
}

// Each pass clears the lowest set bit, so the loop runs once per member of the subset: binary 1011
// becomes 1010, 1000, then 0, giving 3.
int popcount(unsigned v) {
    int c = 0;
    for (; v != 0; v &= v - 1) ++c;
    return c;
}

// Shapley values of the d features (entries 0 .. d-1) and the expected value (entry d).
std::vector<double> brute_force_shap(const PartitionTree& tree, const double* x, int d) {
    std::vector<double> phi(static_cast<std::size_t>(d) + 1, 0.0);
    // One bit per feature, so d = 4 gives 15 and S runs through 16 subsets. d must stay below the
    // bit width of unsigned, or the shift is undefined.
    const unsigned all = (1U << d) - 1U;
    for (int i = 0; i < d; ++i) {
        for (unsigned S = 0; S <= all; ++S) {
            if ((S >> i) & 1U) continue;
            const int s = popcount(S);
            // This is the share of feature orderings in which exactly S comes before i. For d = 4
            // and s = 1 it is 1! * 2! / 4! = 1/12, and the three such subsets together weigh 1/4,
            // as does every other size.
            const double w = factorial(s) * factorial(d - s - 1) / factorial(d);
            phi[static_cast<std::size_t>(i)] +=
                w * (conditional_value(tree, 0, x, S | (1U << i)) - conditional_value(tree, 0, x, S));
        }
    }
    // With no feature known the walk never reads x, so this entry is the same for each row. Added
    // to the d values above it gives the tree's prediction, a sum the contributions test checks on
    // the library's output.
    phi[static_cast<std::size_t>(d)] = conditional_value(tree, 0, x, 0);
    return phi;
}

// Interaction values, (d + 1) x (d + 1) row-major, as TreeSHAP defines them.
std::vector<double> brute_force_interactions(const PartitionTree& tree, const double* x, int d) {
    const std::size_t w1 = static_cast<std::size_t>(d) + 1;
    std::vector<double> out(w1 * w1, 0.0);
    const unsigned all = (1U << d) - 1U;
    const std::vector<double> phi = brute_force_shap(tree, x, d);
    for (int i = 0; i < d; ++i) {
        double off_diagonal = 0.0;
        for (int j = 0; j < d; ++j) {
            if (j == i) continue;
            double total = 0.0;
            for (unsigned S = 0; S <= all; ++S) {
                if (((S >> i) & 1U) || ((S >> j) & 1U)) continue;
                const int s = popcount(S);
                // For d = 4 the weights are 1/6, 1/12 and 1/6 for s = 0, 1 and 2; over the 1, 2
                // and 1 subsets of those sizes they sum to 1/2. The factor 2 leaves half of a
                // pair's interaction in entry (i, j) and the other half in (j, i).
                const double w = factorial(s) * factorial(d - s - 2) / (2.0 * factorial(d - 1));
                const unsigned bi = 1U << i;
                const unsigned bj = 1U << j;
                // Effect of learning j when i is known, minus its effect when i is not; it is zero
                // where the two features act additively.
                total += w * (conditional_value(tree, 0, x, S | bi | bj) - conditional_value(tree, 0, x, S | bi) -
                              conditional_value(tree, 0, x, S | bj) + conditional_value(tree, 0, x, S));
            }
            out[static_cast<std::size_t>(i) * w1 + static_cast<std::size_t>(j)] = total;
            off_diagonal += total;
        }
        // The diagonal takes what the pairs leave over, so row i sums to phi[i] up to rounding.
        out[static_cast<std::size_t>(i) * w1 + static_cast<std::size_t>(i)] = phi[static_cast<std::size_t>(i)] - off_diagonal;
    }
    // The rest of the last row and column keeps its initial zeros, so that row sums to the
    // expected value alone.
    out[static_cast<std::size_t>(d) * w1 + static_cast<std::size_t>(d)] = phi[static_cast<std::size_t>(d)];
    return out;
}

// A tree grown the booster's way (one bin per value, a missing slot) on data
// with missing values, deep enough to split a feature twice on one path.
PartitionTree grown_tree(int n, int d, int depth, unsigned seed, double missing_share) {
    MatrixXd X = fixtures::random_uniform(n, d, seed);
    VectorXd y(n);
    // Targets are computed before any cell is blanked; NaN in X would otherwise carry over into y.
    for (int i = 0; i < n; ++i) y[i] = std::sin(3.0 * X(i, 0)) + X(i, 1) * X(i, d - 1) + 0.3 * X(i, 0) * X(i, 0);
    std::uint64_t s = seed;
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < d; ++j) {
            if (static_cast<double>(quarvo::lcg_below(s, 1000)) < 1000.0 * missing_share) {
                X(i, j) = std::numeric_limits<double>::quiet_NaN();
                if (j == 1) y[i] += 1.5;  // informative missingness: some splits send NaN left
            }
        }
    }
    vorrel::Binner binner;
    binner.one_bin_per_value = true;
    binner.missing_slot = true;
    binner.fit(X, 32);
    vorrel::GrownTree grown = vorrel::grow_tree(X, binner.transform(X), binner, tree_reference::all_features(X), {}, y,
                                                tree_reference::params(1 << depth, 3, depth));
    // A member of a local is not moved implicitly, so without std::move the tree would be copied.
    return std::move(grown.tree);
}

MatrixXd query_rows(int n, int d, unsigned seed) {
    MatrixXd Q = fixtures::random_uniform(n, d, seed);
    // Rows 0, 3, 6 and 9 lose columns 0, 3, 2 and 1 when d = 4, so each feature is missing
    // somewhere.
    for (int i = 0; i < n; i += 3) Q(i, static_cast<Eigen::Index>(i % d)) = std::numeric_limits<double>::quiet_NaN();
    return Q;
}

// Stricter than ==: 0.0 and -0.0 differ here. The size test comes first so that memcmp stays
// inside both buffers.
bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), sizeof(double) * a.size()) == 0;
}

}  // namespace

TEST(TreeShap, ContributionsMatchSubsetEnumeration) {
    const int d = 4;
    int nan_left = 0;
    for (const int depth : {1, 3, 5, 7}) {
        const PartitionTree tree = grown_tree(400, d, depth, 11U + static_cast<unsigned>(depth), 0.1);
        for (const auto& nd : tree.nodes) nan_left += nd.is_leaf ? 0 : nd.missing_left;
        // Deeper than the feature count: some path splits a feature twice.
        if (depth == 7) EXPECT_GT(tree.depth, d);
        const MatrixXd Q = query_rows(30, d, 5U);
        std::vector<double> out(static_cast<std::size_t>(Q.rows()) * (d + 1));
        vorrel::shap_contributions({{&tree, 1.0, 0}}, {0.0}, Q, out.data(), 1);
        for (Eigen::Index r = 0; r < Q.rows(); ++r) {
            // Q is column-major, so the row is copied to give the reference contiguous features to
            // index.
            const VectorXd row = Q.row(r).transpose();
            const std::vector<double> ref = brute_force_shap(tree, row.data(), d);
            double sum = 0.0;
            for (int j = 0; j <= d; ++j) {
                EXPECT_NEAR(out[static_cast<std::size_t>(r * (d + 1) + j)], ref[static_cast<std::size_t>(j)], 1e-12)
                    << "depth " << depth << " row " << r << " feature " << j;
                sum += out[static_cast<std::size_t>(r * (d + 1) + j)];
            }
            EXPECT_NEAR(sum, tree.predict(Q.row(r)).value(), 1e-12);
        }
    }
    EXPECT_GT(nan_left, 0);  // learned missing directions both ways are exercised
}

TEST(TreeShap, InteractionsMatchSubsetEnumeration) {
    const int d = 4;
    const std::size_t w1 = d + 1;
    for (const int depth : {2, 4, 6}) {
        const PartitionTree tree = grown_tree(300, d, depth, 21U + static_cast<unsigned>(depth), 0.1);
        const MatrixXd Q = query_rows(12, d, 9U);
        std::vector<double> out(static_cast<std::size_t>(Q.rows()) * w1 * w1);
        vorrel::shap_interactions({{&tree, 1.0, 0}}, {0.0}, Q, out.data(), 1);
        std::vector<double> contrib(static_cast<std::size_t>(Q.rows()) * w1);
        vorrel::shap_contributions({{&tree, 1.0, 0}}, {0.0}, Q, contrib.data(), 1);
        for (Eigen::Index r = 0; r < Q.rows(); ++r) {
            const VectorXd row = Q.row(r).transpose();
            const std::vector<double> ref = brute_force_interactions(tree, row.data(), d);
            for (std::size_t k = 0; k < w1 * w1; ++k) {
                EXPECT_NEAR(out[static_cast<std::size_t>(r) * w1 * w1 + k], ref[k], 1e-12)
                    << "depth " << depth << " row " << r << " entry " << k;
            }
            for (std::size_t i = 0; i < w1; ++i) {
                double sum = 0.0;
                for (std::size_t j = 0; j < w1; ++j) sum += out[static_cast<std::size_t>(r) * w1 * w1 + i * w1 + j];
                // Summing out the second feature must give back the plain contribution; for i = d
                // that is the expected value.
                EXPECT_NEAR(sum, contrib[static_cast<std::size_t>(r) * w1 + i], 1e-12);
            }
        }
    }
}

TEST(TreeShap, EnsembleIsAdditiveAndThreadIndependent) {
    // Two score columns, scaled trees, more rows than one thread's share, and
    // a deep tree whose long paths are solved per row rather than tabulated.
    const int d = 5;
    std::vector<PartitionTree> forest;
    for (int t = 0; t < 7; ++t) forest.push_back(grown_tree(600, d, t == 3 ? 14 : 3 + t % 3, 100U + t, 0.05));
    // Pointers into forest are taken only after it is full, since a later push_back could move the
    // trees.
    std::vector<ExplainedTree> trees;
    std::vector<vorrel::ScaledTree> scaled[2];
    for (int t = 0; t < 7; ++t) {
        trees.push_back({&forest[static_cast<std::size_t>(t)], 0.1 + 0.05 * t, t % 2});
        scaled[t % 2].push_back({&forest[static_cast<std::size_t>(t)], 0.1 + 0.05 * t});
    }
    const std::vector<double> base{0.25, -1.5};
    const MatrixXd Q = query_rows(1000, d, 17U);
    const std::size_t per_row = 2 * (d + 1);
    std::vector<double> one(static_cast<std::size_t>(Q.rows()) * per_row);
    vorrel::shap_contributions(trees, base, Q, one.data(), 1);
    // Floating-point sums depend on the order of their terms, so the comparison is bitwise: a
    // tolerance would hide an order that changes with the thread count.
    for (const int threads : {2, 3, 8}) {
        std::vector<double> many(one.size());
        vorrel::shap_contributions(trees, base, Q, many.data(), threads);
        EXPECT_TRUE(same_bits(one, many)) << threads << " threads";
    }
    // A single row (nothing tabulated) gives the same bits as the whole set.
    std::vector<double> single(per_row);
    vorrel::shap_contributions(trees, base, Q.topRows(1), single.data(), 1);
    EXPECT_TRUE(same_bits(single, std::vector<double>(one.begin(), one.begin() + static_cast<std::ptrdiff_t>(per_row))));
    for (int k = 0; k < 2; ++k) {
        VectorXd raw = VectorXd::Constant(Q.rows(), base[static_cast<std::size_t>(k)]);
        vorrel::accumulate_trees(scaled[k], Q, raw, 1);
        for (Eigen::Index r = 0; r < Q.rows(); ++r) {
            double sum = 0.0;
            // A row holds score column 0 in entries 0 to 5 and column 1 in entries 6 to 11, each
            // ending in its expected value.
            for (int j = 0; j <= d; ++j) sum += one[static_cast<std::size_t>(r) * per_row + k * (d + 1) + j];
            EXPECT_NEAR(sum, raw[r], 1e-10);
        }
    }
    const std::size_t w1 = d + 1;
    std::vector<double> inter_one(static_cast<std::size_t>(Q.rows()) * 2 * w1 * w1);
    std::vector<double> inter_many(inter_one.size());
    vorrel::shap_interactions(trees, base, Q, inter_one.data(), 1);
    vorrel::shap_interactions(trees, base, Q, inter_many.data(), 3);
    EXPECT_TRUE(same_bits(inter_one, inter_many));
}

TEST(TreeShap, RefusesTreesWithoutCovers) {
    PartitionTree tree = grown_tree(200, 3, 3, 3U, 0.0);
    for (auto& nd : tree.nodes) nd.cover = -1;
    const MatrixXd Q = query_rows(4, 3, 1U);
    std::vector<double> out(4 * 4);
    EXPECT_THROW(vorrel::shap_contributions({{&tree, 1.0, 0}}, {0.0}, Q, out.data(), 1), std::invalid_argument);
    // Grown with the same arguments but with covers intact, so the two refusals below come from
    // score column 1 with a single base value, and from one-feature rows for a tree grown on
    // three.
    PartitionTree fine = grown_tree(200, 3, 3, 3U, 0.0);
    EXPECT_THROW(vorrel::shap_contributions({{&fine, 1.0, 1}}, {0.0}, Q, out.data(), 1), std::invalid_argument);
    EXPECT_THROW(vorrel::shap_contributions({{&fine, 1.0, 0}}, {0.0}, Q.leftCols(1), out.data(), 1),
                 std::invalid_argument);
}
