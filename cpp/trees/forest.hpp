// Trees laid out for prediction: one flat node array for a whole ensemble,
// walked a block of rows at a time, tree by tree.
#pragma once

#include <vector>

#include "common.hpp"
#include "trees/partition_tree.hpp"

namespace vorrel {

class FlatForest {
public:
    // Appends `tree`, whose output is multiplied by `scale` when accumulated.
    void add_tree(const PartitionTree& tree, double scale);
    int size() const { return static_cast<int>(offset_.size()); }

    // out[r] += scale_t * value_t(r) for every tree t in the order added, one
    // row block per task: each row's additions happen in tree order, exactly
    // as adding the trees' predictions one after the other would.
    void accumulate(const MatrixXd& X, VectorXd& out, int n_threads) const;

private:
    // Children indexed by goes_left(): [0] right, [1] left. A leaf
    // points to itself twice, so a walk of the tree's depth always ends on
    // the leaf a row belongs to, with no test for leaves on the way.
    struct Node {
        double threshold;
        int feature;
        int child[2];
        bool missing_left;
    };
    std::vector<Node> nodes_;
    std::vector<double> values_;
    std::vector<int> offset_;
    std::vector<int> depth_;
    std::vector<double> scale_;
    int max_feature_ = -1;
};

// Reference version: each tree's predictions in full, added in order.
void accumulate_trees_plain(const std::vector<const PartitionTree*>& trees, const std::vector<double>& scales,
                            const MatrixXd& X, VectorXd& out);

}  // namespace vorrel
