#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/quarvo_config.hpp"
#include "fixtures.hpp"
#include "losses/classification.hpp"
#include "losses/log_link.hpp"
#include "losses/loss.hpp"
#include "losses/regression.hpp"
#include "losses/softmax.hpp"

using Eigen::MatrixXd;
using Eigen::VectorXd;
using Eigen::VectorXi;
using quarvo::Loss;
using quarvo::QuarvoConfig;

namespace {

QuarvoConfig with_loss(const std::string& name) {
    QuarvoConfig c;
    c.loss = name;
    c.quantile = 0.3;
    c.tweedie_power = 1.4;
    return c;
}

// Positive targets with a spread, so that every loss's domain holds them.
VectorXd positive_targets(int n, unsigned seed) {
    const MatrixXd u = fixtures::random_uniform(n, 1, seed);
    VectorXd y(n);
    for (int i = 0; i < n; ++i) y[i] = 0.2 + 3.0 * u(i, 0) * u(i, 0);
    return y;
}

const char* const kAllRegressionLosses[] = {"squared_error", "absolute_error", "quantile", "huber",
                                            "poisson",       "gamma",          "tweedie"};

}  // namespace

// The negative gradient is minus the derivative of the mean loss times n,
// checked by central differences at scores away from the kinks.
TEST(Losses, GradientMatchesFiniteDifference) {
    const int n = 7;
    const VectorXd y = positive_targets(n, 3);
    MatrixXd F(n, 1);
    for (int i = 0; i < n; ++i) F(i, 0) = std::log(y[i]) + 0.37 * ((i % 3) - 1.0) + 0.11;
    for (const char* name : kAllRegressionLosses) {
        SCOPED_TRACE(name);
        const auto loss = quarvo::make_loss(with_loss(name), false, 1);
        MatrixXd G;
        loss->negative_gradients(y, F, G);
        for (int i = 0; i < n; ++i) {
            const double h = 1e-6;
            MatrixXd up = F, down = F;
            up(i, 0) += h;
            down(i, 0) -= h;
            if (std::string(name) == "huber") {
                // delta moves with the residuals; hold it by perturbing a row whose residual is inside it.
                continue;
            }
            const double derivative = (loss->mean_loss(y, up) - loss->mean_loss(y, down)) / (2 * h) * n;
            EXPECT_NEAR(G(i, 0), -derivative, 1e-5 * std::max(1.0, std::abs(derivative))) << "row " << i;
        }
    }
    // Huber: inside delta the gradient is the residual, beyond it delta with the residual's sign.
    const quarvo::HuberLoss huber(0.5);
    VectorXd r(4);
    r << -3.0, -0.5, 0.25, 4.0;
    MatrixXd G;
    huber.negative_gradients(r, MatrixXd::Zero(4, 1), G);
    const double delta = huber.delta(r);
    EXPECT_DOUBLE_EQ(delta, 1.75);  // halfway between the 2nd and 3rd of 0.25, 0.5, 3, 4
    EXPECT_EQ(G(0, 0), -delta);
    EXPECT_EQ(G(1, 0), -0.5);
    EXPECT_EQ(G(2, 0), 0.25);
    EXPECT_EQ(G(3, 0), delta);
}

// The initial score is the constant that minimises the mean loss: moving it
// either way never lowers the loss. (Huber starts from the median, the robust
// start; its delta itself moves with the score.)
TEST(Losses, InitialScoreMinimisesTheLoss) {
    const VectorXd y = positive_targets(41, 5);
    for (const char* name : kAllRegressionLosses) {
        SCOPED_TRACE(name);
        if (std::string(name) == "huber") continue;
        const auto loss = quarvo::make_loss(with_loss(name), false, 1);
        const double f0 = loss->init_scores(y)[0];
        const double best = loss->mean_loss(y, MatrixXd::Constant(41, 1, f0));
        for (double step : {-0.05, -0.01, 0.01, 0.05}) {
            EXPECT_GE(loss->mean_loss(y, MatrixXd::Constant(41, 1, f0 + step)), best - 1e-12) << step;
        }
    }
}

