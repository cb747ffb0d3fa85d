"""Every system at its own defaults on public tables, k-fold: the benchmark the estimators' defaults are chosen on.

The tables are those of ``benchmarks/tables.py`` (regression, two classes and
more; categorical columns and missing values where the data has them), all
installed offline with the `bench` extra. Per table: a seeded draw of at most
``--max-rows`` rows, the same ``--folds`` folds for every system (stratified
for classification, seed 0), and per system the mean test metric over the
folds (RMSE for regression, log-loss for classification) and the total fit
time. Categorical columns reach every system as pandas ``category`` columns:
Quarvo's estimators, scikit-learn's histogram boosting and LightGBM read them
at their defaults; XGBoost needs ``enable_categorical=True`` to accept them.

Systems (``--systems``; peers always run, as the yardstick):
  quarvo            the estimators as they are (their defaults)
  quarvo:ordinal    the estimators' defaults with categorical columns cut as
                    ordinal codes (before native set splits)
  quarvo:today      the estimators' defaults before they were chosen here:
                    learning rate 0.2, 1000 rounds, depth 3, resampling on,
                    early stopping above 10,000 rows with a patience of 10
  quarvo:<name>     a candidate of ``CANDIDATES`` (see there); a candidate
                    with stages is fitted once and scored after each listed
                    round count (``quarvo:<name>@<rounds>``); or of
                    ``HELD_OUT`` (rounds chosen on held-out rows) or
                    ``RULE_SETS`` (a whole rule, every size; ``A`` gives the
                    estimators' defaults' models bit for bit), or of
                    ``OVERRIDES`` (the estimators' defaults with a few
                    'auto' values given)
  sklearn, lightgbm, xgboost   the peers at their defaults

Reported per table and system: the metric, its ratio to the best peer, the
fit time and its ratio to ``quarvo:today`` when that ran; per half of the
tables (``tables.halves``, fixed by a seed) and per system: how many tables
are within 1 % of the best peer, the geometric mean of the ratios, and the
worst ratio to ``quarvo:today``. Prints markdown and writes JSON
(``--json``); ``--from-json`` reprints a saved run (and ``--rule`` scores a
rule of the ``RULES`` table on it without fitting again).

Usage:
  python benchmarks/real_tables.py                         # every table, quarvo + today + peers
  python benchmarks/real_tables.py --systems quarvo quarvo:today --half choice --json out.json
  python benchmarks/real_tables.py --quick                  # four small tables, a smoke run
Needs the `bench` extra: pip install ".[bench]". One thread per system.
"""

from __future__ import annotations

import argparse
import json
import math
import os
import sys
import time
from pathlib import Path

os.environ.setdefault("OMP_NUM_THREADS", "1")  # scikit-learn's histogram boosting: one thread, as the others

import numpy as np
import pandas as pd
from sklearn.metrics import log_loss, mean_squared_error
from sklearn.model_selection import KFold, StratifiedKFold

sys.path.insert(0, str(Path(__file__).resolve().parent))
import tables as table_registry  # noqa: E402

PEERS = ("sklearn", "lightgbm", "xgboost")
ES_ROWS = 10_000  # the early-stopping threshold of the estimators' defaults before this benchmark
TODAY = "quarvo:today"  # the system the "vs today" columns compare with (--today)


# The engine's settings that the estimators' defaults now choose per table: every candidate but "bins255"
# starts from these, so that it measures what its name says whatever the estimators' defaults are.
ENGINE_SETTINGS = {"n_rounds": 1000, "learning_rate": 0.2, "max_depth": 3, "n_bins": 64, "d_geom_threshold": 0,
                   "n_iter_no_change": 10}


def _today(n_train, n_features, task):
    return {"learning_rate": 0.2, "n_rounds": 1000, "max_depth": 3, "d_geom_threshold": 0,
            "early_stopping": n_train > ES_ROWS, "n_iter_no_change": 10}, None


def _plain(n_features):
    return {"d_geom_threshold": n_features}


# Candidate settings: name -> f(training rows, features, task) -> (estimator parameters, stages) or None when
# the candidate does not apply to the table. Stages: the round counts at which one long fit without early
# stopping is scored (None: the fitted model is scored).
def _es(n, patience):
    """Early stopping above 10,000 training rows only: below, these candidates are not run."""
    return {"early_stopping": True, "n_iter_no_change": patience} if n > ES_ROWS else None


def _with_es(n, patience, params):
    es = _es(n, patience)
    return None if es is None else ({**params, **es}, None)


CANDIDATES = {
    "today": _today,
    # resampling on (the engine's default), depth 3, learning rates 0.05 and 0.1, scored along the rounds
    "res_lr05": lambda n, d, task: ({"learning_rate": 0.05, "n_rounds": 2000, "early_stopping": False},
                                    [300, 500, 1000, 1500, 2000]),
    "res_lr1": lambda n, d, task: ({"learning_rate": 0.1, "n_rounds": 1000, "early_stopping": False},
                                   [300, 500, 1000]),
    # resampling off, depth 3 and 6, scored along the rounds
    "plain_lr05": lambda n, d, task: ({**_plain(d), "learning_rate": 0.05, "n_rounds": 2000,
                                       "early_stopping": False}, [300, 500, 1000, 1500, 2000]),
    "plain_lr1": lambda n, d, task: ({**_plain(d), "learning_rate": 0.1, "n_rounds": 1000,
                                      "early_stopping": False}, [300, 500, 1000]),
    "plain_d6_lr05": lambda n, d, task: ({**_plain(d), "learning_rate": 0.05, "n_rounds": 2000, "max_depth": 6,
                                          "early_stopping": False}, [300, 500, 1000, 2000]),
    # above 10,000 training rows: early stopping with a patience of 10 or 30 rounds
    "plain_d6_lr1_es30": lambda n, d, task: _with_es(n, 30, {**_plain(d), "learning_rate": 0.1, "n_rounds": 3000,
                                                            "max_depth": 6}),
    "plain_d6_lr1_es10": lambda n, d, task: _with_es(n, 10, {**_plain(d), "learning_rate": 0.1, "n_rounds": 3000,
                                                            "max_depth": 6}),
    "plain_lr1_es30": lambda n, d, task: _with_es(n, 30, {**_plain(d), "learning_rate": 0.1, "n_rounds": 3000}),
    "res_d6_lr1_es30": lambda n, d, task: _with_es(n, 30, {"learning_rate": 0.1, "n_rounds": 3000, "max_depth": 6}),
    "res_lr05_es30": lambda n, d, task: _with_es(n, 30, {"learning_rate": 0.05, "n_rounds": 3000}),
    # resampling off, depth 6, learning rate 0.1, early stopping (patience 30) at any size
    "plain_d6_lr1_es30_any": lambda n, d, task: ({**_plain(d), "learning_rate": 0.1, "n_rounds": 3000, "max_depth": 6,
                                                  "early_stopping": True, "n_iter_no_change": 30}, None),
    "plain_d6_lr05_es30_any": lambda n, d, task: ({**_plain(d), "learning_rate": 0.05, "n_rounds": 3000,
                                                   "max_depth": 6, "early_stopping": True, "n_iter_no_change": 30},
                                                  None),
    "plain_lr05_es30_any": lambda n, d, task: ({**_plain(d), "learning_rate": 0.05, "n_rounds": 3000,
                                                "early_stopping": True, "n_iter_no_change": 30}, None),
    "plain_d6_lr1": lambda n, d, task: ({**_plain(d), "learning_rate": 0.1, "n_rounds": 1000, "max_depth": 6,
                                         "early_stopping": False}, [300, 500, 1000]),
    # the estimators' defaults with 255 bins per feature for every task (measured with the rules above at 64 bins)
    "bins255": lambda n, d, task: ({"n_bins": 255}, None),
    # the settings before this benchmark with a patience of 30 rounds
    "today_p30": lambda n, d, task: _with_es(n, 30, {**_today(n, d, task)[0], "early_stopping": True}),
}


