"""warm_start: a fitted model grows by more rounds, equal to one longer fit."""

import numpy as np
import pytest

import quarvo
from quarvo import QuarvoClassifier, QuarvoRegressor


def table(n=300, d=5, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, d))
    X[rng.random((n, d)) < 0.05] = np.nan
    score = np.nan_to_num(X[:, 0]) - np.nan_to_num(X[:, 1]) ** 2 + 0.2 * rng.normal(size=n)
    return X, score


PLAIN = {"early_stopping": False, "d_geom_threshold": 5, "random_state": 2}
# (estimator, parameters, targets from the score, sample weights)
KINDS = {
    "squared error": (QuarvoRegressor, {}, lambda s: s, False),
    "absolute error, weighted": (QuarvoRegressor, {"loss": "absolute_error"}, lambda s: s, True),
    "poisson": (QuarvoRegressor, {"loss": "poisson"}, lambda s: np.round(np.exp(s / 2)), False),
    "binary": (QuarvoClassifier, {}, lambda s: np.where(s > 0, "up", "down"), False),
    "three classes, weighted": (QuarvoClassifier, {"class_weight": "balanced"},
                                lambda s: np.digitize(s, [-0.5, 0.5]), True),
    "row cap": (QuarvoRegressor, {"max_resample_n": 200}, lambda s: s, False),
}


@pytest.mark.parametrize("kind", KINDS)
def test_added_rounds_equal_one_longer_fit(kind):
    cls, params, target, weighted = KINDS[kind]
    X, score = table()
    y = target(score)
    w = np.random.default_rng(1).uniform(0.5, 2.0, size=len(y)) if weighted else None
    grown = cls(n_rounds=15, warm_start=True, **PLAIN, **params).fit(X, y, sample_weight=w)
    first = grown.engine_
    grown.set_params(n_rounds=40).fit(X, y, sample_weight=w)
    assert grown.engine_ is not first
    whole = cls(n_rounds=40, **PLAIN, **params).fit(X, y, sample_weight=w)
    assert grown.n_iter_ == 40
    assert grown.engine_.export_state() == whole.engine_.export_state()
    # The same number of rounds again adds nothing.
    again = grown.engine_.export_state()
    grown.fit(X, y, sample_weight=w)
    assert grown.engine_.export_state() == again


def test_without_warm_start_a_refit_starts_over():
    X, score = table()
    est = QuarvoRegressor(n_rounds=10, **PLAIN).fit(X, score)
    est.set_params(n_rounds=12).fit(X, score)
    assert est.engine_.export_state() == QuarvoRegressor(n_rounds=12, **PLAIN).fit(X, score).engine_.export_state()


def test_the_first_fit_keeps_its_model_when_continued_by_another_estimator():
    X, score = table()
    est = QuarvoRegressor(n_rounds=10, warm_start=True, **PLAIN).fit(X, score)
    before = est.engine_.export_state()
    engine = est.engine_
    est.set_params(n_rounds=20).fit(X, score)
    assert engine.export_state() == before  # the continued model is a new engine object


@pytest.mark.parametrize("first, second, X_change, y_change, error, message", [
    ({}, {"n_rounds": 5}, None, None, ValueError, "must be at least the 10 rounds"),
    ({}, {"n_rounds": "auto"}, None, None, ValueError, "needs n_rounds as an int"),
    ({}, {"n_rounds": 20, "early_stopping": True}, None, None, ValueError, "without early stopping"),
    ({}, {"n_rounds": 20, "d_geom_threshold": 0}, None, None, ValueError, "plain boosting only"),
    ({}, {"n_rounds": 20}, lambda X: X[:, :3], None, ValueError, "columns"),
    ({}, {"n_rounds": 20, "warm_start": "yes"}, None, None, TypeError, "warm_start must be a bool"),
])
def test_warm_start_refusals(first, second, X_change, y_change, error, message):
    X, score = table()
    est = QuarvoRegressor(n_rounds=10, warm_start=True, **PLAIN, **first).fit(X, score)
    state = est.engine_.export_state()
    est.set_params(**second)
    with pytest.raises(error, match=message):
        est.fit(X_change(X) if X_change else X, score)
    assert est.engine_.export_state() == state and est.n_iter_ == 10


def test_a_classifier_continues_only_its_own_classes():
    X, score = table()
    est = QuarvoClassifier(n_rounds=10, warm_start=True, **PLAIN).fit(X, np.where(score > 0, "a", "b"))
    with pytest.raises(ValueError, match="continues a model of classes"):
        est.set_params(n_rounds=20).fit(X, np.where(score > 0, "a", "c"))
    assert list(est.classes_) == ["a", "b"]


def test_the_engine_continues_a_model_it_is_given():
    X, score = table()
    cfg = quarvo.QuarvoConfig()
    cfg.d_geom_threshold, cfg.n_rounds = 5, 8
    first = quarvo.CppQuarvoRegressor(cfg).fit(X, score)
    cfg.n_rounds = 20
    continued = quarvo.CppQuarvoRegressor(cfg).fit(X, score, warm_start_from=first)
    assert continued.export_state() == quarvo.CppQuarvoRegressor(cfg).fit(X, score).export_state()
    with pytest.raises(ValueError, match="needs a fitted model"):
        quarvo.CppQuarvoRegressor(cfg).fit(X, score, warm_start_from=quarvo.CppQuarvoRegressor(cfg))
