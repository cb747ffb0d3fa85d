// The loss a booster minimises, over an n x K matrix of raw scores (K = 1
// for regression and two classes, K classes for the softmax loss): initial
// scores, negative gradients, the loss value, what the resampler sees, the
// link between raw scores and predictions, and the leaf rule.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common.hpp"

namespace quarvo {

struct QuarvoConfig;

// One column of targets, scores or gradients, without a copy.
using ColumnRef = Eigen::Ref<const VectorXd>;
// Where gradient_rows writes: rows of a matrix of gradients (n x K), or of a
// single output's vector.
using GradientBlock = Eigen::Ref<MatrixXd>;

class Loss {
public:
    virtual ~Loss() = default;

    // The loss's name as the configuration spells it.
    virtual std::string name() const = 0;
    // Raw-score columns (and trees per round).
    int n_outputs() const { return n_outputs_; }

    // Throws std::invalid_argument, naming the loss, for targets outside its domain.
    virtual void check_targets(const VectorXd& y) const;
    // The targets the gradients are taken against, one column per output:
    // y itself, or the class indicators for the softmax loss.
    virtual MatrixXd encode_targets(const VectorXd& y) const;
    // The constant raw scores (one per output) that minimise the loss over
    // encoded targets Y, each row counted with its weight w (none: 1 each).
    virtual std::vector<double> init_scores(const MatrixXd& Y, const VectorXd* w = nullptr) const = 0;
    // Fixes the state of a round from the rows its trees learn from (encoded
    // targets Y at raw scores F before the round): the Huber threshold. Every
    // loss evaluated until the next prepare or negative_gradients (the
    // training and held-out rows' scores after the round) uses it. Nothing
    // to fix for the other losses.
    virtual void prepare(const MatrixXd& Y, const MatrixXd& F) const {
        (void)Y;
        (void)F;
    }
    // Negative gradients of rows [first, last) at raw scores F, written into
    // the same rows of G (sized n x K by the caller), with the state prepare
    // fixed. A row's gradient depends on that row alone, so any split of
    // the rows gives the same values.
    virtual void gradient_rows(const MatrixXd& Y, const MatrixXd& F, GradientBlock G, Eigen::Index first,
                               Eigen::Index last) const = 0;
    // Negative gradient of the loss at raw scores F, written into G (n x K):
    // prepare on these rows, then gradient_rows over them, split across up
    // to n_threads threads (the same values at any thread count).
    void negative_gradients(const MatrixXd& Y, const MatrixXd& F, MatrixXd& G, int n_threads = 1) const;
    // The same for one output, into a vector (n).
    void negative_gradients(const MatrixXd& Y, const MatrixXd& F, VectorXd& g, int n_threads = 1) const;

private:
    // prepare, then gradient_rows over every row into G (sized already).
    void gradients_into(const MatrixXd& Y, const MatrixXd& F, GradientBlock G, int n_threads) const;

public:
    // Loss of each row's raw scores (row of F) against its target y (as
    // given to fit).
    virtual VectorXd row_losses(ColumnRef y, const MatrixXd& F) const = 0;
    // Mean loss of raw scores F against targets y: what early stopping and
    // the progress reports measure. By default the mean of row_losses.
    virtual double mean_loss(ColumnRef y, const MatrixXd& F) const;
    // The same with row weights w (none: mean_loss).
    double weighted_mean_loss(ColumnRef y, const MatrixXd& F, const VectorXd* w) const;

    // What the resampler sees at a refit, for rows with encoded targets Y at
    // raw scores F whose negative gradients are G: by default the negative
    // gradient itself (one output).
    virtual VectorXd resample_signal(const MatrixXd& Y, const MatrixXd& F, const MatrixXd& G) const;
    // Encoded targets at raw scores F whose resample signal is s (the
    // inverse of resample_signal, kept within the targets' domain).
    virtual MatrixXd targets_from_signal(const VectorXd& s, const MatrixXd& F) const = 0;
    // True when the resampler carries one target per output for its synthetic
    // rows (the softmax loss): the geometry then sees geometry_target, the
    // kept rows keep their own targets and the synthetic rows get their
    // neighbours' gradients on top of their own predictions.
    virtual bool carries_output_targets() const { return false; }
    // The one target the geometry sees when output targets are carried:
    // before the first tree (F empty) and at refits.
    virtual VectorXd geometry_target(const VectorXd& y, const MatrixXd& P) const;
    // Raw scores to predictions (the inverse link), in place: identity, the
    // logistic function, the softmax of each row or the exponential.
    virtual void inverse_link(MatrixXd& F) const;
    // Raw scores to probabilities of each row (softmax only; others keep F).
    virtual MatrixXd probabilities(const MatrixXd& F) const;

