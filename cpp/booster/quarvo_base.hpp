// The boosting model: configuration, ensemble, binner and diagnostics.
#pragma once

#include <algorithm>
#include <memory>
#include <shared_mutex>
#include <vector>

#include "booster/early_stopping.hpp"
#include "common.hpp"
#include "config/quarvo_config.hpp"
#include "losses/loss.hpp"
#include "resampling/resampler.hpp"
#include "trees/binner.hpp"
#include "trees/grower.hpp"
#include "trees/partition_tree.hpp"

namespace quarvo {

// The cache sizes (bytes) every matrix product of the engine is blocked for,
// whatever the processor's (see quarvo_base.cpp).
constexpr std::ptrdiff_t kProductBlockingL1 = 48 * 1024;
constexpr std::ptrdiff_t kProductBlockingL2 = 2 * 1024 * 1024;
constexpr std::ptrdiff_t kProductBlockingL3 = 32 * 1024 * 1024;

class QuarvoBase {
public:
    // One boosting round's tree and the shrinkage it was trained with.
    struct WeakLearner {
        vorrel::PartitionTree tree;
        double learning_rate = 0.0;
    };

    using ResampleSeconds = quarvo::ResampleSeconds;
    using ResampleResult = quarvo::ResampleResult;
    using RefitRecord = quarvo::RefitRecord;

    QuarvoConfig config;
    bool fitted = false;
    int convergence_round = -1;
    double last_noise_modulation = 1.0;
    std::vector<double> rho_trace;
    std::vector<double> yw_eff_trace;
    std::vector<RefitRecord> refit_trace;
    // With early stopping: the scores (negative losses) of the training and
    // the held-out rows before the first round and after each round built.
    std::vector<double> train_score;
    std::vector<double> validation_score;
    double init_score = 0.0;
    // Raw-score columns, and trees per round: 1 for the regressor and the
    // binary classifier, the class count K (3 or more) for a multiclass
    // classifier, whose trees are stored round by round, class by class, and
    // whose initial scores are init_scores (init_score is unused then).
    int n_outputs = 1;
    std::vector<double> init_scores;
    std::vector<WeakLearner> trees;
    vorrel::Binner binner;
    BinMatrix X_binned;
    std::vector<int> feature_indices;
    // Serialises callers that share this model across threads: shared for
    // predictions and reads, exclusive for fit and import. Not part of the
    // model's value.
    mutable std::shared_mutex access;
    // Counts the times the ensemble was replaced (a fit reset, an imported
    // state), so that a reader holding positions into `trees` across calls
    // can tell they no longer refer to the model it started on. Not part of
    // the model's value.
    std::uint64_t generation = 0;
    // Called on the fitting thread about every tenth of the rounds and at the
    // end of a fit when set. Not part of the model's value.
    ProgressFn progress;

    explicit QuarvoBase(QuarvoConfig cfg);
    virtual ~QuarvoBase();
    QuarvoBase(const QuarvoBase&) = delete;
    QuarvoBase& operator=(const QuarvoBase&) = delete;

    // True for the classifier (logistic or softmax loss), false for the regressor.
    virtual bool is_classifier() const = 0;
    // Raw-score columns a fit on targets y trains (see n_outputs). Throws
    // std::invalid_argument for targets the loss cannot take.
    virtual int outputs_for(const VectorXd& y) const;
    // The loss of this model's configuration for `outputs` raw-score columns.
    virtual std::unique_ptr<Loss> loss_for(int outputs) const { return make_loss(config, is_classifier(), outputs); }
    // The loss of the fitted (or loaded) model.
    std::unique_ptr<Loss> make_model_loss() const { return loss_for(n_outputs); }

