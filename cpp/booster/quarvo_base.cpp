/*
 * Checks training input, passes it to the boosting loop through four fit entry points, and turns
 * the fitted ensemble into scores, predictions and importances. The entry points differ in who
 * owns X and whether existing trees are kept, but each runs the same checks before the model
 * changes. Trees lie in one flat list, round by round and one per output within a round, so
 * prediction depends on n_outputs and the initial scores matching that list. A score is the
 * initial score plus each tree's output scaled by the learning rate stored with that tree.
 */
#include "booster/quarvo_base.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "config/config_check.hpp"
#include "losses/softmax.hpp"
#include "concurrency/thread_count.hpp"
#include "trees/predictor.hpp"

namespace quarvo {

// Eigen cuts a matrix product's inner dimension into blocks sized from the
// processor's cache sizes, and the blocks' partial sums are added in that
// grouping: the same product can round differently on two machines. Fixing
// the sizes it plans with makes every product, and every model, the same on
// every machine. (The values are those of the machines the models were
// first fitted on; the split of a product only has to be the same
// everywhere, not the best for this processor.)
[[maybe_unused]] const bool kMatrixProductBlockingFixed = [] {
    // Runs while this unit's statics are initialised. Eigen holds these sizes process-wide, so
    // other Eigen products in the same process are planned with them too.
    Eigen::setCpuCacheSizes(kProductBlockingL1, kProductBlockingL2, kProductBlockingL3);
    return true;
}();

QuarvoBase::QuarvoBase(QuarvoConfig cfg) : config(std::move(cfg)) {}

QuarvoBase::~QuarvoBase() = default;

int QuarvoBase::outputs_for(const VectorXd&) const { return 1; }

int QuarvoClassifier::outputs_for(const VectorXd& y) const {
    double top = 0.0;
    for (Eigen::Index i = 0; i < y.size(); ++i) top = std::max(top, y[i]);
    if (!(top > 1.0) && min_classes <= 2) return 1;  // 0/1 targets (NaN is refused by the loop): the logistic loss
    if (min_classes > kMaxClasses) throw std::invalid_argument("n_classes must be <= " + std::to_string(kMaxClasses));
    for (Eigen::Index i = 0; i < y.size(); ++i) {
        const double v = y[i];
        // Written as a negated conjunction so that NaN, which fails every comparison, is refused.
        // The upper bound also keeps the later cast of top to int in range.
        if (!(v >= 0.0 && v < static_cast<double>(kMaxClasses) && v == std::floor(v))) {
            throw std::invalid_argument(
                "y must hold class indices 0, 1, ..., K - 1 (K <= " + std::to_string(kMaxClasses) +
                ") for a classifier with more than two classes; found " + std::to_string(v));
        }
    }
    // Targets {0, 2, 1} give top 2 and so 3 columns; with min_classes 5 the same targets give 5,
    // the extra classes having no rows.
    return std::max(static_cast<int>(top) + 1, min_classes);
}

namespace {

// Refuses inputs the loop cannot train on, before any state changes.
void check_training_input(const QuarvoConfig& cfg, bool classifier, Eigen::Index rows, Eigen::Index cols,
                          Eigen::Index y_size) {
    if (rows < 1) throw std::invalid_argument("X must have at least 1 row");
    if (cols < 1) throw std::invalid_argument("X must have at least 1 column");
    if (y_size != rows) {
        throw std::invalid_argument("y has " + std::to_string(y_size) + " entries but X has " + std::to_string(rows) +
                                    " rows");
    }
    // The synthetic-row bound applies to the rows the resampler will see.
    const Eigen::Index trained = cfg.max_resample_n > 0 && cfg.max_resample_n < rows ? cfg.max_resample_n : rows;
    // With 20000 rows, a cap of 5000 has the configuration checked against 5000 rows; a cap of -1,
    // or one of 20000 or more, leaves 20000.
    validate_config(cfg, trained, cols);
    check_loss_config(cfg, classifier);
}

}  // namespace

QuarvoBase& QuarvoBase::fit(const Eigen::Ref<const MatrixXd>& X, const Eigen::Ref<const VectorXd>& y,
                             const VectorXd* sample_weight) {
    check_training_input(config, is_classifier(), X.rows(), X.cols(), y.size());
    // fit_boosting empties the matrices it is given, so the caller's data must be copied first.
    // Copying after the checks means refused input costs no copy.
    VectorXd y_owned = y;
    MatrixXd X_owned = X;
    fit_boosting(X_owned, y_owned, sample_weight);
    return *this;
}

QuarvoBase& QuarvoBase::fit_owned(MatrixXd X, VectorXd y, const VectorXd* sample_weight) {
    check_training_input(config, is_classifier(), X.rows(), X.cols(), y.size());
    fit_boosting(X, y, sample_weight);
    return *this;
}

QuarvoBase& QuarvoBase::fit_view(const DataView& X, VectorXd y, const VectorXd* sample_weight) {
    check_training_input(config, is_classifier(), X.rows(), X.cols(), y.size());
    // The null pointer says there is no owned matrix to release; y was taken by value, so the fit
    // may still release that.
    fit_boosting_from(nullptr, X, y, sample_weight);
    return *this;
}

void QuarvoBase::fit_continued_source(const QuarvoBase& previous) {
    ++generation;
    trees = previous.trees;
    n_outputs = previous.n_outputs;
    init_score = previous.init_score;
    init_scores = previous.init_scores;
    feature_indices = previous.feature_indices;
    fitted = previous.fitted;
    // Shares the kept record through its pointer; the rows and scores in it are not duplicated.
    training_scores = previous.training_scores;
}

QuarvoBase& QuarvoBase::fit_continued(const QuarvoBase& previous, MatrixXd X, VectorXd y,
                                      const VectorXd* sample_weight) {
    check_training_input(config, is_classifier(), X.rows(), X.cols(), y.size());
    if (!previous.fitted) throw std::invalid_argument("warm start needs a fitted model to continue");
    // Continuing a model from itself needs no copy, since the ensemble is already in place. Both
    // checks come first, so a refusal leaves this model as it was.
    if (&previous != this) fit_continued_source(previous);
    // Clears the flag on every exit, including an exception from the fit; left set, it would make
    // the next ordinary fit add to the old ensemble.
    struct Continuing {
        bool& flag;
        ~Continuing() { flag = false; }
    } continuing{continuing_};
    continuing_ = true;
    fit_boosting(X, y, sample_weight);
    return *this;
}

VectorXd QuarvoBase::predict_from_trees(const MatrixXd& X, int n_trees) const {
    if (n_outputs > 1) throw std::logic_error("a multiclass model's scores come from predict_scores");
    const int available = static_cast<int>(trees.size());
    if (n_trees < 0 || n_trees > available) n_trees = available;
    VectorXd out = VectorXd::Constant(X.rows(), init_score);
    std::vector<vorrel::ScaledTree> scaled(static_cast<size_t>(n_trees));
    for (int t = 0; t < n_trees; ++t) {
        const WeakLearner& wl = trees[static_cast<size_t>(t)];
        // Holds a pointer into trees, so the ensemble must not change until the accumulation
        // returns.
        scaled[static_cast<size_t>(t)] = {&wl.tree, wl.learning_rate};
    }
    vorrel::accumulate_trees(scaled, X, out, vorrel::resolve_thread_count(config.n_threads));
    return out;
}

// predict_raw calls this; predict_from_trees and predict_scores do not check the columns
// themselves.
void QuarvoBase::require_prediction_columns(Eigen::Index cols) const {
    if (!fitted) throw std::runtime_error("Model not fitted");
    if (cols != n_features()) {
        throw std::invalid_argument("X has " + std::to_string(cols) + " columns, but the model was trained on " +
                                    std::to_string(n_features()));
    }
}

MatrixXd QuarvoBase::predict_scores(const MatrixXd& X, int n_rounds) const {
    const int K = std::max(n_outputs, 1);
    // With one output a round is one tree, so the round count passes straight through as a tree
    // count.
    if (K == 1) return predict_from_trees(X, n_rounds);
    const int available = n_rounds_built();
    if (n_rounds < 0 || n_rounds > available) n_rounds = available;
    MatrixXd out(X.rows(), K);
    std::vector<vorrel::ScaledTree> scaled(static_cast<size_t>(n_rounds));
    const int threads = vorrel::resolve_thread_count(config.n_threads);
    for (int k = 0; k < K; ++k) {
        for (int r = 0; r < n_rounds; ++r) {
            // With K = 3, round 2 of class 1 is trees[2 * 3 + 1], the eighth tree. The buffer is
            // reused between classes because each pass overwrites every slot.
            const WeakLearner& wl = trees[static_cast<size_t>(r) * static_cast<size_t>(K) + static_cast<size_t>(k)];
            scaled[static_cast<size_t>(r)] = {&wl.tree, wl.learning_rate};
        }
        out.col(k).setConstant(init_scores[static_cast<size_t>(k)]);
        vorrel::accumulate_trees(scaled, X, out.col(k), threads);
    }
    return out;
}

VectorXd QuarvoBase::predict_raw(const MatrixXd& X) const {
    require_prediction_columns(X.cols());
    return predict_from_trees(X, -1);
}

// The inverse link changes the scores in place, hence the one-column matrix. A multiclass model
// throws in predict_from_trees before reaching it.
VectorXd QuarvoBase::predict(const MatrixXd& X) const {
    MatrixXd raw = predict_raw(X);
    make_model_loss()->inverse_link(raw);
    return raw.col(0);
}

VectorXd QuarvoBase::feature_importances() const {
    VectorXd mean = VectorXd::Zero(n_features());
    if (trees.empty()) return mean;
    for (const WeakLearner& wl : trees) {
        const auto& imp = wl.tree.feature_importances;
        // A tree whose importances do not cover every column is left out of the sum but still
        // counted in the divisor; the final rescaling cancels that.
        if (static_cast<Eigen::Index>(imp.size()) != mean.size()) continue;
        for (Eigen::Index f = 0; f < mean.size(); ++f) mean[f] += imp[static_cast<size_t>(f)];
    }
    mean /= static_cast<double>(trees.size());
    const double total = mean.sum();
    // Trees with {1, 0} and {0, 0} average to {0.5, 0} and rescale to {1, 0}. The test avoids
    // dividing by zero when no tree has gain.
    if (total > 0) mean /= total;
    return mean;
}

}  // namespace quarvo
