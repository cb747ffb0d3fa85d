#include "losses/regression.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace quarvo {

namespace {

// The residuals y - f of the rows, grouped by leaf in one buffer: leaf l's
// are residuals[start[l] .. start[l + 1]).
void residuals_by_leaf(const VectorXi& leaf_of_row, ColumnRef y, ColumnRef f, std::size_t n_leaves,
                       std::vector<double>& residuals, std::vector<std::size_t>& start) {
    start.assign(n_leaves + 1, 0);
    for (Eigen::Index r = 0; r < leaf_of_row.size(); ++r) ++start[static_cast<std::size_t>(leaf_of_row[r]) + 1];
    for (std::size_t l = 0; l < n_leaves; ++l) start[l + 1] += start[l];
    residuals.resize(static_cast<std::size_t>(leaf_of_row.size()));
    std::vector<std::size_t> next(start.begin(), start.end() - 1);
    for (Eigen::Index r = 0; r < leaf_of_row.size(); ++r) {
        residuals[next[static_cast<std::size_t>(leaf_of_row[r])]++] = y[r] - f[r];
    }
}

std::vector<double> to_list(const VectorXd& v) { return std::vector<double>(v.data(), v.data() + v.size()); }

}  // namespace

// ---- squared error: the arithmetic of the original single-output loss, on
// copies of the first column so that every sum runs as it always has.

std::vector<double> SquaredErrorLoss::init_scores(const MatrixXd& Y) const {
    const VectorXd y = Y.col(0);
    return {y.mean()};
}

void SquaredErrorLoss::negative_gradients(const MatrixXd& Y, const MatrixXd& F, MatrixXd& G) const { G = Y - F; }

double SquaredErrorLoss::mean_loss(const VectorXd& y, const MatrixXd& F) const {
    const VectorXd raw = F.col(0);
    return 0.5 * (y - raw).squaredNorm() / static_cast<double>(y.size());
}

MatrixXd SquaredErrorLoss::targets_from_signal(const VectorXd& s, const MatrixXd& F) const {
    const VectorXd raw = F.col(0);
    return MatrixXd(s + raw);
}

// ---- quantile and absolute error

std::vector<double> QuantileLoss::init_scores(const MatrixXd& Y) const {
    std::vector<double> y = to_list(Y.col(0));
    return {quantile_of(y, alpha_)};
}

void QuantileLoss::negative_gradients(const MatrixXd& Y, const MatrixXd& F, MatrixXd& G) const {
    G.resize(Y.rows(), 1);
    for (Eigen::Index r = 0; r < Y.rows(); ++r) G(r, 0) = Y(r, 0) > F(r, 0) ? alpha_ : alpha_ - 1.0;
}

double QuantileLoss::mean_loss(const VectorXd& y, const MatrixXd& F) const {
    double sum = 0.0;
    for (Eigen::Index r = 0; r < y.size(); ++r) {
        const double d = y[r] - F(r, 0);
        sum += d > 0 ? alpha_ * d : (alpha_ - 1.0) * d;
    }
    return sum / static_cast<double>(std::max<Eigen::Index>(y.size(), 1));
}

VectorXd QuantileLoss::resample_signal(const MatrixXd& Y, const MatrixXd& F, const MatrixXd&) const {
    return Y.col(0) - F.col(0);
}

MatrixXd QuantileLoss::targets_from_signal(const VectorXd& s, const MatrixXd& F) const {
    return MatrixXd(s + F.col(0));
}

void QuantileLoss::refine_leaves(const VectorXi& leaf_of_row, ColumnRef y, ColumnRef f, ColumnRef,
                                 std::vector<double>& values) const {
    std::vector<double> residuals;
    std::vector<std::size_t> start;
    residuals_by_leaf(leaf_of_row, y, f, values.size(), residuals, start);
    for (std::size_t l = 0; l < values.size(); ++l) {
        if (start[l + 1] > start[l]) {
            values[l] = quantile_of(residuals.data() + start[l], residuals.data() + start[l + 1], alpha_);
        }
    }
}

void AbsoluteErrorLoss::negative_gradients(const MatrixXd& Y, const MatrixXd& F, MatrixXd& G) const {
    G.resize(Y.rows(), 1);
    for (Eigen::Index r = 0; r < Y.rows(); ++r) {
        const double d = Y(r, 0) - F(r, 0);
        G(r, 0) = d > 0 ? 1.0 : (d < 0 ? -1.0 : 0.0);
    }
}

double AbsoluteErrorLoss::mean_loss(const VectorXd& y, const MatrixXd& F) const {
    double sum = 0.0;
    for (Eigen::Index r = 0; r < y.size(); ++r) sum += std::abs(y[r] - F(r, 0));
    return sum / static_cast<double>(std::max<Eigen::Index>(y.size(), 1));
}

// ---- Huber

double HuberLoss::delta(const VectorXd& r) const {
    std::vector<double> a(static_cast<std::size_t>(r.size()));
    for (Eigen::Index i = 0; i < r.size(); ++i) a[static_cast<std::size_t>(i)] = std::abs(r[i]);
    return a.empty() ? 0.0 : quantile_of(a, quantile_);
}

std::vector<double> HuberLoss::init_scores(const MatrixXd& Y) const {
    std::vector<double> y = to_list(Y.col(0));
    return {quantile_of(y, 0.5)};
}

void HuberLoss::negative_gradients(const MatrixXd& Y, const MatrixXd& F, MatrixXd& G) const {
    const VectorXd r = Y.col(0) - F.col(0);
    const double d = delta(r);
    G.resize(Y.rows(), 1);
    for (Eigen::Index i = 0; i < r.size(); ++i) G(i, 0) = std::clamp(r[i], -d, d);
}

double HuberLoss::mean_loss(const VectorXd& y, const MatrixXd& F) const {
    const VectorXd r = y - F.col(0);
    const double d = delta(r);
    double sum = 0.0;
    for (Eigen::Index i = 0; i < r.size(); ++i) {
        const double a = std::abs(r[i]);
        sum += a <= d ? 0.5 * a * a : d * (a - 0.5 * d);
    }
    return sum / static_cast<double>(std::max<Eigen::Index>(r.size(), 1));
}

VectorXd HuberLoss::resample_signal(const MatrixXd& Y, const MatrixXd& F, const MatrixXd&) const {
    return Y.col(0) - F.col(0);
}

MatrixXd HuberLoss::targets_from_signal(const VectorXd& s, const MatrixXd& F) const { return MatrixXd(s + F.col(0)); }

}  // namespace quarvo