def _rules29(n, d, task):
    """The estimators' 'auto' rules before rounds were chosen on held-out rows, spelled out: per task and
    training rows, the rounds, learning rate, depth, bins and resampling, early stopping above 10,000 rows."""
    if task != "regression":
        params = {"n_rounds": 1000, "learning_rate": 0.2, "max_depth": 3, "n_bins": 64, "d_geom_threshold": 0}
    elif n <= 3000:
        params = {"n_rounds": 1000, "learning_rate": 0.05, "max_depth": 3, "n_bins": 255, "d_geom_threshold": d}
    elif n <= ES_ROWS:
        params = {"n_rounds": 2000, "learning_rate": 0.05, "max_depth": 6, "n_bins": 255, "d_geom_threshold": d}
    else:
        params = {"n_rounds": 3000, "learning_rate": 0.1, "max_depth": 6, "n_bins": 255, "d_geom_threshold": d}
    return {**params, "early_stopping": n > ES_ROWS, "n_iter_no_change": 30}


class HeldOutRounds:
    """Rounds chosen on held-out rows, then a refit on every row.

    The selection fit holds out ``validation_fraction`` of the rows and stops
    early (patience ``n_iter_no_change``, at most ``max_rounds``); the refit
    trains on every row for ``ceil(factor x best rounds)`` rounds without
    early stopping. With ``folds`` > 1 the rounds are the mean of the best
    rounds of that many folds' fits (each holding out one fold) instead.
    ``resampling='compare'`` (classifier): the selection fit runs with and
    without resampling on the same held-out rows, and the refit takes the
    one with the lower held-out loss.
    """

    def __init__(self, cls, params, factor=1.1, max_rounds=3000, folds=1, resampling=None, es_above=None,
                 tol_rel=None, repeats=1):
        self.cls, self.params, self.factor, self.max_rounds = cls, params, factor, max_rounds
        self.folds, self.resampling = folds, resampling
        # es_above: above this many rows, the selection fit is the model (plain early stopping, no refit).
        # tol_rel: early stopping's tol as this share of the loss of a constant prediction.
        self.es_above, self.tol_rel = es_above, tol_rel
        # repeats: the rounds are the mean of that many selection fits' (held-out draws of seeds 0, 1, ...).
        self.repeats = repeats

    def _baseline_loss(self, y):
        if self.cls.__name__.endswith("Regressor"):
            return 0.5 * float(np.var(y))
        p = np.bincount(np.asarray(y, dtype=np.int64)) / len(y)
        p = p[p > 0]
        return float(-(p * np.log(p)).sum())

    def _select(self, X, y, params):
        if self.folds <= 1 and self.repeats > 1:
            fits = [self.cls(**{**params, "n_rounds": self.max_rounds, "early_stopping": True,
                                "random_state": seed}).fit(X, y) for seed in range(self.repeats)]
            return (int(round(np.mean([f.n_iter_ for f in fits]))),
                    float(np.mean([-np.max(f.validation_score_) for f in fits])))
        if self.folds <= 1:
            sel = self.cls(**{**params, "n_rounds": self.max_rounds, "early_stopping": True}).fit(X, y)
            return int(sel.n_iter_), float(-np.max(sel.validation_score_))
        splitter = (KFold if self.cls.__name__.endswith("Regressor") else StratifiedKFold)(
            self.folds, shuffle=True, random_state=0)
        best, losses = [], []
        for tr, te in splitter.split(X, y):
            sel = self.cls(**{**params, "n_rounds": self.max_rounds, "early_stopping": False})
            sel.fit(X.iloc[tr], y[tr])
            staged = sel.staged_predict(X.iloc[te]) if self.cls.__name__.endswith("Regressor") else \
                sel.staged_predict_proba(X.iloc[te])
            curve = []
            for pred in staged:
                curve.append(score("regression" if self.cls.__name__.endswith("Regressor") else "c", y[te], pred,
                                   int(np.max(y)) + 1))
            best.append(int(np.argmin(curve)) + 1)
            losses.append(min(curve))
        return int(round(np.mean(best))), float(np.mean(losses))

    def fit(self, X, y):
        params = dict(self.params)
        if self.tol_rel is not None:
            params["tol"] = self.tol_rel * self._baseline_loss(y)
        if self.es_above is not None and len(y) > self.es_above:
            self.est_ = self.cls(**{**params, "n_rounds": self.max_rounds, "early_stopping": True}).fit(X, y)
            self.n_iter_ = int(self.est_.n_iter_)
            return self
        n_rounds, loss = self._select(X, y, params)
        if self.resampling == "compare":
            other = {**params, "d_geom_threshold": 0 if params.get("d_geom_threshold") else X.shape[1]}
            other_rounds, other_loss = self._select(X, y, other)
            if other_loss < loss:
                params, n_rounds = other, other_rounds
        self.n_iter_ = max(1, int(math.ceil(self.factor * n_rounds)))
        self.est_ = self.cls(**{**params, "n_rounds": self.n_iter_, "early_stopping": False}).fit(X, y)
        return self

    def predict(self, X):
        return self.est_.predict(X)

    def predict_proba(self, X):
        return self.est_.predict_proba(X)


def _plain_everywhere(n, d, task):
    return {**_rules29(n, d, task), "d_geom_threshold": d}


