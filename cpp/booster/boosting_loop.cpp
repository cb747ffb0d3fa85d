// The boosting loop: row cap, binning, and the plain and resampled paths.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <numeric>
#include <stdexcept>

#include "booster/quarvo_base.hpp"
#include "booster/resampler.hpp"
#include "booster/softmax.hpp"
#include "concurrency/interrupt.hpp"
#include "concurrency/thread_count.hpp"
#include "portable_algorithms.hpp"
#include "trees/grower.hpp"
#include "trees/predictor.hpp"

namespace quarvo {

namespace {

// True when no entry is NaN or infinite (x - x is NaN exactly for those).
bool all_finite(const double* data, Eigen::Index size) {
    for (Eigen::Index i = 0; i < size; ++i) {
        if (std::isnan(data[i] - data[i])) return false;
    }
    return true;
}

bool all_finite(const MatrixXd& X) { return all_finite(X.data(), X.size()); }
bool all_finite(const VectorXd& v) { return all_finite(v.data(), v.size()); }

bool has_infinity(const MatrixXd& X) { return X.array().isInf().any(); }
bool has_nan(const MatrixXd& X) { return X.array().isNaN().any(); }

// Zeroes the whole gradient vector when any entry is not finite.
void guard_gradients(VectorXd& g) {
    if (!all_finite(g)) g.setZero();
}

// The rows the geometry (partitions, whitening, neighbours, generation) sees:
// it needs a value in every cell, so missing values are completed with their
// column's median there, while the trees keep learning the real rows as they
// are. restore() puts the real rows back into a rebuilt set's kept rows.
class GeometryRows {
public:
    explicit GeometryRows(const MatrixXd& X) : X_(X), missing_(has_nan(X)) {
        if (missing_) completed_ = complete_missing(X);
    }
    const MatrixXd& rows() const { return missing_ ? completed_ : X_; }
    void restore(QuarvoBase::ResampleResult& res) const {
        if (missing_) res.X.topRows(res.red_idx.size()) = X_(res.red_idx, Eigen::all);
    }

private:
    const MatrixXd& X_;
    bool missing_;
    MatrixXd completed_;
};

// The noise guard: a scheduled refit of a fit on n rows is skipped while the
// last noise modulation lies below refit_noise_floor (with automatic noise
// estimation and active automatic expansion).
bool noise_guard_blocks(const QuarvoConfig& cfg, Eigen::Index n, double noise) {
    const bool expand_active = cfg.auto_expand && n < cfg.min_train_samples;
    return cfg.noise_guard && cfg.auto_noise && expand_active && cfg.refit_noise_floor > noise;
}

using Clock = std::chrono::steady_clock;

// The trace record of the refit of round `round`, whose resampling returned R.
QuarvoBase::RefitRecord refit_record(int round, const QuarvoBase::ResampleResult& R, bool adopted) {
    QuarvoBase::RefitRecord record;
    record.round = round;
    record.n_real = static_cast<int>(R.red_idx.size());
    record.n_synthetic = R.n_expanded;
    record.noise_modulation = R.noise_modulation;
    record.adopted = adopted;
    record.stages = R.seconds;
    return record;
}

// A refit's cost runs until the first tree on the new set is due: the new
// set's scores, targets and bin codes (from `rebuild_start`) close it.
void close_refit_record(std::vector<QuarvoBase::RefitRecord>& trace, int round, Clock::time_point refit_start,
                        Clock::time_point rebuild_start) {
    if (trace.empty() || trace.back().round != round) return;
    const auto now = Clock::now();
    trace.back().rebuild = std::chrono::duration<double>(now - rebuild_start).count();
    trace.back().seconds = std::chrono::duration<double>(now - refit_start).count();
}

}  // namespace

vorrel::TreeParams QuarvoBase::round_tree_params(int round) const {
    vorrel::TreeParams p;
    // Depths below 0 behave like 0 (a single leaf); avoid shifting by a negative count.
    p.max_leaves = 2 << std::max(config.max_depth, 0);
    p.min_samples_leaf = config.min_samples_leaf;
    p.max_depth = config.max_depth;
    p.n_threads = fit_threads;
    p.random_state = wrap_add(round, config.random_state);
    p.split_strategy = vorrel::SplitStrategy::Random;
    return p;
}

QuarvoBase::WeakLearner QuarvoBase::grow_round(int round, const MatrixXd& X, const BinMatrix& codes,
                                                const VectorXd& y, VectorXd& F) const {
    VectorXd g = compute_gradients(y, F);
    guard_gradients(g);
    return fit_tree(round, X, codes, g, F);
}

QuarvoBase::WeakLearner QuarvoBase::fit_tree(int index, const MatrixXd& X, const BinMatrix& codes, const VectorXd& g,
                                             Eigen::Ref<VectorXd> F) const {
    vorrel::GrownTree grown = vorrel::grow_tree(X, codes, binner, feature_indices, {}, g, round_tree_params(index));
    WeakLearner wl;
    wl.tree = std::move(grown.tree);
    wl.learning_rate = config.learning_rate;
    // The rows' scores advance by the value of the leaf each row reached
    // while the tree was built: the leaf a descent would find, without one.
    std::vector<double> leaf_value(static_cast<size_t>(wl.tree.n_leaves));
    for (const vorrel::TreeNode& node : wl.tree.nodes) {
        if (node.is_leaf) leaf_value[static_cast<size_t>(node.leaf_id)] = node.value;
    }
    const double lr = wl.learning_rate;
    const VectorXi& leaf_of_row = grown.leaf_of_row;
    for (Eigen::Index r = 0; r < F.size(); ++r) F[r] += lr * leaf_value[static_cast<size_t>(leaf_of_row[r])];
    return wl;
}

void QuarvoBase::fit_boosting(const MatrixXd& X, const VectorXd& y) {
    const Eigen::Index n_in = X.rows();
    const Eigen::Index d = X.cols();
    // Classes count over every row, before the row cap.
    const int outputs = outputs_for(y);

    // 1. Row cap: a seeded draw without replacement.
    MatrixXd X_capped;
    VectorXd y_capped;
    const bool capped = config.max_resample_n > 0 && config.max_resample_n < n_in;
    if (capped) {
        std::vector<Eigen::Index> all(static_cast<size_t>(n_in));
        std::iota(all.begin(), all.end(), Eigen::Index{0});
        std::uint64_t s = seed_bits(config.random_state);
        lcg_step(s);
        // The drawn rows, in draw order.
        const std::vector<Eigen::Index> perm = lcg_draw(std::move(all), static_cast<size_t>(config.max_resample_n), s);
        X_capped = X(perm, Eigen::all);
        y_capped = y(perm);
    }
    const MatrixXd& X_capped_or_all = capped ? X_capped : X;
    const VectorXd& y_capped_or_all = capped ? y_capped : y;

    // Early stopping holds out rows of the (capped) set; the rest is trained on.
    MatrixXd X_kept;
    VectorXd y_kept;
    MatrixXd X_val;
    VectorXd y_val;
    if (config.early_stopping) {
        // The classifier holds out rows class by class.
        const int strata = dynamic_cast<const QuarvoClassifier*>(this) == nullptr ? 0 : std::max(outputs, 2);
        const ValidationSplit split = split_validation_rows(y_capped_or_all, config.validation_fraction,
                                                            config.random_state, strata);
        X_kept = X_capped_or_all(split.train, Eigen::all);
        y_kept = y_capped_or_all(split.train);
        X_val = X_capped_or_all(split.validation, Eigen::all);
        y_val = y_capped_or_all(split.validation);
    }
    const MatrixXd& X_fit = config.early_stopping ? X_kept : X_capped_or_all;
    const VectorXd& y_fit = config.early_stopping ? y_kept : y_capped_or_all;

    const bool resample = config.d_geom_threshold < 1 || config.d_geom_threshold < d;
    if (resample && (has_infinity(X_fit) || !all_finite(y_fit))) {
        // The resampler sorts, ranks and takes medians of features and targets.
        // Missing features (NaN) are completed for it; infinite features and
        // non-finite targets have no place there and are refused.
        throw std::invalid_argument(
            "X must not contain infinity, and y must be finite, when geometry-aware resampling is on; "
            "replace those values or set d_geom_threshold to at least the number of features");
    }

    // 2. Reset.
    trees.clear();
    n_outputs = outputs;
    init_scores.clear();
    // Room for the rounds up front, within reason: a huge n_rounds grows the
    // vector as the rounds come instead of asking for it all at once.
    trees.reserve(static_cast<size_t>(std::clamp(config.n_rounds, 0, 1 << 14)) * static_cast<size_t>(outputs));
    convergence_round = -1;
    rho_trace.clear();
    yw_eff_trace.clear();
    refit_trace.clear();
    train_score.clear();
    validation_score.clear();

    try {
        fit_threads = vorrel::resolve_thread_count(config.n_threads);
        // 3. Features, binned once per fit.
        feature_indices.resize(static_cast<size_t>(d));
        std::iota(feature_indices.begin(), feature_indices.end(), 0);
        // One bin per value on few-valued columns, so that every boundary
        // between two values can be split and is scored as it is made.
        binner.one_bin_per_value = true;
        binner.missing_slot = true;
        binner.n_threads = fit_threads;
        binner.fit(X_fit, config.n_bins);
        X_binned = binner.transform(X_fit);

        RoundMonitor monitor(*this, config.early_stopping ? &X_val : nullptr, config.early_stopping ? &y_val : nullptr,
                             fit_threads);
        if (outputs > 1) {
            if (resample) {
                fit_multiclass_resampled(X_fit, y_fit, monitor);
            } else {
                fit_multiclass_plain(X_fit, y_fit, monitor);
            }
        } else if (resample) {
            fit_resampled(X_fit, y_fit, monitor);
        } else {
            fit_plain(X_fit, y_fit, monitor);
        }
        if (config.early_stopping) {
            // Keep the trees up to the round with the best validation score.
            const int best = monitor.best_rounds();
            trees.erase(trees.begin() + static_cast<std::ptrdiff_t>(best) * outputs, trees.end());
            convergence_round = best;
            train_score = std::move(monitor.train_scores);
            validation_score = std::move(monitor.validation_scores);
        }
    } catch (...) {
        // The previous ensemble is gone: a failed fit must not leave a model that
        // still claims to be fitted and predicts from an emptied ensemble.
        fitted = false;
        throw;
    }
}

void QuarvoBase::fit_plain(const MatrixXd& X_fit, const VectorXd& y_fit, RoundMonitor& monitor) {
    init_score = compute_init_score(y_fit);
    VectorXd F_fit = VectorXd::Constant(X_fit.rows(), init_score);
    monitor.start(init_score, y_fit, F_fit);
    for (int r = 0; r < config.n_rounds; ++r) {
        vorrel::poll_interrupt();
        trees.push_back(grow_round(r, X_fit, X_binned, y_fit, F_fit));
        const WeakLearner& wl = trees.back();
        if (monitor.after_round(r, wl.tree, wl.learning_rate, y_fit, F_fit)) break;
    }
    monitor.finish(static_cast<int>(trees.size()), y_fit, F_fit);
    fitted = true;
}

MatrixXd complete_missing(const MatrixXd& X) {
    MatrixXd out = X;
    std::vector<double> present;
    for (Eigen::Index j = 0; j < X.cols(); ++j) {
        present.clear();
        for (Eigen::Index r = 0; r < X.rows(); ++r) {
            if (!std::isnan(X(r, j))) present.push_back(X(r, j));
        }
        if (present.size() == static_cast<size_t>(X.rows())) continue;
        double median = 0.0;
        if (!present.empty()) {
            const size_t half = present.size() / 2;
            quarvo::portable::nth_element(present.begin(), present.begin() + static_cast<std::ptrdiff_t>(half), present.end());
            median = present[half];
            if (present.size() % 2 == 0) {
                const double lower = *std::max_element(present.begin(), present.begin() + static_cast<std::ptrdiff_t>(half));
                median = lower * 0.5 + median * 0.5;
            }
        }
        for (Eigen::Index r = 0; r < X.rows(); ++r) {
            if (std::isnan(out(r, j))) out(r, j) = median;
        }
    }
    return out;
}

void QuarvoBase::fit_resampled(const MatrixXd& X_fit, const VectorXd& y_fit, RoundMonitor& monitor) {
    const Eigen::Index n = X_fit.rows();
    std::shared_ptr<vorrel::Vorrel> model_handle;
    ResampleCache resample_cache;

    const GeometryRows geometry(X_fit);
    const MatrixXd& X_geom = geometry.rows();

    ResampleResult r0 = do_resample(X_geom, y_fit, 0, model_handle, &resample_cache);
    geometry.restore(r0);
    MatrixXd X_train = std::move(r0.X);
    VectorXd y_train = std::move(r0.y);
    VectorXi red_idx = std::move(r0.red_idx);
    int n_synth = r0.n_expanded;
    double noise = r0.noise_modulation;
    last_noise_modulation = noise;

    init_score = compute_init_score(y_train);
    VectorXd F_train = VectorXd::Constant(X_train.rows(), init_score);
    VectorXd F_fit = VectorXd::Constant(n, init_score);
    monitor.start(init_score, y_fit, F_fit);

    const auto guard_blocks = [&](double current_noise) { return noise_guard_blocks(config, n, current_noise); };
    bool binning_due = true;
    BinMatrix X_train_binned;
    Clock::time_point refit_start;
    Clock::time_point rebuild_start;

    for (int r = 0; r < config.n_rounds; ++r) {
        vorrel::poll_interrupt();
        if (r > 0 && config.refit_interval > 0 && r % config.refit_interval == 0) {
            const VectorXd g_fit = compute_gradients(y_fit, F_fit);
            // Non-finite residuals (an overflowed score) cannot be resampled: keep the current set.
            if (!guard_blocks(noise) && all_finite(g_fit)) {
                // A set of real rows only is X_fit's rows red_idx: it need not
                // be held while the resampler builds the next one.
                if (n_synth == 0) X_train.resize(0, 0);
                refit_start = Clock::now();
                ResampleResult R = do_resample(X_geom, g_fit, r, model_handle, &resample_cache);
                rebuild_start = Clock::now();
                noise = R.noise_modulation;
                last_noise_modulation = noise;
                const bool usable = all_finite(R.X) && all_finite(R.y) && !guard_blocks(noise);
                const RefitRecord record = refit_record(r, R, usable);
                if (usable) {
                    geometry.restore(R);
                    X_train = std::move(R.X);
                    red_idx = std::move(R.red_idx);
                    n_synth = R.n_expanded;
                    const Eigen::Index n_real = red_idx.size();
                    F_train.resize(X_train.rows());
                    for (Eigen::Index i = 0; i < n_real; ++i) F_train[i] = F_fit[red_idx[i]];
                    if (n_synth > 0) {
                        F_train.tail(n_synth) = predict_from_trees(X_train.bottomRows(n_synth), -1);
                    }
                    y_train = targets_from_gradients(R.y, F_train);
                    binning_due = true;
                } else if (n_synth == 0) {
                    X_train = X_fit(red_idx, Eigen::all);
                }
                refit_trace.push_back(record);
            }
        }
        if (binning_due) {
            if (n_synth > 0) {
                X_train_binned = binner.transform(X_train);
            } else {
                X_train_binned = X_binned(red_idx, Eigen::all);
            }
            binning_due = false;
        }
        close_refit_record(refit_trace, r, refit_start, rebuild_start);
        WeakLearner wl = grow_round(r, X_train, X_train_binned, y_train, F_train);
        vorrel::accumulate_trees({{&wl.tree, wl.learning_rate}}, X_fit, F_fit, fit_threads);
        trees.push_back(std::move(wl));
        const WeakLearner& added = trees.back();
        if (monitor.after_round(r, added.tree, added.learning_rate, y_fit, F_fit)) break;
    }
    monitor.finish(static_cast<int>(trees.size()), y_fit, F_fit);
    resample_cache = ResampleCache();
    model_handle.reset();
    fitted = true;
}

}  // namespace quarvo

