// Histogram regression tree grown breadth-first on binned features. It is
// both the booster's weak learner and the partitioning model's partitioner.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "common.hpp"
#include "trees/splitting.hpp"
#include "trees/vorrel_config.hpp"

namespace vorrel {

struct TreeNode {
    int feature = -1;
    double threshold = 0.0;  // left when value <= threshold; NaN follows missing_left
    bool is_binary_split = false;
    int left = -1;
    int right = -1;
    bool is_leaf = false;
    int leaf_id = -1;
    double value = 0.0;
    // Where a missing (NaN) value goes: learned when the node's rows had
    // missing values in its feature, otherwise right.
    bool missing_left = false;
};

// True when a row with value x goes to the left child of `node`.
inline bool goes_left(const TreeNode& node, double x) {
    return (node.threshold >= x) | ((x != x) & node.missing_left);
}

// Deepest weak learner the booster accepts: its leaf budget 2 << max_depth still fits in an int.
constexpr int kMaxTreeDepth = 29;

class PartitionTree {
public:
    std::vector<TreeNode> nodes;
    std::vector<double> feature_importances;
    int n_features = 0;
    int n_leaves = 0;
    bool fitted = false;
    std::vector<std::vector<double>> bin_edges;
    std::vector<int> edge_features;
    std::vector<int> binary_features;
    int n_bins = 32;
    bool edges_ready = false;
    std::vector<int> features;

    VectorXi build(const MatrixXd& X, const BinMatrix& X_binned, const std::vector<int>& continuous_features,
                   const std::vector<int>& binary_features, const VectorXd& target, const VorrelConfig& cfg);

    // Histograms of `rows` (filled on n_threads threads) and the best
    // boundary over them; see best_histogram_split.
    static SplitCandidate evaluate_continuous_splits(const std::vector<int>& rows, const BinMatrix& X_binned,
                                                     const std::vector<int>& continuous_features,
                                                     const VectorXd& target,
                                                     const std::vector<std::vector<double>>& bin_edges, int n_bins,
                                                     int min_samples_leaf, SplitStrategy strategy,
                                                     std::uint64_t seed, int n_threads = 1);

    SplitCandidate evaluate_binary_splits(const std::vector<int>& rows, const MatrixXd& X,
                                          const std::vector<int>& binary_features, const VectorXd& target) const;

    // (n_partitions, min_samples_leaf) derived from the data size.
    static std::pair<int, int> auto_tune_params(int n, int d, bool flag);

    VectorXi apply(const MatrixXd& X) const;
    void predict_into(const MatrixXd& X, VectorXd& out) const;
    VectorXd predict(const MatrixXd& X) const;

private:
    // Index of the leaf reached by row r of X.
    int descend(const MatrixXd& X, Eigen::Index r) const;
};

}  // namespace vorrel
