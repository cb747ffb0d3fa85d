#include <gtest/gtest.h>

#include <limits>

#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "fixtures.hpp"
#include "booster/quarvo_base.hpp"
#include "losses/regression.hpp"
#include "resampling/refit_target.hpp"
#include "resampling/resampler.hpp"
#include "resampling/synthetic_corrections.hpp"
#include "partitioning/vorrel.hpp"

using Eigen::MatrixXd;
using Eigen::VectorXd;
using Eigen::VectorXi;
using quarvo::QuarvoConfig;
using quarvo::QuarvoRegressor;

namespace {

MatrixXd random_matrix(int n, int d, unsigned seed) { return fixtures::random_uniform(n, d, seed); }

VectorXd smooth_target(const MatrixXd& X) {
    VectorXd y(X.rows());
    for (int i = 0; i < X.rows(); ++i) y[i] = 2.0 * std::sin(3.0 * X(i, 0)) + X(i, 1) * X(i, 2);
    return y;
}

QuarvoConfig quick_config(int n_rounds) {
    QuarvoConfig c;
    c.n_rounds = n_rounds;
    c.min_train_samples = 600;
    return c;
}

// One resampling with the model's configuration, its traces kept by the model
// fixture below.
struct ResampleRig {
    QuarvoConfig config;
    MatrixXd scratch;
    quarvo::ResampleTraces traces;
    explicit ResampleRig(QuarvoConfig c) : config(std::move(c)) {}
    quarvo::ResampleResult do_resample(const MatrixXd& X, const VectorXd& y, int round,
                                       std::shared_ptr<vorrel::Vorrel>& model,
                                       quarvo::ResampleCache* cache = nullptr) {
        return quarvo::resample_training_set(config, X, y, round, model, cache, scratch, traces);
    }
};

bool bit_equal(const VectorXd& a, const VectorXd& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), sizeof(double) * a.size()) == 0;
}

}  // namespace

TEST(ResampleConfig, BuiltFromBoosterFields) {
    QuarvoConfig c;
    c.random_state = 10;
    c.n_threads = 3;
    vorrel::VorrelConfig v = quarvo::resample_vorrel_config(c, 3);
    EXPECT_EQ(v.n_partitions, 50);
    EXPECT_EQ(v.min_samples_leaf, 20);
    EXPECT_TRUE(v.auto_tune);
    EXPECT_EQ(v.max_depth, 10);
    EXPECT_EQ(v.n_bins, 16);
    EXPECT_EQ(v.n_threads, 3);
    EXPECT_EQ(v.random_state, 13);
    EXPECT_EQ(v.y_weight, 0.2f);
    EXPECT_EQ(v.split_strategy, vorrel::SplitStrategy::Best);

    c.vorrel_n_partitions = 12;
    c.vorrel_min_samples_leaf = 7;
    v = quarvo::resample_vorrel_config(c, 0);
    EXPECT_EQ(v.n_partitions, 12);
    EXPECT_EQ(v.min_samples_leaf, 7);
    EXPECT_FALSE(v.auto_tune);
    c.vorrel_n_partitions = 0;
    v = quarvo::resample_vorrel_config(c, 0);
    EXPECT_EQ(v.n_partitions, 50);
    EXPECT_TRUE(v.auto_tune);

    const std::pair<const char*, int> partitioners[] = {
        {"vorrel", 0}, {"lumo", 1}, {"fastvorrel", 2}, {"fastlumo", 2}, {"pyramid_lumo", 3}, {"Lumo", 0}, {"", 0}};
    for (const auto& [text, value] : partitioners) {
        c.partitioner = text;
        EXPECT_EQ(quarvo::resample_vorrel_config(c, 0).partitioner, value) << text;
    }
    using vorrel::GenerationStrategy;
    const std::pair<const char*, GenerationStrategy> strategies[] = {
        {"epanechnikov", GenerationStrategy::Epanechnikov}, {"", GenerationStrategy::Epanechnikov},
        {"MultivariateKDE", GenerationStrategy::MultivariateKDE}, {"bootstrap", GenerationStrategy::BootstrapNoise},
        {"copula", GenerationStrategy::UnivariateCopula},         {"Auto", GenerationStrategy::Auto},
        {"simplex_mixup", GenerationStrategy::SimplexMixup},      {"laplace", GenerationStrategy::Laplace},
        {"bootstrap_noise", GenerationStrategy::Epanechnikov},
    };
    for (const auto& [text, value] : strategies) {
        c.generation_strategy = text;
        EXPECT_EQ(quarvo::resample_vorrel_config(c, 0).generation_strategy, value) << text;
    }
    // Seed offsets wrap instead of overflowing.
    c.random_state = 2147483647;
    EXPECT_EQ(quarvo::resample_vorrel_config(c, 1).random_state, -2147483647 - 1);
}

