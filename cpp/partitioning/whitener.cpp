#include "partitioning/whitener.hpp"

#include <cmath>
#include <stdexcept>

namespace vorrel {

namespace {
// Scales below this are treated as a constant column and left unscaled.
constexpr double kMinScale = 1e-8;
}  // namespace

Whitener& Whitener::fit(const MatrixXd& X, const std::vector<bool>& mask) {
    if (mask.size() != static_cast<std::size_t>(X.cols())) {
        throw std::invalid_argument("cat_mask size must match X columns");
    }
    cat_mask = mask;

    const double n = static_cast<double>(X.rows());
    mean = X.colwise().sum().transpose() / n;
    // Each column's squared deviations are summed on their own, column by
    // column: no centred copy of X is held.
    scale.resize(X.cols());
    for (Eigen::Index j = 0; j < scale.size(); ++j) {
        scale[j] = std::sqrt((X.col(j).array() - mean[j]).square().sum() / n);
        // Finite values whose sum or squares overflow: redo the column on
        // values divided by its largest magnitude (ordinary columns never
        // take this branch, so their statistics stay exactly as they are).
        if (!std::isfinite(scale[j]) && X.col(j).allFinite()) {
            const double big = X.col(j).cwiseAbs().maxCoeff();
            mean[j] = (X.col(j) / big).sum() / n * big;
            const VectorXd centred = X.col(j).array() - mean[j];
            const double spread = centred.cwiseAbs().maxCoeff();
            scale[j] = spread > 0 ? std::sqrt((centred / spread).squaredNorm() / n) * spread : 0.0;
        }
        if (scale[j] < kMinScale) scale[j] = 1.0;
    }
    fitted = true;
    return *this;
}

void Whitener::require_fitted_columns(const MatrixXd& M) const {
    if (!fitted) throw std::runtime_error("Whitener not fitted");
    if (M.cols() != mean.size()) {
        throw std::invalid_argument("Whitener: matrix column count differs from the fitted one");
    }
}

MatrixXd Whitener::transform(const MatrixXd& X) const {
    require_fitted_columns(X);
    return ((X.rowwise() - mean.transpose()).array().rowwise() / scale.transpose().array()).matrix();
}

void Whitener::transform_in_place(MatrixXd& X) const {
    require_fitted_columns(X);
    X = ((X.rowwise() - mean.transpose()).array().rowwise() / scale.transpose().array()).matrix();
}

MatrixXd Whitener::inverse_transform(const MatrixXd& Z) const {
    require_fitted_columns(Z);
    return ((Z.array().rowwise() * scale.transpose().array()).rowwise() + mean.transpose().array()).matrix();
}

}  // namespace vorrel