// Quantile-type leaves hold the quantile of their rows' residuals; log-link
// leaves a Newton step; the others keep the grown value.
TEST(Losses, LeafRules) {
    VectorXi leaf(6);
    leaf << 0, 0, 0, 1, 1, 1;
    VectorXd y(6);
    y << 1.0, 5.0, 2.0, 10.0, 30.0, 20.0;
    const VectorXd f = VectorXd::Constant(6, 1.0);

    const quarvo::QuantileLoss q(0.5);
    std::vector<double> values = {99.0, 99.0};
    q.refine_leaves(leaf, y, f, VectorXd::Zero(6), nullptr, values);
    EXPECT_EQ(values, (std::vector<double>{1.0, 19.0}));  // medians of {0, 4, 1} and {9, 29, 19}

    const quarvo::QuantileLoss q90(0.9);
    values = {99.0, 99.0};
    q90.refine_leaves(leaf, y, f, VectorXd::Zero(6), nullptr, values);
    EXPECT_DOUBLE_EQ(values[0], 1.0 + 0.8 * 3.0);  // between 1 and 4 at 0.9 * 2 = 1.8
    EXPECT_DOUBLE_EQ(values[1], 19.0 + 0.8 * 10.0);

    const quarvo::LogLinkLoss poisson(1.0, "poisson");
    values = {99.0, 99.0};
    MatrixXd G;
    poisson.negative_gradients(y, MatrixXd(f), G);
    poisson.refine_leaves(leaf, y, f, G.col(0), nullptr, values);
    const double mu = std::exp(1.0);
    EXPECT_NEAR(values[0], (8.0 - 3 * mu) / (3 * mu), 1e-14);
    EXPECT_NEAR(values[1], (60.0 - 3 * mu) / (3 * mu), 1e-14);

    // The second derivative from the gradient equals the direct one.
    for (double power : {1.0, 1.3, 2.0}) {
        const quarvo::LogLinkLoss loss(power, "tweedie");
        for (double t : {0.0, 0.5, 4.0}) {
            for (double at : {-1.0, 0.2, 1.5}) {
                EXPECT_NEAR(loss.hessian_from_gradient(t, at, loss.gradient(t, at)), loss.hessian(t, at), 1e-12)
                    << power << " " << t << " " << at;
            }
        }
    }

    EXPECT_FALSE(quarvo::SquaredErrorLoss().refines_leaves());
    EXPECT_FALSE(quarvo::HuberLoss(0.9).refines_leaves());
    EXPECT_FALSE(quarvo::LogisticLoss().refines_leaves());
}

