/*
 * Splits rows into training and held-out sets and follows the loss round by round to decide when
 * boosting should stop. The monitor keeps running predictions for the held-out rows and stores
 * negated losses, so a higher score is better. Entry 0 of the scores is taken by start() before
 * any tree, which makes an index equal to a number of rounds. start() therefore comes first, then
 * after_round() once per round, and finish() last.
 */
#include "booster/early_stopping.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>

#include "booster/quarvo_base.hpp"
#include "losses/softmax.hpp"
#include "trees/predictor.hpp"

namespace quarvo {

namespace {

constexpr std::uint64_t kSplitSeedMix = 0x9E3779B97F4A7C15ULL;

// Draws k of `pool` into `out`.
void draw(std::vector<Eigen::Index> pool, std::size_t k, std::uint64_t& s, std::vector<Eigen::Index>& out) {
    const std::vector<Eigen::Index> drawn = lcg_draw(std::move(pool), k, s);
    out.insert(out.end(), drawn.begin(), drawn.end());
}

// Rounds up, but leaves at least `keep` rows for training: 0.1 of 25 rows gives 3, while 0.95 of
// 10 rows asks for 10 and gets 9 with keep 1. The early return also prevents n - keep from
// wrapping around, as both are unsigned.
std::size_t held_out(double fraction, std::size_t n, std::size_t keep) {
    if (n <= keep) return 0;
    const auto want = static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(n)));
    return std::min(want, n - keep);
}

}  // namespace

ValidationSplit split_validation_rows(const VectorXd& y, double fraction, int random_state, int strata) {
    const auto n = static_cast<std::size_t>(y.size());
    std::uint64_t s = seed_bits(random_state) ^ kSplitSeedMix;
    lcg_step(s);
    std::vector<Eigen::Index> chosen;
    if (strata == 2) {
        // 0/1 targets: the rows other than 1, then the rows equal to 1.
        for (const double label : {0.0, 1.0}) {
            std::vector<Eigen::Index> members;
            for (std::size_t i = 0; i < n; ++i) {
                if ((y[static_cast<Eigen::Index>(i)] == 1.0) == (label == 1.0)) members.push_back(static_cast<Eigen::Index>(i));
            }
            draw(members, held_out(fraction, members.size(), 1), s, chosen);
        }
    } else if (strata > 2) {
        // Class indices: class 0's rows, then class 1's, and so on.
        std::vector<std::vector<Eigen::Index>> members(static_cast<std::size_t>(strata));
        // Labels serve directly as vector indices, so each must lie in 0 .. strata-1.
        for (std::size_t i = 0; i < n; ++i) {
            members[static_cast<std::size_t>(y[static_cast<Eigen::Index>(i)])].push_back(static_cast<Eigen::Index>(i));
        }
        for (std::vector<Eigen::Index>& m : members) draw(m, held_out(fraction, m.size(), 1), s, chosen);
    } else {
        std::vector<Eigen::Index> all(n);
        std::iota(all.begin(), all.end(), Eigen::Index{0});
        draw(all, held_out(fraction, n, 2), s, chosen);
    }
    // Reached, for instance, when each class has a single row, since that row stays in training.
    if (chosen.empty()) {
        throw std::invalid_argument("early stopping needs rows to hold out: " + std::to_string(n) +
                                    " rows leave none with validation_fraction=" + std::to_string(fraction));
    }
    // The walk below compares only the next chosen row with i, so it needs ascending order. With n
    // = 5 and chosen {1, 3}, train becomes {0, 2, 4}.
    std::sort(chosen.begin(), chosen.end());
    ValidationSplit split;
    split.validation = chosen;
    split.train.reserve(n - chosen.size());
    std::size_t c = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (c < chosen.size() && chosen[c] == static_cast<Eigen::Index>(i)) {
            ++c;
        } else {
            split.train.push_back(static_cast<Eigen::Index>(i));
        }
    }
    return split;
}

// A null X_val turns early stopping off whatever the configuration says; otherwise y_val must be
// given too. The report interval is a tenth of the rounds, rounded up: 25 rounds give 3.
RoundMonitor::RoundMonitor(const QuarvoBase& model, const Loss& loss, const MatrixXd* X_val, const VectorXd* y_val,
                           int n_threads, const VectorXd* w_train, const VectorXd* w_val)
    : model_(model),
      loss_(loss),
      X_val_(X_val),
      y_val_(y_val),
      w_train_(w_train),
      w_val_(w_val),
      n_threads_(n_threads),
      early_stopping_(model.config.early_stopping && X_val != nullptr),
      report_every_(std::max(1, (std::max(model.config.n_rounds, 1) + 9) / 10)),
      start_time_(std::chrono::steady_clock::now()) {}

