"""The regressor's losses: refusals, both training paths, links, persistence
and the behaviour each loss exists for."""

import math
import pickle

import numpy as np
import pytest

pytest.importorskip("sklearn")

from sklearn.metrics import mean_pinball_loss, mean_tweedie_deviance

import quarvo
from quarvo import QuarvoRegressor

LOSSES = ["squared_error", "absolute_error", "quantile", "huber", "poisson", "gamma", "tweedie"]
LOG_LINK = {"poisson", "gamma", "tweedie"}
PATHS = {"plain": {"d_geom_threshold": 10}, "resampled": {"d_geom_threshold": 0, "min_train_samples": 600}}


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(7)
    X = rng.uniform(-1, 1, size=(300, 4))
    mean = np.exp(0.8 * X[:, 0] - 0.5 * X[:, 1] ** 2 + 0.3 * X[:, 2])
    counts = rng.poisson(mean).astype(float)
    counts[0] = 3.0  # a positive sum whatever the draw
    amounts = rng.gamma(2.0, mean / 2.0)
    return X, counts, amounts


def score(loss, y, pred):
    """The measure each loss minimises (lower is better)."""
    if loss == "quantile":
        return mean_pinball_loss(y, pred, alpha=0.8)
    if loss in ("absolute_error", "huber"):
        return np.mean(np.abs(y - pred))
    if loss in LOG_LINK:
        return mean_tweedie_deviance(y, pred, power={"poisson": 1, "gamma": 2, "tweedie": 1.5}[loss])
    return np.mean((y - pred) ** 2)


def target_for(loss, counts, amounts):
    return amounts if loss == "gamma" else counts


@pytest.mark.parametrize(
    "params, y_kind, message",
    [
        ({"loss": "hinge"}, "counts", r"Unknown loss for the regressor: 'hinge'; accepted: 'auto', 'squared_error'"),
        ({"loss": "quantile", "quantile": 0.0}, "counts", r"loss='quantile': quantile=0\.0+ is invalid"),
        ({"loss": "quantile", "quantile": 1.5}, "counts", r"loss='quantile': quantile=1\.50* is invalid"),
        ({"loss": "huber", "huber_quantile": 1.0}, "counts", r"loss='huber': huber_quantile=1\.0* is invalid"),
        ({"loss": "tweedie", "tweedie_power": 2.0}, "counts", r"loss='tweedie': tweedie_power=2\.0* is invalid"),
        ({"loss": "tweedie", "tweedie_power": 1.0}, "counts", r"loss='tweedie': tweedie_power=1\.0* is invalid"),
        ({"loss": "poisson"}, "negative", r"loss='poisson' needs targets >= 0"),
        ({"loss": "poisson"}, "zeros", r"loss='poisson' needs targets with a positive sum"),
        ({"loss": "tweedie"}, "negative", r"loss='tweedie' needs targets >= 0"),
        ({"loss": "gamma"}, "counts", r"loss='gamma' needs targets > 0"),
    ],
)
def test_refusals(data, params, y_kind, message):
    X, counts, _ = data
    y = {"counts": counts, "negative": counts - 1.0, "zeros": np.zeros_like(counts)}[y_kind]
    for path in PATHS.values():
        est = QuarvoRegressor(n_rounds=3, **path, **params)
        with pytest.raises(ValueError, match=message):
            est.fit(X, y)
        assert not hasattr(est, "engine_")


def test_the_classifier_engine_takes_only_the_log_loss(data):
    X, counts, _ = data
    cfg = quarvo.QuarvoConfig()
    cfg.loss = "poisson"
    with pytest.raises(ValueError, match=r"Unknown loss for the classifier: 'poisson'; accepted: 'auto', 'log_loss'"):
        quarvo.CppQuarvoClassifier(cfg).fit(X, (counts > 1).astype(float))


