/*
 * Feeds a booster's trees to the SHAP routines and lists them as a flat node table. Both walks
 * rely on trees being stored round by round, one per output, so a tree's score column is its index
 * modulo K. The SHAP path hands over pointers into the model together with each learning rate, so
 * the model must stay alive and unchanged during the call. The table path scales leaf values
 * itself.
 */
#include "booster/explain.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "concurrency/thread_count.hpp"
#include "trees/tree_shap.hpp"

namespace quarvo {

std::vector<double> base_scores(const QuarvoBase& model) {
    if (model.n_outputs > 1) return model.init_scores;
    return {model.init_score};
}

void predict_contributions(const QuarvoBase& model, const MatrixXd& X, double* out, bool interactions) {
    model.require_prediction_columns(X.cols());
    const int K = std::max(model.n_outputs, 1);
    std::vector<vorrel::ExplainedTree> trees;
    trees.reserve(model.trees.size());
    for (std::size_t t = 0; t < model.trees.size(); ++t) {
        const QuarvoBase::WeakLearner& wl = model.trees[t];
        // With K = 3, tree 7 belongs to round 2 and adds to column 7 % 3 = 1.
        trees.push_back({&wl.tree, wl.learning_rate, static_cast<int>(t % static_cast<std::size_t>(K))});
    }
    const int threads = vorrel::resolve_thread_count(model.config.n_threads);
    if (interactions) {
        vorrel::shap_interactions(trees, base_scores(model), X, out, threads);
    } else {
        vorrel::shap_contributions(trees, base_scores(model), X, out, threads);
    }
}

TreeTable tree_table(const QuarvoBase& model) {
    if (!model.fitted) throw std::runtime_error("Model not fitted");
    const int K = std::max(model.n_outputs, 1);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    TreeTable table;
    std::size_t total = 0;
    for (const QuarvoBase::WeakLearner& wl : model.trees) total += wl.tree.nodes.size();
    table.tree.reserve(total);
    for (std::size_t t = 0; t < model.trees.size(); ++t) {
        const QuarvoBase::WeakLearner& wl = model.trees[t];
        const std::vector<vorrel::TreeNode>& nodes = wl.tree.nodes;
        bool covered = true;
        // One node with a negative (unknown) cover disables the expectations of the whole tree,
        // because they are cover-weighted means.
        for (const vorrel::TreeNode& nd : nodes) covered = covered && nd.cover >= 0;
        std::vector<double> expected;
        if (covered) expected = vorrel::node_expectations(wl.tree, wl.learning_rate);
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            const vorrel::TreeNode& nd = nodes[i];
            table.tree.push_back(static_cast<int>(t));
            table.node.push_back(static_cast<int>(i));
            table.left.push_back(nd.is_leaf ? -1 : nd.left);
            table.right.push_back(nd.is_leaf ? -1 : nd.right);
            table.missing_left.push_back(!nd.is_leaf && nd.missing_left);
            table.feature.push_back(nd.is_leaf ? -1 : nd.feature);
            // A category split has no meaningful threshold, so it gets NaN just as a leaf does.
            table.threshold.push_back(nd.is_leaf || nd.category_set >= 0 ? nan : nd.threshold);
            table.categories.push_back(
                !nd.is_leaf && nd.category_set >= 0
                    ? vorrel::category_codes(wl.tree.category_sets[static_cast<std::size_t>(nd.category_set)])
                    : std::vector<int>());
            // A leaf with value 0.5 and rate 0.1 is listed as 0.05; expected[i] had the rate
            // passed in already, so it is not scaled again here.
            table.value.push_back(nd.is_leaf ? wl.learning_rate * nd.value : covered ? expected[i] : nan);
            table.cover.push_back(nd.cover);
            table.gain.push_back(nd.is_leaf ? nan : nd.gain);
            table.output.push_back(static_cast<int>(t % static_cast<std::size_t>(K)));
        }
    }
    return table;
}

}  // namespace quarvo
