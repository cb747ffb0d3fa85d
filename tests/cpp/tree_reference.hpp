// Test-only tree helpers: the plain reference versions the optimised tree
// kernels are checked against bit for bit, and short forms of the split
// search and the grower for tests that build trees by hand.
#pragma once

#include <algorithm>
#include <cstdint>
#include <numeric>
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

// Leaf id reached by row r: a walk that tests for leaves at every step.
inline int plain_leaf_node(const vorrel::PartitionTree& tree, const MatrixXd& X, Eigen::Index r) {
    int v = 0;
    while (!tree.nodes[static_cast<std::size_t>(v)].is_leaf) {
        const auto& node = tree.nodes[static_cast<std::size_t>(v)];
        const double x = X(r, node.feature);
        const bool left = x <= node.threshold || (x != x && node.missing_left);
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
