"""What a model shows when it changes: iterators started on the previous
model, a refit that fails, an imported state, the loss a curve is drawn in."""

import numpy as np
import pytest
from sklearn.exceptions import NotFittedError
from sklearn.utils.validation import check_is_fitted

import quarvo
from quarvo import QuarvoClassifier, QuarvoRegressor

from conftest import plain_config


def three_class_data(n=240, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 4))
    y = np.digitize(X[:, 0] + 0.3 * X[:, 1], [-0.4, 0.4]).astype(np.float64)
    return X, y


# ------------------------------------------------ staged iterators
def refit_on_two_classes(engine, X, y):
    engine.fit(X, (y > 0).astype(np.float64))


def import_two_class_state(engine, X, y):
    other = quarvo.CppQuarvoClassifier(plain_config(X.shape[1], n_rounds=5))
    other.fit(X, (y > 0).astype(np.float64))
    engine.import_state(other.export_state())


@pytest.mark.parametrize("change", [refit_on_two_classes, import_two_class_state])
@pytest.mark.parametrize("method", ["staged_predict_proba", "staged_predict", "staged_decision_function"])
def test_a_staged_iterator_over_a_replaced_model_stops_with_a_clear_error(change, method):
    X, y = three_class_data()
    engine = quarvo.CppQuarvoClassifier(plain_config(X.shape[1], n_rounds=40))
    engine.fit(X, y)
    stages = getattr(engine, method)(X)
    for _ in range(30):
        next(stages)
    change(engine, X, y)
    with pytest.raises(RuntimeError, match="refitted or given another state while its staged predictions"):
        next(stages)
    # A new iteration runs over the current model to its end.
    last = None
    for last in getattr(engine, method)(X):
        pass
    final = {"staged_predict_proba": engine.predict_proba, "staged_predict": engine.predict,
             "staged_decision_function": engine.decision_function}[method](X)
    np.testing.assert_array_equal(last, final)


def test_a_fit_refused_before_it_starts_leaves_an_iteration_going():
    X, y = three_class_data()
    engine = quarvo.CppQuarvoClassifier(plain_config(X.shape[1], n_rounds=20))
    engine.fit(X, y)
    stages = engine.staged_predict_proba(X)
    next(stages)
    with pytest.raises(ValueError):
        engine.fit(X, y[:10])
    *_, last = stages
    np.testing.assert_array_equal(last, engine.predict_proba(X))


# ------------------------------------------------ failed refits
def fitted_attributes(est):
    return {name: value for name, value in vars(est).items() if name.endswith("_") and not name.startswith("_")}


def labels_ab(X):
    return np.where(X[:, 0] > 0, "a", "b")


def labels_xy(X):
    return np.where(X[:, 1] > 0, "x", "y")


# (estimator, parameters of the failing refit, its X transform, its targets)
FAILED_REFITS = [
    pytest.param(QuarvoClassifier, {"partitioner": "unknown"}, lambda X: X, labels_xy, id="classifier-engine-refusal"),
    pytest.param(QuarvoClassifier, {}, lambda X: X[:, :3], lambda X: np.full(X.shape[0], "x"),
                 id="classifier-one-class"),
    pytest.param(QuarvoRegressor, {"early_stopping": "sometimes"}, lambda X: X[:, :2], lambda X: X[:, 1],
                 id="regressor-estimator-refusal"),
    pytest.param(QuarvoRegressor, {"loss": "poisson"}, lambda X: X, lambda X: X[:, 1] - 5, id="regressor-bad-targets"),
]


@pytest.mark.parametrize("cls, params, transform, targets", FAILED_REFITS)
def test_a_failed_refit_keeps_the_previous_model_whole(cls, params, transform, targets):
    rng = np.random.default_rng(4)
    X = rng.normal(size=(150, 5))
    y = labels_ab(X) if cls is QuarvoClassifier else X[:, 0] + 0.1 * rng.normal(size=150)
    est = cls(n_rounds=10, d_geom_threshold=5, random_state=1).fit(X, y)
    before = fitted_attributes(est)
    expected = est.predict(X)
    est.set_params(**params)
    with pytest.raises((ValueError, TypeError)):
        est.fit(transform(X), targets(X))
    after = fitted_attributes(est)
    assert after.keys() == before.keys()
    assert all(after[name] is before[name] for name in before)
    np.testing.assert_array_equal(est.predict(X), expected)


def test_a_failed_first_fit_leaves_the_estimator_unfitted():
    X = np.random.default_rng(5).normal(size=(60, 3))
    est = QuarvoClassifier(partitioner="unknown")
    with pytest.raises(ValueError):
        est.fit(X, labels_ab(X))
    assert not fitted_attributes(est)
    with pytest.raises(NotFittedError):
        check_is_fitted(est)


# ------------------------------------------------ imported states
def test_an_imported_state_brings_no_refit_trace_of_the_previous_fit():
    rng = np.random.default_rng(6)
    X = rng.normal(size=(300, 3))
    y = X[:, 0] + 0.1 * rng.normal(size=300)
    resampled = quarvo.QuarvoConfig()
    resampled.n_rounds, resampled.refit_interval = 45, 20
    engine = quarvo.CppQuarvoRegressor(resampled).fit(X, y)
    assert len(engine.refit_trace()) > 0
    plain = quarvo.CppQuarvoRegressor(plain_config(3, n_rounds=5)).fit(X, y)
    engine.import_state(plain.export_state())
    assert engine.refit_trace() == []
    np.testing.assert_array_equal(engine.predict(X), plain.predict(X))


# ------------------------------------------------ learning curves
@pytest.mark.parametrize("params, label", [
    ({}, "half squared error"),
    ({"loss": "poisson"}, "half Poisson deviance"),
    ({"loss": "quantile", "quantile": 0.9}, "pinball loss (quantile 0.9)"),
    ({"loss": "huber"}, "Huber loss"),
    ({"loss": "tweedie", "tweedie_power": 1.3}, "half Tweedie deviance (power 1.3)"),
])
def test_the_learning_curve_is_labelled_with_the_models_loss(params, label):
    pytest.importorskip("matplotlib")
    import matplotlib

    matplotlib.use("Agg")
    from quarvo import plotting

    rng = np.random.default_rng(7)
    X = rng.normal(size=(200, 3))
    y = np.exp(0.5 * X[:, 0]) + 0.1 * rng.random(200)
    est = QuarvoRegressor(n_rounds=15, early_stopping=True, d_geom_threshold=3, **params).fit(X, y)
    assert plotting.plot_metric(est).get_ylabel() == label
    matplotlib.pyplot.close("all")
