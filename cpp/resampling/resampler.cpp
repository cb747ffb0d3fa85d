// Rebuilds the boosting training set between rounds: fit or refit the
// partitioning model, keep representative real rows, add labelled synthetic rows.
#include "resampling/resampler.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "resampling/knn.hpp"
#include "resampling/noise.hpp"
#include "resampling/refit_target.hpp"
#include "resampling/synthetic_corrections.hpp"
#include "concurrency/interrupt.hpp"
#include "concurrency/parallel_for.hpp"
#include "concurrency/thread_count.hpp"
#include "partitioning/vorrel.hpp"
#include "reduction/orthant.hpp"
#include "portable_algorithms.hpp"

namespace quarvo {

namespace {

// trunc(x) as an int, saturating instead of overflowing; NaN gives 0.
int trunc_to_int(double x) {
    if (!(x == x)) return 0;
    if (x >= static_cast<double>(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
    if (x <= static_cast<double>(std::numeric_limits<int>::min())) return std::numeric_limits<int>::min();
    return static_cast<int>(std::trunc(x));
}

// The partitioning model's variant for a partitioner text: "fastvorrel" and
// "fastlumo" are one variant; an unknown text selects the default.
int partitioner_value(const std::string& s) {
    static const int kVariantOfGroup[] = {0, 1, 2, 2, 3};
    const int group = text_spelling_group("partitioner", s);
    return group < 0 ? 0 : kVariantOfGroup[group];
}

// Seconds since `from`; restarts `from` at now.
double lap(std::chrono::steady_clock::time_point& from) {
    const auto now = std::chrono::steady_clock::now();
    const double s = std::chrono::duration<double>(now - from).count();
    from = now;
    return s;
}

// Appends to the kept rows' weights w one weight per synthetic row: that of
// its nearest kept row.
void append_nearest_weights(VectorXd& w, const VectorXi& nearest) {
    const Eigen::Index n_red = w.size();
    w.conservativeResize(n_red + nearest.size());
    for (Eigen::Index i = 0; i < nearest.size(); ++i) w[n_red + i] = w[nearest[i]];
}

}  // namespace

vorrel::VorrelConfig resample_vorrel_config(const QuarvoConfig& cfg, int round) {
    vorrel::VorrelConfig v;
    v.n_partitions = cfg.vorrel_n_partitions >= 1 ? cfg.vorrel_n_partitions : 50;
    v.min_samples_leaf = cfg.vorrel_min_samples_leaf >= 1 ? cfg.vorrel_min_samples_leaf : 20;
    v.max_depth = 10;
    v.n_bins = 16;
    v.n_threads = vorrel::resolve_thread_count(cfg.n_threads);
    v.random_state = wrap_add(cfg.random_state, round);
    v.y_weight = static_cast<float>(cfg.y_weight);
    v.blend_cross_term = cfg.blend_cross_term;
    v.auto_tune = !(cfg.vorrel_n_partitions >= 1);
    // cfg.bandwidth is not handed on: every partition's generative model
    // takes its own bandwidth, n^(-1/(d+4)).
    v.split_strategy = vorrel::SplitStrategy::Best;
    v.keep_training_rows = false;
    v.partitioner = partitioner_value(cfg.partitioner);
    // Unrecognised texts select the default strategy rather than failing.
    v.generation_strategy =
        vorrel::lookup_generation_strategy(cfg.generation_strategy).value_or(vorrel::GenerationStrategy::Epanechnikov);
    return v;
}

int resample_keep_count(const QuarvoConfig& cfg, const VectorXd& y, double nm) {
    const Eigen::Index n = y.size();
    const double eff_ratio = std::min(1.0, (1.0 - cfg.reduce_ratio) * (1.0 - nm) + cfg.reduce_ratio);
    int n_keep = std::max(10, trunc_to_int(eff_ratio * static_cast<double>(n)));
    if (cfg.adaptive_reduce_ratio && n >= 11) {
        std::vector<double> a(static_cast<size_t>(n));
        for (Eigen::Index i = 0; i < n; ++i) a[static_cast<size_t>(i)] = std::abs(y[i]);
        const auto mid = static_cast<std::ptrdiff_t>(n / 2);
        quarvo::portable::nth_element(a.begin(), a.begin() + mid, a.end());
        const double med = a[static_cast<size_t>(mid)];
        const auto i90 = static_cast<std::ptrdiff_t>(0.9 * static_cast<double>(n));
        quarvo::portable::nth_element(a.begin(), a.begin() + i90, a.end());
        const double q90 = a[static_cast<size_t>(i90)];
        const double tail = (q90 / (med + 1e-12) - 1.5) / 20.0;
        if (tail < 0) {
            n_keep = trunc_to_int(eff_ratio * static_cast<double>(n));
        } else {
            const double r = eff_ratio + std::min(tail, 0.15);
            n_keep = r > 1.0 ? static_cast<int>(n) : trunc_to_int(r * static_cast<double>(n));
        }
        n_keep = std::max(10, n_keep);
    }
    return n_keep;
}

int resample_expand_count(const QuarvoConfig& cfg, int n, int n_red, double nm) {
    const double factor = std::max(0.1, nm);
    if (cfg.auto_expand && n < cfg.min_train_samples && cfg.expand_ratio == 0.0 && n_red < cfg.min_train_samples) {
        const long long target = std::min<long long>(cfg.min_train_samples, std::max<long long>(5LL * n, 1000));
        return trunc_to_int(static_cast<double>(target - n_red) * factor);
    }
    if (cfg.expand_ratio > 0) return trunc_to_int(cfg.expand_ratio * static_cast<double>(n) * factor);
    return 0;
}

namespace {

// The rows `idx` of X, in that order: each column gathered on its own, the
// columns spread over the threads (a plain copy, the same at any count).
MatrixXd gather_rows(const DataView& X, const VectorXi& idx, int n_threads) {
    MatrixXd out(idx.size(), X.cols());
    vorrel::parallel_for(X.cols(), n_threads, 1, [&](std::ptrdiff_t j0, std::ptrdiff_t j1) {
        for (std::ptrdiff_t j = j0; j < j1; ++j) {
            const double* from = X.data() + j * X.outerStride();
            const Eigen::Index step = X.innerStride();
            double* to = out.col(j).data();
            for (Eigen::Index i = 0; i < idx.size(); ++i) to[i] = from[idx[i] * step];
        }
    });
    return out;
}

// The scores of a set's kept rows, F_fit's rows red_idx, with room for
// `extra` rows after them.
MatrixXd kept_scores(const MatrixXd& F_fit, const VectorXi& red_idx, Eigen::Index extra) {
    MatrixXd F(red_idx.size() + extra, F_fit.cols());
    for (Eigen::Index i = 0; i < red_idx.size(); ++i) F.row(i) = F_fit.row(red_idx[i]);
    return F;
}

// The edge bits of rows idx of `bits`, row i of the result being row idx[i].
vorrel::EdgeBits gather_edge_bits(const vorrel::EdgeBits& bits, const VectorXi& idx, int n_threads) {
    vorrel::EdgeBits out;
    out.n_rows = idx.size();
    out.words = static_cast<std::size_t>((out.n_rows + 63) / 64);
    out.has_missing = bits.has_missing;
    out.has_infinity = bits.has_infinity;
    const std::size_t columns = bits.has_missing.size();
    out.bits.assign(columns * out.words, 0);
    // A word of the result on one thread: threads never share a word.
    vorrel::parallel_for(static_cast<std::ptrdiff_t>(out.words), n_threads, 1 << 8,
                         [&](std::ptrdiff_t w0, std::ptrdiff_t w1) {
                             for (std::size_t j = 0; j < columns; ++j) {
                                 const std::uint64_t* from = bits.column(j);
                                 std::uint64_t* to = out.bits.data() + j * out.words;
                                 for (std::ptrdiff_t w = w0; w < w1; ++w) {
                                     std::uint64_t word = 0;
                                     const Eigen::Index first = static_cast<Eigen::Index>(w) * 64;
                                     const Eigen::Index last = std::min<Eigen::Index>(first + 64, out.n_rows);
                                     for (Eigen::Index i = first; i < last; ++i) {
                                         const auto r = static_cast<std::size_t>(idx[i]);
                                         word |= ((from[r >> 6] >> (r & 63)) & 1U) << (i - first);
                                     }
                                     to[w] = word;
                                 }
                             }
                         });
    return out;
}

}  // namespace

ResampleResult resample_training_set(const QuarvoConfig& config, const DataView& X, const VectorXd& y, int round,
                                     std::shared_ptr<vorrel::Vorrel>& model, ResampleCache* cache,
                                     MatrixXd& knn_scratch, ResampleTraces& traces,
                                     const MatrixXd* output_targets, const VectorXd* row_weights, bool kept_values) {
    const auto n = static_cast<int>(X.rows());
    const bool needs_fit = !model || !model->fitted;
    ResampleSeconds seconds;
    auto clock = std::chrono::steady_clock::now();

    if (needs_fit) {
        auto fresh = std::make_shared<vorrel::Vorrel>(resample_vorrel_config(config, round));
        fresh->fit(X, VectorXd(y), std::nullopt);
        model = std::move(fresh);
    } else {
        refit_partitioning_model(*model, y, config, traces.rho, traces.yw_eff);
    }
    seconds.partitioning = lap(clock);
    vorrel::poll_interrupt();
    const vorrel::Vorrel& vm = *model;
    const int seed = wrap_add(config.random_state, round);

    NoiseNeighbours* noise_index = nullptr;
    if (cache != nullptr && config.auto_noise && vm.X_z.rows() >= kNoiseIndexMinRows) {
        if (cache->model != model || !cache->noise_index) {
            cache->model = model;
            cache->noise_index = std::make_unique<NoiseNeighbours>(vm.X_z);
        }
        noise_index = cache->noise_index.get();
    }
    const double nm = config.auto_noise ? estimate_noise_modulation(vm.X_z, y, 10, seed,
                                                                    vorrel::resolve_thread_count(config.n_threads),
                                                                    noise_index)
                                        : 1.0;
    const int n_keep = resample_keep_count(config, y, nm);
    seconds.noise = lap(clock);
    vorrel::poll_interrupt();

    std::vector<int> red;
    if (config.reduce_method == "orthant_stratified") {
        red = vorrel::orthant_stratified(vm.X_z, y, n_keep, seed);
    } else {
        const std::string method = config.reduce_method.empty() ? "variance" : config.reduce_method;
        red = vm.reduce_indices(n_keep, std::nullopt, method, config.variance_weighted, std::nullopt);
    }

    seconds.reduction = lap(clock);

    ResampleResult result;
    result.red_idx = Eigen::Map<const VectorXi>(red.data(), static_cast<Eigen::Index>(red.size()));
    const auto n_red = static_cast<int>(result.red_idx.size());
    const int n_expand = resample_expand_count(config, n, n_red, nm);
    // The kept rows' values, unless the caller reads them from X itself and
    // no synthetic row will be stacked under them.
    MatrixXd X_red = kept_values || n_expand > 0
                         ? gather_rows(X, result.red_idx, vorrel::resolve_thread_count(config.n_threads))
                         : MatrixXd(0, X.cols());
    VectorXd y_red = y(result.red_idx);
    result.noise_modulation = nm;
    seconds.assembly = lap(clock);

    vorrel::poll_interrupt();
    const std::string strategy = config.generation_strategy.empty() ? "epanechnikov" : config.generation_strategy;
    MatrixXd X_syn;
    if (n_expand > 0) X_syn = vm.expand(n_expand, config.variance_weighted, std::nullopt, strategy, false);

    if (output_targets != nullptr) result.Y = (*output_targets)(result.red_idx, Eigen::all);
    if (row_weights != nullptr) result.w = (*row_weights)(result.red_idx);
    if (n_expand <= 0 || X_syn.rows() == 0) {
        result.X = std::move(X_red);
        result.y = std::move(y_red);
        result.n_expanded = 0;
        seconds.generation = lap(clock);
        result.seconds = seconds;
        return result;
    }

    vorrel::poll_interrupt();
    const MatrixXd Z_red = vm.X_z(result.red_idx, Eigen::all);
    const MatrixXd Z_syn = vm.to_z(X_syn);
    if (output_targets != nullptr) {
        // Per-output targets: one neighbour search per synthetic row, one
        // average per output. The single-target corrections do not apply.
        VectorXi nearest;
        const MatrixXd Y_syn = knn_assign_target_columns(Z_syn, Z_red, result.Y, knn_scratch,
                                                         vorrel::resolve_thread_count(config.n_threads),
                                                         row_weights != nullptr ? &nearest : nullptr);
        if (row_weights != nullptr) append_nearest_weights(result.w, nearest);
        seconds.generation = lap(clock);
        const auto n_syn = static_cast<int>(X_syn.rows());
        result.X.resize(n_red + n_syn, X.cols());
        result.X.topRows(n_red) = X_red;
        result.X.bottomRows(n_syn) = X_syn;
        result.y = std::move(y_red);
        MatrixXd Y(n_red + n_syn, result.Y.cols());
        Y.topRows(n_red) = result.Y;
        Y.bottomRows(n_syn) = Y_syn;
        result.Y = std::move(Y);
        result.n_expanded = n_syn;
        seconds.assembly += lap(clock);
        result.seconds = seconds;
        return result;
    }
    VectorXi nearest;
    VectorXd y_syn = knn_assign_targets(Z_syn, Z_red, y_red, knn_scratch, vorrel::resolve_thread_count(config.n_threads),
                                        row_weights != nullptr ? &nearest : nullptr);
    if (row_weights != nullptr) append_nearest_weights(result.w, nearest);
    if (config.syn_partition_correct) syn_partition_correction(vm, y_syn, X_syn, result.red_idx, y_red);
    if (!needs_fit && config.residual_correct_lambda > 0) {
        const VectorXi P_syn = vm.apply(X_syn);
        residual_correction(vm.X_z, y, vm.partition_ids, config.residual_correct_lambda, Z_syn, P_syn, y_syn);
    }

    seconds.generation = lap(clock);
    const auto n_syn = static_cast<int>(X_syn.rows());
    result.X.resize(n_red + n_syn, X.cols());
    result.X.topRows(n_red) = X_red;
    result.X.bottomRows(n_syn) = X_syn;
    result.y.resize(n_red + n_syn);
    result.y.head(n_red) = y_red;
    result.y.tail(n_syn) = y_syn;
    result.n_expanded = n_syn;
    seconds.assembly += lap(clock);
    result.seconds = seconds;
    return result;
}

MatrixXd complete_missing(const DataView& X) {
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
            quarvo::portable::nth_element(present.begin(), present.begin() + static_cast<std::ptrdiff_t>(half),
                                          present.end());
            median = present[half];
            if (present.size() % 2 == 0) {
                const double lower =
                    *std::max_element(present.begin(), present.begin() + static_cast<std::ptrdiff_t>(half));
                median = lower * 0.5 + median * 0.5;
            }
        }
        for (Eigen::Index r = 0; r < X.rows(); ++r) {
            if (std::isnan(out(r, j))) out(r, j) = median;
        }
    }
    return out;
}

// The fit's rows and what the refits need of the fit. The geometry
// (partitions, whitening, neighbours, generation) needs a value in every
// cell, so missing values are completed with their column's median there,
// while the trees keep learning the real rows as they are: restore() puts
// the real rows back into a rebuilt set's kept rows.
struct Resampler::FitRows {
    const Loss& loss;
    DataView X;
    const VectorXd& y;
    const MatrixXd& Y;
    const VectorXd* w;
    const vorrel::Binner& binner;
    const BinMatrix& codes;
    const vorrel::EdgeBits* edge_bits;  // the fit rows', or null
    int n_threads;
    bool missing;
    MatrixXd completed;
    // With one output the resampler carries the one target the geometry
    // sees (the targets first, the loss's resample signal at refits). A loss
    // with several outputs has it carry the output targets beside the
    // geometry's own target (see Loss::carries_output_targets).
    bool carried;