// Newton leaves of the classification losses: scale * sum(w g) / sum(w p (1 - p)),
// p the row's probability of the output's class; off by default; a leaf
// without curvature keeps its value, and a step stays within the bound.
TEST(Losses, NewtonLeavesOfTheClassificationLosses) {
    QuarvoConfig cfg;
    EXPECT_FALSE(quarvo::make_loss(cfg, true, 1)->refines_leaves());
    EXPECT_FALSE(quarvo::make_loss(cfg, true, 3)->refines_leaves());
    cfg.newton_leaves = true;
    const auto logistic = quarvo::make_loss(cfg, true, 1);
    const auto softmax = quarvo::make_loss(cfg, true, 3);
    ASSERT_TRUE(logistic->refines_leaves() && softmax->refines_leaves());

    // Two classes: two leaves of three rows.
    VectorXi leaf(6);
    leaf << 0, 0, 0, 1, 1, 1;
    VectorXd y(6);
    y << 1.0, 0.0, 1.0, 0.0, 0.0, 1.0;
    VectorXd f(6);
    f << 0.3, -1.2, 2.0, 0.5, -0.4, 1.1;
    MatrixXd G;
    logistic->negative_gradients(y, MatrixXd(f), G);
    const auto newton = [&](const VectorXd* w, int l, double scale) {
        double sg = 0.0, sh = 0.0;
        for (int r = 0; r < 6; ++r) {
            if (leaf[r] != l) continue;
            const double p = quarvo::sigmoid(f[r]);
            sg += (w ? (*w)[r] : 1.0) * (y[r] - p);
            sh += (w ? (*w)[r] : 1.0) * p * (1.0 - p);
        }
        return scale * sg / sh;
    };
    std::vector<double> values = {99.0, 99.0};
    logistic->refine_leaves(leaf, y, f, G.col(0), nullptr, values);
    EXPECT_NEAR(values[0], newton(nullptr, 0, 1.0), 1e-13);
    EXPECT_NEAR(values[1], newton(nullptr, 1, 1.0), 1e-13);
    VectorXd w(6);
    w << 1.0, 2.0, 0.5, 3.0, 1.0, 0.25;
    logistic->refine_leaves(leaf, y, f, G.col(0), &w, values);
    EXPECT_NEAR(values[0], newton(&w, 0, 1.0), 1e-13);
    EXPECT_NEAR(values[1], newton(&w, 1, 1.0), 1e-13);

    // Three classes: output k's leaves, scaled by (K - 1) / K = 2 / 3.
    const VectorXd labels = (VectorXd(6) << 0, 2, 1, 1, 0, 2).finished();
    const MatrixXd Y = softmax->encode_targets(labels);
    MatrixXd F(6, 3);
    F << 0.1, -0.3, 0.2, 1.0, 0.0, -1.0, -0.5, 0.4, 0.3, 0.2, 0.2, 0.2, 2.0, -1.0, 0.5, -0.2, 0.1, 1.3;
    softmax->negative_gradients(Y, F, G);
    const MatrixXd P = softmax->probabilities(F);
    for (int k = 0; k < 3; ++k) {
        softmax->refine_leaves(leaf, Y.col(k), F.col(k), G.col(k), nullptr, values);
        for (int l = 0; l < 2; ++l) {
            double sg = 0.0, sh = 0.0;
            for (int r = 3 * l; r < 3 * l + 3; ++r) {
                sg += Y(r, k) - P(r, k);
                sh += P(r, k) * (1.0 - P(r, k));
            }
            EXPECT_NEAR(values[static_cast<std::size_t>(l)], 2.0 / 3.0 * sg / sh, 1e-12) << k << " " << l;
        }
    }

    // The distributed fit's form: per-row curvatures summed per leaf, then the
    // loss's value from the two sums, is the same rule.
    EXPECT_TRUE(logistic->newton_from_sums() && softmax->newton_from_sums());
    EXPECT_FALSE(quarvo::make_loss(QuarvoConfig(), true, 3)->newton_from_sums());
    logistic->negative_gradients(y, MatrixXd(f), G);
    logistic->refine_leaves(leaf, y, f, G.col(0), nullptr, values);
    for (int l = 0; l < 2; ++l) {
        double sg = 0.0, sh = 0.0;
        for (int r = 3 * l; r < 3 * l + 3; ++r) {
            sg += G(r, 0);
            sh += logistic->row_curvature(y[r], f[r], G(r, 0));
        }
        EXPECT_EQ(logistic->newton_leaf_value(sg, sh, 99.0), values[static_cast<std::size_t>(l)]) << l;
    }

    // Rows the model is sure of: a leaf with almost no curvature keeps its
    // value; one with a little takes at most the bounded step.
    const VectorXi one = VectorXi::Zero(2);
    const VectorXd sure_y = (VectorXd(2) << 1.0, 1.0).finished();
    for (const auto& [score, expected] : std::vector<std::pair<double, double>>{
             {20.0, 7.0},                     // p(1 - p) ~ 2e-9 per row: kept
             {-7.0, quarvo::kMaxNewtonStep},  // wrong and sure: 1 / p ~ 1100, bounded
         }) {
        const VectorXd sure_f = VectorXd::Constant(2, score);
        logistic->negative_gradients(sure_y, MatrixXd(sure_f), G);
        values = {7.0};
        logistic->refine_leaves(one, sure_y, sure_f, G.col(0), nullptr, values);
        EXPECT_EQ(values[0], expected) << score;
    }
}

// What the resampler sees inverts back to the targets, within their domain.
TEST(Losses, ResampleSignalInverts) {
    const VectorXd y = positive_targets(9, 8);
    MatrixXd F(9, 1);
    for (int i = 0; i < 9; ++i) F(i, 0) = 0.3 * i - 1.0;
    for (const char* name : kAllRegressionLosses) {
        SCOPED_TRACE(name);
        const auto loss = quarvo::make_loss(with_loss(name), false, 1);
        MatrixXd G;
        loss->negative_gradients(y, F, G);
        const MatrixXd back = loss->targets_from_signal(loss->resample_signal(y, F, G), F);
        for (int i = 0; i < 9; ++i) EXPECT_NEAR(back(i, 0), y[i], 1e-9 * std::max(1.0, y[i]));
    }
    // A signal asking for a negative count gives the nearest valid target, 0.
    const auto poisson = quarvo::make_loss(with_loss("poisson"), false, 1);
    EXPECT_EQ(poisson->targets_from_signal(VectorXd::Constant(1, -5.0), MatrixXd::Zero(1, 1))(0, 0), 0.0);
}

