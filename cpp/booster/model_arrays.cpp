/*
 * Copies a model's fitted state into parallel per-node arrays and rebuilds a model from such
 * arrays. Loading never writes to the target directly: it checks lengths, fills a temporary model
 * of the same kind and configuration, then sends that through export_state and import_state. The
 * binary format's checks therefore apply to arrays too, and a failure in them leaves the target as
 * it was. A node field added to one direction must be added to the other, and to the binary
 * format, or it is lost on the way.
 */
#include "booster/model_arrays.hpp"

#include <memory>
#include <numeric>
#include <stdexcept>
#include <string>

#include "booster/model_io.hpp"

namespace quarvo {

EnsembleArrays ensemble_arrays(const QuarvoBase& model) {
    EnsembleArrays out;
    out.fitted = model.fitted;
    // A count of 0 is exported as 1, since load_ensemble_arrays refuses anything below 1.
    out.n_outputs = std::max(model.n_outputs, 1);
    out.init_scores = model.initial_scores();
    out.n_features = model.n_features();
    out.last_noise_modulation = model.last_noise_modulation;
    out.convergence_round = model.convergence_round;
    out.rho_trace = model.rho_trace;
    out.yw_eff_trace = model.yw_eff_trace;
    out.train_score = model.train_score;
    out.validation_score = model.validation_score;
    out.trees.reserve(model.trees.size());
    for (const QuarvoBase::WeakLearner& wl : model.trees) {
        TreeArrays t;
        t.learning_rate = wl.learning_rate;
        for (const vorrel::TreeNode& nd : wl.tree.nodes) {
            t.feature.push_back(nd.feature);
            t.threshold.push_back(nd.threshold);
            t.left.push_back(nd.left);
            t.right.push_back(nd.right);
            t.missing_left.push_back(nd.missing_left);
            t.is_leaf.push_back(nd.is_leaf);
            t.is_binary_split.push_back(nd.is_binary_split);
            t.value.push_back(nd.value);
            t.leaf_id.push_back(nd.leaf_id);
            t.cover.push_back(nd.cover);
            t.gain.push_back(nd.gain);
            // Left empty for a tree without category sets; loading reads an empty array as -1 for
            // each node.
            if (wl.tree.has_category_sets()) t.category_set.push_back(nd.category_set);
        }
        t.importances = wl.tree.feature_importances;
        t.category_sets = wl.tree.category_sets;
        out.trees.push_back(std::move(t));
    }
    return out;
}

namespace {

// The kind must match the target because import_state refuses a state of the other kind. Copying
// the configuration means the import writes back the same settings.
std::unique_ptr<QuarvoBase> same_kind(const QuarvoBase& model) {
    if (model.is_classifier()) return std::make_unique<QuarvoClassifier>(model.config);
    return std::make_unique<QuarvoRegressor>(model.config);
}

}  // namespace

void load_ensemble_arrays(QuarvoBase& model, const EnsembleArrays& a) {
    const auto fail = [](const std::string& what) { throw std::invalid_argument("Invalid model arrays: " + what); };
    if (a.n_outputs < 1) fail("the output count must be at least 1");
    // Also guarantees that init_scores[0] exists for the single-output case below.
    if (a.init_scores.size() != static_cast<std::size_t>(a.n_outputs)) {
        fail("one initial score per output is needed");
    }
    // A staging model of the same kind takes the arrays; its exported state
    // then goes through the import's checks into `model`.
    std::unique_ptr<QuarvoBase> staged = same_kind(model);
    staged->fitted = a.fitted;
    staged->n_outputs = a.n_outputs;
    // The two fields are exclusive: validate_outputs wants init_scores empty for one output and K
    // long for several, so a single score goes into init_score alone.
    if (a.n_outputs > 1) {
        staged->init_scores = a.init_scores;
    } else {
        staged->init_score = a.init_scores[0];
    }
    staged->last_noise_modulation = a.last_noise_modulation;
    staged->convergence_round = a.convergence_round;
    staged->rho_trace = a.rho_trace;
    staged->yw_eff_trace = a.yw_eff_trace;
    staged->train_score = a.train_score;
    staged->validation_score = a.validation_score;
    // Must come before the cast below, where -1 would turn into a huge size.
    if (a.n_features < 0) fail("the feature count must not be negative");
    staged->feature_indices.resize(static_cast<std::size_t>(a.n_features));
    std::iota(staged->feature_indices.begin(), staged->feature_indices.end(), 0);
    staged->trees.reserve(a.trees.size());
    for (std::size_t i = 0; i < a.trees.size(); ++i) {
        const TreeArrays& t = a.trees[i];
        const std::string where = "tree " + std::to_string(i) + ": ";
        const std::size_t n = t.feature.size();
        // category_set is left out of this list because it may be empty; it has its own check
        // after the loop.
        const std::size_t lengths[] = {t.threshold.size(), t.left.size(),    t.right.size(),
                                       t.missing_left.size(), t.is_leaf.size(), t.is_binary_split.size(),
                                       t.value.size(),     t.leaf_id.size(), t.cover.size(),
                                       t.gain.size()};
        for (const std::size_t m : lengths) {
            if (m != n) fail(where + "the node arrays differ in length");
        }
        if (!t.category_set.empty() && t.category_set.size() != n) fail(where + "the node arrays differ in length");
        QuarvoBase::WeakLearner wl;
        wl.learning_rate = t.learning_rate;
        vorrel::PartitionTree& tree = wl.tree;
        tree.n_features = a.n_features;
        tree.nodes.resize(n);
        int leaves = 0;
        for (std::size_t v = 0; v < n; ++v) {
            vorrel::TreeNode& nd = tree.nodes[v];
            nd.feature = t.feature[v];
            nd.threshold = t.threshold[v];
            nd.left = t.left[v];
            nd.right = t.right[v];
            nd.missing_left = t.missing_left[v];
            nd.is_leaf = t.is_leaf[v];
            nd.is_binary_split = t.is_binary_split[v];
            nd.value = t.value[v];
            nd.leaf_id = t.leaf_id[v];
            nd.cover = t.cover[v];
            nd.gain = t.gain[v];
            nd.category_set = t.category_set.empty() ? -1 : t.category_set[v];
            leaves += nd.is_leaf ? 1 : 0;
        }
        tree.category_sets = t.category_sets;
        // Counted from the leaf flags, as the arrays carry no leaf count of their own.
        tree.n_leaves = leaves;
        // Throws on a malformed tree, with the tree's index in the message. The depth has to be
        // derived here because export_state compares the stored depth with the nodes.
        tree.depth = vorrel::checked_tree_depth(tree, "Invalid model arrays: " + where);
        tree.feature_importances = t.importances;
        tree.fitted = true;
        staged->trees.push_back(std::move(wl));
    }
    // Remaining checks, such as finite values and a tree count divisible by the output count,
    // happen in these two calls. The target changes only after both have accepted the data.
    import_state(model, export_state(*staged));
}

}  // namespace quarvo