TEST(ResampleCounts, KeepCount) {
    QuarvoConfig c;
    const VectorXd y100 = VectorXd::LinSpaced(100, 1.0, 2.0);
    // Clean target (nm = 1): reduce_ratio itself; pure noise (nm = 0): every row.
    EXPECT_EQ(quarvo::resample_keep_count(c, y100, 1.0), 70);
    EXPECT_EQ(quarvo::resample_keep_count(c, y100, 0.0), 100);
    EXPECT_EQ(quarvo::resample_keep_count(c, y100, 0.5), 85);
    c.reduce_ratio = 0.01;
    EXPECT_EQ(quarvo::resample_keep_count(c, y100, 1.0), 10);  // at least 10
    EXPECT_EQ(quarvo::resample_keep_count(c, VectorXd::Ones(8), 1.0), 10);

    c.reduce_ratio = 0.5;
    c.adaptive_reduce_ratio = true;
    EXPECT_EQ(quarvo::resample_keep_count(c, VectorXd::Constant(100, -3.0), 1.0), 50);  // q90/med = 1
    VectorXd heavy = VectorXd::Ones(100);
    for (int i = 90; i < 100; ++i) heavy[i] = 100.0;  // q90 / med = 100: +15 points
    EXPECT_EQ(quarvo::resample_keep_count(c, heavy, 1.0), 65);
    VectorXd ten = VectorXd::Ones(10);
    ten[9] = 1e6;
    EXPECT_EQ(quarvo::resample_keep_count(c, ten, 1.0), 10);  // n = 10: no quantiles
}

TEST(ResampleCounts, ExpandCount) {
    QuarvoConfig c;
    c.min_train_samples = 5000;
    EXPECT_EQ(quarvo::resample_expand_count(c, 100, 10, 1.0), 990);  // min(5000, 1000) - 10
    EXPECT_EQ(quarvo::resample_expand_count(c, 100, 10, 0.5), 495);
    EXPECT_EQ(quarvo::resample_expand_count(c, 100, 10, 0.0), 99);  // factor floor 0.1
    EXPECT_EQ(quarvo::resample_expand_count(c, 2000, 1400, 1.0), 3600);
    EXPECT_EQ(quarvo::resample_expand_count(c, 6000, 4200, 1.0), 0);  // large sets: no auto expansion
    c.auto_expand = false;
    EXPECT_EQ(quarvo::resample_expand_count(c, 100, 10, 1.0), 0);
    c.expand_ratio = 0.5;
    EXPECT_EQ(quarvo::resample_expand_count(c, 100, 10, 0.5), 25);
    c.auto_expand = true;  // a ratio above 0 disables the automatic branch
    EXPECT_EQ(quarvo::resample_expand_count(c, 100, 10, 1.0), 50);
}

TEST(SyntheticCorrections, PartitionMeanShift) {
    const MatrixXd X = random_matrix(40, 2, 1);
    vorrel::VorrelConfig vc;
    vc.auto_tune = false;
    vc.n_partitions = 1;  // everything in partition 0
    vorrel::Vorrel model(vc);
    model.fit(X);
    VectorXi red_idx(2);
    red_idx << 3, 7;
    VectorXd y_red(2);
    y_red << 1.0, 3.0;  // real mean 2.0
    VectorXd y_syn(4);
    y_syn << 1.0, 2.0, 1.5, 1.5;  // synthetic mean 1.5
    quarvo::syn_partition_correction(model, y_syn, X.topRows(4), red_idx, y_red);
    VectorXd expected(4);
    expected << 1.5, 2.5, 2.0, 2.0;
    EXPECT_TRUE(y_syn.isApprox(expected));
}

