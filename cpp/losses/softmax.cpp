/*
 * Computes softmax probabilities, gradients and log-loss from a matrix of raw scores, one row at a
 * time and without shared state. Probabilities, gradients and loss each shift a row by its largest
 * score first, which leaves the result unchanged but keeps the exponentials in range. Targets come
 * as class indices for the loss and as indicator columns, built by one_hot, for the gradients.
 */
#include "losses/softmax.hpp"

#include <cmath>

namespace quarvo {

MatrixXd softmax_rows(const MatrixXd& F) {
    MatrixXd P(F.rows(), F.cols());
    for (Eigen::Index i = 0; i < F.rows(); ++i) {
        // The largest exponent becomes 0, so total is at least 1: scores (1000, 1000) give 0.5
        // each instead of overflowing.
        const double top = F.row(i).maxCoeff();
        double total = 0.0;
        for (Eigen::Index k = 0; k < F.cols(); ++k) {
            const double e = std::exp(F(i, k) - top);
            P(i, k) = e;
            total += e;
        }
        for (Eigen::Index k = 0; k < F.cols(); ++k) P(i, k) /= total;
    }
    return P;
}

MatrixXd one_hot(const VectorXd& y, int n_classes) {
    MatrixXd Y = MatrixXd::Zero(y.size(), n_classes);
    // The index is not checked: y must hold whole numbers from 0 to n_classes - 1.
    for (Eigen::Index i = 0; i < y.size(); ++i) Y(i, static_cast<Eigen::Index>(y[i])) = 1.0;
    return Y;
}

VectorXd softmax_init_scores(const MatrixXd& Y) {
    VectorXd init(Y.cols());
    const double n = static_cast<double>(std::max<Eigen::Index>(Y.rows(), 1));
    for (Eigen::Index k = 0; k < Y.cols(); ++k) {
        double share = Y.col(k).sum() / n;
        // Keeps the log finite for a class without rows, at about -16.1; the negated test also
        // catches NaN.
        if (!(share > 1e-7)) share = 1e-7;
        init[k] = std::log(share);
    }
    return init;
}

void softmax_gradient_rows(const MatrixXd& Y, const MatrixXd& F, Eigen::Ref<MatrixXd> G, Eigen::Index first,
                           Eigen::Index last) {
    const Eigen::Index K = F.cols();
    for (Eigen::Index i = first; i < last; ++i) {
        // softmax_rows' arithmetic, row by row: each e, their sum, then e / sum.
        const double top = F.row(i).maxCoeff();
        double total = 0.0;
        for (Eigen::Index k = 0; k < K; ++k) {
            const double e = std::exp(F(i, k) - top);
            // G holds the exponentials until the row's total is known.
            G(i, k) = e;
            total += e;
        }
        for (Eigen::Index k = 0; k < K; ++k) G(i, k) = Y(i, k) - G(i, k) / total;
    }
}

void softmax_gradients(const MatrixXd& Y, const MatrixXd& F, MatrixXd& G) {
    G.resize(Y.rows(), Y.cols());
    softmax_gradient_rows(Y, F, G, 0, Y.rows());
}

double softmax_log_loss(const VectorXd& y, const MatrixXd& F) {
    double sum = 0.0;
    for (Eigen::Index i = 0; i < F.rows(); ++i) {
        const double top = F.row(i).maxCoeff();
        double total = 0.0;
        for (Eigen::Index k = 0; k < F.cols(); ++k) total += std::exp(F(i, k) - top);
        // Adding top undoes the shift: scores (1000, 1000) cost log 2, about 0.693.
        sum += top + std::log(total) - F(i, static_cast<Eigen::Index>(y[i]));
    }
    return sum / static_cast<double>(std::max<Eigen::Index>(F.rows(), 1));
}

}  // namespace quarvo
