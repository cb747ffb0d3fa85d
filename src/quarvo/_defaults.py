"""The estimators' defaults that depend on the table, resolved when fitting.

The scikit-learn estimators take the engine's parameters with the engine's
defaults, except for a few whose best value depends on the table. Those
default to ``'auto'``, and ``fit`` resolves them from what it knows before
training: the task (regression, two classes, more) and the number of rows
the trees learn from (after the row cap ``max_resample_n``). The rules were
chosen on a benchmark of public tables (``benchmarks/real_tables.py``; the
README gives the figures behind each rule). The engine's own defaults are
unchanged.

A parameter given explicitly is used as given; ``'auto'`` is resolved per
parameter, so that, for example, ``QuarvoRegressor(d_geom_threshold=0)``
keeps resampling on and still takes the automatic learning rate.
"""

from __future__ import annotations

import math

AUTO = "auto"

# Estimator parameters whose default is 'auto'.
AUTO_PARAMS = ("n_rounds", "learning_rate", "max_depth", "n_bins", "d_geom_threshold", "newton_leaves")

# Above this many rows (after the row cap), early_stopping='auto' switches early stopping on.
EARLY_STOPPING_ROWS = 10_000

# From this many rows (after the row cap), early_stopping='auto' is on for the regressor's losses other than
# squared error: with their noisier targets, a fixed number of rounds overfits at every table size.
LOSS_EARLY_STOPPING_ROWS = 20


def auto_early_stopping(n_rows, loss=None):
    """Whether early_stopping='auto' stops early for a fit on ``n_rows`` rows (after the row cap) with the
    regressor's ``loss`` (None for the classifier): above 10,000 rows, or from 20 rows for a loss other than
    squared error."""
    if n_rows > EARLY_STOPPING_ROWS:
        return True
    return loss not in (None, "squared_error", "auto") and n_rows >= LOSS_EARLY_STOPPING_ROWS


# Rounds chosen on held-out rows: with n_rounds and early_stopping both 'auto', a selection fit holds out
# validation_fraction of the rows and stops early (patience n_iter_no_change, at most HELD_OUT_MAX_ROUNDS
# rounds); the model is then refit on every row, without early stopping, for REFIT_FACTOR times the best
# round count (rounded up, at least 1): more rows take a few more rounds to reach the same fit.
# Tables of up to SMALL_ROWS rows choose their rounds by folds (below); where folds do not apply, the
# classifier's keep fixed rounds and their resampling (measured better there than rounds chosen on a held-out
# tenth), and the regressor chooses its rounds on held-out rows from REGRESSION_HELD_OUT_MIN_ROWS rows (below,
# a held-out tenth is a handful of rows, and the fixed rounds stay).
SMALL_ROWS = 700
HELD_OUT_MIN_ROWS = SMALL_ROWS + 1
REGRESSION_HELD_OUT_MIN_ROWS = 200
HELD_OUT_MAX_ROUNDS = 3000
REFIT_FACTOR = 1.1

# Rounds chosen by folds: on tables of FOLD_MIN_ROWS to SMALL_ROWS rows (after the row cap, the cap not
# cutting them) with n_rounds and early_stopping both 'auto', a held-out tenth is 3 to 70 rows and the rounds
# it picks are noisy. There, plain boosting grows on FOLDS folds in chunks of FOLD_CHUNK rounds, each fold's
# held-out rows scored after every round; the rounds are those of the lowest loss pooled over every row (the
# search stops FOLD_PATIENCE rounds after it, or at HELD_OUT_MAX_ROUNDS; a lower loss counts only by more
# than FOLD_TOL of the first round's), and the model is refit on every row
# for REFIT_FACTOR times those rounds. The regressor (squared error) learns at 0.05 there (over eight seeds its
# error was lower than at 0.1 on most such tables, by 0.6 % on average, for about 1.6 times the fit time), the
# classifier at 0.3 (every class needs FOLDS rows), with Newton leaves at 0.2 for three classes or more.
FOLDS = 3
FOLD_MIN_ROWS = 30
FOLD_CHUNK = 100
FOLD_PATIENCE = 50