TEST(SyntheticCorrections, ResidualStumps) {
    // Partition 0 has 6 rows (only L = 3 is scanned), partition 1 has 5 rows (never corrected).
    MatrixXd Xz(11, 1);
    Xz << 0, 1, 2, 3, 4, 5, 0, 1, 2, 3, 4;
    VectorXd y(11);
    y << 1, 1, 1, 5, 5, 5, 9, 9, 9, 9, 9;
    VectorXi ids(11);
    ids << 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1;
    MatrixXd Zs(3, 1);
    Zs << 2.0, 2.5, 0.0;
    VectorXi Ps(3);
    Ps << 0, 0, 1;
    VectorXd ys = VectorXd::Zero(3);
    quarvo::residual_correction(Xz, y, ids, 1.0, Zs, Ps, ys);
    EXPECT_DOUBLE_EQ(ys[0], 3.0 / 4.0);   // value 2 equals the threshold: left, sL / (L + lambda)
    EXPECT_DOUBLE_EQ(ys[1], 15.0 / 4.0);  // right
    EXPECT_EQ(ys[2], 0.0);
    VectorXd untouched = VectorXd::Ones(3);
    quarvo::residual_correction(Xz, y, ids, 0.0, Zs, Ps, untouched);
    EXPECT_EQ(untouched, VectorXd::Ones(3));
    // A large lambda shrinks both leaves toward 0.
    VectorXd shrunk = VectorXd::Zero(3);
    quarvo::residual_correction(Xz, y, ids, 1e9, Zs, Ps, shrunk);
    EXPECT_LT(std::abs(shrunk[1]), 1e-7);
}

TEST(RefitTarget, AdaptiveWeightAndCoupling) {
    const MatrixXd X = random_matrix(200, 4, 2);  // 4 columns: the selective target keeps 5 of 6 pairs
    vorrel::VorrelConfig vc;
    vc.y_weight = 0.2f;
    auto fitted_model = [&] {
        auto m = std::make_unique<vorrel::Vorrel>(vc);
        m->fit(X);
        return m;
    };
    QuarvoConfig c;
    std::vector<double> rho, yw;

    // A label equal to the geometric target: |rho| = sqrt(n / (n - 1)) > 1 becomes 1.
    auto m = fitted_model();
    const VectorXd g = m->geom_target;
    EXPECT_DOUBLE_EQ(quarvo::refit_partitioning_model(*m, 3.0 * g, c, rho, yw), 0.2);
    ASSERT_EQ(rho.size(), 1u);
    EXPECT_EQ(rho[0], 1.0);
    EXPECT_EQ(yw[0], 0.2);

    // A constant label appends nothing and keeps the configured weight.
    EXPECT_DOUBLE_EQ(quarvo::refit_partitioning_model(*m, VectorXd::Constant(200, 4.0), c, rho, yw), 0.2);
    EXPECT_EQ(rho.size(), 1u);

    c.adaptive_y_weight = false;
    const VectorXd noise = random_matrix(200, 1, 3).col(0);
    quarvo::refit_partitioning_model(*m, noise, c, rho, yw);
    EXPECT_EQ(rho.size(), 1u);

    // The selective target replaces the stored geometry after the correlation was taken.
    c.adaptive_y_weight = true;
    c.selective_target = true;
    auto s = fitted_model();
    const VectorXd before = s->geom_target;
    quarvo::refit_partitioning_model(*s, noise, c, rho, yw);
    EXPECT_NE(s->geom_target, before);
    double cov = 0.0;
    for (int i = 0; i < 200; ++i) cov += (noise[i] - noise.mean()) * before[i];
    const double var = (noise.array() - noise.mean()).square().mean();
    EXPECT_NEAR(rho.back(), std::abs(cov / (199.0 * std::sqrt(var))), 1e-12);

    // Full coupling: the refit label is the geometric target rescaled to y's mean and spread.
    c.selective_target = false;
    c.y_geom_coupling = 1.0;
    auto coupled = fitted_model();
    auto reference = fitted_model();
    const VectorXd expected = coupled->geom_target * std::sqrt(var) + VectorXd::Constant(200, noise.mean());
    const double w = quarvo::refit_partitioning_model(*coupled, noise, c, rho, yw);
    reference->refit(expected, w);
    EXPECT_EQ(coupled->partition_ids, reference->partition_ids);
}

