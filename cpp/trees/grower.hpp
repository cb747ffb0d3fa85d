// Growth of a tree on binned features: the one grower that both the booster
// and the partitioning model use, each with its own bin mapper.
#pragma once

#include <utility>
#include <vector>

#include "common.hpp"
#include "trees/binner.hpp"
#include "trees/partition_tree.hpp"
#include "trees/splitting.hpp"

namespace vorrel {

// What shapes one tree. Holds no data and no cache.
struct TreeParams {
    int max_leaves = 50;        // leaf budget; below 2 the tree is a single leaf
    int min_samples_leaf = 20;  // rows each child must keep (values below 1 count as 1)
    int max_depth = 10;
    int n_threads = 1;  // histogram filling; the tree does not depend on it
    int random_state = 0;
    SplitStrategy split_strategy = SplitStrategy::Best;
};

struct GrownTree {
    PartitionTree tree;
    // Leaf id of every training row, in row order.
    VectorXi leaf_of_row;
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
GrownTree grow_tree(const MatrixXd& X, const BinMatrix& codes, const Binner& bins,
                    const std::vector<int>& continuous_features, const std::vector<int>& binary_features,
                    const VectorXd& target, const TreeParams& params);

// (max_leaves, min_samples_leaf) derived from the data size for the
// partitioning model.
std::pair<int, int> auto_tune_params(int n, int d, bool flag);

}  // namespace vorrel
