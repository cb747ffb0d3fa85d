#include "trees/partition_tree.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace vorrel {

std::pair<int, int> PartitionTree::auto_tune_params(int n, int d, bool flag) {
    long long msl;
    if (flag) {
        msl = (80LL * d > 17) ? (80LL * d) / 3 : 5;
    } else {
        msl = static_cast<long long>(d) + 2;
        const double root = std::sqrt(static_cast<double>(n));
        if (root > static_cast<double>(msl)) msl = static_cast<long long>(root);
    }
    long long parts = (3LL * n) / (2 * msl);
    parts = std::clamp<long long>(parts, 30, 1500);
    return {static_cast<int>(parts), static_cast<int>(msl)};
}

SplitCandidate PartitionTree::evaluate_continuous_splits(const std::vector<int>& rows, const BinMatrix& X_binned,
                                                         const std::vector<int>& continuous_features,
                                                         const VectorXd& target,
                                                         const std::vector<std::vector<double>>& bin_edges,
                                                         int n_bins, int min_samples_leaf, SplitStrategy strategy,
                                                         std::uint64_t seed, int n_threads) {
    NodeHistograms hist;
    fill_histograms(rows, X_binned, target, n_bins, n_threads, hist);
    return best_histogram_split(hist, rows.size(), continuous_features, bin_edges, min_samples_leaf, strategy, seed);
}

SplitCandidate PartitionTree::evaluate_binary_splits(const std::vector<int>& rows, const MatrixXd& X,
                                                     const std::vector<int>& binary_features_,
                                                     const VectorXd& target) const {
    return best_binary_split(rows, X, binary_features_, target);
}

int PartitionTree::descend(const MatrixXd& X, Eigen::Index r) const {
    const TreeNode* all = nodes.data();
    const double* data = X.data();
    const Eigen::Index stride = X.rows();
    int v = 0;
    while (!all[v].is_leaf) {
        const TreeNode& node = all[v];
        // Select the child without a branch: the comparison is unpredictable.
        const int children[2] = {node.right, node.left};
        v = children[goes_left(node, data[static_cast<Eigen::Index>(node.feature) * stride + r])];
    }
    return v;
}

namespace {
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
    for (Eigen::Index r = 0; r < X.rows(); ++r) out[r] = nodes[static_cast<size_t>(descend(X, r))].leaf_id;
    return out;
}

void PartitionTree::predict_into(const MatrixXd& X, VectorXd& out) const {
    check_columns(*this, X);
    if (out.size() != X.rows()) out.resize(X.rows());
    for (Eigen::Index r = 0; r < X.rows(); ++r) out[r] = nodes[static_cast<size_t>(descend(X, r))].value;
}

VectorXd PartitionTree::predict(const MatrixXd& X) const {
    VectorXd out;
    predict_into(X, out);
    return out;
}

}  // namespace vorrel