TEST(DoResample, FirstCallBuildsTheModel) {
    const MatrixXd X = random_matrix(300, 4, 4);
    const VectorXd y = smooth_target(X);
    QuarvoConfig c = quick_config(0);
    c.residual_correct_lambda = 5.0;  // never applied on the building call
    ResampleRig reg(c);
    std::shared_ptr<vorrel::Vorrel> handle;
    const auto r = reg.do_resample(X, y, 0, handle);
    ASSERT_TRUE(handle && handle->fitted);
    EXPECT_TRUE(reg.traces.rho.empty());
    EXPECT_EQ(r.X.rows(), r.y.size());
    EXPECT_EQ(r.X.rows(), r.red_idx.size() + r.n_expanded);
    EXPECT_GT(r.n_expanded, 0);  // 300 rows < min_train_samples: automatic expansion
    for (int i = 0; i < r.red_idx.size(); ++i) {
        EXPECT_EQ(r.X.row(i), X.row(r.red_idx[i]));
        EXPECT_EQ(r.y[i], y[r.red_idx[i]]);
    }
    EXPECT_GE(r.noise_modulation, 0.0);
    EXPECT_LE(r.noise_modulation, 1.0);

    // A later call refits the same model and appends to the traces.
    vorrel::Vorrel* first = handle.get();
    reg.do_resample(X, y - VectorXd::Constant(300, 0.5), 20, handle);
    EXPECT_EQ(handle.get(), first);
    EXPECT_EQ(reg.traces.rho.size(), 1u);

    // An unfitted model in the handle is replaced.
    handle = std::make_shared<vorrel::Vorrel>(vorrel::VorrelConfig{});
    reg.do_resample(X, y, 0, handle);
    EXPECT_TRUE(handle->fitted);

    // One row: the partitioning model refuses it and the handle is left as it was.
    std::shared_ptr<vorrel::Vorrel> empty;
    EXPECT_THROW(reg.do_resample(X.topRows(1), y.head(1), 0, empty), std::invalid_argument);
    EXPECT_FALSE(empty);
}

TEST(DoResample, SmallInputKeepsEveryRow) {
    const MatrixXd X = random_matrix(8, 2, 5);
    const VectorXd y = smooth_target(random_matrix(8, 3, 6));
    QuarvoConfig c = quick_config(0);
    c.auto_noise = false;
    c.auto_expand = false;
    ResampleRig reg(c);
    std::shared_ptr<vorrel::Vorrel> handle;
    const auto r = reg.do_resample(X, y, 0, handle);
    EXPECT_EQ(r.red_idx.size(), 8);
    EXPECT_EQ(r.n_expanded, 0);
    EXPECT_EQ(r.noise_modulation, 1.0);
    std::vector<int> seen(r.red_idx.data(), r.red_idx.data() + 8);
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
}

TEST(ResampledBoosting, RefitScheduleAndDeterminism) {
    const MatrixXd X = random_matrix(400, 4, 7);
    const VectorXd y = smooth_target(X);
    QuarvoConfig c = quick_config(100);
    c.noise_guard = false;  // every scheduled refit is attempted
    QuarvoRegressor a(c), b(c);
    a.fit(X, y);
    b.fit(X, y);
    EXPECT_TRUE(a.fitted);
    EXPECT_EQ(a.trees.size(), 100u);
    EXPECT_EQ(a.rho_trace.size(), 4u);  // refits at rounds 20, 40, 60, 80
    EXPECT_EQ(a.yw_eff_trace.size(), 4u);
    EXPECT_TRUE(bit_equal(a.predict_raw(X), b.predict_raw(X)));
    const VectorXd pred = a.predict_raw(X);
    EXPECT_LT((pred - y).squaredNorm(), 0.3 * (y.array() - y.mean()).square().sum());

    c.refit_interval = 0;
    QuarvoRegressor once(c);
    once.fit(X, y);
    EXPECT_TRUE(once.rho_trace.empty());
}

