/*
 * Trains small ensembles on seeded data and checks them against a second way to the same result:
 * trees regrown from predicted scores, a row draw replayed by hand, one longer fit, or a view of
 * the same rows. Many comparisons are made on bits or on the strings from export_state, so the
 * order of additions and of random draws is part of what is held fixed. Configurations start from
 * plain_config, which keeps the resampler out, and d_geom_threshold is set to 0 where its rules
 * are wanted. Refusals are checked for their exact message and for leaving the model as it was.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "fixtures.hpp"
#include "tree_reference.hpp"
#include "booster/model_io.hpp"
#include "booster/quarvo_base.hpp"
#include "losses/classification.hpp"
#include "losses/regression.hpp"

using Eigen::MatrixXd;
using Eigen::VectorXd;
using quarvo::QuarvoClassifier;
using quarvo::QuarvoConfig;
using quarvo::QuarvoRegressor;

namespace {

// A configuration that boosts on the rows themselves.
QuarvoConfig plain_config(int n_rounds) {
    QuarvoConfig c;
    c.n_rounds = n_rounds;
    // At this value the resampler stays out of the way; tests that need it, or need its refusals,
    // set the threshold to 0.
    c.d_geom_threshold = 1000;
    return c;
}

MatrixXd random_matrix(int n, int d, unsigned seed) { return fixtures::random_normal(n, d, seed); }

// A smooth target with an interaction, a square and a linear term, so trees have something to
// learn. It reads columns 0 to 3, so X needs at least four.
VectorXd friedman_like(const MatrixXd& X) {
    VectorXd y(X.rows());
    for (int i = 0; i < X.rows(); ++i) y[i] = std::sin(X(i, 0) * X(i, 1)) + 0.5 * X(i, 2) * X(i, 2) + X(i, 3);
    return y;
}

// Stricter than ==, since 0.0 and -0.0 differ here, and also usable on NaN, which matches itself
// when the bits agree.
bool bit_equal(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The per-round tree configuration the plain path uses.
vorrel::TreeParams round_config(const QuarvoConfig& c, int r) {
    // The seed moves with the round, so tree r can only be regrown with the same r and
    // random_state. The shift needs a max_depth from 0 to 29: 2 << 29 is 2^30 and still fits an
    // int, one more would not. A negative depth, as in NegativeDepthGivesSingleLeafTrees, must not
    // be passed through here.
    return tree_reference::params(2 << c.max_depth, c.min_samples_leaf, c.max_depth, vorrel::SplitStrategy::Random,
                                  r + c.random_state);
}

}  // namespace

TEST(Losses, InitScoresAndGradientInverses) {
    VectorXd y(4);
    y << 1, 2, 3, 4;
    const quarvo::SquaredErrorLoss squared;
    EXPECT_DOUBLE_EQ(squared.init_scores(y)[0], 2.5);

    // The mean label is clipped to the range 1e-7 to 1 - 1e-7 before its log-odds are taken, which
    // keeps the score finite for labels of a single class: about -16.118 for all zeros and 16.118
    // for all ones.
    const quarvo::LogisticLoss logistic;
    EXPECT_NEAR(logistic.init_scores(VectorXd::Zero(5))[0], std::log(1e-7 / (1 - 1e-7)), 1e-12);
    // The tolerance is wider than for the zeros because 1 - 0.9999999 cancels most of the
    // significant digits.
    EXPECT_NEAR(logistic.init_scores(VectorXd::Ones(5))[0], std::log(0.9999999 / (1 - 0.9999999)), 1e-9);
    EXPECT_NEAR(logistic.init_scores(VectorXd::Ones(5))[0], 16.118, 1e-3);
    VectorXd nan_y = VectorXd::Constant(2, std::nan(""));
    EXPECT_NEAR(logistic.init_scores(nan_y)[0], 16.118, 1e-3);  // NaN mean clips high

    VectorXd labels(4);
    labels << 0, 1, 1, 0;
    MatrixXd at_zero;
    logistic.negative_gradients(labels, MatrixXd::Zero(4, 1), at_zero);
    // A raw score of 0 is a probability of exactly 0.5, so the gradients are exactly -0.5 or 0.5
    // and plain equality is enough.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(at_zero(i, 0), labels[i] - 0.5);
    MatrixXd raw(4, 1);
    raw << -2.0, 0.3, 5.0, 1.1;
    // The casts give both pointers the base type, which the braced list needs to have a single
    // element type.
    for (const quarvo::Loss* loss : {static_cast<const quarvo::Loss*>(&squared),
                                     static_cast<const quarvo::Loss*>(&logistic)}) {
        MatrixXd G;
        loss->negative_gradients(labels, raw, G);
        // Turns the targets into the signal that is resampled and back again at the same raw
        // scores; both losses must return the labels. If the two steps drifted apart, resampled
        // rows would carry wrong targets.
        const MatrixXd back = loss->targets_from_signal(loss->resample_signal(labels, raw, G), raw);
        EXPECT_TRUE(back.col(0).isApprox(labels, 1e-12));
    }
}

TEST(PlainBoosting, ZeroRoundsPredictsTheInitScore) {
    MatrixXd X(4, 1);
    X << 0, 1, 2, 3;
    VectorXd y(4);
    y << 1, 2, 3, 4;
    QuarvoRegressor reg(plain_config(0));
    reg.fit(X, y);
    EXPECT_TRUE(reg.fitted);
    EXPECT_TRUE(reg.trees.empty());
    // Without trees each prediction is the init score alone, the mean (1 + 2 + 3 + 4) / 4 = 2.5.
    EXPECT_TRUE((reg.predict_raw(X).array() == 2.5).all());
    EXPECT_EQ(reg.convergence_round, -1);
    EXPECT_EQ(reg.last_noise_modulation, 1.0);
    EXPECT_TRUE(reg.rho_trace.empty());
}

// Rebuilding round r's tree from the gradients at predict_from_trees(X, r) must give the
// very same tree: the loop's running scores and prediction add in the same order.
TEST(PlainBoosting, TrainingScoresMatchPredictionBitForBit) {
    const MatrixXd X = random_matrix(300, 5, 11);
    const VectorXd y = friedman_like(X);
    for (int is_classifier = 0; is_classifier < 2; ++is_classifier) {
        QuarvoConfig cfg = plain_config(25);
        cfg.learning_rate = 0.3;
        std::unique_ptr<quarvo::QuarvoBase> model;
        VectorXd target = y;
        if (is_classifier) {
            // The classifier needs labels, so the same target is cut at its mean into 0 and 1,
            // which also keeps both classes present.
            target = (y.array() > y.mean()).cast<double>();
            model = std::make_unique<QuarvoClassifier>(cfg);
        } else {
            model = std::make_unique<QuarvoRegressor>(cfg);
        }
        model->fit(X, target);
        ASSERT_EQ(model->trees.size(), 25u);
        for (int r = 0; r < 25; ++r) {
            // Uses the first r trees only, which are the scores the training loop held when it was
            // about to grow tree r. For r = 0 that is the init score.
            const MatrixXd F = model->predict_from_trees(X, r);
            MatrixXd G;
            model->make_model_loss()->negative_gradients(target, F, G);
            const VectorXd g = G.col(0);
            // Reuses the model's own codes, binner and feature indices, so the gradients are the
            // only input computed afresh. The rows of X must stand in the order of X_binned, or
            // gradients and codes would belong to different rows.
            const vorrel::PartitionTree tree = vorrel::grow_tree(X, model->X_binned, model->binner,
                                                                 model->feature_indices, {}, g, round_config(cfg, r))
                                                   .tree;
            const auto& trained = model->trees[static_cast<size_t>(r)].tree;
            // Checked with ASSERT before the loop, because the loop indexes both node lists with
            // the same k.
            ASSERT_EQ(tree.nodes.size(), trained.nodes.size()) << "round " << r;
            for (size_t k = 0; k < tree.nodes.size(); ++k) {
                ASSERT_TRUE(bit_equal(tree.nodes[k].value, trained.nodes[k].value)) << "round " << r;
                ASSERT_TRUE(bit_equal(tree.nodes[k].threshold, trained.nodes[k].threshold));
            }
        }
        // More trees than exist are clamped to the ensemble.
        const VectorXd all = model->predict_from_trees(X, -1);
        const VectorXd clamped = model->predict_from_trees(X, 1000);
        for (int i = 0; i < X.rows(); ++i) EXPECT_TRUE(bit_equal(all[i], clamped[i]));
        EXPECT_TRUE((model->predict_from_trees(X, 0).array() == model->init_score).all());
    }
}

TEST(PlainBoosting, LearnsAndIsDeterministic) {
    const MatrixXd X = random_matrix(400, 4, 3);
    const VectorXd y = friedman_like(X);
    QuarvoRegressor a(plain_config(100)), b(plain_config(100));
    a.fit(X, y);
    b.fit(X, y);
    const VectorXd pa = a.predict_raw(X);
    const VectorXd pb = b.predict_raw(X);
    // Same data, configuration and seed must give the same bits, not just close predictions.
    for (int i = 0; i < X.rows(); ++i) ASSERT_TRUE(bit_equal(pa[i], pb[i]));
    const double mse = (pa - y).squaredNorm() / X.rows();
    const double var = (y.array() - y.mean()).square().mean();
    // A constant prediction at the mean would have an error equal to var, so this bound asks the
    // trees to explain more than 80 percent of the variance.
    EXPECT_LT(mse, 0.2 * var);

    // A second fit replaces the ensemble.
    QuarvoConfig small = plain_config(3);
    a.config = small;
    a.fit(X, y);
    // Three, not 103: fit starts over, while adding rounds to an existing ensemble is the job of
    // fit_continued.
    EXPECT_EQ(a.trees.size(), 3u);
}

TEST(PlainBoosting, RowCapDrawsTheSeededRows) {
    const MatrixXd X = random_matrix(1000, 3, 5);
    VectorXd y(1000);
    // Each target is its own row number and no rounds are run, so the init score is the mean of
    // the drawn row numbers and shows which rows were taken.
    for (int i = 0; i < 1000; ++i) y[i] = i;
    QuarvoConfig cfg = plain_config(0);
    cfg.max_resample_n = 100;
    QuarvoRegressor reg(cfg);
    reg.fit(X, y);

    std::vector<int> perm(1000);
    for (int i = 0; i < 1000; ++i) perm[static_cast<size_t>(i)] = i;
    std::uint64_t s = 42;
    // One step is taken before the first draw. It belongs to the sequence: without it the draws
    // would start from another state and pick other rows.
    quarvo::lcg_step(s);
    double sum = 0;
    for (int i = 0; i < 100; ++i) {
        // A partial shuffle: step i picks from the 1000 - i places not yet fixed and swaps the
        // pick to place i, so no row is drawn twice. Step 0 picks from 0 to 999, step 99 from 99
        // to 999. Bounds and call order must match the fit, since each draw depends on the ones
        // before.
        const auto j = static_cast<size_t>(i) + quarvo::lcg_below(s, static_cast<std::uint64_t>(1000 - i));
        std::swap(perm[static_cast<size_t>(i)], perm[j]);
        sum += perm[static_cast<size_t>(i)];
    }
    EXPECT_DOUBLE_EQ(reg.init_score, sum / 100.0);
    EXPECT_EQ(reg.X_binned.rows(), 100);

    // A cap of 0 or below means no cap, and a cap equal to or above the row count has nothing to
    // drop, so all rows stay.
    for (int cap : {0, -1, 1000, 5000}) {
        cfg.max_resample_n = cap;
        QuarvoRegressor all(cfg);
        all.fit(X, y);
        EXPECT_EQ(all.X_binned.rows(), 1000) << cap;
    }
}

// fit_boosting frees the caller's X and y once the rows it trains on are
// copied out of them (the row cap's draw, the validation split, the rows of
// weight 0 dropped), and keeps them where it trains on them as they are; the
// model is the one fit gives on the same input.
TEST(PlainBoosting, ReleasesTheInputOnceItsRowsAreCopiedOut) {
    const MatrixXd X = random_matrix(400, 4, 21);
    const VectorXd y = friedman_like(X);
    VectorXd some_zero = VectorXd::Ones(400);
    // Seven rows of weight 0 are dropped before training, which forces a copy of the remaining
    // rows.
    some_zero.head(7).setZero();
    // A +inf value keeps the rows' values for the trees to route by.
    MatrixXd X_inf = X;
    X_inf(5, 2) = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        const MatrixXd* X;
        int cap;
        bool early_stopping;
        const VectorXd* weights;
        bool released_X;
        bool released_y;
    };
    const Case cases[] = {
        // The trees route rows by codes: the values go once they are binned,
        // the targets once encoded.
        {"plain", &X, -1, false, nullptr, true, true},
        {"plain, a value +inf", &X_inf, -1, false, nullptr, false, true},
        {"row cap", &X, 300, false, nullptr, true, true},
        {"early stopping", &X, -1, true, nullptr, true, true},
        {"row cap and early stopping", &X, 300, true, nullptr, true, true},
        {"rows of weight 0", &X, -1, false, &some_zero, true, true},
    };
    for (const Case& c : cases) {
        QuarvoConfig cfg = plain_config(8);
        cfg.max_resample_n = c.cap;
        cfg.early_stopping = c.early_stopping;
        QuarvoRegressor reference(cfg);
        reference.fit(*c.X, y, c.weights);
        QuarvoRegressor consumed(cfg);
        // fit_boosting may empty the matrices it is given, so it gets copies of its own; the
        // originals are still needed for the predictions below and for the next case.
        MatrixXd X_own = *c.X;
        VectorXd y_own = y;
        consumed.fit_boosting(X_own, y_own, c.weights);
        // A released matrix shows as size 0. The infinite value is the one case here that keeps X,
        // because its trees route by values, while y is released regardless.
        EXPECT_EQ(X_own.size() == 0, c.released_X) << c.name;
        EXPECT_EQ(y_own.size() == 0, c.released_y) << c.name;
        // A view of the caller's rows (row-major here) trains the same model.
        const Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor> rows = *c.X;
        // The map is column-major over row-major memory, so the strides are swapped: neighbouring
        // columns are 1 apart and neighbouring rows cols() apart. With 4 columns, element (2, 3)
        // lies at 3 * 1 + 2 * 4 = 11. The view owns nothing and needs rows to stay alive.
        const Eigen::Map<const MatrixXd, 0, Eigen::Stride<Eigen::Dynamic, Eigen::Dynamic>> view(
            rows.data(), rows.rows(), rows.cols(), Eigen::Stride<Eigen::Dynamic, Eigen::Dynamic>(1, rows.cols()));
        QuarvoRegressor viewed(cfg);
        viewed.fit_view(view, y, c.weights);
        const VectorXd a = reference.predict(*c.X);
        const VectorXd b = consumed.predict(*c.X);
        const VectorXd v = viewed.predict(*c.X);
        for (Eigen::Index i = 0; i < a.size(); ++i) {
            // All three ways in, const reference, consumed input and view, must end in the same
            // bits; c.name tells which path broke.
            ASSERT_TRUE(bit_equal(a[i], b[i])) << c.name << " row " << i;
            ASSERT_TRUE(bit_equal(a[i], v[i])) << c.name << " (view) row " << i;
        }
    }
}

TEST(PlainBoosting, NonFiniteGradientsTrainZeroTrees) {
    const MatrixXd X = random_matrix(50, 4, 9);
    VectorXd y = friedman_like(X);
    // One infinite target makes the mean infinite, and with it the starting score of all rows, so
    // the trouble is not confined to row 7. Training must not throw, and the leaves must hold 0
    // rather than NaN or infinity.
    y[7] = std::numeric_limits<double>::infinity();
    QuarvoRegressor reg(plain_config(5));
    reg.fit(X, y);
    for (const auto& wl : reg.trees)
        for (const auto& node : wl.tree.nodes)
            if (node.is_leaf) EXPECT_EQ(node.value, 0.0);
}

TEST(PlainBoosting, RefusesBadInput) {
    const MatrixXd X = random_matrix(20, 3, 1);
    const VectorXd y = VectorXd::Zero(20);
    struct Case {
        const char* name;
        MatrixXd X;
        VectorXd y;
        QuarvoConfig cfg;
        const char* message;
    };
    // Builds a valid configuration and applies one edit, so a case differs from an accepted fit
    // only in the field it is about.
    auto with = [](auto edit) {
        QuarvoConfig c = plain_config(2);
        edit(c);
        return c;
    };
    // Each case breaks a single rule, so the message cannot come from another check. The X without
    // rows comes with an empty y for that reason: a y of 20 entries would also break the length
    // rule.
    const Case cases[] = {
        {"y length", X, VectorXd::Zero(19), plain_config(2), "y has 19 entries but X has 20 rows"},
        {"no rows", MatrixXd(0, 3), VectorXd(0), plain_config(2), "X must have at least 1 row"},
        {"no columns", MatrixXd(20, 0), y, plain_config(2), "X must have at least 1 column"},
        {"n_bins low", X, y, with([](QuarvoConfig& c) { c.n_bins = 1; }), "n_bins must be >= 2"},
        {"n_bins high", X, y, with([](QuarvoConfig& c) { c.n_bins = 257; }), "n_bins must be <= 256"},
        {"max_depth", X, y, with([](QuarvoConfig& c) { c.max_depth = 30; }), "max_depth must be <= 29"},
        {"min_samples_leaf", X, y, with([](QuarvoConfig& c) { c.min_samples_leaf = 0; }),
         "min_samples_leaf must be >= 1"},
    };
    for (const Case& c : cases) {
        QuarvoRegressor reg(c.cfg);
        try {
            reg.fit(c.X, c.y);
            // Reached only when fit accepts the input. It records the failure without leaving the
            // test, so the remaining cases still run.
            ADD_FAILURE() << c.name << ": no exception";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.message) << c.name;
        }
        EXPECT_FALSE(reg.fitted) << c.name;
    }

    QuarvoRegressor reg(plain_config(2));
    try {
        reg.predict_raw(X);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Model not fitted");
    }
    reg.fit(X, y);
    // A model fitted on three columns refuses four, but an X with the right columns and no rows is
    // valid and gives an empty result.
    EXPECT_THROW(reg.predict_raw(MatrixXd::Zero(2, 4)), std::invalid_argument);
    EXPECT_EQ(reg.predict_raw(MatrixXd(0, 3)).size(), 0);
}

TEST(PlainBoosting, NegativeDepthGivesSingleLeafTrees) {
    const MatrixXd X = random_matrix(30, 4, 2);
    QuarvoConfig cfg = plain_config(3);
    cfg.max_depth = -4;
    QuarvoRegressor reg(cfg);
    reg.fit(X, friedman_like(X));
    // A depth below 0 acts as no depth at all: the root stays a leaf, and the fit neither throws
    // nor loops.
    for (const auto& wl : reg.trees) EXPECT_EQ(wl.tree.n_leaves, 1);
}

TEST(ConfigChecks, ARefusedFitChangesNothing) {
    const MatrixXd X = random_matrix(200, 4, 5);
    const VectorXd y = friedman_like(X);
    QuarvoRegressor model(plain_config(10));
    model.fit(X, y);
    // Predictions and tree count from before the refused fits are the yardstick for the model
    // being untouched afterwards.
    const VectorXd before = model.predict_raw(X);
    const size_t n_trees = model.trees.size();
    struct Case {
        // A plain function pointer is enough, since the lambdas in the table capture nothing.
        void (*set)(QuarvoConfig&);
        const char* message;
    };
    // The last case needs the resampler on for its limit to apply. The product is 400000 x 200
    // rows x 4 columns = 320000000 values, above 268435456 = 2^28, which at 8 bytes each is 2 GiB.
    const Case cases[] = {
        {[](QuarvoConfig& c) { c.learning_rate = std::numeric_limits<double>::quiet_NaN(); },
         "learning_rate=nan is invalid: it must be a finite number"},
        {[](QuarvoConfig& c) { c.n_bins = 1; }, "n_bins must be >= 2"},
        {[](QuarvoConfig& c) { c.n_threads = -2; }, "n_threads=-2 is invalid: n_threads must be >= 0 (0 = automatic)"},
        {[](QuarvoConfig& c) {
             c.d_geom_threshold = 0;
             c.expand_ratio = 4e5;
         },
         "expand_ratio=400000 is invalid: expand_ratio x rows x columns = 320000000 synthetic values exceeds the "
         "limit of 268435456 (2 GiB); lower expand_ratio or cap the rows with max_resample_n"},
    };
    for (const Case& c : cases) {
        QuarvoConfig saved = model.config;
        // The setting is changed on the fitted model itself, so the refusal has to come before fit
        // replaces any of the trees.
        c.set(model.config);
        try {
            model.fit(X, y);
            ADD_FAILURE() << "accepted: " << c.message;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
        // Put back before the next case, so that the bad settings do not add up and each message
        // has one cause.
        model.config = saved;
        EXPECT_TRUE(model.fitted);
        EXPECT_EQ(model.trees.size(), n_trees);
        EXPECT_TRUE(model.predict_raw(X).cwiseEqual(before).all());
    }
    // The synthetic-row bound only applies when the resampler runs.
    model.config.expand_ratio = 4e5;
    // The restored configuration has the resampler off again, so the same ratio that was refused
    // above is now accepted.
    EXPECT_NO_THROW(model.fit(X, y));
}

// Continuing a fitted ensemble by more rounds gives the model of one longer
// fit, to the bit, whether it continues itself or a copy of another model,
// on one thread or several; a refused continuation leaves the model whole.
TEST(PlainBoosting, ContinuedFitEqualsOneLongerFit) {
    const MatrixXd X = random_matrix(300, 4, 5);
    const VectorXd y = friedman_like(X);
    for (int threads : {1, 3}) {
        QuarvoConfig c = plain_config(40);
        c.n_threads = threads;
        QuarvoRegressor whole(c);
        whole.fit(X, y);
        // n_rounds is the total to reach, not the number to add: a model of 15 rounds continued
        // with 40 grows 25 more trees.
        c.n_rounds = 15;
        QuarvoRegressor first(c), itself(c);
        first.fit(X, y);
        itself.fit(X, y);
        c.n_rounds = 40;
        QuarvoRegressor continued(c);
        continued.fit_continued(first, X, y);
        itself.config = c;
        // Source and target are the same object here, so the continuation must not clear its own
        // trees before it has read them.
        itself.fit_continued(itself, X, y);
        // The exported string stands for the whole model, so comparing it covers more than
        // predictions on one matrix could.
        const std::string expected = quarvo::export_state(whole);
        EXPECT_EQ(quarvo::export_state(continued), expected);
        EXPECT_EQ(quarvo::export_state(itself), expected);
        EXPECT_EQ(first.trees.size(), 15u);  // the source is left as it was

        c.n_rounds = 10;  // fewer rounds than the model has
        QuarvoRegressor fewer(c);
        // The source already has 40 trees, and a continuation does not cut an ensemble down to 10,
        // so it refuses.
        EXPECT_THROW(fewer.fit_continued(continued, X, y), std::invalid_argument);
        c.n_rounds = 50;
        c.d_geom_threshold = 0;  // resampled
        QuarvoRegressor resampled(c);
        EXPECT_THROW(resampled.fit_continued(continued, X, y), std::invalid_argument);
        // Both refused fits read from continued, which must come out of them unchanged.
        EXPECT_EQ(quarvo::export_state(continued), expected);
    }
}

// A fit asked to keep its training scores hands them to the fit that
// continues it on the same rows: the continued model is the one a longer fit
// builds, for one output and several, with weights and without. The kept
// scores are read only for rows, targets and weights equal in every bit.
TEST(PlainBoosting, ContinuedFitStartsFromKeptScoresOfTheSameRows) {
    const MatrixXd X = random_matrix(240, 4, 9);
    const VectorXd y = friedman_like(X);
    VectorXd w = VectorXd::Ones(X.rows());
    for (int i = 0; i < w.size(); i += 3) w[i] = 2.5;
    // Adds two 0/1 cuts into the classes 0, 1 and 2: a target 0.5 above the mean becomes 1, and
    // one 1.5 above it becomes 2.
    const VectorXd three_classes = (y.array() > y.mean()).cast<double>() + (y.array() > y.mean() + 1.0).cast<double>();
    for (int task = 0; task < 3; ++task) {
        for (const VectorXd* weights : std::array<const VectorXd*, 2>{nullptr, &w}) {
            const VectorXd target = task == 0 ? y : task == 1 ? VectorXd((y.array() > y.mean()).cast<double>())
                                                                 : three_classes;
            const auto make = [&](int rounds) -> std::unique_ptr<quarvo::QuarvoBase> {
                QuarvoConfig c = plain_config(rounds);
                if (task == 0) return std::make_unique<QuarvoRegressor>(c);
                return std::make_unique<QuarvoClassifier>(c);
            };
            const auto whole = make(30);
            whole->fit(X, target, weights);
            const auto first = make(12);
            // Must be set before the fit, which otherwise leaves training_scores null.
            first->keep_training_scores = true;
            first->fit(X, target, weights);
            ASSERT_NE(first->training_scores, nullptr);
            // The scores have one column per output: three for three classes, one for regression
            // and for two classes.
            EXPECT_EQ(first->training_scores->F.cols(), task == 2 ? 3 : 1);
            const auto middle = make(20);
            // The flag is set on middle as well, so the chain of 12, 20 and 30 rounds hands on
            // scores twice, and an error in either hand-over would show in last.
            middle->keep_training_scores = true;
            middle->fit_continued(*first, X, target, weights);
            const auto last = make(30);
            last->fit_continued(*middle, X, target, weights);
            EXPECT_EQ(quarvo::export_state(*last), quarvo::export_state(*whole)) << "task " << task;
            EXPECT_EQ(last->training_scores, nullptr);  // not asked to keep them

            // Planted scores show which fits read them: rows equal in every
            // bit do, rows one bit apart (or other weights) are scored again.
            auto planted = std::make_shared<quarvo::QuarvoBase::TrainingScores>(*first->training_scores);
            // Shifts a copy of the kept scores, leaving the rows, targets and weights they are
            // matched by as they were. A fit that reads them starts from wrong scores and grows
            // other trees.
            planted->F.array() += 0.5;
            first->training_scores = planted;
            const auto reads = make(20);
            reads->fit_continued(*first, X, target, weights);
            // Shows that the shift does change the model when it is read. The equalities below
            // rest on this: they mean that the planted scores were left aside.
            EXPECT_NE(quarvo::export_state(*reads), quarvo::export_state(*middle));
            MatrixXd X_other = X;
            // Moves one entry to the next double, the smallest change there is, so a comparison
            // with any tolerance would wrongly take the rows as the same.
            X_other(7, 2) = std::nextafter(X_other(7, 2), 10.0);
            const auto other_rows = make(20);
            other_rows->fit_continued(*first, X_other, target, weights);
            const auto rescored = make(20);
            // With no kept scores the fit has to score the rows with the trees, which gives the
            // result to compare with.
            first->training_scores = nullptr;
            rescored->fit_continued(*first, X_other, target, weights);
            EXPECT_EQ(quarvo::export_state(*other_rows), quarvo::export_state(*rescored));
            // The wrong scores are put back, so that the fit with other weights also has something
            // it must not read.
            first->training_scores = planted;
            const auto unweighted = make(20);
            // Swaps the weights: a model fitted without them is continued with w, and one fitted
            // with w is continued without. In both directions the kept scores no longer match.
            unweighted->fit_continued(*first, X, target, weights == nullptr ? &w : nullptr);
            const auto unweighted_rescored = make(20);
            first->training_scores = nullptr;
            unweighted_rescored->fit_continued(*first, X, target, weights == nullptr ? &w : nullptr);
            EXPECT_EQ(quarvo::export_state(*unweighted), quarvo::export_state(*unweighted_rescored));
        }
    }
    // A model given another state forgets the scores of the trees it had.
    QuarvoConfig short_config = plain_config(5);
    QuarvoRegressor kept(short_config), other(short_config);
    kept.keep_training_scores = true;
    kept.fit(X, y);
    // Doubled targets give the second model other trees and another init score, so mixing up the
    // two models would show.
    other.fit(X, (y.array() * 2.0).matrix());
    ASSERT_NE(kept.training_scores, nullptr);
    quarvo::import_state(kept, quarvo::export_state(other));
    EXPECT_EQ(kept.training_scores, nullptr);
    QuarvoRegressor from_import(plain_config(9)), from_other(plain_config(9));
    // kept was fitted on this same X and y, so scores left over from before the import would pass
    // the bit-for-bit match and be used with trees they do not belong to. This is why the import
    // must drop them.
    from_import.fit_continued(kept, X, y);
    from_other.fit_continued(other, X, y);
    EXPECT_EQ(quarvo::export_state(from_import), quarvo::export_state(from_other));

    // Early stopping keeps no scores (its trees end before the last round's scores).
    QuarvoConfig c = plain_config(30);
    c.early_stopping = true;
    QuarvoRegressor stopped(c);
    stopped.keep_training_scores = true;
    stopped.fit(X, y);
    EXPECT_EQ(stopped.training_scores, nullptr);
}

// A product's rounding depends on how Eigen blocks it, which it plans from
// cache sizes: the engine plans every product for the same sizes on every
// machine (a product with a long inner dimension changes with them).
TEST(MatrixProducts, AreBlockedForTheSameCacheSizesOnEveryMachine) {
    // Eigen holds these sizes once for the whole process, so the test sees the values in force
    // while it runs. Code that sets others would change the rounding of later products, and with
    // it results compared to the bit.
    EXPECT_EQ(Eigen::l1CacheSize(), quarvo::kProductBlockingL1);
    EXPECT_EQ(Eigen::l2CacheSize(), quarvo::kProductBlockingL2);
    EXPECT_EQ(Eigen::l3CacheSize(), quarvo::kProductBlockingL3);
}
