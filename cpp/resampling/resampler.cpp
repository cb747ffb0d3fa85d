// Rebuilds the boosting training set between rounds: fit or refit the
// partitioning model, keep representative real rows, add labelled synthetic rows.
#include "resampling/resampler.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <vector>

#include "resampling/knn.hpp"
#include "resampling/noise.hpp"
#include "resampling/refit_target.hpp"
#include "resampling/synthetic_corrections.hpp"
#include "concurrency/interrupt.hpp"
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

ResampleResult resample_training_set(const QuarvoConfig& config, const MatrixXd& X, const VectorXd& y, int round,
                                     std::shared_ptr<vorrel::Vorrel>& model, ResampleCache* cache,
                                     MatrixXd& knn_scratch, ResampleTraces& traces,
                                     const MatrixXd* output_targets) {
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
    MatrixXd X_red = X(result.red_idx, Eigen::all);
    VectorXd y_red = y(result.red_idx);
    result.noise_modulation = nm;
    seconds.assembly = lap(clock);

    vorrel::poll_interrupt();
    const std::string strategy = config.generation_strategy.empty() ? "epanechnikov" : config.generation_strategy;
    const int n_expand = resample_expand_count(config, n, n_red, nm);
    MatrixXd X_syn;
    if (n_expand > 0) X_syn = vm.expand(n_expand, config.variance_weighted, std::nullopt, strategy, false);

    if (output_targets != nullptr) result.Y = (*output_targets)(result.red_idx, Eigen::all);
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
        const MatrixXd Y_syn = knn_assign_target_columns(Z_syn, Z_red, result.Y, knn_scratch,
                                                         vorrel::resolve_thread_count(config.n_threads));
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
    VectorXd y_syn = knn_assign_targets(Z_syn, Z_red, y_red, knn_scratch, vorrel::resolve_thread_count(config.n_threads));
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

ResampleResult Resampler::resample(const MatrixXd& X, const VectorXd& y, int round, const MatrixXd* output_targets) {
    return resample_training_set(config_, X, y, round, model_, &cache_, knn_scratch_, traces, output_targets);
}

void Resampler::start_refit() { refit_start_ = Clock::now(); }

void Resampler::record_refit(int round, const ResampleResult& R, bool adopted) {
    rebuild_start_ = Clock::now();
    RefitRecord record;
    record.round = round;
    record.n_real = static_cast<int>(R.red_idx.size());
    record.n_synthetic = R.n_expanded;
    record.noise_modulation = R.noise_modulation;
    record.adopted = adopted;
    record.stages = R.seconds;
    refit_trace.push_back(record);
}

// A refit's cost runs until the first tree on the new set is due: the new
// set's scores, targets and bin codes close it.
void Resampler::close_refit(int round) {
    if (refit_trace.empty() || refit_trace.back().round != round) return;
    const auto now = Clock::now();
    refit_trace.back().rebuild = std::chrono::duration<double>(now - rebuild_start_).count();
    refit_trace.back().seconds = std::chrono::duration<double>(now - refit_start_).count();
}

}  // namespace quarvo