// At refits this model hands the resampler residuals so large that the nearest-neighbour
// targets overflow: every refit result is non-finite and must be discarded.
class OverflowingLoss : public quarvo::SquaredErrorLoss {
public:
    explicit OverflowingLoss(int* calls) : calls_(calls) {}
    VectorXd resample_signal(const MatrixXd&, const MatrixXd& F, const MatrixXd&) const override {
        ++*calls_;
        return VectorXd::Constant(F.rows(), 1e308);
    }

private:
    int* calls_;
};

class OverflowingRefits : public QuarvoRegressor {
public:
    using QuarvoRegressor::QuarvoRegressor;
    mutable int refit_calls = 0;
    std::unique_ptr<quarvo::Loss> loss_for(int) const override { return std::make_unique<OverflowingLoss>(&refit_calls); }
};

TEST(ResampledBoosting, NonFiniteRefitIsDiscarded) {
    const MatrixXd X = random_matrix(400, 4, 8);
    const VectorXd y = smooth_target(X);
    QuarvoConfig c = quick_config(60);
    OverflowingRefits poisoned(c);
    poisoned.fit(X, y);
    c.refit_interval = 0;
    QuarvoRegressor once(c);
    once.fit(X, y);
    // The training set never changed, so the ensemble equals the one without refits.
    EXPECT_EQ(poisoned.refit_calls, 2);
    ASSERT_NE(once.trees.front().tree.nodes.size(), 0u);
    EXPECT_TRUE(bit_equal(poisoned.predict_raw(X), once.predict_raw(X)));
}

TEST(ResampledBoosting, NoiseGuardSkipsRefits) {
    const MatrixXd X = random_matrix(400, 4, 9);
    const VectorXd noise = fixtures::random_normal(400, 1, 1).col(0);
    QuarvoConfig c = quick_config(60);
    QuarvoRegressor guarded(c);
    guarded.fit(X, noise);
    EXPECT_LT(guarded.last_noise_modulation, c.refit_noise_floor);
    EXPECT_TRUE(guarded.rho_trace.empty());  // no refit was attempted

    c.noise_guard = false;
    QuarvoRegressor unguarded(c);
    unguarded.fit(X, noise);
    EXPECT_EQ(unguarded.rho_trace.size(), 2u);
}

TEST(ResampledBoosting, RefusesNonFiniteInputAndKeepsStateConsistent) {
    MatrixXd X = random_matrix(50, 3, 10);
    VectorXd y = smooth_target(X);
    QuarvoRegressor reg(quick_config(5));
    reg.fit(X, y);
    // Missing features are completed for the geometry; infinite ones and
    // non-finite targets are refused before anything is reset.
    X(3, 1) = std::numeric_limits<double>::infinity();
    EXPECT_THROW(reg.fit(X, y), std::invalid_argument);
    EXPECT_TRUE(reg.fitted);
    X(3, 1) = 0.0;
    y[4] = std::nan("");
    EXPECT_THROW(reg.fit(X, y), std::invalid_argument);
    EXPECT_TRUE(reg.fitted);
    y = smooth_target(X);
    reg.config.reduce_method = "no_such_method";
    try {
        reg.fit(X, y);
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Unknown reduction method: no_such_method");
    }
    EXPECT_FALSE(reg.fitted);  // the old ensemble is gone, so the model no longer claims to be fitted
}

