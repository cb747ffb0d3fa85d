/*
 * Turns the residuals y - f of a single-output model into start scores, negative gradients, row
 * losses and re-estimated leaves. A round starts by taking gradients at the current raw scores;
 * the quantile and absolute losses then replace the leaf values with residual quantiles, because
 * their gradients carry no scale. HuberLoss is the one with state between calls: prepare stores a
 * threshold that gradient_rows and row_losses read afterwards, so it has to run before the
 * gradients. Column 0 of Y and F is the one the losses work on.
 */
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
    // A counting sort. Counts go one slot to the right so that the running sum turns them into
    // start offsets: leaves (1, 0, 1) count to (0, 1, 2) and sum to (0, 1, 3), so leaf 0 owns slot
    // 0 and leaf 1 slots 1 and 2.
    start.assign(n_leaves + 1, 0);
    for (Eigen::Index r = 0; r < leaf_of_row.size(); ++r) ++start[static_cast<std::size_t>(leaf_of_row[r]) + 1];
    for (std::size_t l = 0; l < n_leaves; ++l) start[l + 1] += start[l];
    residuals.resize(static_cast<std::size_t>(leaf_of_row.size()));
    // Write cursors are a copy, as the caller still needs start intact to find the slices.
    std::vector<std::size_t> next(start.begin(), start.end() - 1);
    for (Eigen::Index r = 0; r < leaf_of_row.size(); ++r) {
        residuals[next[static_cast<std::size_t>(leaf_of_row[r])]++] = y[r] - f[r];
    }
}

std::vector<double> to_list(const VectorXd& v) { return std::vector<double>(v.data(), v.data() + v.size()); }

// (value, weight) pairs of v with weights w.
std::vector<std::pair<double, double>> weighted_items(const VectorXd& v, const VectorXd& w) {
    std::vector<std::pair<double, double>> items(static_cast<std::size_t>(v.size()));
    for (Eigen::Index i = 0; i < v.size(); ++i) items[static_cast<std::size_t>(i)] = {v[i], w[i]};
    return items;
}

// The alpha-quantile of y, weighted when w is given.
double target_quantile(const VectorXd& y, const VectorXd* w, double alpha) {
    if (w != nullptr) {
        auto items = weighted_items(y, *w);
        return weighted_quantile_of(items, alpha);
    }
    // Copied because quantile_of reorders its input and y must keep its row order.
    std::vector<double> values = to_list(y);
    return quantile_of(values, alpha);
}

}  // namespace

// ---- squared error: the arithmetic of the original single-output loss, on
// copies of the first column so that every sum runs as it always has.

std::vector<double> SquaredErrorLoss::init_scores(const MatrixXd& Y, const VectorXd* w) const {
    const VectorXd y = Y.col(0);
    // Weighted mean: targets (1, 4) with weights (3, 1) give 7 / 4 = 1.75.
    if (w != nullptr) return {y.dot(*w) / w->sum()};
    return {y.mean()};
}

void SquaredErrorLoss::gradient_rows(const MatrixXd& Y, const MatrixXd& F, GradientBlock G, Eigen::Index first,
                                     Eigen::Index last) const {
    const Eigen::Index n = last - first;
    G.middleRows(first, n) = Y.middleRows(first, n) - F.middleRows(first, n);
}

double SquaredErrorLoss::mean_loss(ColumnRef y, const MatrixXd& F) const {
    const VectorXd raw = F.col(0);
    return 0.5 * (y - raw).squaredNorm() / static_cast<double>(y.size());
}

VectorXd SquaredErrorLoss::row_losses(ColumnRef y, const MatrixXd& F) const {
    return 0.5 * (y - F.col(0)).array().square().matrix();
}

// Here the resample signal is the default one, the gradient y - F, so adding F gives the target
// back.
MatrixXd SquaredErrorLoss::targets_from_signal(const VectorXd& s, const MatrixXd& F) const {
    const VectorXd raw = F.col(0);
    return MatrixXd(s + raw);
}

// ---- quantile and absolute error

std::vector<double> QuantileLoss::init_scores(const MatrixXd& Y, const VectorXd* w) const {
    return {target_quantile(Y.col(0), w, alpha_)};
}

void QuantileLoss::gradient_rows(const MatrixXd& Y, const MatrixXd& F, GradientBlock G, Eigen::Index first,
                                 Eigen::Index last) const {
    // A tie, Y equal to F, takes the lower branch: with alpha 0.9 a row gets 0.9 above its score
    // and -0.1 at or below it.
    for (Eigen::Index r = first; r < last; ++r) G(r, 0) = Y(r, 0) > F(r, 0) ? alpha_ : alpha_ - 1.0;
}

