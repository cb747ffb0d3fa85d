// The boosting model: configuration, ensemble, binner and diagnostics.
#pragma once

#include <algorithm>
#include <memory>
#include <shared_mutex>
#include <vector>

#include "booster/early_stopping.hpp"
#include "booster/quarvo_config.hpp"
#include "common.hpp"
#include "trees/binner.hpp"
#include "trees/grower.hpp"
#include "trees/partition_tree.hpp"

namespace vorrel {
class Vorrel;
}

namespace quarvo {

struct ResampleCache;

class QuarvoBase {
public:
    // One boosting round's tree and the shrinkage it was trained with.
    struct WeakLearner {
        vorrel::PartitionTree tree;
        double learning_rate = 0.0;
    };

    // Seconds spent in each stage of one resampling.
    struct ResampleSeconds {
        double partitioning = 0.0;  // fitting or refitting the partitioning model
        double noise = 0.0;         // the noise modulation estimate
        double reduction = 0.0;     // choosing the kept real rows
        double generation = 0.0;    // synthetic rows, their targets and corrections
        double assembly = 0.0;      // gathering the kept rows into the new set
    };

    // One resampling's training set: kept real rows first, synthetic rows last.
    struct ResampleResult {
        MatrixXd X;
        VectorXd y;
        // With per-output targets handed to the resampling: their rows for the
        // kept rows, and for each synthetic row their averages over its
        // neighbours (one column per output).
        MatrixXd Y;
        VectorXi red_idx;
        double noise_modulation = 1.0;
        int n_expanded = 0;
        ResampleSeconds seconds;
    };

    // What one refit of the training set did and what it cost. A diagnostic
    // of the last fit, not part of the saved model.
    struct RefitRecord {
        int round = 0;
        int n_real = 0;       // real rows kept
        int n_synthetic = 0;  // synthetic rows added
        double noise_modulation = 1.0;
        bool adopted = false;  // false when the new set was discarded
        double seconds = 0.0;  // the whole refit, stages and rebuild
        ResampleSeconds stages;
        double rebuild = 0.0;  // scores, targets and bin codes of the adopted set
    };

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
    mutable MatrixXd knn_buffer;
    vorrel::Binner binner;
    BinMatrix X_binned;
    std::vector<int> feature_indices;
    // Serialises callers that share this model across threads: shared for
    // predictions and reads, exclusive for fit and import. Not part of the
    // model's value.
    mutable std::shared_mutex access;
    // Called on the fitting thread about every tenth of the rounds and at the
    // end of a fit when set. Not part of the model's value.
    ProgressFn progress;

    explicit QuarvoBase(QuarvoConfig cfg);
    virtual ~QuarvoBase();
    QuarvoBase(const QuarvoBase&) = delete;
    QuarvoBase& operator=(const QuarvoBase&) = delete;

    virtual double compute_init_score(const VectorXd& y) const = 0;
    // Negative gradient of the loss at the raw scores.
    virtual VectorXd compute_gradients(const VectorXd& y, const VectorXd& raw) const = 0;
    // Targets whose negative gradient at `raw` is `g`.
    virtual VectorXd targets_from_gradients(const VectorXd& g, const VectorXd& raw) const;
    // Mean loss of raw scores against targets (half squared error; log-loss):
    // what early stopping and the progress reports measure.
    virtual double loss(const VectorXd& y, const VectorXd& raw) const = 0;
    // Raw-score columns a fit on targets y trains (see n_outputs). Throws
    // std::invalid_argument for targets the loss cannot take.
    virtual int outputs_for(const VectorXd& y) const;

    QuarvoBase& fit(const Eigen::Ref<const MatrixXd>& X, const Eigen::Ref<const VectorXd>& y);
    // fit for a caller that hands over its own copies (no further copy is made).
    QuarvoBase& fit_owned(MatrixXd X, VectorXd y);
    void fit_boosting(const MatrixXd& X, const VectorXd& y);

