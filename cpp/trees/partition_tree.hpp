// A fitted tree: one flat array of nodes, which is at once what the grower
// emits, what prediction walks and what a saved model stores.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "common.hpp"

namespace vorrel {

// One node. Nodes are stored in growth order: the root is node 0 and every
// node comes before its children.
//
// A leaf's children are the leaf itself and its feature is 0, so a walk of
// the tree's depth from the root always ends on the leaf a row belongs to,
// with no test for leaves on the way.
struct TreeNode {
    double threshold = 0.0;  // internal: left when value <= threshold; NaN follows missing_left
    int feature = 0;         // internal: the column tested
    int left = 0;
    int right = 0;
    // Where a missing (NaN) value goes: learned when the node's rows had
    // missing values in its feature, otherwise right.
    bool missing_left = false;
    bool is_leaf = false;
    bool is_binary_split = false;
    double value = 0.0;  // leaf: its output
    int leaf_id = -1;    // leaf: 0 .. n_leaves - 1 in growth order
    // Training rows that reached the node while it was grown; -1 when unknown
    // (models saved before the cover was kept).
    int cover = -1;
    // Internal: the split's gain (squared-error reduction of the node's
    // target); NaN for leaves and where unknown (models saved before state
    // version 5).
    double gain = std::numeric_limits<double>::quiet_NaN();
    // Internal, on a categorical column: the index of the node's category
    // set in its tree's category_sets (the threshold is then unused, 0);
    // -1 for a split at a threshold.
    int category_set = -1;
};

// True when a row with value x goes to the left child of a node that
// splits at a threshold.
inline bool goes_left(const TreeNode& node, double x) {
    return (node.threshold >= x) | ((x != x) & node.missing_left);
}

// A category set: bit c of word c / 64 is set when category code c goes
// left. Codes a set does not cover, values that are not whole non-negative
// numbers and NaN go where missing values go.
inline bool category_goes_left(const std::vector<std::uint64_t>& set, bool missing_left, double x) {
    if (!(x >= 0.0) || x >= static_cast<double>(set.size()) * 64.0) return missing_left;
    const auto code = static_cast<std::uint64_t>(x);
    if (static_cast<double>(code) != x) return missing_left;
    return ((set[code >> 6] >> (code & 63)) & 1U) != 0;
}

// The codes a category set sends left, ascending (codes below its 64 x
// words; every other value goes where missing values go).
inline std::vector<int> category_codes(const std::vector<std::uint64_t>& set) {
    std::vector<int> codes;
    for (std::size_t c = 0; c < set.size() * 64; ++c) {
        if ((set[c >> 6] >> (c & 63)) & 1U) codes.push_back(static_cast<int>(c));
    }
    return codes;
}

// Deepest weak learner the booster accepts: its leaf budget 2 << max_depth still fits in an int.
constexpr int kMaxTreeDepth = 29;

class PartitionTree {
public:
    std::vector<TreeNode> nodes;
    // The category sets of the nodes that split a categorical column (see
    // category_goes_left); empty when none does.
    std::vector<std::vector<std::uint64_t>> category_sets;
    // Per column of the training matrix: the gain of the splits on it,
    // normalised to sum 1 (all zeros when no split gained anything).
    std::vector<double> feature_importances;
    int n_features = 0;
    int n_leaves = 0;
    // Steps from the root to the deepest leaf.
    int depth = 0;
    bool fitted = false;

    // Leaf id of every row of X.
    VectorXi apply(const MatrixXd& X) const;
    // Leaf value of every row of X.
    VectorXd predict(const MatrixXd& X) const;

    // Index of the leaf node reached by the row whose value in column j is
    // row[j * stride].
    int leaf_index(const double* row, Eigen::Index stride) const {
        const TreeNode* all = nodes.data();
        int v = 0;
        for (int s = 0; s < depth; ++s) {
            const TreeNode& node = all[v];
            const int children[2] = {node.right, node.left};
            v = children[sends_left(node, row[static_cast<Eigen::Index>(node.feature) * stride])];
        }
        return v;
    }

    // True when a row with value x in node's column goes to its left child.
    bool sends_left(const TreeNode& node, double x) const {
        if (node.category_set < 0) return goes_left(node, x);
        return category_goes_left(category_sets[static_cast<std::size_t>(node.category_set)], node.missing_left, x);
    }
    bool has_category_sets() const { return !category_sets.empty(); }
};

// Checks that `tree` is a tree prediction can walk safely and returns its
// depth: node 0 is the root, every other node is the child of exactly one
// earlier node, internal nodes test a column in [0, n_features) against a
// finite threshold (or a category set of the tree), and leaves point to themselves, test column 0 and carry
// distinct ids in [0, n_leaves) and finite values. Throws
// std::invalid_argument with `where` and the fault otherwise.
int checked_tree_depth(const PartitionTree& tree, const std::string& where);

}  // namespace vorrel