// What one fit's resamplings share (the noise estimate's neighbour index) must
// not change any of them: a sequence of refits with the cache and the same
// sequence without it give the same sets, bit for bit, at any thread count.
TEST(DoResample, SharedCacheChangesNoResult) {
    const MatrixXd X = random_matrix(3000, 6, 21);
    const VectorXd y = smooth_target(X);
    for (int threads : {1, 2}) {
        QuarvoConfig c = quick_config(0);
        c.n_threads = threads;
        c.min_train_samples = 3500;  // keeps synthetic rows in play
        ResampleRig with_cache(c), without(c);
        std::shared_ptr<vorrel::Vorrel> handle_a;
        std::shared_ptr<vorrel::Vorrel> handle_b;
        quarvo::ResampleCache cache;
        int inside = 0;  // modulations strictly between the clamps, where a different neighbour shows
        for (int round : {0, 20, 40, 60}) {
            SCOPED_TRACE(testing::Message() << "threads=" << threads << " round=" << round);
            // Residual-like targets that change from refit to refit.
            const VectorXd target = y + (1.5 + round / 20.0) * fixtures::random_uniform(3000, 1, round).col(0);
            const auto a = with_cache.do_resample(X, target, round, handle_a, &cache);
            const auto b = without.do_resample(X, target, round, handle_b);
            ASSERT_TRUE(cache.noise_index && cache.noise_index->usable());
            EXPECT_EQ(a.noise_modulation, b.noise_modulation);
            inside += b.noise_modulation > 0.0 && b.noise_modulation < 1.0;
            EXPECT_EQ(a.red_idx, b.red_idx);
            EXPECT_EQ(a.n_expanded, b.n_expanded);
            EXPECT_TRUE(a.X.rows() == b.X.rows() &&
                        std::memcmp(a.X.data(), b.X.data(), sizeof(double) * a.X.size()) == 0);
            EXPECT_TRUE(bit_equal(a.y, b.y));
        }
        EXPECT_EQ(with_cache.traces.rho, without.traces.rho);
        EXPECT_GE(inside, 2);
    }
}

TEST(ResampledBoosting, RefitTraceRecordsEachRefit) {
    const MatrixXd X = random_matrix(400, 4, 7);
    const VectorXd y = smooth_target(X);
    QuarvoConfig c = quick_config(100);
    c.noise_guard = false;
    QuarvoRegressor reg(c);
    reg.fit(X, y);
    ASSERT_EQ(reg.refit_trace.size(), 4u);
    int round = 20;
    for (const auto& r : reg.refit_trace) {
        EXPECT_EQ(r.round, round);
        round += 20;
        EXPECT_TRUE(r.adopted);
        EXPECT_GE(r.n_real, 10);
        EXPECT_LE(r.n_real, 400);
        EXPECT_GT(r.n_synthetic, 0);  // 400 rows < min_train_samples
        EXPECT_GE(r.noise_modulation, 0.0);
        EXPECT_LE(r.noise_modulation, 1.0);
        const double stages = r.stages.partitioning + r.stages.noise + r.stages.reduction + r.stages.generation +
                              r.stages.assembly + r.rebuild;
        EXPECT_GT(r.seconds, 0.0);
        EXPECT_LE(stages, r.seconds * (1 + 1e-9));
    }
    // The last refit's noise modulation is the model's.
    EXPECT_EQ(reg.refit_trace.back().noise_modulation, reg.last_noise_modulation);

    c.refit_interval = 0;
    QuarvoRegressor once(c);
    once.fit(X, y);
    EXPECT_TRUE(once.refit_trace.empty());
    // A refit that follows clears the previous fit's records.
    reg.config.refit_interval = 0;
    reg.fit(X, y);
    EXPECT_TRUE(reg.refit_trace.empty());
}

