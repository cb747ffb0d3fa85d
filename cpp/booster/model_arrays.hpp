// A fitted model's ensemble as plain arrays, node by node, and back: what a
// model file in a text format holds. Reading arrays back validates them as
// import_state validates a state, so a hand-edited or corrupted file is
// refused with a message instead of being walked.
#pragma once

#include <cstdint>
#include <vector>

#include "booster/quarvo_base.hpp"

namespace quarvo {

// One tree: its learning rate, one entry per node in the node array's order
// (see TreeNode), and its feature importances.
struct TreeArrays {
    double learning_rate = 0.0;
    std::vector<int> feature;
    std::vector<double> threshold;
    std::vector<int> left;
    std::vector<int> right;
    std::vector<bool> missing_left;
    std::vector<bool> is_leaf;
    std::vector<bool> is_binary_split;
    std::vector<double> value;
    std::vector<int> leaf_id;
    std::vector<int> cover;
    std::vector<double> gain;
    std::vector<double> importances;
    // Per node, the index of its category set (-1: a threshold split), and
    // the tree's category sets (see TreeNode::category_set). Both empty for
    // trees without categorical splits.
    std::vector<int> category_set;
    std::vector<std::vector<std::uint64_t>> category_sets;
};

// The fitted state of a model (its configuration aside).
struct EnsembleArrays {
    bool fitted = false;
    int n_outputs = 1;
    std::vector<double> init_scores;  // one per output
    int n_features = 0;
    double last_noise_modulation = 1.0;
    int convergence_round = -1;
    std::vector<double> rho_trace;
    std::vector<double> yw_eff_trace;
    std::vector<double> train_score;
    std::vector<double> validation_score;
    // Round by round, output by output (K per round for K >= 3 outputs).
    std::vector<TreeArrays> trees;
};

EnsembleArrays ensemble_arrays(const QuarvoBase& model);

// Replaces the model's fitted state (its configuration stays) with `arrays`.
// Throws std::invalid_argument, leaving the model unchanged, for arrays of
// unequal lengths and for anything import_state refuses.
void load_ensemble_arrays(QuarvoBase& model, const EnsembleArrays& arrays);

}  // namespace quarvo