# Candidates that wrap the estimator: name -> f(training rows, features, task) -> HeldOutRounds keyword arguments.
HELD_OUT = {
    # the simple rule: rounds from a held-out tenth, refit on every row with 1.1x those rounds, no resampling
    "simple": lambda n, d, task: {"params": _plain_everywhere(n, d, task)},
    # the same, the classifier resampling as before
    "simple_res": lambda n, d, task: {"params": _rules29(n, d, task)},
    # the same, the classifier comparing resampled and plain fits on the held-out rows
    "simple_cmp": lambda n, d, task: {"params": _plain_everywhere(n, d, task),
                                      "resampling": "compare" if task != "regression" else None},
    # five folds choose the rounds up to 3,000 rows
    "cv5_small": lambda n, d, task: {"params": _plain_everywhere(n, d, task), "folds": 5 if n <= 3000 else 1},
    # plain early stopping (no refit) above 3,000 rows
    "es_big": lambda n, d, task: {"params": _plain_everywhere(n, d, task), "es_above": 3000},
    # early stopping's tol a share of the constant prediction's loss
    "tol4": lambda n, d, task: {"params": _plain_everywhere(n, d, task), "tol_rel": 1e-4},
    "tol3": lambda n, d, task: {"params": _plain_everywhere(n, d, task), "tol_rel": 1e-3},
    "es_big_tol4": lambda n, d, task: {"params": _plain_everywhere(n, d, task), "es_above": 3000, "tol_rel": 1e-4},
    # at most 1,000 rounds chosen (every task, or the classifier only)
    "cap1000": lambda n, d, task: {"params": _plain_everywhere(n, d, task), "max_rounds": 1000},
    "cap1000c": lambda n, d, task: {"params": _plain_everywhere(n, d, task),
                                    "max_rounds": 1000 if task != "regression" else 3000},
    "es_big_cap1000c": lambda n, d, task: {"params": _plain_everywhere(n, d, task), "es_above": 3000,
                                           "max_rounds": 1000 if task != "regression" else 3000},
    # up to 1,000 rows, the mean rounds of three held-out draws
    "rep3_small": lambda n, d, task: {"params": _plain_everywhere(n, d, task), "repeats": 3 if n <= 1000 else 1},
    # learning rate 0.1 (regression) with the simple rule
    "simple_lr1": lambda n, d, task: {"params": {**_plain_everywhere(n, d, task),
                                                 **({"learning_rate": 0.1} if task == "regression" else {})}},
    # depth 6 above 3,000 rows for the classifier too
    "simple_d6": lambda n, d, task: {"params": {**_plain_everywhere(n, d, task),
                                                **({"max_depth": 6} if n > 3000 else {})}},
}


# Whole rules (every size) for the cost of the defaults: up to 700 training rows fixed rounds
# (``small_regression`` / ``small_classifier``: estimator parameters over the estimators' defaults); above,
# rounds chosen on held-out rows with the regressor's learning rate by training rows (``regression_lr``: upper
# row bounds, in order) and the classifier's, and the selection fit kept as the model above ``es_above`` rows.
SMALL_ROWS = 700
REGRESSION_LR_TIERS = ((3000, 0.1), (10_000, 0.05), (None, 0.1))  # 0.1 up to 3,000 rows, then as now


def _rule(**changes):
    """A whole rule: the estimators' earlier defaults (rule A) with ``changes``. Keys: ``regression_small_rows`` /
    ``classifier_small_rows`` (fixed rounds up to that many training rows), ``small_regression`` /
    ``small_classifier`` (their estimator parameters; the classifier's may be "compare":
    ``SmallClassifierChoice``), ``regression_lr`` ((upper row bound or None, rate), in order),
    ``classifier_lr``, ``es_above`` (the selection fit is the model above that many rows), ``model_vf``
    (the held-out share of that selection fit by training rows: (upper row bound or None, share), in order),
    ``regression_patience`` / ``classifier_patience`` (the selection fit's n_iter_no_change where the rounds
    are chosen on held-out rows, by training rows, likewise), ``fold_rows`` (up to that many training rows the
    rounds are chosen by ``FoldRounds`` with the keywords ``fold``, plain boosting at the tier's rate; above, the
    estimators' defaults as they are), ``fold_compare`` (the classifier's folds also score its fixed resampled
    rounds and keep the better; default on), ``fold_newton`` (Newton leaves at 0.2 for three classes or more in
    the folds' tables), ``fold_regression_lr`` (the regressor's rate there)."""
    rule = {"regression_small_rows": SMALL_ROWS, "classifier_small_rows": SMALL_ROWS,
            "small_regression": {"n_rounds": 1000, "learning_rate": 0.05},
            "small_classifier": {"n_rounds": 500, "learning_rate": 0.4},
            "regression_lr": ((10_000, 0.05), (None, 0.1)), "classifier_lr": 0.3, "es_above": 3000,
            "model_vf": ((None, 0.1),), "regression_patience": ((None, 30),), "classifier_patience": ((None, 30),)}
    return {**rule, **changes}


