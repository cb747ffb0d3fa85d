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

AUTO = "auto"

# Estimator parameters whose default is 'auto'.
AUTO_PARAMS = ("n_rounds", "learning_rate", "max_depth", "n_bins", "d_geom_threshold")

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


# Regression tables with more rows than this (after the row cap) get deeper trees without resampling.
DEEP_ROWS = 3_000


def auto_values(n_rows, n_features, n_classes):
    """Values of the 'auto' parameters for a fit on ``n_rows`` rows (after the row cap) of ``n_features``
    columns. ``n_classes``: 0 for regression, else the number of classes. ``n_rows=None`` (the parameter
    check before the rows are known) gives the values of the smallest tables.

    Returns a dict with every name of ``AUTO_PARAMS``; ``d_geom_threshold`` is 0 (the training set is
    rebuilt between rounds) or ``n_features`` (plain boosting on the training rows).
    """
    rows = 0 if n_rows is None else int(n_rows)
    # Regression: no resampling, 255 bins per feature (finer thresholds for continuous targets).
    plain = {"n_bins": 255, "d_geom_threshold": int(n_features or 0)}
    # Classification: the engine's settings.
    resampled = {"n_bins": 64, "d_geom_threshold": 0}
    if n_classes:
        return {"n_rounds": 1000, "learning_rate": 0.2, "max_depth": 3, **resampled}
    if rows <= DEEP_ROWS:
        return {"n_rounds": 1000, "learning_rate": 0.05, "max_depth": 3, **plain}
    if rows <= EARLY_STOPPING_ROWS:
        return {"n_rounds": 2000, "learning_rate": 0.05, "max_depth": 6, **plain}
    return {"n_rounds": 3000, "learning_rate": 0.1, "max_depth": 6, **plain}