def fold_chunk(rounds):
    """How many rounds the folds grow next, ``rounds`` grown so far: FOLD_CHUNK up to 600 rounds, then a third
    of the rounds grown, in whole chunks (a warm start copies every earlier tree and bins the fold's rows
    again; scoring every earlier tree again, as it did before the folds' engines kept their training scores,
    made 100-round steps to 2,000 rounds cost as much as the rounds themselves on some tables). The search
    still looks every FOLD_CHUNK rounds (``_rounds_by_folds``), so the rounds it chooses are those of
    100-round steps."""
    return FOLD_CHUNK * max(1, rounds // (3 * FOLD_CHUNK))
# A round counts as an improvement of the pooled loss only by more than FOLD_TOL times the first round's loss:
# on separable tables the log-loss falls on by ever smaller steps as the classes' scores grow apart, and a
# strict improvement ran such searches to the 3000-round cap for no measurable gain.
FOLD_TOL = 1e-4


def rounds_from_folds(n_rows, n_rounds, early_stopping, regression, loss=None, fewest_class_rows=None):
    """Whether a fit on ``n_rows`` rows (after the row cap) chooses its rounds by folds: both ``n_rounds`` and
    ``early_stopping`` 'auto', FOLD_MIN_ROWS to SMALL_ROWS rows, the squared error for the regressor
    (``loss``), at least FOLDS rows of every class for the classifier (``fewest_class_rows``)."""
    if not rounds_left_to_defaults(n_rounds, early_stopping) or not FOLD_MIN_ROWS <= n_rows <= SMALL_ROWS:
        return False
    if regression:
        return loss in (None, "auto", "squared_error")
    return fewest_class_rows is not None and fewest_class_rows >= FOLDS


# Plain boosting or the training set rebuilt between rounds, decided by held-out rows: the two-class
# classifier on up to COMPARE_MAX_ROWS rows (after the row cap) whose rounds are chosen by folds or on held-out
# rows, with d_geom_threshold 'auto', fits both on the same held-out rows and keeps the one of lower held-out
# loss (the folds' pooled log-loss at their rounds, or the selection fits' best validation loss). Plain
# boosting is the better of the two on most tables; the rebuilt set on some (by 4 to 8 % in log-loss). Above
# 4,000 rows, where the selection fit is the model, the two measured within 1.3 % at three to five times the
# fit's cost. The rebuilt set's fits: on the folds, RESAMPLED_FOLD_ROUNDS rounds at 0.4 (the small tables'
# fixed fit) scored along its rounds, the model refit for REFIT_FACTOR times the best of them; on held-out
# rows, a selection fit at 0.2 (at 0.3 its held-out loss was up to 10 % worse).
RESAMPLED_FOLD_ROUNDS = 500


def compares_resampling(n_rows, n_classes):
    """Whether a classifier fit on ``n_rows`` rows (after the row cap) of ``n_classes`` classes, its rounds
    chosen by folds or on held-out rows and ``d_geom_threshold`` 'auto', fits both plain boosting and the
    rebuilt training set and keeps the one with the lower held-out loss: two classes, up to 4,000 rows."""
    return n_classes == 2 and n_rows <= COMPARE_MAX_ROWS


def resampled_learning_rate(folds):
    """The 'auto' learning rate of the rebuilt training set's fit in that comparison: 0.4 on the folds
    (``folds``), 0.2 on held-out rows."""
    return 0.4 if folds else 0.2


# Patience (n_iter_no_change='auto') of a fit that stops early: 30 rounds, so that the round-to-round wobble
# of the validation score does not stop a fit long before its best round. The regressor's selection fit on up
# to 10,000 rows (after the row cap), where its learning rate is 0.05, waits longer: on small, noisy tables
# the held-out loss of those slow fits wanders for longer before its best round, and 30 rounds stopped them
# early. It waits 100 rounds, except from 701 to 4,000 rows (SELECTION_MODEL_ROWS), where the selection fit
# only counts the rounds of a refit on every row: there 50 rounds measured as good (geometric means within
# 0.05 %, no table outside 1 % of the best peer that was inside) at 0.6 to 0.9 times those tables' fit time.
# Where the selection fit is the model (4,001 to 10,000 rows), 50 rounds stopped the slowest fit early
# (gapminder, 1,000 rounds short, 3.9 % worse); up to 700 rows (where folds do not choose the rounds:
# losses other than the squared error, a row cap) 50 left one of 16 small tables outside 1 % of the best
# peer. Above 10,000 rows the longer wait measured nothing but cost time.
PATIENCE = 30
REGRESSION_SELECTION_PATIENCE = 100
REFIT_SELECTION_PATIENCE = 50


def rounds_left_to_defaults(n_rounds, early_stopping):
    """Whether the rounds follow the defaults' protocol: ``n_rounds`` and ``early_stopping`` both 'auto'."""
    return all(isinstance(v, str) and v == AUTO for v in (n_rounds, early_stopping))


def rounds_from_held_out_rows(n_rows, n_rounds, early_stopping, regression=False):
    """Whether a fit on ``n_rows`` rows (after the row cap) chooses its rounds on held-out rows: when
    ``n_rounds`` and ``early_stopping`` are both 'auto' and there are at least 200 rows (``regression``) or
    more than 700 (the classifier)."""
    min_rows = REGRESSION_HELD_OUT_MIN_ROWS if regression else HELD_OUT_MIN_ROWS
    return rounds_left_to_defaults(n_rounds, early_stopping) and n_rows >= min_rows


def auto_patience(n_rows, regression, held_out):
    """What n_iter_no_change='auto' resolves to for a fit on ``n_rows`` rows (after the row cap):
    ``held_out``, whether its rounds are chosen on held-out rows (``rounds_from_held_out_rows``)."""
    if not (regression and held_out) or n_rows > EARLY_STOPPING_ROWS:
        return PATIENCE
    if SMALL_ROWS < n_rows <= SELECTION_MODEL_ROWS:
        return REFIT_SELECTION_PATIENCE
    return REGRESSION_SELECTION_PATIENCE


# Above this many rows (after the row cap) the early-stopped selection fit is the model: the refit on every
# row would double the cost of the fit for a tenth more rows, which changes little on tables this large (up to
# 4,000 rows it was still worth about 0.4 % on the tables it was chosen on).
SELECTION_MODEL_ROWS = 4_000
COMPARE_MAX_ROWS = SELECTION_MODEL_ROWS  # see compares_resampling


def selection_is_the_model(n_rows):
    """Whether the selection fit (held-out rows, early stopping) of a fit on ``n_rows`` rows (after the row
    cap) is kept as the model instead of being refit on every row: above 4,000 rows."""
    return n_rows > SELECTION_MODEL_ROWS


def refit_rounds(best_rounds):
    """The rounds of the refit on every row after the selection fit kept ``best_rounds``."""
    return max(1, math.ceil(REFIT_FACTOR * int(best_rounds)))


# Regression tables with more rows than this (after the row cap) get deeper trees without resampling.
DEEP_ROWS = 3_000


def auto_values(n_rows, n_features, n_classes, default_rounds=True, folds=False):
    """Values of the 'auto' parameters for a fit on ``n_rows`` rows (after the row cap) of ``n_features``
    columns. ``n_classes``: 0 for regression, else the number of classes. ``default_rounds``: whether
    ``n_rounds`` and ``early_stopping`` are both 'auto' (the rounds are then chosen on held-out rows, or
    fixed for the smallest tables); with either given, the learning rates and rounds are those
    measured with fixed rounds. ``n_rows=None`` (the parameter check before the rows are known) gives the
    values of the smallest tables.

    ``folds``: whether the rounds are chosen by folds (``rounds_from_folds``); ``n_rounds`` is then a
    placeholder, replaced by the folds' choice.

    Returns a dict with every name of ``AUTO_PARAMS``; ``d_geom_threshold`` is 0 (the training set is
    rebuilt between rounds) or ``n_features`` (plain boosting on the training rows).
    """
    rows = 0 if n_rows is None else int(n_rows)
    # No resampling: plain boosting on the rows measured as good or better at about half the cost, for
    # both tasks, once the rounds are chosen on held-out rows. Regression: 255 bins per feature (finer
    # thresholds for continuous targets).
    plain = {"n_bins": 255, "d_geom_threshold": int(n_features or 0), "newton_leaves": False}
    # Classification: the engine's depth and bins. Small tables: the training set rebuilt between rounds
    # (where resampling measured best), by default 500 fixed rounds at 0.4 (1000 at 0.2 with the rounds or
    # early stopping given). Above: plain boosting, at 0.3 with its rounds chosen on held-out rows (0.2
    # otherwise; 1000 rounds when early_stopping is given).
    # Three or more classes above SMALL_ROWS, rounds chosen on held-out rows: Newton leaves at 0.2. A gradient
    # mean moves a confident class's score by little, so that the softmax fit crept on for thousands of rounds
    # (a 10-class table reached the 3000-round cap at 40x the fastest peer's time); Newton steps reach a
    # better held-out loss in a hundred or two. With fixed rounds they overfit sooner: gradient means stay.
    if folds:
        if n_classes:
            newton = n_classes >= 3
            return {"n_rounds": 1000, "learning_rate": 0.2 if newton else 0.3, "max_depth": 3, "n_bins": 64,
                    "d_geom_threshold": int(n_features or 0), "newton_leaves": newton}
        return {"n_rounds": 1000, "learning_rate": 0.05, "max_depth": 3, **plain}
    if n_classes:
        if rows <= SMALL_ROWS:
            rounds, rate = (500, 0.4) if default_rounds else (1000, 0.2)
            return {"n_rounds": rounds, "learning_rate": rate, "max_depth": 3, "n_bins": 64, "d_geom_threshold": 0,
                    "newton_leaves": False}
        newton = default_rounds and n_classes >= 3
        rate = 0.2 if newton or not default_rounds else 0.3
        return {"n_rounds": 1000, "learning_rate": rate, "max_depth": 3, "n_bins": 64,
                "d_geom_threshold": int(n_features or 0), "newton_leaves": newton}
    # Regression: depth 3 up to 3,000 rows, depth 6 above; learning rate 0.05 up to 10,000 rows, 0.1 above.
    if rows <= DEEP_ROWS:
        return {"n_rounds": 1000, "learning_rate": 0.05, "max_depth": 3, **plain}
    if rows <= EARLY_STOPPING_ROWS:
        return {"n_rounds": 2000, "learning_rate": 0.05, "max_depth": 6, **plain}
    return {"n_rounds": 3000, "learning_rate": 0.1, "max_depth": 6, **plain}