_SMALL_R500 = {"small_regression": {"n_rounds": 500, "learning_rate": 0.1}}
_HELD_OUT_REGRESSION = {"regression_small_rows": 0}
# Rule G's held-out protocol, with tables of up to SMALL_ROWS training rows taken by folds (``FoldRounds``)
_FOLDS = {"regression_small_rows": 0, "regression_patience": ((10_000, 100), (None, 30)), "fold_rows": SMALL_ROWS}
RULE_SETS = {
    "A": _rule(),  # the estimators' earlier defaults (fixed rounds for the regressor up to 700 rows), bit for bit
    # the regressor up to 700 rows 500 rounds at 0.1 (B); and 0.1 up to 3,000 rows (C), or at every size (D)
    "B": _rule(**_SMALL_R500),
    "C": _rule(**_SMALL_R500, regression_lr=REGRESSION_LR_TIERS),
    "D": _rule(**_SMALL_R500, regression_lr=((None, 0.1),)),
    # C with the selection fit the model from 701 rows
    "C_es700": _rule(**_SMALL_R500, regression_lr=REGRESSION_LR_TIERS, es_above=SMALL_ROWS),
    # rounds chosen on held-out rows at every size (E1; E2: the selection fit the model above 10,000 rows only)
    "E1": _rule(regression_small_rows=0, classifier_small_rows=0),
    "E2": _rule(regression_small_rows=0, classifier_small_rows=0, es_above=10_000),
    # ... the classifier's fixed resampled rounds kept up to 700 rows (E3); the regressor at 0.1 up to 3,000
    # rows (E4) or at every size (E5)
    "E3": _rule(**_HELD_OUT_REGRESSION),
    "E4": _rule(**_HELD_OUT_REGRESSION, regression_lr=REGRESSION_LR_TIERS),
    "E5": _rule(**_HELD_OUT_REGRESSION, regression_lr=((None, 0.1),)),
    # E4 with the regressor's fixed rounds kept up to 700 rows
    "E4s": _rule(regression_lr=REGRESSION_LR_TIERS),
    # E4 and E4s with the classifier's small tables deciding between the fixed resampled rounds and rounds
    # chosen on held-out rows
    "E4c": _rule(**_HELD_OUT_REGRESSION, regression_lr=REGRESSION_LR_TIERS, small_classifier="compare"),
    "E4sc": _rule(regression_lr=REGRESSION_LR_TIERS, small_classifier="compare"),
    # A with a smaller held-out share where the selection fit is the model: a twentieth above 3,000 rows
    # (vf05), above 10,000 rows only (vf05_10k), or 0.075 above 3,000 rows (vf075)
    "vf05": _rule(model_vf=((None, 0.05),)),
    "vf05_10k": _rule(model_vf=((10_000, 0.1), (None, 0.05))),
    "vf075": _rule(model_vf=((None, 0.075),)),
    # the small tables' rounds chosen on held-out rows: the mean best rounds of five selection fits (held-out
    # draws of seeds 0..4), each holding out a fifth (r5) or a tenth (r5v1); one fit with a patience of 100
    # rounds (p100); the regressor (..._reg) or the classifier (..._cls, plain boosting at 0.3, or resampled
    # at 0.4: ..._clsres)
    "r5_reg": _rule(small_regression={"held_out": {"repeats": 5}, "params": {"validation_fraction": 0.2}}),
    "r5v1_reg": _rule(small_regression={"held_out": {"repeats": 5}}),
    "p100_reg": _rule(small_regression={"held_out": {}, "params": {"n_iter_no_change": 100}}),
    "r5p100_reg": _rule(small_regression={"held_out": {"repeats": 5},
                                          "params": {"validation_fraction": 0.2, "n_iter_no_change": 100}}),
    "p50_reg": _rule(small_regression={"held_out": {}, "params": {"n_iter_no_change": 50}}),
    "p200_reg": _rule(small_regression={"held_out": {}, "params": {"n_iter_no_change": 200}}),
    "p100_cls": _rule(small_classifier={"held_out": {}, "params": {"learning_rate": 0.3, "n_iter_no_change": 100}}),
    "p100_clsres": _rule(small_classifier={"held_out": {}, "params": {"learning_rate": 0.4, "d_geom_threshold": 0,
                                                                      "n_iter_no_change": 100}}),
    # p100_reg with a patience of 100 rounds for the selection fits up to 3,000 rows (both tasks)
    "p100_3k": _rule(small_regression={"held_out": {}, "params": {"n_iter_no_change": 100}},
                     regression_patience=((3000, 100), (None, 30)), classifier_patience=((3000, 100), (None, 30))),
    # the regressor's rounds chosen on held-out rows at every size, a patience of 100 rounds up to 3,000 rows
    # (F) or at every size (F_all); F with the classifier's small tables too (plain boosting at 0.3, F_cls)
    "F": _rule(regression_small_rows=0, regression_patience=((3000, 100), (None, 30))),
    "F_all": _rule(regression_small_rows=0, regression_patience=((None, 100),)),
    # the regressor's rounds chosen on held-out rows at every size, a patience of 100 rounds where its learning
    # rate is 0.05 (up to 10,000 rows), 30 above (above 10,000 rows F_all's longer wait cost time and changed
    # no model on the choice half): the estimators' defaults, bit for bit from 200 training rows (fewer keep
    # A's fixed rounds)
    "G": _rule(regression_small_rows=0, regression_patience=((10_000, 100), (None, 30))),
    # G with a patience of 60 rounds (cheaper)
    "G60": _rule(regression_small_rows=0, regression_patience=((10_000, 60), (None, 30))),
    "F_cls": _rule(regression_small_rows=0, regression_patience=((3000, 100), (None, 30)),
                   small_classifier={"held_out": {}, "params": {"learning_rate": 0.3, "n_iter_no_change": 100}}),
    "r3p100_reg": _rule(small_regression={"held_out": {"repeats": 3},
                                          "params": {"validation_fraction": 0.2, "n_iter_no_change": 100}}),
    "r5_cls": _rule(small_classifier={"held_out": {"repeats": 5},
                                      "params": {"validation_fraction": 0.2, "learning_rate": 0.3}}),
    # G with the rounds of tables of up to 700 training rows chosen by 5 (H) or 3 folds (H3), the classifier's
    # there choosing between its fixed resampled rounds and plain boosting by the same folds; H3p: always plain;
    # H3n: H3p with Newton leaves at 0.2 for three classes or more; H3n1: H3n with the regressor at 0.1 there
    "H": _rule(**_FOLDS, fold={"factor": 1.1}),
    "H3": _rule(**_FOLDS, fold={"factor": 1.1, "folds": 3}),
    "H3p": _rule(**_FOLDS, fold={"factor": 1.1, "folds": 3}, fold_compare=False),
    "H3n": _rule(**_FOLDS, fold={"factor": 1.1, "folds": 3}, fold_compare=False, fold_newton=True),
    "H3n1": _rule(**_FOLDS, fold={"factor": 1.1, "folds": 3}, fold_compare=False, fold_newton=True,
                  fold_regression_lr=0.1),
    "r5_clsres": _rule(small_classifier={"held_out": {"repeats": 5},
                                         "params": {"validation_fraction": 0.2, "learning_rate": 0.4,
                                                    "d_geom_threshold": 0}}),
}


class SmallClassifierChoice:
    """The classifier on a small table: rounds chosen on held-out rows (plain boosting at 0.3, early stopping,
    then a refit on every row for 1.1 times the rounds kept), or 500 fixed rounds at 0.4 with the training
    set rebuilt between rounds, whichever scores better on the same held-out rows (the fixed fit scored after
    its 500 rounds, with early stopping that never stops)."""

    def __init__(self, cls, n_features):
        self.cls, self.d = cls, n_features

    def fit(self, X, y):
        plain = self.cls(n_jobs=1, learning_rate=0.3, n_rounds=3000, early_stopping=True,
                         d_geom_threshold=self.d).fit(X, y)
        fixed = self.cls(n_jobs=1, learning_rate=0.4, n_rounds=500, early_stopping=True,
                         n_iter_no_change=1000).fit(X, y)
        held_out_plain = -float(np.max(plain.validation_score_))
        held_out_fixed = -float(fixed.validation_score_[-1])
        if held_out_plain < held_out_fixed:
            rounds = max(1, int(math.ceil(1.1 * plain.n_iter_)))
            self.est_ = self.cls(n_jobs=1, learning_rate=0.3, n_rounds=rounds, early_stopping=False,
                                 d_geom_threshold=self.d).fit(X, y)
        else:
            self.est_ = self.cls(n_jobs=1, learning_rate=0.4, n_rounds=500, early_stopping=False).fit(X, y)
        self.n_iter_ = self.est_.n_iter_
        return self

    def predict_proba(self, X):
        return self.est_.predict_proba(X)


def _by_rows(tiers, n):
    """The value of ``tiers`` ((upper row bound or None, value), in order) for ``n`` training rows."""
    return next(value for bound, value in tiers if bound is None or n <= bound)


