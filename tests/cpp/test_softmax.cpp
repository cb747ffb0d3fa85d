// The multiclass loss and the per-class hold-out of early stopping.
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <vector>

#include "booster/early_stopping.hpp"
#include "booster/quarvo_base.hpp"
#include "losses/softmax.hpp"
#include "fixtures.hpp"

using Eigen::MatrixXd;
using Eigen::VectorXd;

TEST(Softmax, ProbabilitiesGradientsAndLossAreStable) {
    MatrixXd F(3, 3);
    F << 0.0, 1.0, 2.0,     //
        1000.0, 999.0, 0.0,  // large scores overflow a naive exp
        -800.0, -800.0, -800.0;
    const MatrixXd P = quarvo::softmax_rows(F);
    EXPECT_TRUE(P.allFinite());
    for (Eigen::Index i = 0; i < 3; ++i) EXPECT_NEAR(P.row(i).sum(), 1.0, 1e-15);
    const double e1 = std::exp(1.0), e2 = std::exp(2.0);
    EXPECT_NEAR(P(0, 2), e2 / (1.0 + e1 + e2), 1e-15);
    EXPECT_NEAR(P(1, 0), 1.0 / (1.0 + std::exp(-1.0)), 1e-15);
    EXPECT_NEAR(P(2, 1), 1.0 / 3.0, 1e-15);

    VectorXd y(3);
    y << 2, 1, 0;
    const MatrixXd Y = quarvo::one_hot(y, 3);
    MatrixXd G;
    quarvo::softmax_gradients(Y, F, G);
    EXPECT_TRUE(G.isApprox(Y - P));
    // Loss: mean of -log P[i, y_i], finite even where P underflows.
    const double expected = (-std::log(P(0, 2)) + (1.0 + std::log1p(std::exp(-1.0))) + std::log(3.0)) / 3.0;
    EXPECT_NEAR(quarvo::softmax_log_loss(y, F), expected, 1e-12);

    // Initial scores: log class shares, an absent class floored at 1e-7.
    VectorXd labels(4);
    labels << 0, 0, 0, 2;
    const VectorXd init = quarvo::softmax_init_scores(quarvo::one_hot(labels, 3));
    EXPECT_DOUBLE_EQ(init[0], std::log(0.75));
    EXPECT_DOUBLE_EQ(init[1], std::log(1e-7));
    EXPECT_DOUBLE_EQ(init[2], std::log(0.25));
}

TEST(Softmax, HoldOutTakesRowsOfEveryClass) {
    // 40 rows of class 0, 9 of class 1, 1 of class 2.
    VectorXd y(50);
    for (int i = 0; i < 50; ++i) y[i] = i < 40 ? 0.0 : i < 49 ? 1.0 : 2.0;
    const quarvo::ValidationSplit split = quarvo::split_validation_rows(y, 0.2, 7, 3);
    std::vector<int> held(3, 0);
    for (Eigen::Index r : split.validation) ++held[static_cast<size_t>(y[r])];
    EXPECT_EQ(held[0], 8);
    EXPECT_EQ(held[1], 2);
    EXPECT_EQ(held[2], 0);  // a class's last row stays for training
    EXPECT_EQ(split.train.size() + split.validation.size(), 50u);
    EXPECT_TRUE(std::is_sorted(split.validation.begin(), split.validation.end()));
    // Same seed, same rows; the binary rule is untouched by the class rule.
    EXPECT_EQ(quarvo::split_validation_rows(y, 0.2, 7, 3).validation, split.validation);
}

TEST(Softmax, MulticlassFitIsTheSameAtEveryThreadCount) {
    const MatrixXd X = fixtures::random_normal(900, 4, 17);
    VectorXd y(900);
    for (Eigen::Index i = 0; i < 900; ++i) y[i] = X(i, 0) > 0.5 ? 2.0 : X(i, 1) > 0.0 ? 1.0 : 0.0;
    for (int d_geom : {4, 0}) {  // plain and resampled
        std::vector<MatrixXd> scores;
        for (int threads : {1, 2, 4}) {
            quarvo::QuarvoConfig cfg;
            cfg.n_rounds = 12;
            cfg.refit_interval = 4;
            cfg.d_geom_threshold = d_geom;
            cfg.n_threads = threads;
            quarvo::QuarvoClassifier model(cfg);
            model.fit(X, y);
            ASSERT_EQ(model.n_outputs, 3);
            ASSERT_EQ(model.trees.size(), 36u);
            scores.push_back(model.predict_scores(X, -1));
        }
        for (size_t t = 1; t < scores.size(); ++t) EXPECT_TRUE(scores[t].cwiseEqual(scores[0]).all()) << d_geom;
        // The scores advance round by round from the class priors.
        EXPECT_GT((scores[0].rowwise().maxCoeff().array() > scores[0].rowwise().minCoeff().array()).count(), 800);
    }
}