    // Rebuilds the training set around targets y. `cache`, when given,
    // carries what the resamplings of one fit share (structures over the
    // partitioning model's rows) from call to call. With `output_targets`
    // (one row per row of X), the result's Y carries them for the new rows.
    ResampleResult do_resample(const MatrixXd& X, const VectorXd& y, int round,
                               std::shared_ptr<vorrel::Vorrel>& model, ResampleCache* cache = nullptr,
                               const MatrixXd* output_targets = nullptr);
    VectorXd knn_assign_y(const MatrixXd& Q, const MatrixXd& R, const VectorXd& t) const;

    VectorXd predict_from_trees(const MatrixXd& X, int n_trees) const;
    VectorXd predict_raw(const MatrixXd& X) const;
    // Raw scores of every output (n x n_outputs) after the first n_rounds
    // rounds (all when negative or larger than the rounds built).
    MatrixXd predict_scores(const MatrixXd& X, int n_rounds) const;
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

    void fit_plain(const MatrixXd& X_fit, const VectorXd& y_fit, RoundMonitor& monitor);
    void fit_resampled(const MatrixXd& X_fit, const VectorXd& y_fit, RoundMonitor& monitor);
    // The multiclass loop (n_outputs >= 3 classes, y holding class indices).
    void fit_multiclass_plain(const MatrixXd& X_fit, const VectorXd& y_fit, RoundMonitor& monitor);
    void fit_multiclass_resampled(const MatrixXd& X_fit, const VectorXd& y_fit, RoundMonitor& monitor);
    // One multiclass round: the K gradients at F (guarded), one tree per
    // class on its column, F's columns advanced by their trees on X.
    void grow_class_round(int round, const MatrixXd& X, const BinMatrix& codes, const MatrixXd& Y, MatrixXd& F);
    vorrel::TreeParams round_tree_params(int round) const;
    // One round: gradients at F (guarded), a tree on them cut at the binner's edges,
    // and F advanced by the tree's scaled output on X.
    WeakLearner grow_round(int round, const MatrixXd& X, const BinMatrix& codes, const VectorXd& y, VectorXd& F) const;
    // A tree on gradients g seeded by tree index `index`, and F advanced by
    // its scaled value at the leaf each row reached while it was grown.
    WeakLearner fit_tree(int index, const MatrixXd& X, const BinMatrix& codes, const VectorXd& g,
                         Eigen::Ref<VectorXd> F) const;
};

// Squared error on the raw score.
class QuarvoRegressor : public QuarvoBase {
public:
    explicit QuarvoRegressor(QuarvoConfig cfg) : QuarvoBase(std::move(cfg)) {}
    double compute_init_score(const VectorXd& y) const override;
    VectorXd compute_gradients(const VectorXd& y, const VectorXd& raw) const override;
    double loss(const VectorXd& y, const VectorXd& raw) const override;
};

// Logistic loss on log-odds for targets 0/1; the softmax loss for class
// indices 0 .. K - 1 with K >= 3.
class QuarvoClassifier : public QuarvoBase {
public:
    explicit QuarvoClassifier(QuarvoConfig cfg) : QuarvoBase(std::move(cfg)) {}
    double compute_init_score(const VectorXd& y) const override;
    VectorXd compute_gradients(const VectorXd& y, const VectorXd& raw) const override;
    VectorXd targets_from_gradients(const VectorXd& g, const VectorXd& raw) const override;
    double loss(const VectorXd& y, const VectorXd& raw) const override;
    // 1 (logistic loss) for targets in {0, 1} or within [0, 1]; K for class
    // indices 0 .. K - 1 with K >= 3 (softmax loss), K the larger of the top
    // index + 1 and min_classes.
    int outputs_for(const VectorXd& y) const override;

    // Classes a fit assumes at least (0: from y alone), for targets drawn from
    // a larger set that may miss its top classes. Not part of the model's value.
    int min_classes = 0;
};

// X with every NaN replaced by the median of its column's other values (0 for
// a column without any).
MatrixXd complete_missing(const MatrixXd& X);

// Logistic function 1 / (1 + exp(-s)).
inline double sigmoid(double s) { return 1.0 / (1.0 + std::exp(-s)); }

}  // namespace quarvo