def _rule_set(name, cls, n, d, task):
    rule = RULE_SETS[name]
    kind = "regression" if task == "regression" else "classifier"
    if n <= rule.get("fold_rows", 0):  # rounds (and, for the classifier, resampling) chosen by k folds
        params = {"n_jobs": 1, **_plain_everywhere(n, d, task)}
        params["learning_rate"] = _by_rows(rule["regression_lr"], n) if task == "regression" else rule["classifier_lr"]
        if task == "multiclass" and rule.get("fold_newton"):
            params.update(newton_leaves=True, learning_rate=0.2)
        if task == "regression" and rule.get("fold_regression_lr"):
            params["learning_rate"] = rule["fold_regression_lr"]
        compare = task != "regression" and rule.get("fold_compare", True)
        fixed = {"n_jobs": 1, **rule["small_classifier"]} if compare else None
        return FoldRounds(cls, params, fixed=fixed, **rule.get("fold", {}))
    if rule.get("fold_rows") and n > rule["fold_rows"]:
        return cls(n_jobs=1)  # above the folds' tables: the estimators' defaults as they are
    if n <= rule[f"{kind}_small_rows"]:
        fixed = rule[f"small_{kind}"]
        if fixed == "compare":
            return SmallClassifierChoice(cls, d)
        if "held_out" in fixed:  # rounds chosen on held-out rows: {"held_out": HeldOutRounds keywords, "params": ...}
            params = {**_plain_everywhere(n, d, task), **fixed.get("params", {})}
            return HeldOutRounds(cls, {"n_jobs": 1, **params}, **fixed["held_out"])
        return cls(n_jobs=1, **fixed)
    params = _plain_everywhere(n, d, task)
    if task == "regression":
        params["learning_rate"] = _by_rows(rule["regression_lr"], n)
    else:
        params["learning_rate"] = rule["classifier_lr"]
    params["n_iter_no_change"] = _by_rows(rule[f"{kind}_patience"], n)
    if n > rule["es_above"]:
        params["validation_fraction"] = _by_rows(rule["model_vf"], n)
    return HeldOutRounds(cls, {"n_jobs": 1, **params}, es_above=rule["es_above"])


class FoldRounds:
    """Rounds chosen by k folds (a small table, where fits are cheap): each fold's model grows in chunks of
    ``chunk`` rounds (warm start) on the other folds' rows, its held-out rows scored after every round; the
    rounds are those of the lowest loss pooled over every held-out row, the search stopping once that lowest
    loss is ``patience`` rounds old (or at ``max_rounds``). The model is then fit on every row for
    ``ceil(factor x rounds)`` rounds. ``fixed`` (the classifier): estimator parameters of a fixed-round fit
    (its own ``n_rounds``) scored on the same folds after its last round; the model takes whichever of the
    two protocols pooled the lower held-out loss."""

    def __init__(self, cls, params, folds=5, chunk=200, patience=100, max_rounds=3000, factor=1.0, fixed=None):
        self.cls, self.params, self.folds, self.chunk = cls, params, folds, chunk
        self.patience, self.max_rounds, self.factor, self.fixed = patience, max_rounds, factor, fixed

    def _regression(self):
        return self.cls.__name__.endswith("Regressor")

    def _row_losses(self, est, X, y, skip=0):
        """Per-row held-out loss after each round from round ``skip + 1`` on: a list of arrays."""
        if self._regression():
            return [(np.asarray(p) - y) ** 2 for r, p in enumerate(est.staged_predict(X)) if r >= skip]
        pos = np.searchsorted(est.classes_, y)
        known = (pos < len(est.classes_)) & (est.classes_[np.minimum(pos, len(est.classes_) - 1)] == y)
        out = []
        for r, p in enumerate(est.staged_predict_proba(X)):
            if r < skip:
                continue
            q = np.where(known, np.asarray(p)[np.arange(len(y)), np.minimum(pos, p.shape[1] - 1)], 0.0)
            out.append(-np.log(np.clip(q, 1e-15, 1.0)))
        return out

    def _splits(self, X, y):
        splitter = (KFold if self._regression() else StratifiedKFold)(self.folds, shuffle=True, random_state=0)
        return list(splitter.split(X, y))

    def fit(self, X, y):
        X = X.reset_index(drop=True) if hasattr(X, "reset_index") else X
        splits = self._splits(X, y)
        n = len(y)
        models = [self.cls(**{**self.params, "early_stopping": False, "warm_start": True}) for _ in splits]
        pooled = []  # pooled held-out loss after each round
        rounds = 0
        while rounds < self.max_rounds:
            target = min(rounds + self.chunk, self.max_rounds)
            sums = np.zeros(target - rounds)
            for est, (tr, te) in zip(models, splits):
                est.set_params(n_rounds=target)
                est.fit(X.iloc[tr], y[tr])
                losses = self._row_losses(est, X.iloc[te], y[te], skip=rounds)
                for k in range(target - rounds):
                    sums[k] += float(np.sum(losses[min(k, len(losses) - 1)]))
            pooled.extend(sums / n)
            rounds = target
            best = int(np.argmin(pooled)) + 1
            if rounds - best >= self.patience:
                break
        best = int(np.argmin(pooled)) + 1
        params = {**self.params, "n_rounds": max(1, int(math.ceil(self.factor * best))), "early_stopping": False}
        if self.fixed is not None:
            fixed_loss = 0.0
            for tr, te in splits:
                est = self.cls(**{**self.fixed, "early_stopping": False}).fit(X.iloc[tr], y[tr])
                fixed_loss += float(np.sum(self._row_losses(est, X.iloc[te], y[te])[-1]))
            if fixed_loss / n < pooled[best - 1]:
                params = {**self.fixed, "early_stopping": False}
        self.est_ = self.cls(**params).fit(X, y)
        self.n_iter_ = self.est_.n_iter_
        return self

    def predict(self, X):
        return self.est_.predict(X)

    def predict_proba(self, X):
        return self.est_.predict_proba(X)


class OrdinalCodes:
    """The estimator at its defaults with every categorical column cut as its ordinal codes (a number per
    category, in the categories' order; NaN when missing): the trees before native set splits."""

    def __init__(self, cls):
        self.est_ = cls(n_jobs=1, categorical_features=None)

    @staticmethod
    def _codes(X):
        coded = {c: X[c].cat.codes.replace(-1, np.nan).astype(np.float64)
                 for c in X.columns if isinstance(X[c].dtype, pd.CategoricalDtype)}
        return X.assign(**coded) if coded else X

    def fit(self, X, y):
        self.est_.fit(self._codes(X), y)
        self.n_iter_ = self.est_.n_iter_
        return self

    def predict(self, X):
        return self.est_.predict(self._codes(X))

    def predict_proba(self, X):
        return self.est_.predict_proba(self._codes(X))


# The estimators' defaults with a few 'auto' values given: name -> f(training rows, features, task) -> the
# estimator parameters given (an empty dict: the defaults as they are).
def _mid_regression(n, task, **params):
    """``params`` for the regressor on 701 to 10,000 training rows (rounds chosen on held-out rows)."""
    return dict(params) if task == "regression" and 700 < n <= 10_000 else {}