VectorXd QuantileLoss::row_losses(ColumnRef y, const MatrixXd& F) const {
    VectorXd l(y.size());
    for (Eigen::Index r = 0; r < y.size(); ++r) {
        const double d = y[r] - F(r, 0);
        // Both branches are non-negative: with alpha 0.9, d = 2 costs 1.8 and d = -2 costs 0.2.
        l[r] = d > 0 ? alpha_ * d : (alpha_ - 1.0) * d;
    }
    return l;
}

VectorXd ResidualSignalLoss::resample_signal(const MatrixXd& Y, const MatrixXd& F, const MatrixXd&) const {
    return Y.col(0) - F.col(0);
}

MatrixXd ResidualSignalLoss::targets_from_signal(const VectorXd& s, const MatrixXd& F) const {
    return MatrixXd(s + F.col(0));
}

// AbsoluteErrorLoss inherits this with alpha 0.5, so its leaves become residual medians. The
// gradient argument is not needed.
void QuantileLoss::refine_leaves(const VectorXi& leaf_of_row, ColumnRef y, ColumnRef f, ColumnRef, const VectorXd* w,
                                 std::vector<double>& values) const {
    if (w != nullptr) {
        std::vector<std::vector<std::pair<double, double>>> groups(values.size());
        for (Eigen::Index r = 0; r < leaf_of_row.size(); ++r) {
            groups[static_cast<std::size_t>(leaf_of_row[r])].emplace_back(y[r] - f[r], (*w)[r]);
        }
        for (std::size_t l = 0; l < values.size(); ++l) {
            const double q = weighted_quantile_of(groups[l], alpha_);
            // False for NaN, which a leaf without positive weight yields; such a leaf keeps its
            // current value.
            if (q == q) values[l] = q;
        }
        return;
    }
    std::vector<double> residuals;
    std::vector<std::size_t> start;
    residuals_by_leaf(leaf_of_row, y, f, values.size(), residuals, start);
    for (std::size_t l = 0; l < values.size(); ++l) {
        // An empty leaf keeps its value. The quantile reorders just this leaf's slice, so the
        // other leaves' residuals stay in place.
        if (start[l + 1] > start[l]) {
            values[l] = quantile_of(residuals.data() + start[l], residuals.data() + start[l + 1], alpha_);
        }
    }
}

void AbsoluteErrorLoss::gradient_rows(const MatrixXd& Y, const MatrixXd& F, GradientBlock G, Eigen::Index first,
                                      Eigen::Index last) const {
    for (Eigen::Index r = first; r < last; ++r) {
        const double d = Y(r, 0) - F(r, 0);
        // Slopes are 1 and -1, twice those of the inherited pinball loss at 0.5, and an exact fit
        // gives 0 instead of the lower branch.
        G(r, 0) = d > 0 ? 1.0 : (d < 0 ? -1.0 : 0.0);
    }
}

VectorXd AbsoluteErrorLoss::row_losses(ColumnRef y, const MatrixXd& F) const {
    return (y - F.col(0)).cwiseAbs();
}

// ---- Huber

double HuberLoss::delta(const VectorXd& r) const {
    std::vector<double> a(static_cast<std::size_t>(r.size()));
    for (Eigen::Index i = 0; i < r.size(); ++i) a[static_cast<std::size_t>(i)] = std::abs(r[i]);
    return a.empty() ? 0.0 : quantile_of(a, quantile_);
}

std::vector<double> HuberLoss::init_scores(const MatrixXd& Y, const VectorXd* w) const {
    // The median needs no delta, which depends on residuals at scores that do not exist yet.
    return {target_quantile(Y.col(0), w, 0.5)};
}

void HuberLoss::prepare(const MatrixXd& Y, const MatrixXd& F) const {
    const VectorXd r = Y.col(0) - F.col(0);
    // Overwrites the previous round's threshold, which then holds until the next prepare or
    // set_round_delta.
    round_delta_ = delta(r);
}

void HuberLoss::gradient_rows(const MatrixXd& Y, const MatrixXd& F, GradientBlock G, Eigen::Index first,
                              Eigen::Index last) const {
    const double d = round_delta_;
    // With d = 2 a residual of 5 becomes 2, while -0.5 passes unchanged.
    for (Eigen::Index i = first; i < last; ++i) G(i, 0) = std::clamp(Y(i, 0) - F(i, 0), -d, d);
}

VectorXd HuberLoss::row_losses(ColumnRef y, const MatrixXd& F) const {
    const VectorXd r = y - F.col(0);
    // The self-comparison fails for NaN, the value before a round has fixed its delta.
    const double d = round_delta_ == round_delta_ ? round_delta_ : delta(r);
    VectorXd l(r.size());
    for (Eigen::Index i = 0; i < r.size(); ++i) {
        const double a = std::abs(r[i]);
        // The pieces meet at a = d, both 0.5 * d * d. With d = 2, a = 5 costs 2 * (5 - 1) = 8
        // rather than 12.5.
        l[i] = a <= d ? 0.5 * a * a : d * (a - 0.5 * d);
    }
    return l;
}

}  // namespace quarvo
