// Losses on the raw score itself (identity link): squared error, absolute
// error, the pinball (quantile) loss and the Huber loss.
#pragma once

#include <limits>

#include "losses/loss.hpp"

namespace quarvo {

// Half squared error. Leaves keep their gradient (residual) means.
class SquaredErrorLoss : public Loss {
public:
    std::string name() const override { return "squared_error"; }
    std::vector<double> init_scores(const MatrixXd& Y, const VectorXd* w = nullptr) const override;
    void gradient_rows(const MatrixXd& Y, const MatrixXd& F, GradientBlock G, Eigen::Index first,
                       Eigen::Index last) const override;
    VectorXd row_losses(ColumnRef y, const MatrixXd& F) const override;
    double mean_loss(ColumnRef y, const MatrixXd& F) const override;
    MatrixXd targets_from_signal(const VectorXd& s, const MatrixXd& F) const override;
};

// A loss whose gradient is a function of the residual r = y - F without an
// inverse (signs, clipped values): the resampler sees the residual itself,
// which carries the target's scale and inverts exactly.
class ResidualSignalLoss : public Loss {
public:
    VectorXd resample_signal(const MatrixXd& Y, const MatrixXd& F, const MatrixXd& G) const override;
    MatrixXd targets_from_signal(const VectorXd& s, const MatrixXd& F) const override;
};

// The pinball loss of the alpha-quantile: alpha * r for residuals r = y - F
// above 0, (alpha - 1) * r below. Its negative gradient is alpha or alpha - 1,
// which carries no scale: each leaf is re-estimated as the alpha-quantile of
// its rows' residuals, and the resampler sees the residuals themselves (the
// gradient is a function of them, and they invert exactly).
class QuantileLoss : public ResidualSignalLoss {
public:
    explicit QuantileLoss(double alpha, std::string name = "quantile") : alpha_(alpha), name_(std::move(name)) {}
    std::string name() const override { return name_; }
    std::vector<double> init_scores(const MatrixXd& Y, const VectorXd* w = nullptr) const override;
    void gradient_rows(const MatrixXd& Y, const MatrixXd& F, GradientBlock G, Eigen::Index first,
                       Eigen::Index last) const override;
    VectorXd row_losses(ColumnRef y, const MatrixXd& F) const override;
    bool refines_leaves() const override { return true; }
    void refine_leaves(const VectorXi& leaf_of_row, ColumnRef y, ColumnRef f, ColumnRef g, const VectorXd* w,
                       std::vector<double>& values) const override;
    // The quantile predicted.
    double alpha() const { return alpha_; }

private:
    double alpha_;
    std::string name_;
};

// Absolute error: the pinball loss of the median (scaled by 2).
class AbsoluteErrorLoss : public QuantileLoss {
public:
    AbsoluteErrorLoss() : QuantileLoss(0.5, "absolute_error") {}
    void gradient_rows(const MatrixXd& Y, const MatrixXd& F, GradientBlock G, Eigen::Index first,
                       Eigen::Index last) const override;
    VectorXd row_losses(ColumnRef y, const MatrixXd& F) const override;
};

// The Huber loss: squared for residuals up to delta, linear beyond, with
// delta the `huber_quantile` quantile of the absolute residuals of the
// training rows at the round's start (recomputed every round). delta is the
// round's state: the gradients and every loss evaluation of the round (the
// held-out rows' included) use it. Its gradient is in the target's units, so
// leaves keep their gradient means; the resampler sees the residuals.
class HuberLoss : public ResidualSignalLoss {
public:
    explicit HuberLoss(double quantile) : quantile_(quantile) {}
    std::string name() const override { return "huber"; }
    std::vector<double> init_scores(const MatrixXd& Y, const VectorXd* w = nullptr) const override;
    void prepare(const MatrixXd& Y, const MatrixXd& F) const override;
    void gradient_rows(const MatrixXd& Y, const MatrixXd& F, GradientBlock G, Eigen::Index first,
                       Eigen::Index last) const override;
    // With a round's delta fixed (prepare or negative_gradients), that delta;
    // before any, the delta of these rows' own residuals.
    VectorXd row_losses(ColumnRef y, const MatrixXd& F) const override;

    // delta for residuals r: the quantile of |r| (0 for no rows).
    double delta(const VectorXd& r) const;
    // The round's delta; NaN before any round was prepared.
    double round_delta() const { return round_delta_; }
    // Fixes the round's delta from outside (a fit whose rows are spread over
    // processes finds the quantile of every residual itself).
    void set_round_delta(double d) const { round_delta_ = d; }
    double delta_quantile() const { return quantile_; }

private:
    double quantile_;
    // Round state, fixed by prepare and negative_gradients. A loss object
    // serves one fit at a time.
    mutable double round_delta_ = std::numeric_limits<double>::quiet_NaN();
};

}  // namespace quarvo