OVERRIDES = {
    # the held-out tiers of the regressor learning at 0.1 instead of 0.05
    "mid_lr1": lambda n, d, task: _mid_regression(n, task, learning_rate=0.1),
    # the same with a patience of 50 rounds instead of 100
    "mid_lr1_p50": lambda n, d, task: _mid_regression(n, task, learning_rate=0.1, n_iter_no_change=50),
    # 0.1 above 3,000 rows only (the depth-6 tier)
    "deep_lr1": lambda n, d, task: _mid_regression(n, task, learning_rate=0.1) if n > 3000 else {},
    # 0.1 up to 3,000 rows only (the depth-3 tier), with the patience of 100 or 50 rounds
    "shallow_lr1": lambda n, d, task: _mid_regression(n, task, learning_rate=0.1) if n <= 3000 else {},
    "shallow_lr1_p50": lambda n, d, task: (_mid_regression(n, task, learning_rate=0.1, n_iter_no_change=50)
                                           if n <= 3000 else {}),
    # a patience of 50 rounds at 0.05: above 3,000 rows, or from 701 rows
    "deep_p50": lambda n, d, task: _mid_regression(n, task, n_iter_no_change=50) if n > 3000 else {},
    "mid_p50": lambda n, d, task: _mid_regression(n, task, n_iter_no_change=50),
    # 0.1 up to 3,000 rows, a patience of 50 rounds at 0.05 above
    "shallow_lr1_deep_p50": lambda n, d, task: _mid_regression(
        n, task, **({"learning_rate": 0.1} if n <= 3000 else {"n_iter_no_change": 50})),
}


def make(system, n_train, n_features, task):
    """(estimator, stages) for a system name."""
    classifier = task != "regression"
    if system.startswith("quarvo"):
        from quarvo import QuarvoClassifier, QuarvoRegressor

        cls = QuarvoClassifier if classifier else QuarvoRegressor
        if system == "quarvo":
            return cls(n_jobs=1), None
        if system == "quarvo:ordinal":
            return OrdinalCodes(cls), None
        name = system.split(":", 1)[1]
        if name == "rules29":
            return cls(n_jobs=1, **_rules29(n_train, n_features, task)), None
        if name in OVERRIDES:
            return cls(n_jobs=1, **OVERRIDES[name](n_train, n_features, task)), None
        if name in RULE_SETS:
            return _rule_set(name, cls, n_train, n_features, task), None
        if name in HELD_OUT:
            settings = HELD_OUT[name](n_train, n_features, task)
            return HeldOutRounds(cls, {"n_jobs": 1, **settings.pop("params")}, **settings), None
        made = CANDIDATES[name](n_train, n_features, task)
        if made is None:
            return None, None
        params, stages = made
        if system != "quarvo:bins255":
            params = {**ENGINE_SETTINGS, **params}
        return cls(n_jobs=1, **params), stages
    if system == "sklearn":
        from sklearn.ensemble import HistGradientBoostingClassifier, HistGradientBoostingRegressor

        return (HistGradientBoostingClassifier if classifier else HistGradientBoostingRegressor)(random_state=0), None
    if system == "lightgbm":
        import lightgbm

        cls = lightgbm.LGBMClassifier if classifier else lightgbm.LGBMRegressor
        return cls(n_jobs=1, verbose=-1, random_state=0), None
    if system == "xgboost":
        import xgboost

        cls = xgboost.XGBClassifier if classifier else xgboost.XGBRegressor
        return cls(n_jobs=1, random_state=0, enable_categorical=True), None
    raise ValueError(f"unknown system {system!r}")


def score(task, y, pred, n_classes):
    if task == "regression":
        return math.sqrt(mean_squared_error(y, pred))
    return log_loss(y, np.clip(pred, 1e-15, 1 - 1e-15), labels=np.arange(n_classes))


def _predict(est, X, task):
    return est.predict(X) if task == "regression" else est.predict_proba(X)


def _staged(est, X, task, stages):
    """{rounds: predictions} after each stage (the final model's when the fit kept fewer rounds)."""
    gen = est.staged_predict(X) if task == "regression" else est.staged_predict_proba(X)
    out, last = {}, None
    wanted = set(stages)
    for r, pred in enumerate(gen, start=1):
        last = pred
        if r in wanted:
            out[r] = np.array(pred, copy=True)
    for r in stages:
        out.setdefault(r, np.array(last, copy=True))
    return out


# Variants of a table (``--variants``): its name, "~", then what was changed. "noise0.5" / "noise1": the
# regression target plus Gaussian noise of half / one residual sd of a good model (LightGBM's out-of-fold
# residuals at its defaults); "rows1000" / "rows3000" / "rows10000": a seeded draw of that many rows of a table
# with more than 10,000. A variant belongs to its table's half.
NOISE_LEVELS = (0.5, 1.0)
ROW_LEVELS = (1000, 3000, 10_000)
# ``--variants small``: seeded draws of 300 and 500 rows of every table with more than 1,000 rows (the
# small tables' rules measured on more tables of the same half than the half holds at that size).
SMALL_ROW_LEVELS = (300, 500)


def variant_names(name, n_rows, task, small=False):
    if small:
        return [f"{name}~rows{rows}" for rows in SMALL_ROW_LEVELS] if n_rows > 1000 else []
    out = []
    if task == "regression":
        out += [f"{name}~noise{level:g}" for level in NOISE_LEVELS]
    if n_rows > 10_000:
        out += [f"{name}~rows{rows}" for rows in ROW_LEVELS]
    return out


def _residual_sd(X, y):
    import lightgbm

    oof = np.empty_like(y)
    for train, test in KFold(3, shuffle=True, random_state=0).split(X):
        model = lightgbm.LGBMRegressor(n_jobs=1, verbose=-1, random_state=0).fit(X.iloc[train], y[train])
        oof[test] = model.predict(X.iloc[test])
    return float(np.std(y - oof))


def _apply_variant(X, y, variant):
    rng = np.random.default_rng(1)
    if variant.startswith("noise"):
        level = float(variant[len("noise"):])
        return X, y + rng.normal(scale=level * _residual_sd(X, y), size=len(y))
    rows = int(variant[len("rows"):])
    keep = np.sort(rng.choice(len(y), size=rows, replace=False))
    return X.iloc[keep].reset_index(drop=True), y[keep]


