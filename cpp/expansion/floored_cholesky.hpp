// Cholesky factor of a symmetric matrix made positive definite by flooring its spectrum.
#pragma once

#include <Eigen/Dense>

namespace vorrel {

// Smallest eigenvalue kept when a covariance or correlation is regularised.
constexpr double kEigenFloor = 1e-6;

// Lower factor L with L * L^T = V * max(lambda, 1e-6) * V^T for S = V * lambda * V^T;
// `fallback` when the factorisation still reports a non-positive pivot.
inline Eigen::MatrixXd floored_cholesky(const Eigen::MatrixXd& S, const Eigen::MatrixXd& fallback) {
    const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eig(S);
    const Eigen::VectorXd lambda = eig.eigenvalues().cwiseMax(kEigenFloor);
    const Eigen::MatrixXd& V = eig.eigenvectors();
    const Eigen::MatrixXd S_reg = V * lambda.asDiagonal() * V.transpose();
    const Eigen::LLT<Eigen::MatrixXd> llt(S_reg);
    if (llt.info() == Eigen::Success) return llt.matrixL();
    return fallback;
}

}  // namespace vorrel
