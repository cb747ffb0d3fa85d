// Growth of a tree on binned features: the one grower that both the booster
// and the partitioning model use, each with its own bin mapper.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "common.hpp"
#include "trees/binner.hpp"
#include "trees/partition_tree.hpp"
#include "trees/splitting.hpp"

namespace vorrel {

// Memory a caller may keep from tree to tree, one per tree grown at a time,
// so that growth reuses its row-sized buffers (row lists, partition spills,
// search scratch) instead of allocating and faulting them in for every
// tree. Holds nothing a tree depends on.
struct GrowthWorkspace {
    GrowthWorkspace();
    ~GrowthWorkspace();
    GrowthWorkspace(GrowthWorkspace&&) noexcept;
    GrowthWorkspace& operator=(GrowthWorkspace&&) noexcept;
    // A leaf_of_row the caller is done with (GrownTree::leaf_of_row moved
    // back): the next tree's is written into its storage.
    VectorXi leaf_of_row;
    struct Buffers;
    std::unique_ptr<Buffers> buffers;
};

// What shapes one tree. Holds no data and no cache.
struct TreeParams {
    int max_leaves = 50;        // leaf budget; below 2 the tree is a single leaf
    int min_samples_leaf = 20;  // rows each child must keep (values below 1 count as 1)
    int max_depth = 10;
    int n_threads = 1;  // histogram filling; the tree does not depend on it
    int random_state = 0;
    SplitStrategy split_strategy = SplitStrategy::Best;
    // Per column of X: -1, 0 or +1, the direction the tree's output must
    // take along the column (see grow_tree). None: no column constrained.
    const std::vector<int>* monotonic = nullptr;
    // Sets of columns that may interact: every root-to-leaf path splits on
    // columns of one set only. None: any columns.
    const std::vector<std::vector<int>>* interaction_sets = nullptr;
    // Per training row, its weight (> 0): sums, gains and leaf means weigh
    // each row by it; leaf sizes still count rows. None: every row 1.
    const VectorXd* weights = nullptr;
    // Whether split nodes carry their gains exactly as row-order sums give
    // them (TreeNode::gain, the feature importances). Without, a split that
    // the fast sums certify keeps their gain, and the pass that sums the
    // chosen column in row order is skipped; the splits, leaves and leaf of
    // each row are the same either way. Trees with binary columns always
    // sum exactly (their split competes with the binary one by gain).
    bool exact_gains = true;
    // Buffers kept from an earlier tree (not shared by two trees growing at
    // once). None: the tree allocates its own.
    GrowthWorkspace* workspace = nullptr;
    // When set (the bin mapper code_routable(), `codes` coding every column
    // of X in order, no binary features): rows are routed by their codes and
    // these bits (Binner::code_route_table) instead of their values, which
    // send them to the same side, and X is not read (it may be empty).
    const EdgeBits* edge_bits = nullptr;
};

struct GrownTree {
    PartitionTree tree;
    // Leaf id of every training row, in row order.
    VectorXi leaf_of_row;
    // With monotonic constraints: per leaf id, the bounds its value must keep
    // (a value re-estimated after growth is clamped into them). Empty otherwise.
    std::vector<double> leaf_lower;
    std::vector<double> leaf_upper;
};

// Grows a tree breadth-first (first in, first out) on `target`.
//
// Column continuous_features[j] of X is coded in column j of `codes` by
// `bins`; its split candidates are the boundaries between bins, scored on the
// histograms of the codes, and a chosen boundary b cuts at
// bins.split_edges(feature)[b + 1] on the raw values (see
// best_histogram_split). Columns in `binary_features` are split at value <= 0
// (see best_binary_split). The rows are then partitioned on their raw values
// in X, so a row's leaf is the leaf a walk of the fitted tree finds.
//
// A node is split while it has at least 2 * min_samples_leaf rows, lies above
// max_depth, and the leaves made so far plus the nodes waiting plus one stay
// below max_leaves; a split leaving fewer than min_samples_leaf rows on a side
// is undone and the node becomes a leaf. Leaves hold the mean target of their
// rows. The random split search of node v at depth h draws from
// random_state ^ (h * 40503) ^ (v * 2654435761).
//
// Monotonic constraints (params.monotonic): each node carries bounds [lower,
// upper] on its values, the root none. A split on a constrained column is
// made only when its sides' means, clamped into the node's bounds, follow the
// direction, and sends missing values left (a missing value ranks below
// every value); its children split the bounds at the midpoint of those two
// clamped means (+1: the left child's upper bound and the right child's lower
// bound; -1 the other way round). A split on another column passes the
// node's bounds to both children. Every leaf value is clamped into its
// bounds, so every leaf left of a +1 split is at most every leaf right of it:
// the tree's output never decreases along the column, whatever the other
// columns hold.
//
// Interaction constraints (params.interaction_sets): a node may split on a
// column only when some set holds it together with every column split on
// above the node.
GrownTree grow_tree(const MatrixXd& X, const BinMatrix& codes, const Binner& bins,
                    const std::vector<int>& continuous_features, const std::vector<int>& binary_features,
                    const VectorXd& target, const TreeParams& params);

// The seed of the random split search of node `node` (its index in the
// tree's node array) at depth `depth` of a tree seeded with random_state
// (see grow_tree).
std::uint64_t node_seed(int random_state, int depth, int node);

// (max_leaves, min_samples_leaf) derived from the data size for the
// partitioning model.
std::pair<int, int> auto_tune_params(int n, int d, bool flag);

}  // namespace vorrel