// A resampled fit on enough rows that its large steps run on several threads
// (the kept rows gathered by columns and their codes by rows, the
// partitioning tree's large nodes partitioned in runs): the same refits and
// the same model at every thread count.
TEST(ResampledBoosting, LargeFitIsTheSameAtEveryThreadCount) {
    const int n = 40000;
    const MatrixXd X = random_matrix(n, 6, 31);
    const VectorXd y = smooth_target(X) + 0.3 * fixtures::random_normal(n, 1, 32).col(0);
    QuarvoConfig c = quick_config(40);
    c.refit_interval = 10;
    c.noise_guard = false;
    VectorXd first;
    std::vector<int> first_kept;
    for (int threads : {1, 2, 3}) {
        c.n_threads = threads;
        QuarvoRegressor reg(c);
        reg.fit(X, y);
        ASSERT_EQ(reg.refit_trace.size(), 3u);
        std::vector<int> kept;
        for (const auto& r : reg.refit_trace) kept.push_back(r.n_real);
        const VectorXd pred = reg.predict(X);
        if (threads == 1) {
            first = pred;
            first_kept = kept;
            continue;
        }
        EXPECT_EQ(kept, first_kept) << threads << " threads";
        EXPECT_TRUE(bit_equal(pred, first)) << threads << " threads";
    }
}

// What a fit hands its resampler: the rows binned as the booster bins them,
// with their edge bits, and the squared-error targets.
struct FitRig {
    MatrixXd X;
    VectorXd y;
    quarvo::SquaredErrorLoss loss;
    MatrixXd Y;
    vorrel::Binner binner;
    quarvo::BinMatrix codes;
    vorrel::EdgeBits bits;
    FitRig(MatrixXd X_, VectorXd y_, int n_bins) : X(std::move(X_)), y(std::move(y_)), Y(loss.encode_targets(y)) {
        binner.one_bin_per_value = true;
        binner.missing_slot = true;
        binner.fit(X, n_bins);
        codes = binner.transform(X);
        bits = binner.edge_bits(X, codes);
    }
    quarvo::Resampler resampler(const QuarvoConfig& config, bool by_codes) const {
        return quarvo::Resampler(config, loss, X, y, Y, nullptr, binner, codes, 2, by_codes ? &bits : nullptr);
    }
};

// The training sets a fit's resampler hands out start with the fit rows
// red_idx, bit for bit, each once (the booster copies those rows' training
// scores as their fit scores): with and without missing values, whose
// completion for the geometry must not reach the set, and with synthetic
// rows after them. Given the fit rows' edge bits, a set of kept rows holds
// their edge bits instead of their values.
TEST(Resampler, SetsStartWithTheFitRowsBitForBit) {
    for (const int variant : {0, 1, 2, 3}) {
        const bool missing = variant == 1;
        const bool by_codes = variant == 3;
        MatrixXd values = random_matrix(900, 4, 71);
        VectorXd target = smooth_target(values);  // of the values before any goes missing
        if (missing) {
            for (int i = 0; i < values.rows(); i += 5) values(i, 1) = std::numeric_limits<double>::quiet_NaN();
        }
        QuarvoConfig config = quick_config(40);
        config.refit_interval = 10;
        if (variant == 2) {
            config.min_train_samples = 2000;  // expansion: synthetic rows follow the kept ones
            config.noise_guard = false;
        }
        const FitRig fit(std::move(values), std::move(target), config.n_bins);
        const MatrixXd& X = fit.X;
        const MatrixXd& Y = fit.Y;
        const vorrel::EdgeBits& bits = fit.bits;
        quarvo::Resampler resampler = fit.resampler(config, by_codes);
        std::vector<double> init;
        quarvo::TrainingSet set = resampler.first(init);
        const quarvo::Resampler::Scorer score = [](const MatrixXd& rows) { return MatrixXd::Zero(rows.rows(), 1); };
        int adopted = 0;
        int synthetic = 0;
        for (int round = 0; round <= 30; ++round) {
            if (round > 0) {
                // Scores that move the signal from refit to refit.
                const MatrixXd F_fit = (0.1 * round) * Y;
                if (!resampler.next(round, F_fit, score, set)) continue;
                ++adopted;
            }
            const Eigen::Index n_real = set.red_idx.size();
            ASSERT_GT(n_real, 0);
            synthetic += set.n_synthetic;
            ASSERT_EQ(set.codes.rows(), n_real + set.n_synthetic);
            if (by_codes) {
                ASSERT_EQ(set.X.rows(), 0) << "round " << round;
                ASSERT_EQ(set.edge_bits.n_rows, n_real);
                const auto bit = [](const vorrel::EdgeBits& b, Eigen::Index row, std::size_t j) {
                    return (b.column(j)[static_cast<std::size_t>(row) >> 6] >> (row & 63)) & 1U;
                };
                int set_bits = 0;
                for (Eigen::Index i = 0; i < n_real; ++i) {
                    for (std::size_t j = 0; j < static_cast<std::size_t>(X.cols()); ++j) {
                        ASSERT_EQ(bit(set.edge_bits, i, j), bit(bits, set.red_idx[i], j)) << "row " << i;
                        set_bits += static_cast<int>(bit(set.edge_bits, i, j));
                    }
                }
                EXPECT_GT(set_bits, 0);
                continue;
            }
            EXPECT_EQ(set.edge_bits.n_rows, 0);
            ASSERT_GE(set.X.rows(), n_real);
            std::vector<char> seen(static_cast<std::size_t>(X.rows()), 0);
            for (Eigen::Index i = 0; i < n_real; ++i) {
                const int r = set.red_idx[i];
                ASSERT_TRUE(r >= 0 && r < X.rows() && !seen[static_cast<std::size_t>(r)]) << "round " << round;
                seen[static_cast<std::size_t>(r)] = 1;
                for (Eigen::Index j = 0; j < X.cols(); ++j) {
                    ASSERT_EQ(std::memcmp(&set.X(i, j), &X(r, j), sizeof(double)), 0)
                        << "variant " << variant << " round " << round << " row " << i << " column " << j;
                }
            }
        }
        EXPECT_EQ(adopted, 3) << "variant " << variant;
        EXPECT_EQ(synthetic > 0, variant == 2) << "variant " << variant;
    }
}