@pytest.mark.parametrize("path", sorted(PATHS))
@pytest.mark.parametrize("loss", LOSSES)
def test_every_loss_trains_on_both_paths(data, loss, path):
    X, counts, amounts = data
    y = target_for(loss, counts, amounts)
    params = dict(n_rounds=40, loss=loss, quantile=0.8, **PATHS[path])
    one = QuarvoRegressor(n_jobs=1, **params).fit(X, y)
    pred = one.predict(X)
    assert np.all(np.isfinite(pred))
    # Every thread count trains the same model.
    np.testing.assert_array_equal(QuarvoRegressor(n_jobs=2, **params).fit(X, y).predict(X), pred)
    # The last staged prediction is predict, bit for bit.
    *_, last = one.staged_predict(X)
    np.testing.assert_array_equal(last, pred)
    # The loss travels with the saved model.
    np.testing.assert_array_equal(pickle.loads(pickle.dumps(one)).predict(X), pred)
    raw = one.engine_.predict_raw(X)
    if loss in LOG_LINK:
        np.testing.assert_array_equal(pred, [math.exp(v) for v in raw])  # the C library's exp
        assert np.all(pred > 0)
    else:
        np.testing.assert_array_equal(pred, raw)
    # It learned something: by the loss's own measure, better than the best constant.
    start = np.full_like(y, {"quantile": np.quantile(y, 0.8), "absolute_error": np.median(y),
                             "huber": np.median(y)}.get(loss, np.mean(y)))
    assert score(loss, y, pred) < score(loss, y, start)


def test_squared_error_spelled_out_is_the_default_model(data):
    X, _, amounts = data
    for path in PATHS.values():
        est = QuarvoRegressor(n_rounds=30, **path).fit(X, amounts)
        default = est.predict(X)
        spelled = QuarvoRegressor(n_rounds=30, loss="squared_error", **path).fit(X, amounts).predict(X)
        np.testing.assert_array_equal(spelled, default)
        cfg = quarvo.QuarvoConfig()
        cfg.n_rounds = 30
        for name, value in {**est.auto_params_, **path}.items():  # the estimator's other defaults
            setattr(cfg, name, value)
        np.testing.assert_array_equal(quarvo.CppQuarvoRegressor(cfg).fit(X, amounts).predict(X), default)


@pytest.mark.parametrize("alpha", [0.1, 0.9])
def test_quantile_loss_covers_its_quantile(alpha):
    rng = np.random.default_rng(3)
    X = rng.uniform(-1, 1, size=(2000, 3))
    y = X[:, 0] + (1.0 + X[:, 1] ** 2) * rng.normal(size=2000)
    X_test = rng.uniform(-1, 1, size=(4000, 3))
    y_test = X_test[:, 0] + (1.0 + X_test[:, 1] ** 2) * rng.normal(size=4000)
    est = QuarvoRegressor(loss="quantile", quantile=alpha, n_rounds=200, learning_rate=0.1,
                          d_geom_threshold=10).fit(X, y)
    coverage = np.mean(y_test <= est.predict(X_test))
    assert abs(coverage - alpha) < 0.04


def test_absolute_error_resists_heavy_tails():
    rng = np.random.default_rng(5)
    X = rng.uniform(-1, 1, size=(1500, 3))
    truth = np.sin(2 * X[:, 0]) + X[:, 1]
    y = truth + rng.standard_t(1.2, size=1500)
    X_test = rng.uniform(-1, 1, size=(3000, 3))
    truth_test = np.sin(2 * X_test[:, 0]) + X_test[:, 1]
    errors = {}
    for loss in ("squared_error", "absolute_error", "huber"):
        est = QuarvoRegressor(loss=loss, n_rounds=200, learning_rate=0.1, d_geom_threshold=10).fit(X, y)
        errors[loss] = np.mean(np.abs(est.predict(X_test) - truth_test))
    assert errors["absolute_error"] < errors["squared_error"]
    assert errors["huber"] < errors["squared_error"]


def test_early_stopping_scores_with_the_loss(data):
    X, counts, _ = data
    est = QuarvoRegressor(loss="poisson", n_rounds=300, early_stopping=True, n_iter_no_change=5,
                          d_geom_threshold=10).fit(X, counts)
    assert est.validation_score_.size == est.train_score_.size > 1
    assert est.n_iter_ == int(np.argmax(est.validation_score_))
    # Scores are negative half Poisson deviances: at most 0.
    assert np.all(est.validation_score_ <= 0)
