/*
 * Turns a table of continuous columns into per-column quantile tables plus a Cholesky factor of
 * the correlation between their normal scores, and draws new rows from such a model. Fitting sorts
 * each column into a fixed grid of quantiles, then ranks the rows, maps the ranks to normal scores
 * and factors the scores' correlation. Sampling runs the path backwards: independent normals are
 * correlated by the factor, turned into probabilities and looked up in the quantile tables. The
 * sampler reads the tables and factor from a PartitionKDEParams, so they must have been copied
 * there from the fitted model first.
 */
#include "expansion/copula.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>

#include "expansion/floored_cholesky.hpp"
#include "portable_algorithms.hpp"

namespace vorrel {

namespace {

constexpr double kLevelDenominator = 1999.0;  // kCopulaGridSize - 1
constexpr double kScoreLow = 1e-12;
constexpr double kScoreHigh = 0.999999999999;
constexpr double kProbitA = 0.147;
constexpr double kTwoOverPiA = 4.330746750799873;  // 2 / (pi * 0.147)
constexpr double kSqrt2 = 1.4142135623730951;
constexpr double kCorrelationGuard = 1e-8;
constexpr double kSampleLow = 1e-6;
constexpr double kSampleHigh = 0.999999;
constexpr double kInterpGuard = 1e-15;

}  // namespace

// Closed-form approximation built on the inverse error function. The clamp keeps y off -1 and 1,
// where the logarithm would be infinite. L is never positive, so s is at least |t| and the last
// square root gets no negative argument. For u = 0.5, y and L are 0, s equals t and the result is
// 0.
double copula_probit(double u) {
    if (u < kScoreLow) u = kScoreLow;
    if (u > kScoreHigh) u = kScoreHigh;
    const double y = 2.0 * u - 1.0;
    const double L = std::log(1.0 - y * y);
    const double t = kTwoOverPiA + 0.5 * L;
    const double s = std::sqrt(t * t - L / kProbitA);
    const double sign = y < 0.0 ? -1.0 : 1.0;
    return sign * std::sqrt(s - t) * kSqrt2;
}

MatrixXd copula_normal_scores(const MatrixXd& X_cont) {
    const Eigen::Index n = X_cont.rows();
    const Eigen::Index d = X_cont.cols();
    MatrixXd Z(n, d);
    std::vector<Eigen::Index> order(static_cast<std::size_t>(n));
    // Dividing by n + 1 keeps every score strictly between 0 and 1: three rows get 0.25, 0.5 and
    // 0.75.
    const double inv_n1 = 1.0 / static_cast<double>(n + 1);
    for (Eigen::Index j = 0; j < d; ++j) {
        // Rank scores r / (n + 1); ties are ranked by row index.
        std::iota(order.begin(), order.end(), Eigen::Index{0});
        // The row index makes this a total order, so the result does not depend on how the sort
        // treats equal values. NaN rows rank last and so receive the highest scores.
        quarvo::portable::sort(order.begin(), order.end(), [&X_cont, j](Eigen::Index a, Eigen::Index b) {
            const double va = X_cont(a, j);
            const double vb = X_cont(b, j);
            if (nan_last_less(va, vb)) return true;
            if (nan_last_less(vb, va)) return false;
            return a < b;
        });
        for (Eigen::Index r = 0; r < n; ++r) {
            const double u = static_cast<double>(r + 1) * inv_n1;
            Z(order[static_cast<std::size_t>(r)], j) = copula_probit(u);
        }
    }
    return Z;
}

CopulaModel fit_copula(const MatrixXd& X_cont) {
    const Eigen::Index n = X_cont.rows();
    const Eigen::Index d = X_cont.cols();
    if (n < 3) throw std::invalid_argument("copula fit needs at least 3 rows");
    CopulaModel model;
    model.quantiles.assign(static_cast<std::size_t>(d), std::vector<double>(kCopulaGridSize));
    model.levels.assign(static_cast<std::size_t>(d), std::vector<double>(kCopulaGridSize));

    std::vector<double> sorted(static_cast<std::size_t>(n));

    for (Eigen::Index j = 0; j < d; ++j) {
        // Marginal quantile table: linear interpolation between order statistics.
        for (Eigen::Index i = 0; i < n; ++i) sorted[static_cast<std::size_t>(i)] = X_cont(i, j);
        quarvo::portable::sort(sorted.begin(), sorted.end(), nan_last_less);
        std::vector<double>& q = model.quantiles[static_cast<std::size_t>(j)];
        std::vector<double>& lv = model.levels[static_cast<std::size_t>(j)];
        for (int k = 0; k < kCopulaGridSize; ++k) {
            const double p = static_cast<double>(k) / kLevelDenominator;
            const double pos = p * static_cast<double>(n - 1);
            // The cap at n - 2 keeps i + 1 inside the column at the last grid point. With n = 5
            // and k = 1999, pos is 4, i becomes 3 and t is 1, which selects the largest value.
            const Eigen::Index i = std::min(static_cast<Eigen::Index>(std::floor(pos)), n - 2);
            const double t = pos - static_cast<double>(i);
            const double lo = sorted[static_cast<std::size_t>(i)];
            const double hi = sorted[static_cast<std::size_t>(i + 1)];
            q[static_cast<std::size_t>(k)] = lo + t * (hi - lo);
            lv[static_cast<std::size_t>(k)] = p;
        }
    }

    const MatrixXd Z = copula_normal_scores(X_cont);

    // Correlation of the normal scores, guarded against zero spread.
    const Eigen::RowVectorXd mean = Z.colwise().mean();
    const MatrixXd Zc = Z.rowwise() - mean;
    const MatrixXd Cz = (Zc.transpose() * Zc) / static_cast<double>(n - 1);
    const VectorXd sd = Cz.diagonal().array().sqrt();
    MatrixXd R(d, d);
    for (Eigen::Index b = 0; b < d; ++b)
        for (Eigen::Index a = 0; a < d; ++a) R(a, b) = Cz(a, b) / (sd(a) * sd(b) + kCorrelationGuard);
    // The guard in the denominator leaves the diagonal slightly below 1, so it is set back
    // exactly.
    for (Eigen::Index k = 0; k < d; ++k) R(k, k) = 1.0;

    // A failed factorisation falls back to independent columns.
    model.cholesky = floored_cholesky(R, MatrixXd::Identity(d, d));
    return model;
}

MatrixXd sample_copula(const PartitionKDEParams& model, int b, pcg64& engine, NormalSource& normal) {
    const Eigen::Index d = static_cast<Eigen::Index>(model.copula_quantiles.size());
    MatrixXd G(b, d);
    VectorXd z(d);
    VectorXd w(d);
    const MatrixXd& L = model.copula_cholesky;
    for (int r = 0; r < b; ++r) {
        // All d normals of a row are drawn before any is used, in column order; changing this
        // order changes the rows a given engine state produces.
        for (Eigen::Index j = 0; j < d; ++j) z(j) = normal(engine);
        w.noalias() = L * z;
        for (Eigen::Index j = 0; j < d; ++j) {
            // The normal distribution function of w(j). For large |w| it rounds to 0 or 1, so the
            // clamp holds u strictly inside the range of the levels.
            double u = 0.5 * (1.0 + std::erf(w(j) / kSqrt2));
            if (u < kSampleLow) {
                u = kSampleLow;
            } else {
                u = std::min(u, kSampleHigh);
            }
            const std::vector<double>& levels = model.copula_levels[static_cast<std::size_t>(j)];
            const std::vector<double>& q = model.copula_quantiles[static_cast<std::size_t>(j)];
            const std::size_t k =
                static_cast<std::size_t>(std::lower_bound(levels.begin(), levels.end(), u) - levels.begin());
            if (k == 0) {
                G(r, j) = q.front();
            } else if (k >= q.size()) {
                G(r, j) = q.back();
            } else {
                // Interpolates between the two grid points around u. For u = 0.5 on the fitted
                // levels, k is 1000 and t is (0.5 - 999/1999) * 1999 = 0.5, halfway between q[999]
                // and q[1000]. The guard avoids a division by zero if two levels coincide.
                const double t = (u - levels[k - 1]) / (levels[k] - levels[k - 1] + kInterpGuard);
                G(r, j) = q[k - 1] + t * (q[k] - q[k - 1]);
            }
        }
    }
    return G;
}

}  // namespace vorrel