    // Row weights w (one per row, finite, >= 0, positive sum) scale each
    // row's share of the initial score, the trees' sums and leaf values and
    // the loss; a row of weight 0 is dropped before anything else, and
    // weights all equal to 1 train the model of no weights, bit for bit.
    QuarvoBase& fit(const Eigen::Ref<const MatrixXd>& X, const Eigen::Ref<const VectorXd>& y,
                    const VectorXd* sample_weight = nullptr);
    // fit for a caller that hands over its own copies (no further copy is made).
    QuarvoBase& fit_owned(MatrixXd X, VectorXd y, const VectorXd* sample_weight = nullptr);
    // fit on a view of the caller's matrix, copied only where the fit needs
    // its rows as a matrix of its own: plain boosting whose columns are all
    // coded by the continuous rule reads X only to bin it. The row cap, early
    // stopping, rows of weight 0, resampling and a continued fit copy the
    // rows they need, as fit_boosting does. X must stay unchanged until the
    // call returns.
    QuarvoBase& fit_view(const DataView& X, VectorXd y, const VectorXd* sample_weight = nullptr);
    // The fit itself, on the caller's own copies of X and y: they are released
    // (left empty) as soon as the rows the fit trains on are copied out of
    // them (rows of weight 0 dropped, the row cap's draw, the validation
    // split), so that a fit does not hold the whole input beside its part.
    void fit_boosting(MatrixXd& X, VectorXd& y, const VectorXd* sample_weight = nullptr);
    // Takes `previous`'s fitted ensemble (trees, initial scores, outputs,
    // columns) and adds rounds to it up to config.n_rounds on X, y (and
    // weights), as fit would have built them: on the same rows with the same
    // configuration, the model equals one fit of config.n_rounds to the bit.
    // Plain boosting only (the rebuilt training set of a resampled fit is not
    // kept), without early stopping. Throws std::invalid_argument when
    // `previous` is unfitted, has other outputs or columns, or more rounds.
    QuarvoBase& fit_continued(const QuarvoBase& previous, MatrixXd X, VectorXd y,
                              const VectorXd* sample_weight = nullptr);
    // Copies `previous`'s fitted ensemble (what fit_continued continues) into
    // this model, whose configuration stays its own, with its kept training
    // scores (below).
    void fit_continued_source(const QuarvoBase& previous);

    // The scores a plain fit ended with on its training rows, with those
    // rows, targets and weights: kept when `keep_training_scores` is set for
    // the fit (not with early stopping, whose trees end before the scores'
    // last round). A fit continued from this model on rows, targets and
    // weights equal to these in every bit starts from these scores instead
    // of scoring every tree on the rows again: the same values, since a
    // row's training score is the initial score plus each tree's scaled
    // leaf, added in the order of the rounds, as a prediction sums them.
    // Not part of the model's value (not saved); every fit replaces it.
    struct TrainingScores {
        MatrixXd X;
        VectorXd y;
        VectorXd w;  // empty: no weights
        MatrixXd F;
    };
    std::shared_ptr<const TrainingScores> training_scores;
    // Set by the caller for the next fit: keep its training scores (above).
    bool keep_training_scores = false;

    VectorXd predict_from_trees(const MatrixXd& X, int n_trees) const;
    VectorXd predict_raw(const MatrixXd& X) const;
    // Predictions on the target's scale: raw scores through the loss's
    // inverse link (identity, exp for the log-link losses).
    VectorXd predict(const MatrixXd& X) const;
    // Raw scores of every output (n x n_outputs) after the first n_rounds
    // rounds (all when negative or larger than the rounds built).
    MatrixXd predict_scores(const MatrixXd& X, int n_rounds) const;
    // The initial scores, one per output (init_score, or init_scores for K >= 3).
    std::vector<double> initial_scores() const {
        return n_outputs > 1 ? init_scores : std::vector<double>{init_score};
    }
    // Rounds built: trees / n_outputs.
    int n_rounds_built() const { return static_cast<int>(trees.size()) / std::max(n_outputs, 1); }
    // Throws "Model not fitted" before a fit, and invalid_argument for
    // another column count than the training matrix had.
    void require_prediction_columns(Eigen::Index cols) const;

    // Mean over the trees of each tree's normalised gain importances,
    // rescaled to sum 1 (all zeros when no split gained anything).
    VectorXd feature_importances() const;

    // Number of feature columns of the last training matrix.
    int n_features() const { return static_cast<int>(feature_indices.size()); }

private:
    // The thread count of the running fit, resolved once at its start.
    int fit_threads = 1;
    // Set while fit_continued runs: the fit keeps the ensemble and adds rounds.
    bool continuing_ = false;
    // The interaction sets of the running fit: the configured ones and the
    // set of the columns in none (empty without interaction constraints).
    std::vector<std::vector<int>> interaction_sets_;

