// Test-only tree helpers: the plain reference versions the optimised tree
// kernels are checked against bit for bit, and short forms of the split
// search and the grower for tests that build trees by hand.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <deque>
#include <numeric>
#include <random>
#include <vector>

#include "common.hpp"
#include "trees/binner.hpp"
#include "trees/grower.hpp"
#include "trees/histogram.hpp"
#include "trees/partition_tree.hpp"
#include "trees/predictor.hpp"
#include "trees/splitting.hpp"

namespace tree_reference {

using Eigen::MatrixXd;
using Eigen::VectorXd;

// One pass over the rows, every feature of a row in turn, each slot summed in
// row order; every column with n_bins + 1 slots.
inline void fill_histograms_plain(const std::vector<int>& rows, const quarvo::BinMatrix& codes,
                                  const VectorXd& target, int n_bins, vorrel::NodeHistograms& out) {
    const std::size_t n_features = static_cast<std::size_t>(codes.cols());
    const int per_feature = vorrel::histogram_slots(n_bins);
    out.offsets.resize(n_features + 1);
    for (std::size_t j = 0; j <= n_features; ++j) out.offsets[j] = j * static_cast<std::size_t>(per_feature);
    out.slots.assign(out.offsets[n_features], vorrel::HistSlot{});
    const int max_code = per_feature - 1;
    double S = 0.0;
    double Q = 0.0;
    for (int r : rows) {
        const double t = target[r];
        S += t;
        Q += t * t;
        for (std::size_t j = 0; j < n_features; ++j) {
            vorrel::HistSlot& slot = out.slots[out.offsets[j] +
                                               std::min<int>(codes(r, static_cast<Eigen::Index>(j)), max_code)];
            slot.sum += t;
            slot.sumsq += t * t;
            slot.count += 1;
        }
    }
    out.total_sum = S;
    out.total_sumsq = Q;
}

// The tree grown as plainly as it is defined: a first-in first-out queue of
// nodes, every node's histograms filled from its rows in row order
// (fill_histograms_plain) and searched by best_histogram_split, the binary
// features by best_binary_split, rows partitioned in order. The grower must
// give the same tree, bit for bit, at every thread count.
inline vorrel::GrownTree grow_tree_plain(const MatrixXd& X, const quarvo::BinMatrix& codes, const vorrel::Binner& bins,
                                         const std::vector<int>& continuous_features,
                                         const std::vector<int>& binary_features, const VectorXd& target,
                                         const vorrel::TreeParams& params) {
    struct Item {
        int node;
        std::vector<int> rows;
        int depth;
    };
    vorrel::GrownTree grown;
    vorrel::PartitionTree& tree = grown.tree;
    tree.n_features = static_cast<int>(X.cols());
    tree.feature_importances.assign(static_cast<std::size_t>(X.cols()), 0.0);
    tree.nodes.emplace_back();
    const int n = static_cast<int>(X.rows());
    const int P = params.max_leaves;
    const int L = std::max(params.min_samples_leaf, 1);
    grown.leaf_of_row = Eigen::VectorXi::Constant(n, -1);
    std::deque<Item> queue;
    {
        std::vector<int> all(static_cast<std::size_t>(n));
        std::iota(all.begin(), all.end(), 0);
        queue.push_back({0, std::move(all), 0});
    }
    int leaves = 0;
    int depth = 0;
    double total_gain = 0.0;
    while (!queue.empty()) {
        Item item = std::move(queue.front());
        queue.pop_front();
        const std::vector<int>& R = item.rows;
        bool made = false;
        if (static_cast<long long>(R.size()) >= 2LL * L && item.depth < params.max_depth &&
            static_cast<long long>(leaves) + static_cast<long long>(queue.size()) + 1 < P) {
            const std::uint64_t seed =
                static_cast<std::uint64_t>(static_cast<std::int64_t>(params.random_state)) ^
                static_cast<std::uint64_t>(static_cast<std::int64_t>(item.depth) * 40503LL) ^
                static_cast<std::uint64_t>(static_cast<std::int64_t>(item.node) * 2654435761LL);
            vorrel::NodeHistograms hist;
            fill_histograms_plain(R, codes, target, bins.n_bins, hist);
            // The plain fill gives every column n_bins + 1 slots; the search
            // reads the slots each column's edges name.
            const vorrel::SplitCandidate c = vorrel::best_histogram_split(hist, R.size(), continuous_features, bins, L,
                                                                          params.split_strategy, seed);
            const vorrel::SplitCandidate b = vorrel::best_binary_split(R, X, binary_features, target);
            const vorrel::SplitCandidate* chosen = nullptr;
            if (c.found && (!b.found || b.gain <= c.gain)) chosen = &c;
            else if (b.found && (!c.found || b.gain > c.gain)) chosen = &b;
            if (chosen != nullptr) {
                std::vector<int> left;
                std::vector<int> right;
                for (int r : R) {
                    const double x = X(r, chosen->feature);
                    ((x <= chosen->threshold || (x != x && chosen->missing_left)) ? left : right).push_back(r);
                }
                if (static_cast<long long>(left.size()) >= L && static_cast<long long>(right.size()) >= L) {
                    vorrel::TreeNode& node = tree.nodes[static_cast<std::size_t>(item.node)];
                    node.feature = chosen->feature;
                    node.threshold = chosen->threshold;
                    node.is_binary_split = chosen->is_binary;
                    node.missing_left = chosen->missing_left;
                    const int li = static_cast<int>(tree.nodes.size());
                    node.left = li;
                    node.right = li + 1;
                    node.cover = static_cast<int>(R.size());
                    tree.feature_importances[static_cast<std::size_t>(chosen->feature)] += chosen->gain;
                    total_gain += chosen->gain;
                    tree.nodes.emplace_back();
                    tree.nodes.emplace_back();
                    queue.push_back({li, std::move(left), item.depth + 1});
                    queue.push_back({li + 1, std::move(right), item.depth + 1});
                    made = true;
                }
            }
        }
        if (made) continue;
        vorrel::TreeNode& leaf = tree.nodes[static_cast<std::size_t>(item.node)];
        leaf.is_leaf = true;
        leaf.left = leaf.right = item.node;
        leaf.leaf_id = leaves++;
        leaf.cover = static_cast<int>(R.size());
        depth = std::max(depth, item.depth);
        double sum = 0.0;
        for (int r : R) sum += target[r];
        leaf.value = R.empty() ? 0.0 : sum / static_cast<double>(R.size());
        for (int r : R) grown.leaf_of_row[r] = leaf.leaf_id;
    }
    tree.n_leaves = leaves;
    tree.depth = depth;
    if (total_gain > 0.0) {
        for (double& imp : tree.feature_importances) imp /= total_gain;
    }
    tree.fitted = true;
    return grown;
}

// Leaf id reached by row r: a walk that tests for leaves at every step.
inline int plain_leaf_node(const vorrel::PartitionTree& tree, const MatrixXd& X, Eigen::Index r) {
    int v = 0;
    while (!tree.nodes[static_cast<std::size_t>(v)].is_leaf) {
        const auto& node = tree.nodes[static_cast<std::size_t>(v)];
        const double x = X(r, node.feature);
        bool left = x <= node.threshold || (x != x && node.missing_left);
        if (node.category_set >= 0) {
            // A category code (a whole number) in the set goes left; any other
            // value, and a code past the set's words, goes where missing values go.
            const auto& set = tree.category_sets[static_cast<std::size_t>(node.category_set)];
            const bool code = x >= 0 && x == std::floor(x) && x < 64.0 * static_cast<double>(set.size());
            left = code ? ((set[static_cast<std::size_t>(x) / 64] >> (static_cast<std::size_t>(x) % 64)) & 1U) != 0
                        : node.missing_left;
        }
        v = left ? node.left : node.right;
    }
    return v;
}

// Each tree's predictions in full, added to out one tree after the other.
inline void accumulate_trees_plain(const std::vector<vorrel::ScaledTree>& trees, const MatrixXd& X,
                                   VectorXd& out) {
    for (const vorrel::ScaledTree& st : trees) {
        VectorXd tmp(X.rows());
        for (Eigen::Index r = 0; r < X.rows(); ++r) {
            tmp[r] = st.tree->nodes[static_cast<std::size_t>(plain_leaf_node(*st.tree, X, r))].value;
        }
        out += st.scale * tmp;
    }
}

// A hand-built tree whose deepest leaf is `depth` steps down: one path from
// the root splits all the way, every other node above `depth` splits with
// probability 3/4, so leaves sit at several depths. Each split tests a random
// column of n_features at a threshold drawn from `thresholds`, sending
// missing values either way; leaf values are uniform on [-1, 1).
inline vorrel::PartitionTree random_shaped_tree(int depth, int n_features, const std::vector<double>& thresholds,
                                                std::mt19937_64& rng) {
    vorrel::PartitionTree tree;
    tree.n_features = n_features;
    struct Pending {
        int node;
        int level;
        bool on_path;  // on the path that splits all the way
    };
    std::deque<Pending> todo{{0, 0, true}};
    tree.nodes.emplace_back();
    std::uniform_real_distribution<double> leaf_value(-1.0, 1.0);
    while (!todo.empty()) {
        const Pending p = todo.front();
        todo.pop_front();
        const auto at = static_cast<std::size_t>(p.node);
        if (p.level == depth || (!p.on_path && rng() % 4 == 0)) {
            vorrel::TreeNode& leaf = tree.nodes[at];
            leaf.is_leaf = true;
            leaf.left = leaf.right = p.node;
            leaf.leaf_id = tree.n_leaves++;
            leaf.value = leaf_value(rng);
            continue;
        }
        const int left = static_cast<int>(tree.nodes.size());
        tree.nodes.resize(tree.nodes.size() + 2);
        vorrel::TreeNode& node = tree.nodes[at];
        node.feature = static_cast<int>(rng() % static_cast<std::uint64_t>(n_features));
        node.threshold = thresholds[rng() % thresholds.size()];
        node.missing_left = rng() % 2 == 0;
        node.left = left;
        node.right = left + 1;
        const bool path_goes_left = rng() % 2 == 0;
        todo.push_back({left, p.level + 1, p.on_path && path_goes_left});
        todo.push_back({left + 1, p.level + 1, p.on_path && !path_goes_left});
    }
    tree.depth = depth;
    tree.fitted = true;
    return tree;
}

// A bin mapper with the given code edges (no binary columns), for tests that
// hand-craft codes.
inline vorrel::Binner binner_with_edges(std::vector<std::vector<double>> edges, int n_bins) {
    vorrel::Binner b;
    b.n_bins = n_bins;
    b.is_binary.assign(edges.size(), false);
    b.edges = std::move(edges);
    b.fitted = true;
    return b;
}

// Histograms of `rows` and the best boundary over them.
inline vorrel::SplitCandidate evaluate_continuous_splits(const std::vector<int>& rows, const quarvo::BinMatrix& codes,
                                                         const std::vector<int>& continuous_features,
                                                         const VectorXd& target, const vorrel::Binner& bins,
                                                         int min_samples_leaf, vorrel::SplitStrategy strategy,
                                                         std::uint64_t seed) {
    vorrel::NodeHistograms hist;
    vorrel::fill_histograms(rows, codes, target, vorrel::histogram_layout(bins, continuous_features), hist);
    return vorrel::best_histogram_split(hist, rows.size(), continuous_features, bins, min_samples_leaf, strategy,
                                        seed);
}

// The category-set search as plainly as it is defined: the categories of at
// least kMinCategoryRows rows listed in bin order, stably sorted by their
// smoothed mean, then every run of up to kMaxCategoriesLeft from either end
// scored with the missing rows right and then left; a strictly greater gain
// replaces the best.
inline vorrel::SplitCandidate best_category_split_plain(const vorrel::HistSlot* h, int m, long long n_rows, double S,
                                                        double Q, bool weighted, int min_samples_leaf) {
    vorrel::SplitCandidate best;
    if (m < 2) return best;
    const vorrel::HistSlot& missing = h[m - 1];
    std::vector<std::pair<double, int>> ranked;
    for (int b = 0; b < m - 1; ++b) {
        if (h[b].count < vorrel::kMinCategoryRows) continue;
        const double weight = weighted ? h[b].sumsq : static_cast<double>(h[b].count);
        ranked.emplace_back(h[b].sum / (weight + vorrel::kCategorySmoothing), b);
    }
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    const int E = static_cast<int>(ranked.size());
    const double W = weighted ? Q : static_cast<double>(n_rows);
    const auto gain_of = [&](long long n_l, double S_l, double Q_l) {
        const double W_l = weighted ? Q_l : static_cast<double>(n_l);
        const double W_r = W - W_l;
        if (!(W_l > 0.0) || !(W_r > 0.0)) return 0.0;
        const double S_r = S - S_l;
        const double prior = vorrel::kCategoryGainPrior;
        return (S_l * S_l / (W_l + prior) + S_r * S_r / (W_r + prior)) - S * S / (W + prior);
    };
    for (const bool from_low : {true, false}) {
        long long n_l = 0;
        double S_l = 0.0;
        double Q_l = 0.0;
        std::array<std::uint64_t, 4> left{};
        for (int k = 0; k < std::min(E, vorrel::kMaxCategoriesLeft); ++k) {
            const int b = ranked[static_cast<std::size_t>(from_low ? k : E - 1 - k)].second;
            n_l += h[b].count;
            S_l += h[b].sum;
            Q_l += h[b].sumsq;
            left[static_cast<std::size_t>(b) >> 6] |= std::uint64_t{1} << (b & 63);
            for (const bool missing_left : {false, true}) {
                if (missing_left && missing.count == 0) continue;
                const long long n = n_l + (missing_left ? missing.count : 0);
                if (n < min_samples_leaf || n_rows - n < min_samples_leaf) continue;
                const double gain = missing_left ? gain_of(n, S_l + missing.sum, Q_l + missing.sumsq)
                                                 : gain_of(n, S_l, Q_l);
                if (gain > best.gain) {
                    best.found = true;
                    best.categorical = true;
                    best.gain = gain;
                    best.missing_left = missing_left;
                    best.left_bins = left;
                }
            }
        }
    }
    return best;
}

// The Random draw of one column as plainly as it is defined: every boundary
// b = 0 .. m - 3 whose present-left count is admissible listed in order, then
// the present/missing boundary m - 2 when rows are missing and every present
// row left is admissible; one LCG step picks index (state >> 33) mod count.
// Returns the drawn boundary (-1 for none, the state then untouched).
template <class Admissible>
int random_boundary_plain(const vorrel::HistSlot* h, int m, long long n_rows, long long n_missing,
                          std::uint64_t& state, const Admissible& admissible) {
    std::vector<int> drawable;
    long long n_l = 0;
    for (int b = 0; b <= m - 3; ++b) {
        n_l += h[b].count;
        if (admissible(n_l)) drawable.push_back(b);
    }
    if (n_missing > 0 && admissible(n_rows - n_missing)) drawable.push_back(m - 2);
    if (drawable.empty()) return -1;
    quarvo::lcg_step(state);
    return drawable[(state >> 33) % static_cast<std::uint64_t>(drawable.size())];
}

// Tree parameters without auto-tuning.
inline vorrel::TreeParams params(int max_leaves, int min_samples_leaf, int max_depth,
                                 vorrel::SplitStrategy s = vorrel::SplitStrategy::Best, int seed = 0) {
    vorrel::TreeParams p;
    p.max_leaves = max_leaves;
    p.min_samples_leaf = min_samples_leaf;
    p.max_depth = max_depth;
    p.split_strategy = s;
    p.random_state = seed;
    return p;
}

// Every column of X as a continuous candidate.
inline std::vector<int> all_features(const MatrixXd& X) {
    std::vector<int> f(static_cast<std::size_t>(X.cols()));
    std::iota(f.begin(), f.end(), 0);
    return f;
}

}  // namespace tree_reference
