// Held-out rows, per-round scores and the early-stopping rule of a fit, and
// the progress reports a caller may ask for.
#pragma once

#include <chrono>
#include <functional>
#include <vector>

#include "common.hpp"
#include "losses/loss.hpp"
#include "trees/partition_tree.hpp"
#include "trees/predictor.hpp"

namespace quarvo {

class QuarvoBase;

// Rows of the (capped) training matrix kept for training and held out for
// validation, both ascending.
struct ValidationSplit {
    std::vector<Eigen::Index> train;
    std::vector<Eigen::Index> validation;
};

// Holds out ceil(fraction x n) rows, drawn without replacement by the 64-bit
// LCG seeded with random_state XOR 0x9E3779B97F4A7C15, advanced once before
// the draws; at least two rows stay for training. strata 0: from all rows;
// 2: per class of 0/1 targets (rows other than 1, then rows equal to 1);
// K >= 3: per class of class indices 0 .. K - 1, in class order. A stratum
// keeps at least one row. Throws std::invalid_argument when no row can be
// held out.
ValidationSplit split_validation_rows(const VectorXd& y, double fraction, int random_state, int strata);

// The early-stopping rule over validation scores (negative losses, the
// initial model's first): stop when none of the last n scores beats the
// score n rounds before them by more than tol. False while there are n
// scores or fewer.
bool no_recent_improvement(const std::vector<double>& scores, int n, double tol);
// The round with the best score, the first of equals (0: the initial model
// alone); -1 without scores.
int best_scored_round(const std::vector<double>& scores);

// One progress report: after `round` rounds of `n_rounds`.
struct ProgressReport {
    int round = 0;
    int n_rounds = 0;
    double train_loss = 0.0;
    double validation_loss = 0.0;  // NaN without held-out rows
    double elapsed_seconds = 0.0;
    bool stopped_early = false;
};
using ProgressFn = std::function<void(const ProgressReport&)>;

// Follows a fit round by round: scores (negative losses) of the training
// rows and of the held-out rows, the stopping rule, and the progress reports
// (about every tenth of the rounds and at the end). Scores are n x K raw
// scores, targets as given to fit, and a round adds one tree per output.
class RoundMonitor {
public:
    // w_train / w_val: the training and held-out rows' weights, or none.
    RoundMonitor(const QuarvoBase& model, const Loss& loss, const MatrixXd* X_val, const VectorXd* y_val,
                 int n_threads, const VectorXd* w_train = nullptr, const VectorXd* w_val = nullptr);

    // Scores before the first round, from the initial scores `init` (one per output).
    void start(const std::vector<double>& init, ColumnRef y_train, const MatrixXd& F_train);
    // After round r (0-based) whose trees are round_trees (one per output):
    // returns true when the fit should stop (early stopping only).
    bool after_round(int r, const std::vector<vorrel::ScaledTree>& round_trees, ColumnRef y_train,
                     const MatrixXd& F_train);
    // Whether after_round(r, ...) reads the training rows' scores (the
    // training loss): with early stopping, or on a progress report's round.
    bool reads_train_scores(int r) const;
    // A last report when the loop ended without one.
    void finish(int rounds_built, ColumnRef y_train, const MatrixXd& F_train);

    // Rounds kept: the round with the best validation score (the first of
    // equals), 0 meaning the initial score alone.
    int best_rounds() const;

    std::vector<double> train_scores;
    std::vector<double> validation_scores;

private:
    // Training score (with early stopping), stopping rule and progress report
    // of a round whose validation score is recorded.
    bool conclude_round(int r, const std::function<double()>& train_loss);
    void report(int rounds_built, const std::function<double()>& train_loss, bool stopped);

    const QuarvoBase& model_;
    const Loss& loss_;
    const MatrixXd* X_val_;
    const VectorXd* y_val_;
    const VectorXd* w_train_;
    const VectorXd* w_val_;
    MatrixXd F_val_;
    int n_threads_;
    bool early_stopping_;
    int report_every_;
    int last_reported_ = -1;
    std::chrono::steady_clock::time_point start_time_;
};

}  // namespace quarvo
