// The multinomial (softmax) loss of a classifier with K >= 3 classes: raw
// scores are an n x K matrix, one column per class.
#pragma once

#include "common.hpp"

namespace quarvo {

// Most classes a classifier accepts.
constexpr int kMaxClasses = 1 << 16;

// Row-wise class probabilities, computed stably: each row's largest score is
// subtracted before exponentiation.
MatrixXd softmax_rows(const MatrixXd& F);

// n x K indicator matrix of class indices y (0 .. K - 1).
MatrixXd one_hot(const VectorXd& y, int n_classes);

// Initial scores: the log of each class's share of the targets' mass (column
// means of Y), floored at 1e-7.
VectorXd softmax_init_scores(const MatrixXd& Y);

// Negative gradient of the loss: Y - softmax(F), written into G.
void softmax_gradients(const MatrixXd& Y, const MatrixXd& F, MatrixXd& G);
// The same for rows [first, last) of G, already sized n x K.
void softmax_gradient_rows(const MatrixXd& Y, const MatrixXd& F, Eigen::Ref<MatrixXd> G, Eigen::Index first,
                           Eigen::Index last);

// Mean log-loss of the scores F against class indices y:
// mean of log(sum_k exp(F_ik)) - F_iy, computed stably.
double softmax_log_loss(const VectorXd& y, const MatrixXd& F);

}  // namespace quarvo
