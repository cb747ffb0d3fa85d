// Rebuilding the boosting training set between rounds: the partitioning
// model, the noise estimate, the kept real rows and the labelled synthetic
// rows. The counts and the partitioning configuration of one resampling are
// separate functions so that each rule can be checked on its own.
#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include "common.hpp"
#include "config/quarvo_config.hpp"
#include "partitioning/vorrel_config.hpp"
#include "resampling/noise_neighbours.hpp"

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
// the single-target corrections of the synthetic rows do not apply.
// `knn_scratch` is reusable storage for the neighbour search.
ResampleResult resample_training_set(const QuarvoConfig& cfg, const MatrixXd& X, const VectorXd& y, int round,
                                     std::shared_ptr<vorrel::Vorrel>& model, ResampleCache* cache,
                                     MatrixXd& knn_scratch, ResampleTraces& traces,
                                     const MatrixXd* output_targets = nullptr);

// The resampling of one fit: owns the partitioning model (which survives
// from refit to refit), the shared cache, the neighbour-search scratch, the
// traces and the per-refit records. Released at the end of the fit.
class Resampler {
public:
    explicit Resampler(QuarvoConfig cfg) : config_(std::move(cfg)) {}

    // The first training set (round 0) or a refit's, around targets y.
    ResampleResult resample(const MatrixXd& X, const VectorXd& y, int round,
                            const MatrixXd* output_targets = nullptr);

    // Refit bookkeeping: a refit starts (its clock), its resampling came
    // back as R and was adopted or discarded, and the first tree on the set
    // is due (which closes the record with the rebuild's cost).
    void start_refit();
    void record_refit(int round, const ResampleResult& R, bool adopted);
    void close_refit(int round);

    ResampleTraces traces;
    std::vector<RefitRecord> refit_trace;

private:
    using Clock = std::chrono::steady_clock;
    QuarvoConfig config_;
    std::shared_ptr<vorrel::Vorrel> model_;
    ResampleCache cache_;
    MatrixXd knn_scratch_;
    Clock::time_point refit_start_;
    Clock::time_point rebuild_start_;
};

}  // namespace quarvo
