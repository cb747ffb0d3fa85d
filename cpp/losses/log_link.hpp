// Losses of positive means on the log scale: the raw score F is log(mu) and
// predictions are exp(F). Poisson (counts), Gamma (positive amounts) and
// Tweedie with power p in (1, 2) (non-negative amounts with exact zeros).
// Leaves take a Newton step, the sum of the negative gradients over the sum
// of the second derivatives of their rows: gradient means in the target's
// units do not converge on the log scale.
#pragma once

#include "losses/loss.hpp"

namespace quarvo {

// Tweedie deviance of power p; p = 1 is the Poisson and p = 2 the Gamma
// deviance. Half deviances, so that the negative gradient of a row is
// y * mu^(1-p) - mu^(2-p).
class LogLinkLoss : public Loss {
public:
    LogLinkLoss(double power, std::string name) : power_(power), name_(std::move(name)) {}
    std::string name() const override { return name_; }
    void check_targets(const VectorXd& y) const override;
    std::vector<double> init_scores(const MatrixXd& Y, const VectorXd* w = nullptr) const override;
    void gradient_rows(const MatrixXd& Y, const MatrixXd& F, GradientBlock G, Eigen::Index first,
                       Eigen::Index last) const override;
    VectorXd row_losses(ColumnRef y, const MatrixXd& F) const override;
    // The inverse of the gradient: y = (g + mu^(2-p)) * mu^(p-1), floored at
    // 0 (a synthetic row's averaged gradient may ask for a negative target,
    // which no count or amount can be; 0 is the nearest valid one).
    MatrixXd targets_from_signal(const VectorXd& s, const MatrixXd& F) const override;
    void inverse_link(MatrixXd& F) const override;
    bool refines_leaves() const override { return true; }
    bool newton_from_sums() const override { return true; }
    double row_curvature(double y, double f, double g) const override { return hessian_from_gradient(y, f, g); }
    double newton_leaf_value(double sum_g, double sum_h, double current) const override;
    void refine_leaves(const VectorXi& leaf_of_row, ColumnRef y, ColumnRef f, ColumnRef g, const VectorXd* w,
                       std::vector<double>& values) const override;

    // Second derivative of the half deviance in F for target y at raw score f.
    double hessian(double y, double f) const;
    // The same from the row's negative gradient g at f (fewer exponentials).
    double hessian_from_gradient(double y, double f, double g) const;
    double gradient(double y, double f) const;

private:
    double power_;
    std::string name_;
};

}  // namespace quarvo