void RoundMonitor::start(const std::vector<double>& init, ColumnRef y_train, const MatrixXd& F_train) {
    if (X_val_ != nullptr) {
        F_val_.resize(X_val_->rows(), static_cast<Eigen::Index>(init.size()));
        for (Eigen::Index k = 0; k < F_val_.cols(); ++k) F_val_.col(k).setConstant(init[static_cast<std::size_t>(k)]);
        validation_scores.push_back(-loss_.weighted_mean_loss(*y_val_, F_val_, w_val_));
    }
    if (early_stopping_) train_scores.push_back(-loss_.weighted_mean_loss(y_train, F_train, w_train_));
}

// Adds just this round's trees, one per output column, to the stored validation predictions, so
// earlier trees are not evaluated again. Skipping or repeating a round would leave those
// predictions wrong for all later scores.
bool RoundMonitor::after_round(int r, const std::vector<vorrel::ScaledTree>& round_trees, ColumnRef y_train,
                               const MatrixXd& F_train) {
    if (X_val_ != nullptr) {
        for (std::size_t k = 0; k < round_trees.size(); ++k) {
            vorrel::accumulate_trees({round_trees[k]}, *X_val_, F_val_.col(static_cast<Eigen::Index>(k)), n_threads_);
        }
        validation_scores.push_back(-loss_.weighted_mean_loss(*y_val_, F_val_, w_val_));
    }
    // Passed as a callable so the training loss is computed only if early stopping or a due report
    // asks for it.
    return conclude_round(r, [&] { return loss_.weighted_mean_loss(y_train, F_train, w_train_); });
}

void RoundMonitor::finish(int rounds_built, ColumnRef y_train, const MatrixXd& F_train) {
    if (model_.progress && last_reported_ != rounds_built) {
        report(rounds_built, [&] { return loss_.weighted_mean_loss(y_train, F_train, w_train_); }, false);
    }
}

// Compares the last n scores with the single score just before them plus tol, not with the best so
// far. For {-1.0, -0.5, -0.49, -0.495}, n = 2 and tol = 0.05 the reference is -0.45, nothing
// exceeds it, and the result is true. At least n + 1 scores are needed.
bool no_recent_improvement(const std::vector<double>& scores, int n, double tol) {
    if (static_cast<int>(scores.size()) <= n) return false;
    const double reference = scores[scores.size() - 1 - static_cast<std::size_t>(n)] + tol;
    return std::none_of(scores.end() - n, scores.end(), [reference](double v) { return v > reference; });
}

// Ties go to the earliest entry, hence the fewest rounds: {-0.9, -0.4, -0.4} gives 1. A result of
// 0 means no trees, -1 no scores.
int best_scored_round(const std::vector<double>& scores) {
    if (scores.empty()) return -1;
    return static_cast<int>(std::max_element(scores.begin(), scores.end()) - scores.begin());
}

bool RoundMonitor::conclude_round(int r, const std::function<double()>& train_loss) {
    // Must precede report(), which takes the last training score instead of computing the loss
    // again.
    if (early_stopping_) train_scores.push_back(-train_loss());
    const bool stop = early_stopping_ &&
                      no_recent_improvement(validation_scores, model_.config.n_iter_no_change, model_.config.tol);
    const int built = r + 1;
    if (model_.progress && (built % report_every_ == 0 || stop)) report(built, train_loss, stop);
    return stop;
}

// Tells beforehand whether conclude_round() will call train_loss for round r, so the two
// conditions must change together. A stop needs no term of its own because it implies early
// stopping.
bool RoundMonitor::reads_train_scores(int r) const {
    return early_stopping_ || (model_.progress && (r + 1) % report_every_ == 0);
}

int RoundMonitor::best_rounds() const { return best_scored_round(validation_scores); }

void RoundMonitor::report(int rounds_built, const std::function<double()>& train_loss, bool stopped) {
    ProgressReport rep;
    rep.round = rounds_built;
    rep.n_rounds = model_.config.n_rounds;
    rep.train_loss = early_stopping_ ? -train_scores.back() : train_loss();
    rep.validation_loss = validation_scores.empty() ? std::numeric_limits<double>::quiet_NaN() : -validation_scores.back();
    rep.elapsed_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_time_).count();
    rep.stopped_early = stopped;
    // finish() compares this with the rounds built, so the final round is not reported twice.
    last_reported_ = rounds_built;
    model_.progress(rep);
}

}  // namespace quarvo
