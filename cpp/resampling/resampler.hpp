// Rebuilding the boosting training set between rounds: the partitioning
// model, the noise estimate, the kept real rows and the labelled synthetic
// rows. The counts and the partitioning configuration of one resampling are
// separate functions so that each rule can be checked on its own.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "common.hpp"
#include "config/quarvo_config.hpp"
#include "losses/loss.hpp"
#include "partitioning/vorrel_config.hpp"
#include "resampling/noise_neighbours.hpp"
#include "trees/binner.hpp"

namespace vorrel {
class Vorrel;
}

namespace quarvo {

// What the resamplings of one fit share: structures over the partitioning
// model's standardised rows, which stay the same from refit to refit. Built
// at first use; rebuilt if a different model comes along (the cache keeps the
// model it was built for alive, so that one can never be mistaken for another).
struct ResampleCache {
    std::shared_ptr<const vorrel::Vorrel> model;
    std::unique_ptr<NoiseNeighbours> noise_index;
};

// Rows from which the noise estimate's neighbours come from an index rather
// than a scan over all rows.
constexpr int kNoiseIndexMinRows = 2048;

// Partitioning-model configuration built from the booster's fields for `round`.
vorrel::VorrelConfig resample_vorrel_config(const QuarvoConfig& cfg, int round);

// Real rows to keep out of n, given the noise modulation and the (absolute) targets.
int resample_keep_count(const QuarvoConfig& cfg, const VectorXd& y, double noise_modulation);

// Synthetic rows to ask for, given n input rows and n_red kept rows.
int resample_expand_count(const QuarvoConfig& cfg, int n, int n_red, double noise_modulation);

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
    // With row weights handed to the resampling: the kept rows' weights, and
    // for each synthetic row the weight of its nearest kept row (the first
    // neighbour whose target it receives). Empty otherwise.
    VectorXd w;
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

// The per-refit traces of the partitioning target's label weight.
struct ResampleTraces {
    std::vector<double> rho;     // |corr(geometry, residuals)| per refit
    std::vector<double> yw_eff;  // the label weight used per refit
};

// Rebuilds the training set around targets y: fits `model` when it is empty
// or unfitted, otherwise refits it on y (appending to `traces`). `cache`,
// when given, carries what the resamplings of one fit share (structures over
// the partitioning model's rows) from call to call. With `output_targets`
// (one row per row of X), the result's Y carries them for the new rows, and
// the single-target corrections of the synthetic rows do not apply. With
// `row_weights` (one per row of X) the result's w carries the new rows'
// weights; the geometry itself never sees them.
// `knn_scratch` is reusable storage for the neighbour search.
// Without `kept_values`, a result without synthetic rows leaves X empty
// (0 rows): its rows are X's rows red_idx, which the caller need not have
// copied.
ResampleResult resample_training_set(const QuarvoConfig& cfg, const DataView& X, const VectorXd& y, int round,
                                     std::shared_ptr<vorrel::Vorrel>& model, ResampleCache* cache,
                                     MatrixXd& knn_scratch, ResampleTraces& traces,
                                     const MatrixXd* output_targets = nullptr,
                                     const VectorXd* row_weights = nullptr, bool kept_values = true);

// X with every NaN replaced by the median of its column's other values (0 for
// a column without any).
MatrixXd complete_missing(const DataView& X);

// What the boosting trees learn between two refits: the kept real rows first
// (fit rows red_idx), the synthetic rows last, with their bin codes, targets
// in the loss's encoding, weights (empty without row weights) and scores.
// Every set the Resampler hands out holds as its first red_idx.size() rows
// the fit rows red_idx (pairwise distinct), bit for bit: rows whose missing
// values were completed for the geometry are restored; synthetic rows follow.
struct TrainingSet {
    // The rows' values; empty for a set of kept rows only when the fit rows
    // have edge bits: the trees route such a set by its codes and edge_bits.
    MatrixXd X;
    BinMatrix codes;
    vorrel::EdgeBits edge_bits;  // the kept rows' (see above), or empty
    MatrixXd Y;
    VectorXd w;
    VectorXi red_idx;
    int n_synthetic = 0;
    MatrixXd F;  // the current model's scores for the rows
};

// The resampling of one fit, and every rule of its refits: the schedule
// (every refit_interval rounds), the noise guard, the completion of missing
// values for the geometry, the re-targeting of the rebuilt rows and the
// per-refit records. Owns the partitioning model (which survives from refit
// to refit), the shared cache and the neighbour-search scratch; released at
// the end of the fit. The booster asks it for the training set and nothing
// else: first() before round 0, next() before every later round.
class Resampler {
public:
    // Scores of the current model for the rows of a matrix (one column per output).
    using Scorer = std::function<MatrixXd(const MatrixXd&)>;

    explicit Resampler(QuarvoConfig cfg);
    // For a fit: the fit rows (a view of a matrix that outlives the
    // resampler, read in either storage order), their targets as given and
    // in the loss's encoding, their weights (or null); all outlive the
    // resampler, as do the booster's binner and the fit rows' codes. The
    // targets as given are read after first() only by a loss that carries
    // output targets (the caller may release them otherwise).
    // fit_edge_bits, when given (routable, the fit rows'), lets sets of kept
    // rows drop their values: they carry their rows' edge bits instead.
    Resampler(QuarvoConfig cfg, const Loss& loss, const DataView& X_fit, const VectorXd& y_fit,
              const MatrixXd& Y_fit, const VectorXd* w_fit, const vorrel::Binner& binner, const BinMatrix& fit_codes,
              int n_threads, const vorrel::EdgeBits* fit_edge_bits = nullptr);
    ~Resampler();
    Resampler(const Resampler&) = delete;
    Resampler& operator=(const Resampler&) = delete;

    // The first training set (round 0) around the targets; its scores are
    // the loss's initial scores, returned in `init`.
    TrainingSet first(std::vector<double>& init);
    // Before round r > 0: when a refit is due, allowed by the guard and the
    // scores F_fit of the fit rows are finite, rebuilds `set` around the
    // loss's signal at F_fit. Returns true when a new set was adopted (with
    // its scores: F_fit's for kept rows, `score`'s for synthetic rows).
    // F_fit holds the fit rows' current scores: a set of kept rows only that
    // the refit discards takes its scores from there again.
    bool next(int round, const MatrixXd& F_fit, const Scorer& score, TrainingSet& set);
    // Whether a refit is scheduled before round r (every refit_interval
    // rounds from the first): the rounds at which next() reads F_fit.
    bool refit_due(int round) const;
    // The noise modulation of the last resampling.
    double noise_modulation() const { return noise_; }

    // One resampling around targets y (round 0: fits the partitioning model;
    // later: refits it), without the refit rules.
    ResampleResult resample(const DataView& X, const VectorXd& y, int round, const MatrixXd* output_targets = nullptr,
                            const VectorXd* row_weights = nullptr);

    ResampleTraces traces;
    std::vector<RefitRecord> refit_trace;

private:
    struct FitRows;
    using Clock = std::chrono::steady_clock;
    bool guard_blocks(double noise) const;
    // Gathers or bins the set's codes.
    void bin(TrainingSet& set) const;
    QuarvoConfig config_;
    std::unique_ptr<FitRows> fit_;
    std::shared_ptr<vorrel::Vorrel> model_;
    ResampleCache cache_;
    MatrixXd knn_scratch_;
    double noise_ = 1.0;
};

}  // namespace quarvo