def run_table(table, systems, max_rows, folds, log, variant=None, max_train_rows=None):
    X, y = table_registry.load(table)
    n_all = len(y)
    if variant is not None and variant.startswith("rows"):
        X, y = _apply_variant(X, y, variant)
        n_all = len(y)
    if n_all > max_rows:
        keep = np.sort(np.random.default_rng(0).choice(n_all, size=max_rows, replace=False))
        X, y = X.iloc[keep].reset_index(drop=True), y[keep]
    if variant is not None and variant.startswith("noise"):
        X, y = _apply_variant(X, y, variant)
    n_classes = int(y.max()) + 1 if table.task != "regression" else 0
    splitter = (KFold(folds, shuffle=True, random_state=0) if table.task == "regression"
                else StratifiedKFold(folds, shuffle=True, random_state=0))
    splits = list(splitter.split(X, y))
    results = {}
    for system in systems:
        metrics, fit_seconds, n_iter = {}, 0.0, []
        for train, test in splits:
            if system.startswith("quarvo") and max_train_rows is not None and len(train) > max_train_rows:
                break
            est, stages = make(system, len(train), X.shape[1], table.task)
            if est is None:
                break
            start = time.perf_counter()
            est.fit(X.iloc[train], y[train])
            fit_seconds += time.perf_counter() - start
            if hasattr(est, "n_iter_"):
                n_iter.append(int(np.max(est.n_iter_)))
            if stages:
                for r, pred in _staged(est, X.iloc[test], table.task, stages).items():
                    metrics.setdefault(f"{system}@{r}", []).append(score(table.task, y[test], pred, n_classes))
            else:
                metrics.setdefault(system, []).append(
                    score(table.task, y[test], _predict(est, X.iloc[test], table.task), n_classes))
        for name, values in metrics.items():
            results[name] = {"metric": float(np.mean(values)), "fit_seconds": fit_seconds,
                             "n_iter": float(np.mean(n_iter)) if n_iter else None}
        if not metrics:
            continue
        log(f"  {table.name}{'~' + variant if variant else ''}: {system} {fit_seconds:.1f}s "
            + " ".join(f"{k.split('@')[-1] + ': ' if '@' in k else ''}{v['metric']:.4g}"
                       for k, v in results.items() if k.split("@")[0] == system))
    return {"table": table.name + (f"~{variant}" if variant else ""), "base": table.name, "task": table.task,
            "rows": n_all, "rows_used": len(y), "features": int(X.shape[1]), "systems": results}


def add_ratios(rows):
    for row in rows:
        peers = [row["systems"][p]["metric"] for p in PEERS if p in row["systems"]]
        best = min(peers) if peers else float("nan")
        row["best_peer"] = best
        peer_times = [row["systems"][p]["fit_seconds"] for p in PEERS if p in row["systems"]]
        fastest = min(peer_times) if peer_times else float("nan")
        today = row["systems"].get(TODAY)
        for v in row["systems"].values():
            v["ratio"] = v["metric"] / best
            v["time_vs_fastest_peer"] = v["fit_seconds"] / max(fastest, 1e-3)
            if today is not None:
                v["vs_today"] = v["metric"] / today["metric"]
                v["time_vs_today"] = v["fit_seconds"] / today["fit_seconds"]
    return rows


# Rules: name -> f(row of a run, system names of that row) -> the system whose result the rule gives on that
# table. A rule picks among measured candidates by what it may know before fitting: the task, the training
# rows (two thirds of the rows used, with 3 folds) and the column count.
def _train_rows(row, folds=3):
    return row["rows_used"] * (folds - 1) // folds


def _size_group(row):
    """The group a table's rules are chosen for: the task, and for regression the training rows' tier."""
    n = _train_rows(row)
    if row["task"] == "regression":
        return "regression, <= 3000 rows" if n <= 3000 else (
            "regression, 3001-10000 rows" if n <= 10_000 else "regression, > 10000 rows")
    return row["task"] + (", <= 10000 rows" if n <= 10_000 else ", > 10000 rows")


def _chosen(row):
    """The estimators' 'auto' defaults (src/quarvo/_defaults.py) as candidates measured here."""
    n = _train_rows(row)
    if row["task"] != "regression":
        return "quarvo:today_p30" if n > ES_ROWS else "quarvo:today"
    if n <= 3000:
        return "quarvo:plain_lr05@1000"
    return "quarvo:plain_d6_lr05@2000" if n <= ES_ROWS else "quarvo:plain_d6_lr1_es30"


def _held_out_rule(row):
    """The estimators' defaults after the held-out study: the previous rules up to 700 training rows, the
    rounds chosen on held-out rows (no resampling) above."""
    return "quarvo:rules29" if _train_rows(row) <= 700 else "quarvo:simple"


RULES = {
    "today": lambda row: "quarvo:today",
    "chosen": _chosen,
    "held_out": _held_out_rule,
}


def rank(rows, half_names, tolerance=1.03):
    """Per group of tables (``_size_group``) of one half: every candidate measured on all of the group's
    tables, ranked by the geometric mean of its ratio to the best peer, with the count within 1 % and its
    worst ratio to quarvo:today (a candidate above ``tolerance`` there is marked)."""
    out = {}
    for row in rows:
        if row.get("base", row["table"]) in half_names:
            out.setdefault(_size_group(row), []).append(row)
    lines = []
    for group, sub in sorted(out.items()):
        names = set.intersection(*[{s for s in r["systems"] if s.startswith("quarvo")} for r in sub])
        scored = []
        for s in names:
            ratios = [r["systems"][s]["ratio"] for r in sub]
            worst = max(r["systems"][s].get("vs_today", float("nan")) for r in sub)
            scored.append((float(np.exp(np.mean(np.log(ratios)))), sum(x <= 1.01 for x in ratios), worst, s))
        lines.append(f"{group}: {', '.join(r['table'] for r in sub)}")
        for geo, within, worst, s in sorted(scored):
            mark = "  (worse than today by more than 3 % on a table)" if worst > tolerance else ""
            lines.append(f"  {s:32s} geo. mean {geo:.3f}  within 1 % {within}/{len(sub)}  "
                         f"worst vs today {worst:.3f}{mark}")
    return "\n".join(lines)


def summarise(rows, systems_order, halves):
    out = {}
    for half_name, names in halves.items():
        sub = [r for r in rows if r.get("base", r["table"]) in names]
        per = {}
        for system in systems_order:
            ratios = [r["systems"][system]["ratio"] for r in sub if system in r["systems"]]
            if not ratios:
                continue
            vs_today = [r["systems"][system]["vs_today"] for r in sub
                        if system in r["systems"] and "vs_today" in r["systems"][system]]
            times = [r["systems"][system]["time_vs_fastest_peer"] for r in sub if system in r["systems"]]
            per[system] = {
                "tables": len(ratios),
                "worst_ratio": float(max(ratios)),
                "time_vs_fastest_peer": float(np.exp(np.mean(np.log(times)))),
                "within_1pct": int(sum(x <= 1.01 for x in ratios)),
                "share_within_1pct": float(np.mean([x <= 1.01 for x in ratios])),
                "geomean_ratio": float(np.exp(np.mean(np.log(ratios)))),
                "worst_vs_today": float(max(vs_today)) if vs_today else None,
            }
        out[half_name] = per
    return out


