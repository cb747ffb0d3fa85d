// Prediction of an ensemble straight from its trees' node arrays.
#pragma once

#include <vector>

#include "common.hpp"
#include "trees/partition_tree.hpp"

namespace vorrel {

// One tree of an ensemble and the factor its output is scaled by.
struct ScaledTree {
    const PartitionTree* tree;
    double scale;
};

// out[r] += scale_t * value_t(r) for every tree t in the order given: each
// row's additions happen in tree order, exactly as adding the trees'
// predictions one after the other would, so the result does not depend on
// n_threads. Rows are walked a block at a time, every tree over the block
// before the next block; a block without NaN skips the missing-value test.
// Throws std::invalid_argument when X has fewer columns than a tree splits on
// or `out` has another length than X has rows.
void accumulate_trees(const std::vector<ScaledTree>& trees, const MatrixXd& X, Eigen::Ref<VectorXd> out, int n_threads);

}  // namespace vorrel