TEST(Losses, LinkAndDomain) {
    const auto gamma = quarvo::make_loss(with_loss("gamma"), false, 1);
    MatrixXd F(2, 1);
    F << 0.0, std::log(3.0);
    gamma->inverse_link(F);
    EXPECT_DOUBLE_EQ(F(0, 0), 1.0);
    EXPECT_DOUBLE_EQ(F(1, 0), 3.0);

    struct Case {
        const char* loss;
        std::vector<double> y;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"poisson", {1.0, -1.0}, "loss='poisson' needs targets >= 0"},
        {"poisson", {0.0, 0.0}, "loss='poisson' needs targets with a positive sum"},
        {"tweedie", {0.0, -2.0}, "loss='tweedie' needs targets >= 0"},
        {"gamma", {1.0, 0.0}, "loss='gamma' needs targets > 0"},
    };
    for (const Case& c : cases) {
        const auto loss = quarvo::make_loss(with_loss(c.loss), false, 1);
        const VectorXd y = Eigen::Map<const VectorXd>(c.y.data(), static_cast<Eigen::Index>(c.y.size()));
        try {
            loss->check_targets(y);
            ADD_FAILURE() << c.message << ": accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

TEST(Losses, ConfigurationRefusals) {
    struct Case {
        std::function<void(QuarvoConfig&)> set;
        bool classifier;
        const char* message;
    };
    const std::vector<Case> cases = {
        {[](QuarvoConfig& c) { c.loss = "hinge"; }, false, "Unknown loss for the regressor: 'hinge'"},
        {[](QuarvoConfig& c) { c.loss = "squared_error"; }, true, "Unknown loss for the classifier: 'squared_error'"},
        {[](QuarvoConfig& c) { c.loss = "quantile"; c.quantile = 1.0; }, false, "loss='quantile': quantile=1"},
        {[](QuarvoConfig& c) { c.loss = "quantile"; c.quantile = std::nan(""); }, false, "loss='quantile': quantile="},
        {[](QuarvoConfig& c) { c.loss = "huber"; c.huber_quantile = 0.0; }, false, "loss='huber': huber_quantile="},
        {[](QuarvoConfig& c) { c.loss = "tweedie"; c.tweedie_power = 2.0; }, false, "loss='tweedie': tweedie_power="},
        {[](QuarvoConfig& c) { c.newton_leaves = true; }, false, "newton_leaves applies to classification only"},
    };
    for (const Case& c : cases) {
        QuarvoConfig cfg;
        c.set(cfg);
        try {
            quarvo::check_loss_config(cfg, c.classifier);
            ADD_FAILURE() << c.message << ": accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
    // Parameters of a loss not in use are not checked.
    QuarvoConfig unused;
    unused.quantile = 7.0;
    EXPECT_NO_THROW(quarvo::check_loss_config(unused, false));
}

TEST(Losses, QuantileOfInterpolates) {
    std::vector<double> v = {4.0, 1.0, 3.0, 2.0};
    EXPECT_DOUBLE_EQ(quarvo::quantile_of(v, 0.5), 2.5);
    v = {4.0, 1.0, 3.0, 2.0};
    EXPECT_DOUBLE_EQ(quarvo::quantile_of(v, 0.0), 1.0);
    v = {4.0, 1.0, 3.0, 2.0};
    EXPECT_DOUBLE_EQ(quarvo::quantile_of(v, 1.0), 4.0);
    std::vector<double> empty;
    EXPECT_TRUE(std::isnan(quarvo::quantile_of(empty, 0.5)));
}

// Weights: the initial score, the leaves and the loss weigh each row by its
// weight; integer weights give what repeated rows give.
TEST(Losses, WeightsActAsRepeatedRows) {
    VectorXd y(4);
    y << 1.0, 4.0, 2.0, 10.0;
    VectorXd w(4);
    w << 1.0, 2.0, 3.0, 1.0;
    VectorXd repeated(7);
    repeated << 1.0, 4.0, 4.0, 2.0, 2.0, 2.0, 10.0;
    const MatrixXd F = MatrixXd::Constant(4, 1, 0.5);
    const MatrixXd F7 = MatrixXd::Constant(7, 1, 0.5);
    for (const char* name : kAllRegressionLosses) {
        SCOPED_TRACE(name);
        QuarvoConfig cfg = with_loss(name);
        cfg.quantile = 0.5;
        const auto loss = quarvo::make_loss(cfg, false, 1);
        EXPECT_NEAR(loss->init_scores(y, &w)[0], loss->init_scores(repeated)[0], 1e-12);
        if (std::string(name) != "huber") {  // delta is a quantile of rows, not of weight
            EXPECT_NEAR(loss->weighted_mean_loss(y, F, &w), loss->mean_loss(repeated, F7), 1e-12);
        }
    }
    // Leaves: one leaf holding every row.
    const VectorXi one = VectorXi::Zero(4);
    const VectorXi one7 = VectorXi::Zero(7);
    const VectorXd f = VectorXd::Constant(4, 0.5);
    const VectorXd f7 = VectorXd::Constant(7, 0.5);
    for (const char* name : {"quantile", "poisson", "gamma", "tweedie"}) {
        SCOPED_TRACE(name);
        QuarvoConfig cfg = with_loss(name);
        const auto loss = quarvo::make_loss(cfg, false, 1);
        MatrixXd G, G7;
        loss->negative_gradients(y, F, G);
        loss->negative_gradients(repeated, F7, G7);
        std::vector<double> weighted = {0.0}, plain = {0.0};
        loss->refine_leaves(one, y, f, G.col(0), &w, weighted);
        loss->refine_leaves(one7, repeated, f7, G7.col(0), nullptr, plain);
        if (std::string(name) == "quantile") {
            // The weighted quantile is the lower one: the smallest residual whose cumulative weight reaches 0.3.
            EXPECT_EQ(weighted[0], 1.5);
        } else {
            EXPECT_NEAR(weighted[0], plain[0], 1e-12);
        }
    }
    std::vector<std::pair<double, double>> items = {{3.0, 1.0}, {1.0, 0.0}, {2.0, 2.0}};
    EXPECT_EQ(quarvo::weighted_quantile_of(items, 0.5), 2.0);
    items = {{3.0, 1.0}, {1.0, 0.0}, {2.0, 2.0}};
    EXPECT_EQ(quarvo::weighted_quantile_of(items, 0.9), 3.0);
    items = {{3.0, 0.0}};
    EXPECT_TRUE(std::isnan(quarvo::weighted_quantile_of(items, 0.5)));
}

// Huber's delta is the round's: fixed from the training rows by prepare or
// by their gradients, then used for every evaluation until the next round,
// the held-out rows' included, whatever their own residuals.
TEST(Losses, HuberThresholdIsTheRoundsState) {
    const quarvo::HuberLoss huber(0.5);
    EXPECT_TRUE(std::isnan(huber.round_delta()));
    MatrixXd Y_train(4, 1), F_train = MatrixXd::Zero(4, 1);
    Y_train << 1.0, -2.0, 3.0, -4.0;  // |r| = 1 2 3 4: median 2.5
    VectorXd y_val(2);
    y_val << 10.0, 0.5;
    const MatrixXd F_val = MatrixXd::Zero(2, 1);
    // Before any round, the rows' own delta (the median of 10 and 0.5).
    const double own = 0.5 * (10.0 + 0.5);
    EXPECT_DOUBLE_EQ(huber.row_losses(y_val, F_val)[0], own * (10.0 - 0.5 * own));

    huber.prepare(Y_train, F_train);
    EXPECT_EQ(huber.round_delta(), 2.5);
    const VectorXd held_out = huber.row_losses(y_val, F_val);
    EXPECT_DOUBLE_EQ(held_out[0], 2.5 * (10.0 - 1.25));
    EXPECT_DOUBLE_EQ(held_out[1], 0.5 * 0.25);
    EXPECT_DOUBLE_EQ(huber.mean_loss(y_val, F_val), 0.5 * (held_out[0] + held_out[1]));

    // The next round's gradients fix the next delta, and clamp with it.
    MatrixXd F_next(4, 1), G;
    F_next << 0.5, -1.5, 2.5, -3.5;  // |r| = 0.5 each
    huber.negative_gradients(Y_train, F_next, G);
    EXPECT_EQ(huber.round_delta(), 0.5);
    EXPECT_DOUBLE_EQ(huber.row_losses(y_val, F_val)[0], 0.5 * (10.0 - 0.25));
    MatrixXd G_prepared;
    huber.prepare(Y_train, F_next);
    huber.negative_gradients(Y_train, F_next, G_prepared);
    EXPECT_TRUE(G.cwiseEqual(G_prepared).all());
}

// The gradients split across threads by rows are the whole-matrix formulas'
// values, to the bit, for every loss (the plain forms kept here).
TEST(Losses, GradientsByRowRangesMatchTheWholeMatrixFormulas) {
    const int n = 30000;
    const VectorXd y = positive_targets(n, 9);
    const MatrixXd u = fixtures::random_normal(n, 3, 10);
    MatrixXd F(n, 1);
    for (int i = 0; i < n; ++i) F(i, 0) = std::log(y[i]) + 0.5 * u(i, 0);
    for (const char* name : kAllRegressionLosses) {
        SCOPED_TRACE(name);
        const QuarvoConfig cfg = with_loss(name);
        const auto loss = quarvo::make_loss(cfg, false, 1);
        const MatrixXd Y = loss->encode_targets(y);
        MatrixXd plain(n, 1);
        const std::string loss_name = name;
        if (loss_name == "squared_error") {
            plain = Y - F;
        } else if (loss_name == "huber") {
            const quarvo::HuberLoss huber(cfg.huber_quantile);
            const VectorXd r = Y.col(0) - F.col(0);
            const double d = huber.delta(r);
            for (int i = 0; i < n; ++i) plain(i, 0) = std::clamp(r[i], -d, d);
        } else if (loss_name == "absolute_error") {
            for (int i = 0; i < n; ++i) {
                const double d = Y(i, 0) - F(i, 0);
                plain(i, 0) = d > 0 ? 1.0 : (d < 0 ? -1.0 : 0.0);
            }
        } else if (loss_name == "quantile") {
            for (int i = 0; i < n; ++i) plain(i, 0) = Y(i, 0) > F(i, 0) ? cfg.quantile : cfg.quantile - 1.0;
        } else {
            const auto& log_link = dynamic_cast<const quarvo::LogLinkLoss&>(*loss);
            for (int i = 0; i < n; ++i) plain(i, 0) = log_link.gradient(Y(i, 0), F(i, 0));
        }
        for (int threads : {1, 3}) {
            MatrixXd G;
            loss->negative_gradients(Y, F, G, threads);
            ASSERT_EQ(G.rows(), n);
            for (int i = 0; i < n; ++i) ASSERT_EQ(std::memcmp(&G(i, 0), &plain(i, 0), sizeof(double)), 0) << i;
        }
    }
    // The classifier's losses: the logistic function and the row softmax.
    QuarvoConfig c;
    const VectorXd labels = (u.col(1).array() > 0).cast<double>();
    const auto logistic = quarvo::make_loss(c, true, 1);
    const MatrixXd plain_logistic = labels - F.unaryExpr([](double s) { return quarvo::sigmoid(s); });
    VectorXd classes(n);
    for (int i = 0; i < n; ++i) classes[i] = static_cast<double>(i % 3);
    const auto softmax = quarvo::make_loss(c, true, 3);
    const MatrixXd Y3 = softmax->encode_targets(classes);
    const MatrixXd F3 = u;
    const MatrixXd plain_softmax = Y3 - quarvo::softmax_rows(F3);
    for (int threads : {1, 3}) {
        MatrixXd G;
        logistic->negative_gradients(MatrixXd(labels), F, G, threads);
        ASSERT_EQ(std::memcmp(G.data(), plain_logistic.data(), sizeof(double) * n), 0);
        softmax->negative_gradients(Y3, F3, G, threads);
        ASSERT_EQ(std::memcmp(G.data(), plain_softmax.data(), sizeof(double) * 3 * n), 0);
    }
}
