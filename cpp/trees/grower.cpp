// Growth of a tree: breadth-first over a queue of nodes, each node's split
// found from its histograms and made on the raw values.
#include <algorithm>
#include <cmath>
#include <deque>
#include <stdexcept>
#include <string>

#include "trees/grower.hpp"

#include "trees/histogram.hpp"

namespace vorrel {

namespace {

struct WorkItem {
    int node;
    std::vector<int> rows;  // ascending
    int depth;
};

// Stable partition of R by col[row] <= threshold (NaN goes left only when
// missing_left), without a branch per row: the left rows are compacted into R
// itself, the right rows into `spill`. Returns the left count; R's tail
// beyond it is stale.
std::size_t partition_rows(std::vector<int>& R, const double* col, double threshold, bool missing_left,
                           std::vector<int>& spill) {
    int* left = R.data();
    int* right = spill.data();
    std::size_t n_left = 0;
    std::size_t n_right = 0;
    for (std::size_t i = 0, n = R.size(); i < n; ++i) {
        const int r = R[i];
        const double x = col[r];
        const bool goes_left = (x <= threshold) | ((x != x) & missing_left);
        left[n_left] = r;
        right[n_right] = r;
        n_left += goes_left ? 1 : 0;
        n_right += goes_left ? 0 : 1;
    }
    return n_left;
}

}  // namespace

std::pair<int, int> auto_tune_params(int n, int d, bool flag) {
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

GrownTree grow_tree(const MatrixXd& X, const BinMatrix& codes, const Binner& bins,
                    const std::vector<int>& continuous_features, const std::vector<int>& binary_features,
                    const VectorXd& target, const TreeParams& params) {
    const auto n = static_cast<int>(X.rows());
    if (target.size() != X.rows()) throw std::invalid_argument("PartitionTree: target length differs from X rows");
    if (codes.rows() != X.rows() || codes.cols() != static_cast<Eigen::Index>(continuous_features.size())) {
        throw std::invalid_argument("PartitionTree: binned matrix does not match X and the continuous features");
    }
    if (!bins.fitted || static_cast<Eigen::Index>(bins.edges.size()) != X.cols()) {
        throw std::invalid_argument("PartitionTree: the bin mapper was not fitted on X's columns");
    }
    for (int f : continuous_features) {
        if (f < 0 || f >= X.cols()) throw std::invalid_argument("PartitionTree: feature index out of range");
    }
    for (int f : binary_features) {
        if (f < 0 || f >= X.cols()) throw std::invalid_argument("PartitionTree: feature index out of range");
    }
    GrownTree grown;
    PartitionTree& tree = grown.tree;
    std::vector<TreeNode>& nodes = tree.nodes;
    tree.n_features = static_cast<int>(X.cols());
    const int P = params.max_leaves;
    // A leaf size below 1 would let empty children through the size rule.
    const int L = std::max(params.min_samples_leaf, 1);
    const int n_bins = bins.n_bins;

    std::vector<double>& feature_importances = tree.feature_importances;
    feature_importances.assign(static_cast<size_t>(tree.n_features), 0.0);
    // Every internal node has two non-empty children, so no tree has more than 2n nodes.
    const long long budget_nodes = 2LL * std::max(P, 0);
    nodes.reserve(static_cast<size_t>(std::min<long long>(budget_nodes, 2LL * n + 1)));
    nodes.emplace_back();

    VectorXi& result = grown.leaf_of_row;
    result = VectorXi::Constant(n, -1);
    int leaf_counter = 0;
    int depth = 0;
    double total_gain = 0.0;
    // Reused by every node: the histograms and the right-hand rows of a partition.
    NodeHistograms hist;
    std::vector<int> spill(static_cast<size_t>(n));

    std::deque<WorkItem> queue;
    {
        std::vector<int> all(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) all[static_cast<size_t>(i)] = i;
        queue.push_back(WorkItem{0, std::move(all), 0});
    }

    while (!queue.empty()) {
        WorkItem item = std::move(queue.front());
        queue.pop_front();
        const int v = item.node;
        std::vector<int>& R = item.rows;
        const int h = item.depth;
        nodes[static_cast<size_t>(v)].cover = static_cast<int>(R.size());

        bool split_done = false;
        const long long size = static_cast<long long>(R.size());
        if (size >= 2LL * L && h < params.max_depth &&
            static_cast<long long>(leaf_counter) + static_cast<long long>(queue.size()) + 1 < P) {
            const std::uint64_t seed = static_cast<std::uint64_t>(static_cast<std::int64_t>(params.random_state)) ^
                                       static_cast<std::uint64_t>(static_cast<std::int64_t>(h) * 40503LL) ^
                                       static_cast<std::uint64_t>(static_cast<std::int64_t>(v) * 2654435761LL);
            fill_histograms(R, codes, target, n_bins, params.n_threads, hist);
            const SplitCandidate c = best_histogram_split(hist, R.size(), continuous_features, bins, L,
                                                          params.split_strategy, seed);
            const SplitCandidate b = best_binary_split(R, X, binary_features, target);
            const SplitCandidate* chosen = nullptr;
            if (c.found && (!b.found || b.gain <= c.gain)) {
                chosen = &c;
            } else if (b.found && (!c.found || b.gain > c.gain)) {
                chosen = &b;
            }
            if (chosen != nullptr) {
                const std::size_t n_left = partition_rows(R, X.col(chosen->feature).data(), chosen->threshold,
                                                          chosen->missing_left, spill);
                const std::size_t n_right = R.size() - n_left;
                if (static_cast<long long>(n_left) >= L && static_cast<long long>(n_right) >= L) {
                    TreeNode& node = nodes[static_cast<size_t>(v)];
                    node.feature = chosen->feature;
                    node.threshold = chosen->threshold;
                    node.is_binary_split = chosen->is_binary;
                    node.missing_left = chosen->missing_left;
                    const int left_index = static_cast<int>(nodes.size());
                    node.left = left_index;
                    node.right = left_index + 1;
                    feature_importances[static_cast<size_t>(chosen->feature)] += chosen->gain;
                    total_gain += chosen->gain;
                    nodes.emplace_back();
                    nodes.emplace_back();
                    std::vector<int> right_rows(spill.begin(), spill.begin() + static_cast<std::ptrdiff_t>(n_right));
                    R.resize(n_left);
                    queue.push_back(WorkItem{left_index, std::move(R), h + 1});
                    queue.push_back(WorkItem{left_index + 1, std::move(right_rows), h + 1});
                    split_done = true;
                } else {
                    // Both sides are ascending: merging them restores the node's row order.
                    std::vector<int> left_rows(R.begin(), R.begin() + static_cast<std::ptrdiff_t>(n_left));
                    std::merge(left_rows.begin(), left_rows.end(), spill.begin(),
                               spill.begin() + static_cast<std::ptrdiff_t>(n_right), R.begin());
                }
            }
        }
        if (split_done) continue;

        TreeNode& leaf = nodes[static_cast<size_t>(v)];
        leaf.is_leaf = true;
        leaf.left = leaf.right = v;
        leaf.leaf_id = leaf_counter++;
        depth = std::max(depth, h);
        double sum = 0.0;
        for (int r : R) sum += target[r];
        leaf.value = R.empty() ? 0.0 : sum / static_cast<double>(R.size());
        for (int r : R) result[r] = leaf.leaf_id;
    }

    tree.n_leaves = leaf_counter;
    tree.depth = depth;
    if (total_gain > 0.0) {
        for (double& imp : feature_importances) imp /= total_gain;
    }
    tree.fitted = true;
    return grown;
}

}  // namespace vorrel