def print_report(rows, summary, systems_order, halves, file=sys.stdout):
    def p(s=""):
        print(s, file=file)

    shown = [s for s in systems_order if any(s in r["systems"] for r in rows)]
    timed = "quarvo" in shown and TODAY in shown
    half_of = {name: half for half, names in halves.items() for name in names}
    half_of.update({r["table"]: half_of.get(r.get("base", r["table"]), "") for r in rows})
    p("| table | half | task | rows | " + " | ".join(shown) + (" | fit time, quarvo / quarvo:today |" if timed else " |"))
    p("|---|---|---|---:|" + "---:|" * (len(shown) + timed))
    for r in rows:
        cells = []
        for s in shown:
            v = r["systems"].get(s)
            cells.append("" if v is None else f"{v['metric']:.4g} ({v['ratio']:.3f})")
        if timed:
            cells.append(f"{r['systems']['quarvo']['time_vs_today']:.2f}" if "quarvo" in r["systems"] else "")
        p(f"| {r['table']} | {half_of.get(r['table'], '')} | {r['task']} | {r['rows']:,} | " + " | ".join(cells)
          + " |")
    p()
    p("Per half: tables within 1 % of the best peer, geometric mean of the ratio to the best peer, the worst "
      "table's ratio, the worst ratio to quarvo:today, and the fit time over the fastest peer's (geometric mean "
      "per table).")
    p()
    cols = ("within 1 %", "geo. mean", "worst", "worst vs today", "time / fastest peer")
    p("| system | " + " | ".join(f"{h}: {c}" for h in summary for c in cols) + " |")
    p("|---|" + "---:|" * (len(cols) * len(summary)))
    for s in shown:
        cells = []
        for h, per in summary.items():
            v = per.get(s)
            if v is None:
                cells += [""] * len(cols)
                continue
            worst = f"{v['worst_vs_today']:.3f}" if v["worst_vs_today"] is not None else ""
            cells += [f"{v['within_1pct']}/{v['tables']}", f"{v['geomean_ratio']:.3f}", f"{v['worst_ratio']:.3f}",
                      worst, f"{v['time_vs_fastest_peer']:.2f}"]
        p(f"| {s} | " + " | ".join(cells) + " |")
    if timed:
        p()
        p("Fit time of quarvo over quarvo:today (geometric mean over the tables of each group; same run):")
        p()
        p("| group | tables | fit time ratio | metric ratio |")
        p("|---|---:|---:|---:|")
        groups = {}
        for r in rows:
            if "quarvo" in r["systems"]:
                groups.setdefault(_size_group(r), []).append(r["systems"]["quarvo"])
        for group, vs in sorted(groups.items()):
            t = np.exp(np.mean(np.log([v["time_vs_today"] for v in vs])))
            m = np.exp(np.mean(np.log([v["vs_today"] for v in vs])))
            p(f"| {group} | {len(vs)} | {t:.2f} | {m:.3f} |")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--systems", nargs="+", default=["quarvo", "quarvo:today"])
    parser.add_argument("--tables", nargs="+", default=None, help="table names (default: all)")
    parser.add_argument("--half", choices=["choice", "confirmation", "all"], default="all")
    parser.add_argument("--max-rows", type=int, default=20_000)
    parser.add_argument("--folds", type=int, default=3)
    parser.add_argument("--quick", action="store_true", help="four small tables")
    parser.add_argument("--json", default=None)
    parser.add_argument("--from-json", nargs="+", default=None, help="reprint (and merge) saved runs")
    parser.add_argument("--rules", nargs="+", default=[], choices=sorted(RULES),
                        help="score rules of RULES on the run (as systems rule:<name>)")
    parser.add_argument("--rank", choices=["choice", "confirmation"], default=None,
                        help="rank the candidates per group of tables of that half (see rank())")
    parser.add_argument("--show", nargs="+", default=None, help="with --from-json: the Quarvo systems shown")
    parser.add_argument("--quiet", action="store_true")
    parser.add_argument("--max-train-rows", type=int, default=None,
                        help="run the Quarvo systems only on tables with at most this many training rows")
    parser.add_argument("--variants", choices=["none", "also", "only", "small"], default="none",
                        help="noisy targets and subsampled large tables (see variant_names): none, also, only; "
                             "small: only the draws of 300 and 500 rows")
    parser.add_argument("--today", default="quarvo:today",
                        help="the system the 'vs today' columns compare with (e.g. quarvo:rules29)")
    args = parser.parse_args()

    global TODAY
    TODAY = args.today
    choice, confirmation = table_registry.halves()
    halves = {"choice": choice, "confirmation": confirmation}
    log = (lambda s: None) if args.quiet else (lambda s: print(s, file=sys.stderr, flush=True))

    if args.from_json:
        merged = {}
        for path in args.from_json:
            for row in json.loads(Path(path).read_text())["rows"]:
                if row["table"] in merged:
                    merged[row["table"]]["systems"].update(row["systems"])
                else:
                    merged[row["table"]] = row
        order = {t.name: i for i, t in enumerate(table_registry.TABLES)}
        rows = sorted(merged.values(), key=lambda r: order[r.get("base", r["table"])])
    else:
        names = args.tables or [t.name for t in table_registry.TABLES]
        if args.quick:
            names = ["diabetes", "concrete", "breast_cancer", "penguins"]
        if args.half != "all":
            names = [n for n in names if n in halves[args.half]]
        systems = list(dict.fromkeys(list(args.systems) + list(PEERS)))
        rows = []
        for name in names:
            table = table_registry.BY_NAME[name]
            runs = [] if args.variants in ("only", "small") else [None]
            if args.variants != "none":
                n_rows = len(table_registry.load(table)[1])
                runs += [v.split("~", 1)[1] for v in variant_names(name, n_rows, table.task,
                                                                  small=args.variants == "small")]
            for variant in runs:
                log(f"{name}{'~' + variant if variant else ''} ...")
                rows.append(run_table(table, systems, args.max_rows, args.folds, log, variant, args.max_train_rows))
            if args.json:  # keep what ran so far
                Path(args.json).write_text(json.dumps({"rows": rows}, indent=1))
    for name in args.rules:
        for row in rows:
            picked = RULES[name](row)
            if picked in row["systems"]:
                row["systems"][f"rule:{name}"] = dict(row["systems"][picked], picked=picked)
    add_ratios(rows)
    system_names = list(dict.fromkeys(s for r in rows for s in r["systems"]))
    quarvo_first = ([s for s in system_names if s.startswith(("quarvo", "rule:"))]
                    + [s for s in PEERS if s in system_names])
    if args.from_json and args.show:
        quarvo_first = [s for s in quarvo_first if s in args.show or s.startswith("rule:") or s in PEERS]
    summary = summarise(rows, quarvo_first, halves)
    print_report(rows, summary, quarvo_first, halves)
    if args.rank:
        print()
        print(rank(rows, halves[args.rank]))
    if args.json:
        Path(args.json).write_text(json.dumps({"rows": rows, "summary": summary, "halves": halves,
                                               "max_rows": args.max_rows, "folds": args.folds}, indent=1))


if __name__ == "__main__":
    main()