    // Per fit row, whether all its geometry values are finite (filled only
    // when sets may come without their kept rows' values).
    std::vector<char> finite_row;

    DataView geometry_rows() const { return missing ? DataView(completed) : X; }
    void restore(ResampleResult& res) const {
        if (missing && res.X.rows() > 0) res.X.topRows(res.red_idx.size()) = X(res.red_idx, Eigen::all);
    }
    // Whether a rebuilt set's values are all finite, its kept rows' read from
    // the geometry rows when the set does not hold them.
    bool values_finite(const ResampleResult& res) const {
        if (res.X.rows() > 0) return all_finite(res.X);
        for (Eigen::Index i = 0; i < res.red_idx.size(); ++i) {
            if (!finite_row[static_cast<std::size_t>(res.red_idx[i])]) return false;
        }
        return true;
    }
};

Resampler::Resampler(QuarvoConfig cfg, const Loss& loss, const DataView& X_fit, const VectorXd& y_fit,
                     const MatrixXd& Y_fit, const VectorXd* w_fit, const vorrel::Binner& binner,
                     const BinMatrix& fit_codes, int n_threads, const vorrel::EdgeBits* fit_edge_bits)
    : config_(std::move(cfg)),
      fit_(new FitRows{loss, X_fit, y_fit, Y_fit, w_fit, binner, fit_codes, fit_edge_bits, n_threads,
                       X_fit.array().isNaN().any(), MatrixXd(), loss.carries_output_targets(), {}}) {
    if (fit_->missing) fit_->completed = complete_missing(X_fit);
    if (fit_edge_bits != nullptr) {
        const DataView G = fit_->geometry_rows();
        fit_->finite_row.assign(static_cast<std::size_t>(G.rows()), 1);
        for (Eigen::Index j = 0; j < G.cols(); ++j) {
            for (Eigen::Index r = 0; r < G.rows(); ++r) {
                if (!std::isfinite(G(r, j))) fit_->finite_row[static_cast<std::size_t>(r)] = 0;
            }
        }
    }
}

Resampler::Resampler(QuarvoConfig cfg) : config_(std::move(cfg)) {}

Resampler::~Resampler() = default;

// The noise guard: a scheduled refit of a fit on n rows is skipped while the
// last noise modulation lies below refit_noise_floor (with automatic noise
// estimation and active automatic expansion).
bool Resampler::guard_blocks(double noise) const {
    const bool expand_active = config_.auto_expand && fit_->X.rows() < config_.min_train_samples;
    return config_.noise_guard && config_.auto_noise && expand_active && config_.refit_noise_floor > noise;
}

void Resampler::bin(TrainingSet& set) const {
    set.edge_bits = vorrel::EdgeBits();
    if (set.n_synthetic > 0) {
        set.codes = fit_->binner.transform(set.X);
        return;
    }
    // The kept rows' codes, a row's codes copied at once, the rows spread over the threads.
    const BinMatrix& codes = fit_->codes;
    const Eigen::Index width = codes.cols();
    set.codes.resize(set.red_idx.size(), width);
    vorrel::parallel_for(set.red_idx.size(), fit_->n_threads, 1 << 14, [&](std::ptrdiff_t i0, std::ptrdiff_t i1) {
        for (std::ptrdiff_t i = i0; i < i1; ++i) {
            std::memcpy(set.codes.data() + i * width, codes.data() + static_cast<Eigen::Index>(set.red_idx[i]) * width,
                        static_cast<std::size_t>(width));
        }
    });
    if (fit_->edge_bits != nullptr) {
        // The kept rows' edge bits: the trees route the set by its codes (the
        // set came without its values, see resample()).
        set.edge_bits = gather_edge_bits(*fit_->edge_bits, set.red_idx, fit_->n_threads);
    }
}

TrainingSet Resampler::first(std::vector<double>& init) {
    const FitRows& f = *fit_;
    // With row weights the rebuilt set carries them: kept rows their own,
    // synthetic rows their nearest kept row's.
    ResampleResult r0 = f.carried
                            ? resample(f.geometry_rows(), f.loss.geometry_target(f.y, MatrixXd()), 0, &f.Y, f.w)
                            : resample(f.geometry_rows(), f.y, 0, nullptr, f.w);
    f.restore(r0);
    noise_ = r0.noise_modulation;
    TrainingSet set;
    set.X = std::move(r0.X);
    set.Y = f.carried ? MatrixXd(std::move(r0.Y)) : MatrixXd(r0.y);
    set.red_idx = std::move(r0.red_idx);
    set.w = std::move(r0.w);
    set.n_synthetic = r0.n_expanded;
    init = f.loss.init_scores(set.Y, f.w != nullptr ? &set.w : nullptr);
    set.F.resize(set.Y.rows(), static_cast<Eigen::Index>(init.size()));
    for (Eigen::Index k = 0; k < set.F.cols(); ++k) set.F.col(k).setConstant(init[static_cast<std::size_t>(k)]);
    bin(set);
    return set;
}

bool Resampler::refit_due(int round) const {
    return round > 0 && config_.refit_interval > 0 && round % config_.refit_interval == 0;
}

bool Resampler::next(int round, const MatrixXd& F_fit, const Scorer& score, TrainingSet& set) {
    if (!refit_due(round)) return false;
    const FitRows& f = *fit_;
    const Loss& loss = f.loss;
    const auto start = Clock::now();
    MatrixXd G;
    loss.negative_gradients(f.Y, F_fit, G, f.n_threads);
    const VectorXd signal = f.carried ? loss.geometry_target(f.y, loss.probabilities(F_fit))
                                      : loss.resample_signal(f.Y, F_fit, G);
    // One target: the gradients are not read past the signal, and go before the resampling.
    if (!f.carried) MatrixXd().swap(G);
    // Non-finite residuals (an overflowed score) cannot be resampled: keep the current set.
    const bool finite = f.carried ? all_finite(G) : all_finite(signal);
    if (guard_blocks(noise_) || !finite) return false;
    // A set of real rows only is the fit rows red_idx: its values, codes,
    // edge bits and scores (F_fit's rows, which copied the set's) need not
    // be held while the next one is built; a discarded refit gathers them
    // again.
    if (set.n_synthetic == 0) {
        set.X.resize(0, 0);
        set.codes.resize(0, 0);
        set.edge_bits = vorrel::EdgeBits();
        set.F.resize(0, 0);
    }
    ResampleResult R = f.carried ? resample(f.geometry_rows(), signal, round, &G, f.w)
                                 : resample(f.geometry_rows(), signal, round, nullptr, f.w);
    noise_ = R.noise_modulation;
    const bool usable = f.values_finite(R) && (f.carried ? all_finite(R.Y) : all_finite(R.y)) && !guard_blocks(noise_);
    const auto rebuild_start = Clock::now();
    RefitRecord record;
    record.round = round;
    record.n_real = static_cast<int>(R.red_idx.size());
    record.n_synthetic = R.n_expanded;
    record.noise_modulation = R.noise_modulation;
    record.adopted = usable;
    record.stages = R.seconds;
    if (usable) {
        f.restore(R);
        set.X = std::move(R.X);
        set.red_idx = std::move(R.red_idx);
        set.w = std::move(R.w);
        set.n_synthetic = R.n_expanded;
        const Eigen::Index n_real = set.red_idx.size();
        const Eigen::Index n_synth = set.n_synthetic;
        const Eigen::Index K = F_fit.cols();
        set.F = kept_scores(F_fit, set.red_idx, n_synth);
        if (n_synth > 0) set.F.bottomRows(n_synth) = score(set.X.bottomRows(n_synth));
        if (f.carried) {
            // Kept rows keep their own targets; the synthetic rows get
            // targets whose gradient at their scores is their neighbours'
            // gradient.
            set.Y.resize(n_real + n_synth, K);
            for (Eigen::Index i = 0; i < n_real; ++i) set.Y.row(i) = f.Y.row(set.red_idx[i]);
            if (n_synth > 0) set.Y.bottomRows(n_synth) = loss.probabilities(set.F.bottomRows(n_synth)) + R.Y.bottomRows(n_synth);
        } else {
            // Targets whose resample signal at the set's scores is the rebuilt set's.
            set.Y = loss.targets_from_signal(R.y, set.F);
        }
        bin(set);
    } else if (set.n_synthetic == 0) {
        set.F = kept_scores(F_fit, set.red_idx, 0);
        bin(set);
        if (set.edge_bits.n_rows == 0) set.X = gather_rows(f.X, set.red_idx, f.n_threads);
    }
    const auto end = Clock::now();
    record.rebuild = std::chrono::duration<double>(end - rebuild_start).count();
    record.seconds = std::chrono::duration<double>(end - start).count();
    refit_trace.push_back(record);
    return usable;
}

ResampleResult Resampler::resample(const DataView& X, const VectorXd& y, int round, const MatrixXd* output_targets,
                                  const VectorXd* row_weights) {
    // Sets of kept rows that carry edge bits never hold their values.
    return resample_training_set(config_, X, y, round, model_, &cache_, knn_scratch_, traces, output_targets,
                                 row_weights, fit_->edge_bits == nullptr);
}

}  // namespace quarvo
