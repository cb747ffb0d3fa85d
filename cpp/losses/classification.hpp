// Classification losses: the logistic loss on log-odds for targets 0/1 and
// the softmax (multinomial) loss for K >= 3 classes.
#pragma once

#include "losses/loss.hpp"

namespace quarvo {

class LogisticLoss : public Loss {
public:
    std::string name() const override { return "log_loss"; }
    std::vector<double> init_scores(const MatrixXd& Y, const VectorXd* w = nullptr) const override;
    void gradient_rows(const MatrixXd& Y, const MatrixXd& F, GradientBlock G, Eigen::Index first,
                       Eigen::Index last) const override;
    VectorXd row_losses(ColumnRef y, const MatrixXd& F) const override;
    double mean_loss(ColumnRef y, const MatrixXd& F) const override;
    MatrixXd targets_from_signal(const VectorXd& s, const MatrixXd& F) const override;
    void inverse_link(MatrixXd& F) const override;
};

// K score columns. The resampler carries the K class indicators (at refits
// the K gradients) for its synthetic rows; the geometry sees the class index
// scaled to [0, 1] before the first tree (for two classes exactly the 0/1
// label), then the probability mass each row misses on its class.
class SoftmaxLoss : public Loss {
public:
    explicit SoftmaxLoss(int n_classes) { n_outputs_ = n_classes; }
    std::string name() const override { return "log_loss"; }
    MatrixXd encode_targets(const VectorXd& y) const override;
    std::vector<double> init_scores(const MatrixXd& Y, const VectorXd* w = nullptr) const override;
    void gradient_rows(const MatrixXd& Y, const MatrixXd& F, GradientBlock G, Eigen::Index first,
                       Eigen::Index last) const override;
    VectorXd row_losses(ColumnRef y, const MatrixXd& F) const override;
    double mean_loss(ColumnRef y, const MatrixXd& F) const override;
    MatrixXd targets_from_signal(const VectorXd& s, const MatrixXd& F) const override;
    bool carries_output_targets() const override { return true; }
    VectorXd geometry_target(const VectorXd& y, const MatrixXd& P) const override;
    void inverse_link(MatrixXd& F) const override;
    MatrixXd probabilities(const MatrixXd& F) const override;
};

// Logistic function 1 / (1 + exp(-s)).
inline double sigmoid(double s) { return 1.0 / (1.0 + std::exp(-s)); }

}  // namespace quarvo