    static bool scores_are_for(const TrainingScores& kept, const DataView& X, const VectorXd& y,
                               const VectorXd* w);
    // The fit after its rows are chosen: X_owned is the fit's own copy of
    // X (released once its rows are copied out) or null for a view of the
    // caller's matrix.
    void fit_boosting_from(MatrixXd* X_owned, const DataView& X, VectorXd& y, const VectorXd* sample_weight);
    // The two loops; w_fit: the rows' weights, or none. The plain loop's
    // trees route rows by their codes and `edge_bits` when given (X_fit is
    // then not read and may be empty); n_rows: the training rows; F_start: a
    // continued fit's scores (taken); y_fit: the fit's own targets, released
    // once encoded for one output (the encoding is then a copy).
    // F_end, when given, receives the scores after the last round.
    void fit_plain(const Loss& loss, const MatrixXd& X_fit, Eigen::Index n_rows, const vorrel::EdgeBits* edge_bits,
                   MatrixXd& F_start, VectorXd& y_fit, const VectorXd* w_fit, RoundMonitor& monitor,
                   MatrixXd* F_end = nullptr);
    // y_fit: the fit's own targets, released once the first set is built
    // for one output (the encoding is then a copy).
    void fit_resampled(const Loss& loss, const DataView& X_fit, VectorXd& y_fit, const VectorXd* w_fit,
                       RoundMonitor& monitor);
    // The initial scores of a fit, one per output (init_score, or init_scores for K >= 3).
    void set_init_scores(const std::vector<double>& init);
    vorrel::TreeParams round_tree_params(int round) const;
    // One round: the negative gradients at F (all zeroed when any is not
    // finite), one tree per output on its column, each F column advanced by
    // its tree's scaled output on X. The K trees of a multiclass round are
    // grown side by side on the thread setting.
    // Memory kept from round to round of one fit (nothing a round depends on).
    struct RoundWorkspace {
        MatrixXd G;
        VectorXd g;  // G's one column, for a single output
        // One per run of trees grown side by side (a run grows its trees one
        // after the other), so the buffers held do not grow with the outputs.
        std::vector<vorrel::GrowthWorkspace> runs;
        // When set, the trees route rows by their codes and these bits
        // (X is then not read).
        const vorrel::EdgeBits* edge_bits = nullptr;
    };
    void grow_round(const Loss& loss, int round, const MatrixXd& X, const BinMatrix& codes, const MatrixXd& Y,
                    MatrixXd& F, const VectorXd* w, RoundWorkspace& workspace);
    // A tree on gradients g seeded by tree index `index`, its leaves
    // re-estimated by the loss's leaf rule (targets y, scores F before the
    // tree), and F advanced by its scaled value at the leaf each row reached
    // while it was grown.
    WeakLearner fit_tree(const Loss& loss, int index, const MatrixXd& X, const BinMatrix& codes, const VectorXd& g,
                         ColumnRef y, Eigen::Ref<VectorXd> F, int tree_threads, const VectorXd* w,
                         vorrel::GrowthWorkspace* workspace = nullptr,
                         const vorrel::EdgeBits* edge_bits = nullptr) const;
};

// The regressor: squared error by default, or the loss `config.loss` names.
class QuarvoRegressor : public QuarvoBase {
public:
    explicit QuarvoRegressor(QuarvoConfig cfg) : QuarvoBase(std::move(cfg)) {}
    bool is_classifier() const override { return false; }
};

// Logistic loss on log-odds for targets 0/1; the softmax loss for class
// indices 0 .. K - 1 with K >= 3.
class QuarvoClassifier : public QuarvoBase {
public:
    explicit QuarvoClassifier(QuarvoConfig cfg) : QuarvoBase(std::move(cfg)) {}
    bool is_classifier() const override { return true; }
    // 1 (logistic loss) for targets in {0, 1} or within [0, 1]; K for class
    // indices 0 .. K - 1 with K >= 3 (softmax loss), K the larger of the top
    // index + 1 and min_classes.
    int outputs_for(const VectorXd& y) const override;

    // Classes a fit assumes at least (0: from y alone), for targets drawn from
    // a larger set that may miss its top classes. Not part of the model's value.
    int min_classes = 0;
};

}  // namespace quarvo