// A rebuilt set whose kept rows hold a non-finite value is discarded,
// whether the set carries its kept rows' values or only their edge bits.
TEST(Resampler, NonFiniteKeptRowsDiscardTheSetWithOrWithoutValues) {
    for (const bool negative_infinity : {false, true}) {
        MatrixXd values = random_matrix(900, 4, 73);
        VectorXd target = smooth_target(values);
        if (negative_infinity) {
            for (int i = 0; i < values.rows(); i += 3) values(i, 2) = -std::numeric_limits<double>::infinity();
        }
        QuarvoConfig config = quick_config(40);
        config.refit_interval = 10;
        const FitRig fit(std::move(values), std::move(target), config.n_bins);
        const MatrixXd& Y = fit.Y;
        ASSERT_TRUE(fit.bits.routable());
        std::vector<bool> adopted[2];
        for (const bool by_codes : {false, true}) {
            quarvo::Resampler resampler = fit.resampler(config, by_codes);
            std::vector<double> init;
            quarvo::TrainingSet set = resampler.first(init);
            const quarvo::Resampler::Scorer score = [](const MatrixXd& rows) { return MatrixXd::Zero(rows.rows(), 1); };
            for (int round = 10; round <= 30; round += 10) {
                const quarvo::TrainingSet before = set;
                const MatrixXd F_fit = (0.1 * round) * Y;
                const bool a = resampler.next(round, F_fit, score, set);
                adopted[by_codes].push_back(a);
                if (a) continue;
                // A discarded refit leaves the set as it was, its scores
                // those of its rows in F_fit.
                EXPECT_EQ(set.red_idx, before.red_idx);
                EXPECT_EQ(set.n_synthetic, before.n_synthetic);
                EXPECT_TRUE(set.codes == before.codes);
                EXPECT_EQ(set.edge_bits.bits, before.edge_bits.bits);
                EXPECT_EQ(set.edge_bits.n_rows, before.edge_bits.n_rows);
                ASSERT_EQ(set.X.rows(), before.X.rows());
                if (set.X.rows() > 0) EXPECT_TRUE(set.X == before.X);
                EXPECT_TRUE(set.Y == before.Y);
                EXPECT_TRUE(set.F == F_fit(set.red_idx, Eigen::all));
            }
        }
        EXPECT_EQ(adopted[0], adopted[1]) << "-inf " << negative_infinity;
        for (const bool a : adopted[1]) EXPECT_EQ(a, !negative_infinity);
    }
}
