/*
 * Applies a fitted tree to a matrix and checks the structure of a node array. Both prediction
 * methods verify the matrix first, then walk each row to its leaf and read one field of that node.
 * The walk takes a fixed number of steps with no bounds or leaf tests, so it relies on the rules
 * the structure check enforces: children stored after their parent, leaves pointing to themselves,
 * and column indices in range.
 */
#include "trees/partition_tree.hpp"

#include <cmath>
#include <stdexcept>
#include <string>

namespace vorrel {

namespace {

// The fitted test comes first, so an unfitted tree is reported as such and not as a column
// mismatch.
void check_columns(const PartitionTree& tree, const MatrixXd& X) {
    if (!tree.fitted) throw std::runtime_error("PartitionTree not fitted");
    if (X.cols() != tree.n_features) {
        throw std::invalid_argument("X has " + std::to_string(X.cols()) + " columns, but the tree was trained on " +
                                    std::to_string(tree.n_features));
    }
}

}  // namespace

VectorXi PartitionTree::apply(const MatrixXd& X) const {
    check_columns(*this, X);
    VectorXi out(X.rows());
    for (Eigen::Index r = 0; r < X.rows(); ++r) {
        // The matrix is stored by column, so a row's values start at data() + r and lie X.rows()
        // apart: with 5 rows, row 2 has its column 3 value at 2 + 3 * 5 = 17.
        out[r] = nodes[static_cast<size_t>(leaf_index(X.data() + r, X.rows()))].leaf_id;
    }
    return out;
}

VectorXd PartitionTree::predict(const MatrixXd& X) const {
    check_columns(*this, X);
    VectorXd out(X.rows());
    for (Eigen::Index r = 0; r < X.rows(); ++r) {
        out[r] = nodes[static_cast<size_t>(leaf_index(X.data() + r, X.rows()))].value;
    }
    return out;
}

// One pass in index order suffices, because a parent gives its children their level before the
// loop reaches them. `where` is put directly before the message, so it must bring its own
// separator. The tree's stored `depth` is neither read nor updated.
int checked_tree_depth(const PartitionTree& tree, const std::string& where) {
    const auto fail = [&where](const std::string& what) { throw std::invalid_argument(where + what); };
    const std::vector<TreeNode>& nodes = tree.nodes;
    if (nodes.empty()) fail("has no nodes");
    const int n_leaves = tree.n_leaves;
    // Also bounds the size of `leaf_seen` by the node count before it is allocated.
    if (n_leaves < 1 || static_cast<std::size_t>(n_leaves) > nodes.size()) {
        fail("leaf count " + std::to_string(n_leaves) + " does not fit its " + std::to_string(nodes.size()) +
             " nodes");
    }
    const long long count = static_cast<long long>(nodes.size());
    // -1 marks a node that no parent has claimed yet; only the root starts with a level.
    std::vector<int> level(nodes.size(), -1);
    std::vector<char> leaf_seen(static_cast<std::size_t>(n_leaves), 0);
    level[0] = 0;
    int leaves = 0;
    int depth = 0;
    for (long long i = 0; i < count; ++i) {
        const TreeNode& nd = nodes[static_cast<std::size_t>(i)];
        const std::string at = "node " + std::to_string(i) + " ";
        const int h = level[static_cast<std::size_t>(i)];
        if (h < 0) fail(at + "is not reached from the root");
        if (nd.is_leaf) {
            // A walk that reaches a shallow leaf keeps stepping until the tree's depth is used up,
            // and these self-links hold it there.
            if (nd.left != i || nd.right != i) fail(at + "is a leaf with children");
            if (nd.feature != 0) fail(at + "is a leaf that tests a feature");
            if (nd.category_set != -1) fail(at + "is a leaf with a category set");
            if (nd.leaf_id < 0 || nd.leaf_id >= n_leaves) fail(at + "has leaf id out of range");
            if (leaf_seen[static_cast<std::size_t>(nd.leaf_id)]) fail(at + "repeats a leaf id");
            leaf_seen[static_cast<std::size_t>(nd.leaf_id)] = 1;
            if (!std::isfinite(nd.value)) fail(at + "has a non-finite leaf value");
            ++leaves;
            if (h > depth) depth = h;
        } else {
            if (nd.feature < 0 || nd.feature >= tree.n_features) fail(at + "tests a feature out of range");
            if (!std::isfinite(nd.threshold)) fail(at + "has a non-finite threshold");
            if (nd.category_set < -1 || nd.category_set >= static_cast<int>(tree.category_sets.size())) {
                fail(at + "has a category set index out of range");
            }
            if (nd.category_set >= 0 && nd.is_binary_split) fail(at + "is a binary split with a category set");
            if (nd.is_binary_split && nd.missing_left) fail(at + "is a binary split that sends missing values left");
            if (nd.leaf_id != -1) fail(at + "is internal but has a leaf id");
            for (const int child : {nd.left, nd.right}) {
                // Requiring a larger index than the parent's rules out cycles and links back to
                // the root.
                if (child <= i || child >= count) fail(at + "has a child index out of range");
                // Also catches a node whose left and right are the same index, since the first of
                // the two has already set the level.
                if (level[static_cast<std::size_t>(child)] >= 0) fail(at + "shares a child with another node");
                level[static_cast<std::size_t>(child)] = h + 1;
            }
        }
        if (nd.cover < -1) fail(at + "has a negative cover");
    }
    // Ids are in range and distinct by now, so equal counts mean each id in 0 .. n_leaves - 1 is
    // used exactly once.
    if (leaves != n_leaves) fail("leaf count does not match its leaves");
    return depth;
}

}  // namespace vorrel