// ---------------------------------------------------------------------------
// More than two classes: K = n_outputs score columns, one tree per class per
// round on that class's column of the softmax gradient Y - softmax(F).

namespace quarvo {

namespace {

// Zeroes the whole gradient matrix when any entry is not finite.
void guard_gradients(MatrixXd& G) {
    if (!all_finite(G.data(), G.size())) G.setZero();
}

// Row r's geometry target at scores F: the probability mass missed on its
// class, 1 - softmax(F)[r, y_r]; before any tree, 1 - the class's share.
VectorXd missed_mass(const VectorXd& y, const MatrixXd& P) {
    VectorXd s(y.size());
    for (Eigen::Index i = 0; i < y.size(); ++i) s[i] = 1.0 - P(i, static_cast<Eigen::Index>(y[i]));
    return s;
}

MatrixXd scores_from(const std::vector<double>& init, Eigen::Index rows) {
    MatrixXd F(rows, static_cast<Eigen::Index>(init.size()));
    for (Eigen::Index k = 0; k < F.cols(); ++k) F.col(k).setConstant(init[static_cast<std::size_t>(k)]);
    return F;
}

}  // namespace

void QuarvoBase::grow_class_round(int round, const MatrixXd& X, const BinMatrix& codes, const MatrixXd& Y,
                                  MatrixXd& F) {
    const int K = n_outputs;
    MatrixXd G;
    softmax_gradients(Y, F, G);
    guard_gradients(G);
    for (int k = 0; k < K; ++k) {
        // Tree k of round r is tree r * K + k of the ensemble and is seeded by that index.
        const int index = static_cast<int>(static_cast<std::uint32_t>(round) * static_cast<std::uint32_t>(K) +
                                           static_cast<std::uint32_t>(k));
        trees.push_back(fit_tree(index, X, codes, G.col(k), F.col(k)));
    }
}

namespace {

// The last K trees of the ensemble with their shrinkage, class by class.
std::vector<vorrel::ScaledTree> last_round(const std::vector<QuarvoBase::WeakLearner>& trees, int K) {
    std::vector<vorrel::ScaledTree> round;
    for (std::size_t t = trees.size() - static_cast<std::size_t>(K); t < trees.size(); ++t) {
        round.push_back({&trees[t].tree, trees[t].learning_rate});
    }
    return round;
}

}  // namespace

void QuarvoBase::fit_multiclass_plain(const MatrixXd& X_fit, const VectorXd& y_fit, RoundMonitor& monitor) {
    const MatrixXd Y = one_hot(y_fit, n_outputs);
    const VectorXd init = softmax_init_scores(Y);
    init_scores.assign(init.data(), init.data() + init.size());
    MatrixXd F = scores_from(init_scores, X_fit.rows());
    monitor.start(y_fit, F);
    for (int r = 0; r < config.n_rounds; ++r) {
        vorrel::poll_interrupt();
        grow_class_round(r, X_fit, X_binned, Y, F);
        if (monitor.after_round(r, last_round(trees, n_outputs), y_fit, F)) break;
    }
    monitor.finish(n_rounds_built(), y_fit, F);
    fitted = true;
}

void QuarvoBase::fit_multiclass_resampled(const MatrixXd& X_fit, const VectorXd& y_fit, RoundMonitor& monitor) {
    const Eigen::Index n = X_fit.rows();
    const int K = n_outputs;
    std::shared_ptr<vorrel::Vorrel> model_handle;
    ResampleCache resample_cache;
    const GeometryRows geometry(X_fit);
    const MatrixXd& X_geom = geometry.rows();

    // One rebuilt set for all K trees. The geometry sees one target: first
    // the class index scaled to [0, 1] (for two classes, the 0/1 label the
    // binary classifier resamples on), at refits the probability mass each
    // row misses on its class. The synthetic rows get their neighbours'
    // class shares (at refits, their neighbours' K gradients on top of their
    // own predicted probabilities). Real rows keep their classes.
    const MatrixXd Y_fit = one_hot(y_fit, K);
    const VectorXd s0 = y_fit / static_cast<double>(K - 1);

    ResampleResult r0 = do_resample(X_geom, s0, 0, model_handle, &resample_cache, &Y_fit);
    geometry.restore(r0);
    MatrixXd X_train = std::move(r0.X);
    MatrixXd Y_train = std::move(r0.Y);
    VectorXi red_idx = std::move(r0.red_idx);
    int n_synth = r0.n_expanded;
    double noise = r0.noise_modulation;
    last_noise_modulation = noise;

    const VectorXd init = softmax_init_scores(Y_train);
    init_scores.assign(init.data(), init.data() + init.size());
    MatrixXd F_train = scores_from(init_scores, X_train.rows());
    MatrixXd F_fit = scores_from(init_scores, n);
    monitor.start(y_fit, F_fit);

    const auto guard_blocks = [&](double current_noise) { return noise_guard_blocks(config, n, current_noise); };
    bool binning_due = true;
    BinMatrix X_train_binned;
    const int threads = fit_threads;
    Clock::time_point refit_start;
    Clock::time_point rebuild_start;
    for (int r = 0; r < config.n_rounds; ++r) {
        vorrel::poll_interrupt();
        if (r > 0 && config.refit_interval > 0 && r % config.refit_interval == 0) {
            const MatrixXd P_fit = softmax_rows(F_fit);
            const MatrixXd G_fit = Y_fit - P_fit;
            if (!guard_blocks(noise) && all_finite(G_fit.data(), G_fit.size())) {
                if (n_synth == 0) X_train.resize(0, 0);
                refit_start = Clock::now();
                ResampleResult R =
                    do_resample(X_geom, missed_mass(y_fit, P_fit), r, model_handle, &resample_cache, &G_fit);
                rebuild_start = Clock::now();
                noise = R.noise_modulation;
                last_noise_modulation = noise;
                const bool usable = all_finite(R.X) && all_finite(R.Y.data(), R.Y.size()) && !guard_blocks(noise);
                const RefitRecord record = refit_record(r, R, usable);
                if (usable) {
                    geometry.restore(R);
                    X_train = std::move(R.X);
                    red_idx = std::move(R.red_idx);
                    n_synth = R.n_expanded;
                    const Eigen::Index n_real = red_idx.size();
                    F_train.resize(X_train.rows(), K);
                    Y_train.resize(X_train.rows(), K);
                    for (Eigen::Index i = 0; i < n_real; ++i) {
                        F_train.row(i) = F_fit.row(red_idx[i]);
                        Y_train.row(i) = Y_fit.row(red_idx[i]);
                    }
                    if (n_synth > 0) {
                        F_train.bottomRows(n_synth) = predict_scores(X_train.bottomRows(n_synth), -1);
                        // Targets whose gradient at the synthetic rows' scores is their neighbours' gradient.
                        Y_train.bottomRows(n_synth) =
                            softmax_rows(F_train.bottomRows(n_synth)) + R.Y.bottomRows(n_synth);
                    }
                    binning_due = true;
                } else if (n_synth == 0) {
                    X_train = X_fit(red_idx, Eigen::all);
                }
                refit_trace.push_back(record);
            }
        }
        if (binning_due) {
            X_train_binned = n_synth > 0 ? binner.transform(X_train) : BinMatrix(X_binned(red_idx, Eigen::all));
            binning_due = false;
        }
        close_refit_record(refit_trace, r, refit_start, rebuild_start);
        grow_class_round(r, X_train, X_train_binned, Y_train, F_train);
        const std::vector<vorrel::ScaledTree> round = last_round(trees, K);
        for (int k = 0; k < K; ++k) {
            vorrel::accumulate_trees({round[static_cast<std::size_t>(k)]}, X_fit, F_fit.col(k), threads);
        }
        if (monitor.after_round(r, round, y_fit, F_fit)) break;
    }
    monitor.finish(n_rounds_built(), y_fit, F_fit);
    resample_cache = ResampleCache();
    model_handle.reset();
    fitted = true;
}

}  // namespace quarvo
