// Gaussian copula over empirical marginal quantile tables: fit and sampler.
#pragma once

#include <vector>

#include "common.hpp"
#include "expansion/expander.hpp"
#include "pcg_draws.hpp"

namespace vorrel {

constexpr int kCopulaGridSize = 2000;

// Strict weak order on doubles that places NaN after every number, so sorting
// and selection stay well defined on columns holding NaN. Equals `a < b` on numbers.
inline bool nan_last_less(double a, double b) {
    if (a != a) return false;
    if (b != b) return true;
    return a < b;
}

struct CopulaModel {
    std::vector<std::vector<double>> quantiles;  // per column, kCopulaGridSize non-decreasing values
    std::vector<std::vector<double>> levels;     // per column, k / 1999 for k = 0 .. 1999
    MatrixXd cholesky;                           // d x d lower factor of the regularised score correlation
};

// Approximate standard normal quantile of u (clamped into [1e-12, 1 - 1e-12]).
double copula_probit(double u);

// Normal scores of X_cont (n x d, n >= 1): per column, the row at 1-based rank r
// (ties ranked by row index) gets copula_probit(r / (n + 1)).
MatrixXd copula_normal_scores(const MatrixXd& X_cont);

// Fits the copula of X_cont (n x d, n >= 3, d >= 1).
CopulaModel fit_copula(const MatrixXd& X_cont);

// Draws b rows (b x d) from the copula stored in `model`, taking d normal draws
// per row from `normal` on `engine`.
MatrixXd sample_copula(const PartitionKDEParams& model, int b, pcg64& engine, NormalSource& normal);

}  // namespace vorrel
