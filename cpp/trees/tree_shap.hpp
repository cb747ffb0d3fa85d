// Exact path-dependent TreeSHAP (Lundberg et al., "From local explanations to
// global understanding with explainable AI for trees", 2020, algorithm 2 and
// its interaction values) over an ensemble of fitted trees, weighted by each
// node's training cover.
//
// Each leaf's root-to-leaf path is reduced once to its distinct features: per
// feature, the interval (lower, upper] its splits on the path admit, whether a
// missing value follows the path (every split on the feature sends NaN the
// path's way), and the share of the training cover that follows the path at
// those splits (the product of child cover / parent cover). A row makes each
// such condition hot (1) or cold (0); the leaf's Shapley values depend only on
// this pattern of hot conditions. For short paths the values of every pattern
// are computed once per tree and a row looks them up; longer paths are solved
// per row by the same function, so the two give the same bits.
#pragma once

#include <vector>

#include "common.hpp"
#include "trees/partition_tree.hpp"

namespace vorrel {


// One tree of an ensemble: its leaf values are scaled by `scale` (the
// learning rate) and added to score column `output`.
struct ExplainedTree {
    const PartitionTree* tree;
    double scale;
    int output;
};

// Each node's expected scaled output under the training cover: a leaf's
// scale * value, an internal node's the cover-weighted mean of its children.
// Node 0 holds the tree's expected value. Throws std::invalid_argument when a
// node's cover is unknown (a model saved before state version 3) or an
// internal node's cover is not the sum of its children's.
std::vector<double> node_expectations(const PartitionTree& tree, double scale);

// SHAP values of every row of X. `out` receives n x K x (d + 1) doubles,
// row-major (K = base_scores.size(), d = X.cols()): entry (r, k, j) for j < d
// is feature j's contribution to score column k, entry (r, k, d) is
// base_scores[k] plus the expected values of the trees adding to k (the same
// for every row). The entries of (r, k, .) sum to row r's score k. Rows are
// split over n_threads; every row's sums are made in tree order, so the
// result does not depend on n_threads. Throws std::invalid_argument for
// trees without covers, an output outside [0, K) or too few columns in X.
void shap_contributions(const std::vector<ExplainedTree>& trees, const std::vector<double>& base_scores,
                        const MatrixXd& X, double* out, int n_threads);

// SHAP interaction values: `out` receives n x K x (d + 1) x (d + 1) doubles,
// row-major. For i != j < d, entry (r, k, i, j) is half the interaction of
// features i and j (the matrix is symmetric), entry (r, k, i, i) is feature
// i's contribution minus its interactions, so that row i of the matrix sums
// to feature i's contribution; entry (r, k, d, d) is the expected value of
// shap_contributions, and the rest of row and column d is 0. Same threading
// and errors as shap_contributions.
void shap_interactions(const std::vector<ExplainedTree>& trees, const std::vector<double>& base_scores,
                       const MatrixXd& X, double* out, int n_threads);

}  // namespace vorrel
