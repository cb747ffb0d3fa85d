/*
 * Supplies the default behaviour of a loss, the parallel gradient driver, two quantile helpers,
 * and the checks and factory that turn a configuration into a loss object. The defaults suit a
 * loss with one output whose raw score is already the prediction: targets and scores pass through
 * and leaf values stay as they are. Gradient requests size their output, run prepare once and then
 * hand row blocks to gradient_rows. make_loss validates the configuration before it chooses a
 * class, and its last branch depends on that.
 */
#include "losses/loss.hpp"

#include "concurrency/parallel_for.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "config/quarvo_config.hpp"
#include "losses/classification.hpp"
#include "losses/log_link.hpp"
#include "losses/regression.hpp"

namespace quarvo {

void Loss::check_targets(const VectorXd&) const {}

MatrixXd Loss::encode_targets(const VectorXd& y) const { return y; }

// Takes the first gradient column, which is the whole gradient for a loss with one output.
VectorXd Loss::resample_signal(const MatrixXd&, const MatrixXd&, const MatrixXd& G) const { return G.col(0); }

VectorXd Loss::geometry_target(const VectorXd& y, const MatrixXd&) const { return y; }

void Loss::inverse_link(MatrixXd&) const {}

MatrixXd Loss::probabilities(const MatrixXd& F) const { return F; }

void Loss::refine_leaves(const VectorXi&, ColumnRef, ColumnRef, ColumnRef, const VectorXd*,
                         std::vector<double>&) const {}

double Loss::row_curvature(double, double, double) const { return 0.0; }

// Together with the zero curvature above, this leaves a leaf unchanged when a loss defines no
// Newton rule.
double Loss::newton_leaf_value(double, double, double current) const { return current; }

// Rows a thread is given at least: below this the step costs more than it saves.
constexpr std::ptrdiff_t kGradientRows = 8192;

// prepare sees all rows before the split, so whatever it sets up is ready when the blocks start. G
// must already have the shape of Y, and an override of gradient_rows must write just the rows it
// is given, since blocks may run at the same time.
void Loss::gradients_into(const MatrixXd& Y, const MatrixXd& F, GradientBlock G, int n_threads) const {
    prepare(Y, F);
    vorrel::parallel_for(static_cast<std::ptrdiff_t>(Y.rows()), n_threads, kGradientRows,
                         [&](std::ptrdiff_t first, std::ptrdiff_t last) { gradient_rows(Y, F, G, first, last); });
}

void Loss::negative_gradients(const MatrixXd& Y, const MatrixXd& F, MatrixXd& G, int n_threads) const {
    G.resize(Y.rows(), Y.cols());
    gradients_into(Y, F, G, n_threads);
}

void Loss::negative_gradients(const MatrixXd& Y, const MatrixXd& F, VectorXd& g, int n_threads) const {
    // A vector has room for one column, so gradients of several outputs would be written outside
    // it.
    if (Y.cols() != 1) throw std::logic_error("negative_gradients: a vector holds one output's gradients");
    g.resize(Y.rows());
    gradients_into(Y, F, g, n_threads);
}

double Loss::mean_loss(ColumnRef y, const MatrixXd& F) const {
    const VectorXd l = row_losses(y, F);
    // The divisor is at least 1, so an empty set gives 0 instead of NaN.
    return l.sum() / static_cast<double>(std::max<Eigen::Index>(l.size(), 1));
}

double Loss::weighted_mean_loss(ColumnRef y, const MatrixXd& F, const VectorXd* w) const {
    // Goes through the virtual mean_loss, so a loss with its own direct version uses it here.
    if (w == nullptr) return mean_loss(y, F);
    const VectorXd l = row_losses(y, F);
    // Losses 1 and 4 with weights 3 and 1 give 7 / 4 = 1.75. The weights must not sum to zero.
    return l.dot(*w) / w->sum();
}

// Returns the smallest value whose cumulative weight reaches alpha times the total, without
// interpolating, and leaves the items sorted. Values 1, 3, 5 with weights 2, 1, 1 have a total of
// 4: alpha 0.5 gives 1 and alpha 0.75 gives 3.
double weighted_quantile_of(std::vector<std::pair<double, double>>& items, double alpha) {
    double total = 0.0;
    for (const auto& item : items) total += item.second;
    // Also catches an empty list, which makes the front() call below valid.
    if (!(total > 0.0)) return std::numeric_limits<double>::quiet_NaN();
    // Equal values may come in any order: the value found does not depend on it.
    std::sort(items.begin(), items.end(),
              [](const std::pair<double, double>& a, const std::pair<double, double>& b) { return a.first < b.first; });
    const double target = alpha * total;
    double cumulative = 0.0;
    double last = items.front().first;
    for (const auto& item : items) {
        // Without this skip, alpha = 0 would return the smallest value even if it carried no
        // weight.
        if (!(item.second > 0.0)) continue;
        cumulative += item.second;
        last = item.first;
        if (cumulative >= target) return item.first;
    }
    return last;  // the sum fell short of the total by rounding
}

// Reorders the range it is given, so callers must not depend on the order afterwards. alpha must
// lie in [0, 1], as the position is used as an index.
double quantile_of(double* first, double* last, double alpha) {
    if (first == last) return std::numeric_limits<double>::quiet_NaN();
    const auto n = static_cast<std::size_t>(last - first);
    // Position alpha * (n - 1) between the order statistics around it.
    const double pos = alpha * static_cast<double>(n - 1);
    // For 1, 2, 4, 8, 9 and alpha 0.3 the position is 1.2, so the result lies a fifth of the way
    // from 2 to 4, at 2.4.
    const auto lo = static_cast<std::size_t>(std::floor(pos));
    // A partial ordering is enough: the element at lo is in its sorted place and those behind it
    // are not smaller, so the next order statistic is the minimum of the tail.
    std::nth_element(first, first + lo, last);
    const double below = first[lo];
    const double frac = pos - static_cast<double>(lo);
    // At the last element there is no upper neighbour, and the minimum would be taken over an
    // empty range.
    if (frac == 0.0 || lo + 1 >= n) return below;
    const double above = *std::min_element(first + lo + 1, last);
    return below + frac * (above - below);
}

double quantile_of(std::vector<double>& values, double alpha) {
    return quantile_of(values.data(), values.data() + values.size(), alpha);
}

namespace {

bool is_regression_loss(const std::string& name) {
    for (const char* known : kRegressionLosses) {
        if (name == known) return true;
    }
    return false;
}

[[noreturn]] void refuse_parameter(const std::string& loss, const char* field, double value, const char* rule) {
    throw std::invalid_argument("loss='" + loss + "': " + field + "=" + std::to_string(value) + " is invalid: " +
                                rule);
}

// The regressor's loss name with "auto" resolved.
std::string regression_loss_name(const QuarvoConfig& cfg) { return cfg.loss == "auto" ? "squared_error" : cfg.loss; }

}  // namespace

// Throws on the first setting that does not fit. Parameters are tested just for the loss that uses
// them, so an out-of-range quantile passes under another loss, and a classifier returns before the
// regression settings are looked at.
void check_loss_config(const QuarvoConfig& cfg, bool classifier) {
    if (classifier) {
        if (cfg.loss != "auto" && cfg.loss != "log_loss") {
            throw std::invalid_argument("Unknown loss for the classifier: '" + cfg.loss +
                                        "'; accepted: 'auto', 'log_loss'");
        }
        return;
    }
    if (cfg.newton_leaves) {
        throw std::invalid_argument("newton_leaves applies to classification only; the regressor's losses keep "
                                    "their own leaf rule");
    }
    const std::string name = regression_loss_name(cfg);
    if (!is_regression_loss(name)) {
        std::string accepted = "'auto'";
        // Built from the same list that the check uses, so the message follows when a name is
        // added.
        for (const char* known : kRegressionLosses) accepted += std::string(", '") + known + "'";
        throw std::invalid_argument("Unknown loss for the regressor: '" + cfg.loss + "'; accepted: " + accepted);
    }
    // The negated range test refuses NaN as well.
    if (name == "quantile" && !(cfg.quantile > 0.0 && cfg.quantile < 1.0)) {
        refuse_parameter(name, "quantile", cfg.quantile, "it must lie strictly between 0 and 1");
    }
    if (name == "huber" && !(cfg.huber_quantile > 0.0 && cfg.huber_quantile < 1.0)) {
        refuse_parameter(name, "huber_quantile", cfg.huber_quantile, "it must lie strictly between 0 and 1");
    }
    // The ends are excluded because the general formulas of LogLinkLoss divide by 1 - p and 2 - p;
    // powers 1 and 2 have branches of their own there.
    if (name == "tweedie" && !(cfg.tweedie_power > 1.0 && cfg.tweedie_power < 2.0)) {
        refuse_parameter(name, "tweedie_power", cfg.tweedie_power, "it must lie strictly between 1 and 2");
    }
}

std::unique_ptr<Loss> make_loss(const QuarvoConfig& cfg, bool classifier, int n_outputs) {
    check_loss_config(cfg, classifier);
    if (classifier) {
        // A single output means two classes scored by one log-odds column.
        if (n_outputs > 1) return std::make_unique<SoftmaxLoss>(n_outputs, cfg.newton_leaves);
        return std::make_unique<LogisticLoss>(cfg.newton_leaves);
    }
    const std::string name = regression_loss_name(cfg);
    if (name == "squared_error") return std::make_unique<SquaredErrorLoss>();
    if (name == "absolute_error") return std::make_unique<AbsoluteErrorLoss>();
    if (name == "quantile") return std::make_unique<QuantileLoss>(cfg.quantile);
    if (name == "huber") return std::make_unique<HuberLoss>(cfg.huber_quantile);
    // LogLinkLoss selects its Poisson and Gamma formulas by exact comparison, so the powers must
    // be exactly 1.0 and 2.0.
    if (name == "poisson") return std::make_unique<LogLinkLoss>(1.0, "poisson");
    if (name == "gamma") return std::make_unique<LogLinkLoss>(2.0, "gamma");
    // Any name not matched above ends here. A name added to kRegressionLosses therefore needs its
    // own branch, or it would silently become Tweedie.
    return std::make_unique<LogLinkLoss>(cfg.tweedie_power, "tweedie");
}

}  // namespace quarvo