    // The leaf rule: false keeps each leaf's gradient mean, as grown.
    virtual bool refines_leaves() const { return false; }
    // Re-estimates the value of each leaf (values[l], one per leaf id) from
    // the rows that reached it (leaf_of_row), their targets y, raw scores f,
    // negative gradients g of the tree's output column and weights w (none:
    // 1 each).
    virtual void refine_leaves(const VectorXi& leaf_of_row, ColumnRef y, ColumnRef f, ColumnRef g, const VectorXd* w,
                               std::vector<double>& values) const;
    // Whether refine_leaves is a Newton step from two sums per leaf (of w g
    // and of w row_curvature), which rows held apart can add up: the
    // distributed fit takes the leaves of such losses from those sums.
    virtual bool newton_from_sums() const { return false; }
    // A row's second derivative from its target y, raw score f and negative
    // gradient g (losses whose leaves take a Newton step).
    virtual double row_curvature(double y, double f, double g) const;
    // A leaf's value from its sums of w g and w h, as refine_leaves gives
    // it; `current` (its gradient mean) where the rule keeps it.
    virtual double newton_leaf_value(double sum_g, double sum_h, double current) const;

protected:
    int n_outputs_ = 1;
};

// The Newton leaf rule from per-leaf sums, as refine_leaves of the losses
// with newton_from_sums() applies it: each leaf's sums of w g and of w h,
// h = curvature(y, f, g) per row (rows in order), then values[l] =
// leaf_value(sum_g, sum_h, values[l]). Templated so that the per-row
// curvature is an inlined call, not a virtual one.
template <class Curvature, class LeafValue>
void refine_by_newton_sums(const VectorXi& leaf_of_row, ColumnRef y, ColumnRef f, ColumnRef g, const VectorXd* w,
                           std::vector<double>& values, const Curvature& curvature, const LeafValue& leaf_value) {
    std::vector<double> sum_g(values.size(), 0.0);
    std::vector<double> sum_h(values.size(), 0.0);
    for (Eigen::Index r = 0; r < leaf_of_row.size(); ++r) {
        const auto l = static_cast<std::size_t>(leaf_of_row[r]);
        const double weight = w != nullptr ? (*w)[r] : 1.0;
        sum_g[l] += weight * g[r];
        sum_h[l] += weight * curvature(y[r], f[r], g[r]);
    }
    for (std::size_t l = 0; l < values.size(); ++l) values[l] = leaf_value(sum_g[l], sum_h[l], values[l]);
}

// The loss a configuration names: for the regressor `cfg.loss`; for the
// classifier the logistic loss (n_outputs 1) or the softmax loss (K >= 3).
// Throws std::invalid_argument for an unknown name, a parameter out of range
// or a loss the model kind does not offer.
std::unique_ptr<Loss> make_loss(const QuarvoConfig& cfg, bool classifier, int n_outputs);

// Checks the loss fields of a configuration without building a loss.
void check_loss_config(const QuarvoConfig& cfg, bool classifier);

// The α-quantile of values (linear interpolation between order statistics);
// `values` is reordered. NaN for an empty list.
double quantile_of(std::vector<double>& values, double alpha);
// The same for the values in [first, last).
double quantile_of(double* first, double* last, double alpha);
// The weighted alpha-quantile: the smallest value whose cumulative weight
// (values ascending) reaches alpha times the total weight; `items` holds
// (value, weight) pairs and is reordered. NaN without positive weight.
double weighted_quantile_of(std::vector<std::pair<double, double>>& items, double alpha);

}  // namespace quarvo
