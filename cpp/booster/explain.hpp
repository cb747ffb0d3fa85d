// Explanations of a fitted booster: exact per-row feature contributions
// (TreeSHAP, see trees/tree_shap.hpp) and its trees as one table of nodes.
// Free functions over a model, so the boosting classes stay as they are.
#pragma once

#include <vector>

#include "booster/quarvo_base.hpp"
#include "common.hpp"

namespace quarvo {

// The raw score each column starts from: init_score, or the K initial scores
// of a multiclass classifier.
std::vector<double> base_scores(const QuarvoBase& model);

// Contributions of every row of X to the model's raw scores: n x K x (d + 1)
// doubles, row-major, written to `out` (K = score columns, d = features); the
// last entry of each (row, column) is the expected value. With
// `interactions`, n x K x (d + 1) x (d + 1) interaction values instead. See
// vorrel::shap_contributions and vorrel::shap_interactions. Throws
// "Model not fitted" before a fit and std::invalid_argument for another
// column count than the training matrix had or trees without covers.
void predict_contributions(const QuarvoBase& model, const MatrixXd& X, double* out, bool interactions);

// Every node of every tree, one entry per node in each column, trees in
// order and each tree's nodes in its node order.
struct TreeTable {
    std::vector<int> tree;
    std::vector<int> node;
    std::vector<int> left;   // -1 for a leaf
    std::vector<int> right;  // -1 for a leaf
    std::vector<bool> missing_left;
    std::vector<int> feature;       // -1 for a leaf
    std::vector<double> threshold;  // a row goes left when value <= threshold; NaN for a leaf
    // A leaf: learning_rate * its value, what it adds to the raw score. An
    // internal node: the cover-weighted mean of its leaves' (NaN when the
    // covers are unknown).
    std::vector<double> value;
    std::vector<int> cover;      // -1 when unknown
    std::vector<double> gain;    // NaN for a leaf and where unknown
    std::vector<int> output;     // the score column the tree adds to
    // A split on a categorical column: the codes its category set sends left
    // (threshold NaN); empty for every other node.
    std::vector<std::vector<int>> categories;
};

TreeTable tree_table(const QuarvoBase& model);

}  // namespace quarvo
