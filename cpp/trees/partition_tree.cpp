#include "trees/partition_tree.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <stdexcept>
#include <string>

namespace vorrel {

namespace {

struct WorkItem {
    int node;
    std::vector<int> rows;
    int depth;
};

struct HistSlot {
    double sum = 0.0;
    double sumsq = 0.0;
    int count = 0;
};

// Edges at quantiles of the distinct (non-NaN) values of one column.
std::vector<double> distinct_quantile_edges(const MatrixXd& X, int feature, int n_bins) {
    std::vector<double> s;
    s.reserve(static_cast<size_t>(X.rows()));
    for (Eigen::Index r = 0; r < X.rows(); ++r) {
        const double v = X(r, feature);
        if (!std::isnan(v)) s.push_back(v);
    }
    std::sort(s.begin(), s.end());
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

}  // namespace

double split_gain(double n, double S, double Q, double n_l, double S_l, double Q_l) {
    if (n_l < 1.0 || n_l >= n) return 0.0;
    const double parent = Q - S * S / n;
    const double left = Q_l - S_l * S_l / n_l;
    const double right = (Q - Q_l) - (S - S_l) * (S - S_l) / (n - n_l);
    return (parent - left) - right;
}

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
            const SplitCandidate c = evaluate_continuous_splits(R, X_binned, continuous_features, target, bin_edges,
                                                                cfg.n_bins, L, cfg.split_strategy, seed);
            const SplitCandidate b = evaluate_binary_splits(R, X, binary_features, target);
            const SplitCandidate* chosen = nullptr;
            if (c.found && (!b.found || b.gain <= c.gain)) {
                chosen = &c;
            } else if (b.found && (!c.found || b.gain > c.gain)) {
                chosen = &b;
            }
            if (chosen != nullptr) {
                // Stable partition of R without a branch per row: each row is written
                // to both sides and only the side it belongs to advances.
                std::vector<int> left_rows(R.size());
                std::vector<int> right_rows(R.size());
                size_t n_left = 0;
                size_t n_right = 0;
                const double* col = X.col(chosen->feature).data();
                const double threshold = chosen->threshold;
                for (int r : R) {
                    const bool goes_left = col[r] <= threshold;
                    left_rows[n_left] = r;
                    right_rows[n_right] = r;
                    n_left += goes_left ? 1 : 0;
                    n_right += goes_left ? 0 : 1;
                }
                left_rows.resize(n_left);
                right_rows.resize(n_right);
                if (static_cast<int>(left_rows.size()) >= L && static_cast<int>(right_rows.size()) >= L) {
                    TreeNode& node = nodes[static_cast<size_t>(v)];
                    node.feature = chosen->feature;
                    node.threshold = chosen->threshold;
                    node.is_binary_split = chosen->is_binary;
                    const int left_index = static_cast<int>(nodes.size());
                    node.left = left_index;
                    node.right = left_index + 1;
                    feature_importances[static_cast<size_t>(chosen->feature)] += chosen->gain;
                    total_gain += chosen->gain;
                    nodes.emplace_back();
                    nodes.emplace_back();
                    queue.push_back(WorkItem{left_index, std::move(left_rows), h + 1});
                    queue.push_back(WorkItem{left_index + 1, std::move(right_rows), h + 1});
                    split_done = true;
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

SplitCandidate PartitionTree::evaluate_continuous_splits(const std::vector<int>& rows, const BinMatrix& X_binned,
                                                         const std::vector<int>& continuous_features,
                                                         const VectorXd& target,
                                                         const std::vector<std::vector<double>>& bin_edges,
                                                         int n_bins, int min_samples_leaf, SplitStrategy strategy,
                                                         std::uint64_t seed) {
    SplitCandidate best;
    const size_t n_pos = continuous_features.size();
    // Codes run from 0 to n_bins. A code above that (outside the contract) is
    // counted in the last slot rather than written past the histogram.
    const int max_code = std::clamp(n_bins, 0, 255);
    const size_t slots = static_cast<size_t>(max_code) + 1;
    std::vector<HistSlot> hist(n_pos * slots);

    double S = 0.0;
    double Q = 0.0;
    const Eigen::Index stride = X_binned.cols();
    const std::uint8_t* codes = X_binned.data();
    for (int r : rows) {
        const double t = target[r];
        S += t;
        Q += t * t;
        const std::uint8_t* row_codes = codes + static_cast<Eigen::Index>(r) * stride;
        for (size_t j = 0; j < n_pos; ++j) {
            HistSlot& slot = hist[j * slots + std::min<int>(row_codes[j], max_code)];
            slot.sum += t;
            slot.sumsq += t * t;
            slot.count += 1;
        }
    }

    const double n_total = static_cast<double>(rows.size());
    const long long n_rows = static_cast<long long>(rows.size());
    std::uint64_t state = seed | 1ULL;
    std::vector<int> admissible;
    for (size_t j = 0; j < n_pos; ++j) {
        const auto& edges = bin_edges[j];
        // Boundaries b = 0 .. m - 3, never beyond the histogram's slots.
        const int m = std::min(static_cast<int>(edges.size()), static_cast<int>(slots) + 2);
        if (m < 2) continue;
        const HistSlot* h = &hist[j * slots];
        // Keeps boundary b of this feature when its gain beats the best so far.
        const auto consider = [&](int b, long long n_l, double S_l, double Q_l) {
            const double gain = split_gain(n_total, S, Q, static_cast<double>(n_l), S_l, Q_l);
            if (gain > best.gain) {
                best.found = true;
                best.feature = continuous_features[j];
                best.threshold = edges[static_cast<size_t>(b) + 1];
                best.is_binary = false;
                best.bin = b;
                best.gain = gain;
            }
        };
        const auto admissible_split = [&](long long n_l) {
            return n_l >= min_samples_leaf && n_rows - n_l >= min_samples_leaf;
        };
        double S_l = 0.0;
        double Q_l = 0.0;
        long long n_l = 0;
        if (strategy == SplitStrategy::Best) {
            for (int b = 0; b <= m - 3; ++b) {
                S_l += h[b].sum;
                Q_l += h[b].sumsq;
                n_l += h[b].count;
                if (admissible_split(n_l)) consider(b, n_l, S_l, Q_l);
            }
        } else {
            admissible.clear();
            for (int b = 0; b <= m - 3; ++b) {
                n_l += h[b].count;
                if (admissible_split(n_l)) admissible.push_back(b);
            }
            if (admissible.empty()) continue;
            quarvo::lcg_step(state);
            const int b = admissible[static_cast<size_t>((state >> 33) % admissible.size())];
            n_l = 0;
            for (int s = 0; s <= b; ++s) {
                S_l += h[s].sum;
                Q_l += h[s].sumsq;
                n_l += h[s].count;
            }
            consider(b, n_l, S_l, Q_l);
        }
    }
    return best;
}

SplitCandidate PartitionTree::evaluate_binary_splits(const std::vector<int>& rows, const MatrixXd& X,
                                                     const std::vector<int>& binary_features_,
                                                     const VectorXd& target) const {
    SplitCandidate best;
    if (binary_features_.empty()) return best;
    double S = 0.0;
    double Q = 0.0;
    for (int r : rows) {
        S += target[r];
        Q += target[r] * target[r];
    }
    const double n_total = static_cast<double>(rows.size());
    for (int f : binary_features_) {
        const double* col = X.col(f).data();
        double S_l = 0.0;
        double Q_l = 0.0;
        long long n_l = 0;
        for (int r : rows) {
            if (col[r] <= 0.0) {
                S_l += target[r];
                Q_l += target[r] * target[r];
                ++n_l;
            }
        }
        const double gain = split_gain(n_total, S, Q, static_cast<double>(n_l), S_l, Q_l);
        if (gain > best.gain) {
            best.found = true;
            best.is_binary = true;
            best.feature = f;
            best.threshold = 0.0;
            best.gain = gain;
        }
    }
    return best;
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
        v = children[node.threshold >= data[static_cast<Eigen::Index>(node.feature) * stride + r]];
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
