#include "losses/log_link.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace quarvo {

void LogLinkLoss::check_targets(const VectorXd& y) const {
    double sum = 0.0;
    for (Eigen::Index i = 0; i < y.size(); ++i) {
        const bool ok = power_ >= 2.0 ? y[i] > 0.0 : y[i] >= 0.0;
        if (!ok) {
            throw std::invalid_argument("loss='" + name_ + "' needs targets " +
                                        (power_ >= 2.0 ? std::string("> 0") : std::string(">= 0")) + "; found " +
                                        std::to_string(y[i]));
        }
        sum += y[i];
    }
    if (!(sum > 0.0)) throw std::invalid_argument("loss='" + name_ + "' needs targets with a positive sum");
}

std::vector<double> LogLinkLoss::init_scores(const MatrixXd& Y, const VectorXd* w) const {
    const VectorXd y = Y.col(0);
    const double mean = w != nullptr ? y.dot(*w) / w->sum() : y.mean();
    // The mean on the log scale; a (resampled) set without mass keeps a floor.
    return {std::log(std::max(mean, 1e-12))};
}

double LogLinkLoss::gradient(double y, double f) const {
    if (power_ == 1.0) return y - std::exp(f);
    if (power_ == 2.0) return y * std::exp(-f) - 1.0;
    return y * std::exp((1.0 - power_) * f) - std::exp((2.0 - power_) * f);
}

double LogLinkLoss::hessian(double y, double f) const {
    if (power_ == 1.0) return std::exp(f);
    if (power_ == 2.0) return y * std::exp(-f);
    return (power_ - 1.0) * y * std::exp((1.0 - power_) * f) + (2.0 - power_) * std::exp((2.0 - power_) * f);
}

void LogLinkLoss::gradient_rows(const MatrixXd& Y, const MatrixXd& F, GradientBlock G, Eigen::Index first,
                                Eigen::Index last) const {
    for (Eigen::Index r = first; r < last; ++r) G(r, 0) = gradient(Y(r, 0), F(r, 0));
}

VectorXd LogLinkLoss::row_losses(ColumnRef y, const MatrixXd& F) const {
    // Half the unit deviance, 0 for a perfect prediction.
    VectorXd l(y.size());
    for (Eigen::Index r = 0; r < y.size(); ++r) {
        const double f = F(r, 0);
        const double mu = std::exp(f);
        const double t = y[r];
        double dev;
        if (power_ == 1.0) {
            dev = (t > 0 ? t * std::log(t / mu) : 0.0) - t + mu;
        } else if (power_ == 2.0) {
            dev = std::log(mu / t) + t / mu - 1.0;
        } else {
            const double p = power_;
            dev = std::pow(std::max(t, 0.0), 2.0 - p) / ((1.0 - p) * (2.0 - p)) -
                  t * std::exp((1.0 - p) * f) / (1.0 - p) + std::exp((2.0 - p) * f) / (2.0 - p);
        }
        l[r] = dev;
    }
    return l;
}

MatrixXd LogLinkLoss::targets_from_signal(const VectorXd& s, const MatrixXd& F) const {
    MatrixXd Y(s.size(), 1);
    for (Eigen::Index r = 0; r < s.size(); ++r) {
        const double f = F(r, 0);
        double y;
        if (power_ == 1.0) {
            y = s[r] + std::exp(f);
        } else if (power_ == 2.0) {
            y = (s[r] + 1.0) * std::exp(f);
        } else {
            y = (s[r] + std::exp((2.0 - power_) * f)) * std::exp((power_ - 1.0) * f);
        }
        Y(r, 0) = std::max(y, 0.0);
    }
    return Y;
}

// The C library's exp, value by value (not a vectorised approximation), as
// every other exp of the engine.
void LogLinkLoss::inverse_link(MatrixXd& F) const {
    F = F.unaryExpr([](double f) { return std::exp(f); });
}

double LogLinkLoss::hessian_from_gradient(double y, double f, double g) const {
    // With a = mu^(1-p) and b = mu^(2-p), g = y a - b and the second
    // derivative is (p - 1) y a + (2 - p) b = (p - 1) g + b: Poisson y - g,
    // Gamma g + 1, and one exponential for the powers between.
    if (power_ == 1.0) return y - g;
    if (power_ == 2.0) return g + 1.0;
    return (power_ - 1.0) * g + std::exp((2.0 - power_) * f);
}

void LogLinkLoss::refine_leaves(const VectorXi& leaf_of_row, ColumnRef y, ColumnRef f, ColumnRef g, const VectorXd* w,
                                std::vector<double>& values) const {
    refine_by_newton_sums(
        leaf_of_row, y, f, g, w, values,
        [this](double yr, double fr, double gr) { return hessian_from_gradient(yr, fr, gr); },
        [this](double sum_g, double sum_h, double current) { return newton_leaf_value(sum_g, sum_h, current); });
}

double LogLinkLoss::newton_leaf_value(double sum_g, double sum_h, double current) const {
    // A leaf without curvature (all targets 0 under the Gamma loss) keeps its gradient mean.
    return sum_h > 1e-12 ? sum_g / sum_h : current;
}

}  // namespace quarvo
