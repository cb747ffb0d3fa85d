/*
 * Computes starting scores, negative gradients, losses and leaf steps for a one-column sigmoid
 * model and a K-column softmax model. Scores stay raw (log-odds or logits) throughout: gradients
 * and losses apply the link themselves, and inverse_link overwrites them with probabilities, so it
 * must come last. The leaf step is shared and works from the gradients alone, which is why both
 * gradient_rows must keep the form target minus probability.
 */
#include "losses/classification.hpp"

#include <algorithm>
#include <cmath>

#include "losses/softmax.hpp"

namespace quarvo {

// Recovers the probability from the gradient instead of evaluating the link again, so the score is
// ignored: y = 1 and g = 0.3 give p = 0.7 and a curvature of 0.21.
double ClassificationLoss::row_curvature(double y, double, double g) const {
    const double p = y - g;
    // p lies in [0, 1] up to rounding: the curvature is never taken below 0.
    return std::max(p * (1.0 - p), 0.0);
}

double ClassificationLoss::newton_leaf_value(double sum_g, double sum_h, double current) const {
    // Written as a negated >= so that a NaN sum also keeps the current value.
    if (!(sum_h >= kMinNewtonHessian)) return current;
    // With scale 1, sums of 4 and 0.1 give a ratio of 40, cut to 10.
    return std::clamp(newton_scale() * sum_g / sum_h, -kMaxNewtonStep, kMaxNewtonStep);
}

void ClassificationLoss::refine_leaves(const VectorXi& leaf_of_row, ColumnRef y, ColumnRef f, ColumnRef g,
                                       const VectorXd* w, std::vector<double>& values) const {
    refine_by_newton_sums(
        leaf_of_row, y, f, g, w, values,
        [this](double yr, double fr, double gr) { return ClassificationLoss::row_curvature(yr, fr, gr); },
        [this](double sum_g, double sum_h, double current) { return newton_leaf_value(sum_g, sum_h, current); });
}

// ---- logistic loss: the arithmetic of the original binary classifier.

std::vector<double> LogisticLoss::init_scores(const MatrixXd& Y, const VectorXd* w) const {
    const VectorXd y = Y.col(0);
    double p = w != nullptr ? y.dot(*w) / w->sum() : y.mean();
    // Keeps the log-odds finite when the targets are all 0 or all 1: the upper limit gives a score
    // of about 16.1. The negated test also sends a NaN mean here.
    if (!(p < 0.9999999)) {
        p = 0.9999999;
    } else if (!(p > 1e-7)) {
        p = 1e-7;
    }
    return {std::log(p / (1.0 - p))};
}

void LogisticLoss::gradient_rows(const MatrixXd& Y, const MatrixXd& F, GradientBlock G, Eigen::Index first,
                                 Eigen::Index last) const {
    for (Eigen::Index r = first; r < last; ++r) G(r, 0) = Y(r, 0) - sigmoid(F(r, 0));
}

VectorXd LogisticLoss::row_losses(ColumnRef y, const MatrixXd& F) const {
    VectorXd l(y.size());
    for (Eigen::Index i = 0; i < y.size(); ++i) {
        const double s = F(i, 0);
        const double softplus = s > 0 ? s + std::log1p(std::exp(-s)) : std::log1p(std::exp(s));
        l[i] = softplus - y[i] * s;
    }
    return l;
}

double LogisticLoss::mean_loss(ColumnRef y, const MatrixXd& F) const {
    // log(1 + exp(s)) - y s, without overflow for large |s|.
    double sum = 0.0;
    for (Eigen::Index i = 0; i < y.size(); ++i) {
        const double s = F(i, 0);
        const double softplus = s > 0 ? s + std::log1p(std::exp(-s)) : std::log1p(std::exp(s));
        sum += softplus - y[i] * s;
    }
    return sum / static_cast<double>(y.size());
}

MatrixXd LogisticLoss::targets_from_signal(const VectorXd& s, const MatrixXd& F) const {
    const VectorXd raw = F.col(0);
    // Adding the probability back undoes the subtraction in gradient_rows: a signal of y - p
    // returns y.
    return MatrixXd(s + raw.unaryExpr([](double v) { return sigmoid(v); }));
}

void LogisticLoss::inverse_link(MatrixXd& F) const { F = F.unaryExpr([](double s) { return sigmoid(s); }); }

// ---- softmax loss

MatrixXd SoftmaxLoss::encode_targets(const VectorXd& y) const { return one_hot(y, n_outputs_); }

// The weights are rescaled to sum to the row count, so plain column means become weighted shares:
// weights 1 and 3 over two rows act as 0.5 and 1.5.
std::vector<double> SoftmaxLoss::init_scores(const MatrixXd& Y, const VectorXd* w) const {
    // Weighted class shares: the weights scale each row's indicators.
    const VectorXd init = w != nullptr ? softmax_init_scores(w->asDiagonal() * Y * (static_cast<double>(Y.rows()) / w->sum()))
                                       : softmax_init_scores(Y);
    return std::vector<double>(init.data(), init.data() + init.size());
}

void SoftmaxLoss::gradient_rows(const MatrixXd& Y, const MatrixXd& F, GradientBlock G, Eigen::Index first,
                                Eigen::Index last) const {
    softmax_gradient_rows(Y, F, G, first, last);
}

double SoftmaxLoss::mean_loss(ColumnRef y, const MatrixXd& F) const { return softmax_log_loss(y, F); }

VectorXd SoftmaxLoss::row_losses(ColumnRef y, const MatrixXd& F) const {
    VectorXd l(F.rows());
    for (Eigen::Index i = 0; i < F.rows(); ++i) {
        // Subtracting the row's largest score keeps every exponent at or below 0 and the total at
        // least 1, so large scores cannot overflow; three scores of 1000 give a loss of log 3. The
        // target must be a valid column index.
        const double top = F.row(i).maxCoeff();
        double total = 0.0;
        for (Eigen::Index k = 0; k < F.cols(); ++k) total += std::exp(F(i, k) - top);
        l[i] = top + std::log(total) - F(i, static_cast<Eigen::Index>(y[i]));
    }
    return l;
}

MatrixXd SoftmaxLoss::targets_from_signal(const VectorXd&, const MatrixXd& F) const { return softmax_rows(F); }

VectorXd SoftmaxLoss::geometry_target(const VectorXd& y, const MatrixXd& P) const {
    // With five classes, class 2 maps to 2 / 4 = 0.5.
    if (P.size() == 0) return y / static_cast<double>(n_outputs_ - 1);
    VectorXd s(y.size());
    for (Eigen::Index i = 0; i < y.size(); ++i) s[i] = 1.0 - P(i, static_cast<Eigen::Index>(y[i]));
    return s;
}

void SoftmaxLoss::inverse_link(MatrixXd& F) const { F = softmax_rows(F); }

MatrixXd SoftmaxLoss::probabilities(const MatrixXd& F) const { return softmax_rows(F); }

}  // namespace quarvo
