// Classification losses: the logistic loss on log-odds for targets 0/1 and
// the softmax (multinomial) loss for K >= 3 classes.
#pragma once

#include "losses/loss.hpp"

namespace quarvo {

// Newton leaves of the classification losses (newton_leaves): each leaf's
// value becomes scale * sum(w g) / sum(w h) over its rows, with g the row's
// negative gradient and h = p (1 - p), p = y - g the row's probability of the
// output's class (y its target: the gradient is y - p). A leaf whose sum of h
// stays below kMinNewtonHessian keeps its value (the gradient mean), and a
// step is kept within +-kMaxNewtonStep: rows the model is sure of and wrong
// about carry almost no curvature, and their ratio would be unbounded.
inline constexpr double kMinNewtonHessian = 1e-3;
inline constexpr double kMaxNewtonStep = 10.0;

// What the classification losses share: their leaf rule.
class ClassificationLoss : public Loss {
public:
    explicit ClassificationLoss(bool newton_leaves) : newton_leaves_(newton_leaves) {}
    bool refines_leaves() const override { return newton_leaves_; }
    void refine_leaves(const VectorXi& leaf_of_row, ColumnRef y, ColumnRef f, ColumnRef g, const VectorXd* w,
                       std::vector<double>& values) const override;
    bool newton_from_sums() const override { return newton_leaves_; }
    double row_curvature(double y, double f, double g) const override;
    double newton_leaf_value(double sum_g, double sum_h, double current) const override;

protected:
    // The factor of each step: 1, or (K - 1) / K for the multinomial loss.
    virtual double newton_scale() const { return 1.0; }

private:
    bool newton_leaves_;
};

class LogisticLoss : public ClassificationLoss {
public:
    explicit LogisticLoss(bool newton_leaves = false) : ClassificationLoss(newton_leaves) {}
    std::string name() const override { return "log_loss"; }
    std::vector<double> init_scores(const MatrixXd& Y, const VectorXd* w = nullptr) const override;
    void gradient_rows(const MatrixXd& Y, const MatrixXd& F, GradientBlock G, Eigen::Index first,
                       Eigen::Index last) const override;
    VectorXd row_losses(ColumnRef y, const MatrixXd& F) const override;
    double mean_loss(ColumnRef y, const MatrixXd& F) const override;
    MatrixXd targets_from_signal(const VectorXd& s, const MatrixXd& F) const override;
    void inverse_link(MatrixXd& F) const override;
};

// K score columns. The resampler carries the K class indicators (at refits
// the K gradients) for its synthetic rows; the geometry sees the class index
// scaled to [0, 1] before the first tree (for two classes exactly the 0/1
// label), then the probability mass each row misses on its class.
class SoftmaxLoss : public ClassificationLoss {
public:
    explicit SoftmaxLoss(int n_classes, bool newton_leaves = false) : ClassificationLoss(newton_leaves) {
        n_outputs_ = n_classes;
    }
    std::string name() const override { return "log_loss"; }
    MatrixXd encode_targets(const VectorXd& y) const override;
    std::vector<double> init_scores(const MatrixXd& Y, const VectorXd* w = nullptr) const override;
    void gradient_rows(const MatrixXd& Y, const MatrixXd& F, GradientBlock G, Eigen::Index first,
                       Eigen::Index last) const override;
    VectorXd row_losses(ColumnRef y, const MatrixXd& F) const override;
    double mean_loss(ColumnRef y, const MatrixXd& F) const override;
    MatrixXd targets_from_signal(const VectorXd& s, const MatrixXd& F) const override;
    bool carries_output_targets() const override { return true; }
    VectorXd geometry_target(const VectorXd& y, const MatrixXd& P) const override;
    void inverse_link(MatrixXd& F) const override;
    MatrixXd probabilities(const MatrixXd& F) const override;

protected:
    double newton_scale() const override {
        return static_cast<double>(n_outputs_ - 1) / static_cast<double>(n_outputs_);
    }
};

// Logistic function 1 / (1 + exp(-s)).
inline double sigmoid(double s) { return 1.0 / (1.0 + std::exp(-s)); }

}  // namespace quarvo
