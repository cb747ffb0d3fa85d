// Growth of a partition tree: breadth-first over a queue of nodes, each
// node's split found from its histograms and made on the raw values.
#include <algorithm>
#include <cmath>
#include <deque>
#include <stdexcept>
#include <string>

#include "trees/histogram.hpp"
#include "trees/partition_tree.hpp"
#include "trees/splitting.hpp"
#include "portable_algorithms.hpp"

namespace vorrel {

namespace {

struct WorkItem {
    int node;
    std::vector<int> rows;  // ascending
    int depth;
};

// Edges at quantiles of the distinct (non-NaN) values of one column.
std::vector<double> distinct_quantile_edges(const MatrixXd& X, int feature, int n_bins) {
    std::vector<double> s;
    s.reserve(static_cast<size_t>(X.rows()));
    for (Eigen::Index r = 0; r < X.rows(); ++r) {
        const double v = X(r, feature);
        if (!std::isnan(v)) s.push_back(v);
    }
    quarvo::portable::sort(s.begin(), s.end());
    s.erase(std::unique(s.begin(), s.end()), s.end());
    const auto u = static_cast<long long>(s.size());
    if (u == 0) return {};
    const long long k = std::min<long long>(n_bins, u);
    std::vector<double> edges;
    edges.reserve(static_cast<size_t>(k) + 1);
    edges.push_back(s[0]);
    for (long long q = 1; q <= k; ++q) {
        double pos = std::round(static_cast<double>(q) / static_cast<double>(k) * static_cast<double>(u - 1));
        pos = std::clamp(pos, 0.0, static_cast<double>(u - 1));
        edges.push_back(s[static_cast<size_t>(pos)]);
    }
    return edges;
}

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

VectorXi PartitionTree::build(const MatrixXd& X, const BinMatrix& X_binned, const std::vector<int>& continuous_features,
                              const std::vector<int>& binary_features_, const VectorXd& target,
                              const VorrelConfig& cfg) {
    const auto n = static_cast<int>(X.rows());
    if (target.size() != X.rows()) throw std::invalid_argument("PartitionTree: target length differs from X rows");
    if (X_binned.rows() != X.rows() || X_binned.cols() != static_cast<Eigen::Index>(continuous_features.size())) {
        throw std::invalid_argument("PartitionTree: binned matrix does not match X and the continuous features");
    }
    for (int f : continuous_features) {
        if (f < 0 || f >= X.cols()) throw std::invalid_argument("PartitionTree: feature index out of range");
    }
    for (int f : binary_features_) {
        if (f < 0 || f >= X.cols()) throw std::invalid_argument("PartitionTree: feature index out of range");
    }
    n_features = static_cast<int>(X.cols());
    int P = cfg.n_partitions;
    int L = cfg.min_samples_leaf;
    if (cfg.auto_tune) std::tie(P, L) = auto_tune_params(n, n_features, true);
    // A leaf size below 1 would let empty children through the size rule.
    L = std::max(L, 1);

    binary_features = binary_features_;
    feature_importances.assign(static_cast<size_t>(n_features), 0.0);
    nodes.clear();
    // Every internal node has two non-empty children, so no tree has more than 2n nodes.
    const long long budget_nodes = 2LL * std::max(P, 0);
    nodes.reserve(static_cast<size_t>(std::min<long long>(budget_nodes, 2LL * n + 1)));
    nodes.emplace_back();

    if (!(edges_ready && edge_features == continuous_features)) {
        bin_edges.assign(continuous_features.size(), {});
        for (size_t i = 0; i < continuous_features.size(); ++i) {
            bin_edges[i] = distinct_quantile_edges(X, continuous_features[i], cfg.n_bins);
        }
        edges_ready = true;
        edge_features = continuous_features;
        n_bins = cfg.n_bins;
    }

    VectorXi result = VectorXi::Constant(n, -1);
    int leaf_counter = 0;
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

        bool split_done = false;
        const long long size = static_cast<long long>(R.size());
        if (size >= 2LL * L && h < cfg.max_depth &&
            static_cast<long long>(leaf_counter) + static_cast<long long>(queue.size()) + 1 < P) {
            const std::uint64_t seed = static_cast<std::uint64_t>(static_cast<std::int64_t>(cfg.random_state)) ^
                                       static_cast<std::uint64_t>(static_cast<std::int64_t>(h) * 40503LL) ^
                                       static_cast<std::uint64_t>(static_cast<std::int64_t>(v) * 2654435761LL);
            fill_histograms(R, X_binned, target, cfg.n_bins, cfg.n_threads, hist);
            const SplitCandidate c = best_histogram_split(hist, R.size(), continuous_features, bin_edges, L,
                                                          cfg.split_strategy, seed);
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
        leaf.leaf_id = leaf_counter++;
        double sum = 0.0;
        for (int r : R) sum += target[r];
        leaf.value = R.empty() ? 0.0 : sum / static_cast<double>(R.size());
        for (int r : R) result[r] = leaf.leaf_id;
    }

    n_leaves = leaf_counter;
    if (total_gain > 0.0) {
        for (double& imp : feature_importances) imp /= total_gain;
    }
    fitted = true;
    return result;
}

}  // namespace vorrel
