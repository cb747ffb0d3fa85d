import copy
import pickle

import numpy as np
import pytest

import quarvo
from conftest import plain_config

ESTIMATORS = [quarvo.CppQuarvoRegressor, quarvo.CppQuarvoClassifier]


def test_module_surface():
    assert quarvo._quarvo_cpp.__doc__ == "Quarvo C++ backend — geometry-aware gradient boosting"
    assert isinstance(quarvo.__version__, str) and quarvo.__version__
    assert quarvo.variance_ordered_enable_timing.__doc__.strip().endswith(
        "Enable/disable per-call timing prints inside variance_ordered()."
    )


@pytest.mark.parametrize("cls", ESTIMATORS)
def test_unfitted_state(cls):
    est = cls()
    name = cls.__name__
    assert repr(est) == f"<{name} fitted=False>"
    assert est.is_fitted() is False
    assert est.convergence_round() == -1
    assert est.last_noise_modulation() == 1.0
    assert est.rho_trace() == [] and est.yw_eff_trace() == []
    with pytest.raises(RuntimeError, match="^Model not fitted$"):
        est.predict(np.zeros((2, 3)))


def test_docstrings():
    reg, clf = quarvo.CppQuarvoRegressor, quarvo.CppQuarvoClassifier
    assert "Fit the regressor. X: (n, d) float64, y: (n,) float64" in reg.fit.__doc__
    assert "Predict continuous values. Returns ndarray (n,)." in reg.predict.__doc__
    assert "Fit the classifier. y must be float-encoded 0/1." in clf.fit.__doc__
    assert "Hard class labels (0 or 1). Returns ndarray (n,) int." in clf.predict.__doc__
    assert "Class probabilities. Returns ndarray (n, 2) with [P(0), P(1)]." in clf.predict_proba.__doc__
    for cls in (reg, clf):
        assert "Per-refit |ρ(geom, residuals)| trace. Empty if adaptive_y_weight=False." in cls.rho_trace.__doc__
        assert "Per-refit effective y_weight trace (= y_weight * |ρ|)." in cls.yw_eff_trace.__doc__


def test_config_is_copied_into_the_estimator(regression_data):
    X, y = regression_data
    cfg = plain_config(X.shape[1], n_rounds=0)
    est = quarvo.CppQuarvoRegressor(cfg=cfg)
    cfg.n_rounds = 500
    cfg.d_geom_threshold = 0  # would request resampling if the estimator saw it
    est.fit(X, y)
    assert est.rho_trace() == []
    np.testing.assert_allclose(est.predict(X), np.full(len(y), np.mean(y)), rtol=0, atol=1e-12)


def test_regressor_fit_predict(regression_data):
    X, y = regression_data
    est = quarvo.CppQuarvoRegressor(plain_config(X.shape[1], n_rounds=200, learning_rate=0.1))
    assert est.fit(X, y) is est
    assert repr(est) == "<CppQuarvoRegressor fitted=True>"
    pred = est.predict(X)
    assert pred.shape == (300,) and pred.dtype == np.float64
    assert np.mean((pred - y) ** 2) < 0.25 * np.var(y)
    assert est.convergence_round() == -1
    assert est.rho_trace() == [] and est.last_noise_modulation() == 1.0


def test_zero_rounds_predict_the_mean():
    X = np.arange(4.0).reshape(4, 1)
    y = np.array([1.0, 2.0, 3.0, 4.0])
    est = quarvo.CppQuarvoRegressor(plain_config(1, n_rounds=0)).fit(X, y)
    assert est.is_fitted()
    np.testing.assert_array_equal(est.predict(X), np.full(4, 2.5))


def test_classifier_probabilities_and_labels(classification_data):
    X, y = classification_data
    est = quarvo.CppQuarvoClassifier(plain_config(X.shape[1], n_rounds=100, learning_rate=0.1)).fit(X, y)
    proba = est.predict_proba(X)
    labels = est.predict(X)
    assert proba.shape == (300, 2) and proba.dtype == np.float64
    assert proba.flags.f_contiguous
    assert labels.shape == (300,) and labels.dtype == np.int32
    np.testing.assert_allclose(proba.sum(axis=1), 1.0, atol=1e-12)
    np.testing.assert_array_equal(labels, (proba[:, 1] >= 0.5).astype(np.int32))
    assert np.mean(labels == y) > 0.9


def test_classifier_zero_score_gives_half_and_label_one():
    X = np.arange(4.0).reshape(4, 1)
    y = np.array([0.0, 1.0, 0.0, 1.0])  # mean 0.5: init score log(1) = 0
    est = quarvo.CppQuarvoClassifier(plain_config(1, n_rounds=0)).fit(X, y)
    np.testing.assert_array_equal(est.predict_proba(X), np.full((4, 2), 0.5))
    np.testing.assert_array_equal(est.predict(X), np.ones(4, dtype=np.int32))


@pytest.mark.parametrize("cls", ESTIMATORS)
def test_input_layout_and_dtype_do_not_change_predictions(cls, classification_data):
    X, y = classification_data
    X = X.astype(np.float32).astype(np.float64)  # values exactly representable in float32
    reference = cls(plain_config(X.shape[1])).fit(np.asfortranarray(X), y)
    expected = reference.predict(np.asfortranarray(X))
    variants = [np.ascontiguousarray(X), X.astype(np.float32), np.asfortranarray(X.astype(np.float32))]
    for Xv in variants:
        est = cls(plain_config(X.shape[1])).fit(Xv, y.astype(np.float32))
        np.testing.assert_array_equal(est.predict(Xv), expected)
        np.testing.assert_array_equal(reference.predict(Xv), expected)


@pytest.mark.parametrize("cls", ESTIMATORS)
def test_two_fits_are_identical(cls, classification_data):
    X, y = classification_data
    a = cls(plain_config(X.shape[1])).fit(X, y).predict(X)
    est = cls(plain_config(X.shape[1]))
    est.fit(X, y)
    est.fit(X, y)  # refitting the same object retrains from scratch
    np.testing.assert_array_equal(est.predict(X), a)


def test_row_cap_is_deterministic(regression_data):
    X, y = regression_data
    preds = [
        quarvo.CppQuarvoRegressor(plain_config(X.shape[1], max_resample_n=100)).fit(X, y).predict(X) for _ in range(2)
    ]
    np.testing.assert_array_equal(preds[0], preds[1])
    full = quarvo.CppQuarvoRegressor(plain_config(X.shape[1])).fit(X, y).predict(X)
    assert not np.array_equal(preds[0], full)


@pytest.mark.parametrize(
    "X, y, fields, exc, message",
    [
        (np.zeros((5, 2)), np.zeros(4), {}, ValueError, "y has 4 entries but X has 5 rows"),
        (np.zeros((0, 2)), np.zeros(0), {}, ValueError, "X must have at least 1 row"),
        (np.zeros((5, 0)), np.zeros(5), {}, ValueError, "X must have at least 1 column"),
        (np.ones((5, 2)), np.zeros(5), {"n_bins": 1}, ValueError, "n_bins must be >= 2"),
        (np.ones((5, 2)), np.zeros(5), {"n_bins": 1000}, ValueError, "n_bins must be <= 256"),
        (np.ones((5, 2)), np.zeros(5), {"max_depth": 40}, ValueError, "max_depth must be <= 29"),
        (np.ones((5, 2)), np.zeros(5), {"min_samples_leaf": 0}, ValueError, "min_samples_leaf must be >= 1"),
        (np.array([[1.0, np.inf]] * 5), np.zeros(5), {"d_geom_threshold": 0}, ValueError,
         "X must not contain infinity, and y must be finite, when geometry-aware resampling is on"),
        (np.ones((5, 2)), np.array([0, 1, np.nan, 0, 1.0]), {"d_geom_threshold": 0}, ValueError,
         "X must not contain infinity, and y must be finite"),
        (np.ones((5, 2)), np.zeros(5), {"categorical_features": [2]}, ValueError,
         "categorical_features names column 2, but X has 2 columns"),
        (np.ones((5, 2)), np.zeros(5), {"categorical_features": [1, 1]}, ValueError,
         "categorical_features names column 1 twice"),
        (np.ones((5, 2)), np.zeros(5), {"categorical_features": [0], "d_geom_threshold": 0}, ValueError,
         "categorical_features need geometry-aware resampling off"),
        (np.ones((5, 2)), np.zeros(5), {"categorical_features": [0], "monotonic_cst": [1, 0]}, ValueError,
         "monotonic_cst constrains column 0, which holds categories"),
        (np.array([[0.0, 1], [1.5, 2], [2, 3], [1, 4], [0, 5]]), np.zeros(5), {"categorical_features": [0]},
         ValueError, "categorical column 0 holds 1.500000; its values must be category codes"),
        (np.array([[0.0, 1], [-1, 2], [2, 3], [1, 4], [0, 5]]), np.zeros(5), {"categorical_features": [0]},
         ValueError, "categorical column 0 holds -1.000000"),
        ("not an array", np.zeros(5), {}, TypeError, None),
        (np.zeros((5, 2)), None, {}, TypeError, None),
    ],
)
@pytest.mark.parametrize("cls", ESTIMATORS)
def test_fit_errors(cls, X, y, fields, exc, message):
    cfg = plain_config(2, **fields)
    est = cls(cfg)
    with pytest.raises(exc) as info:
        est.fit(X, y)
    if message is not None:
        assert message in str(info.value)
    assert not est.is_fitted()


@pytest.mark.parametrize(
    "layout",
    [
        lambda X: np.asfortranarray(X),
        lambda X: np.hstack([X, X])[:, : X.shape[1]],  # a view with a row stride of twice the width
        lambda X: np.asfortranarray(np.hstack([X, X]))[:, X.shape[1]:],
        lambda X: X[::-1][::-1],  # reversed twice: a view with negative-stride history
        lambda X: np.ascontiguousarray(X[::-1])[::-1],  # a view with a negative row stride
        lambda X: X.astype(np.float32).astype(np.float64),
    ],
    ids=["fortran", "row-strided", "column-view", "double-reversed", "negative-stride", "round-trip"],
)
@pytest.mark.parametrize("path", ["plain", "resampled", "resampled-missing"])
def test_fit_reads_any_memory_layout(layout, path):
    """The training matrix is read in place or copied once whatever its order and strides; the model is
    the same, on the plain path and on the resampled one (which reads the rows of its kept and synthetic
    sets, completes missing values and standardises from the caller's matrix)."""
    rng = np.random.default_rng(3)
    X = rng.normal(size=(300, 4)).astype(np.float32).astype(np.float64)
    y = X[:, 0] - 2 * X[:, 1] ** 2 + rng.normal(scale=0.1, size=300)
    if path == "resampled-missing":
        X[rng.random(size=X.shape) < 0.05] = np.nan
    cfg = plain_config(4, n_rounds=20)
    if path != "plain":
        cfg.d_geom_threshold = 0
        cfg.refit_interval = 5
    reference = quarvo.CppQuarvoRegressor(cfg).fit(X, y).predict(X)
    model = quarvo.CppQuarvoRegressor(cfg).fit(layout(X), y)
    np.testing.assert_array_equal(model.predict(X), reference)
    if path != "plain":
        return
    ints = quarvo.CppQuarvoRegressor(plain_config(4, n_rounds=5)).fit(np.round(X * 4).astype(np.int32), y)
    floats = quarvo.CppQuarvoRegressor(plain_config(4, n_rounds=5)).fit(np.round(X * 4), y)
    np.testing.assert_array_equal(ints.predict(X), floats.predict(X))


@pytest.mark.parametrize("cls", ESTIMATORS)
def test_predict_refuses_other_column_counts(cls, classification_data):
    X, y = classification_data
    est = cls(plain_config(X.shape[1])).fit(X, y)
    with pytest.raises(ValueError, match="X has 3 columns, but the model was trained on 4"):
        est.predict(X[:, :3])
    if cls is quarvo.CppQuarvoClassifier:
        with pytest.raises(ValueError):
            est.predict_proba(np.zeros((2, 9)))
    assert est.predict(np.zeros((0, 4))).shape == (0,)


@pytest.mark.parametrize("cls", ESTIMATORS)
def test_constructor_and_copy_refusals(cls):
    with pytest.raises(TypeError):
        cls(cfg="not a config")
    est = cls()
    with pytest.raises(TypeError):
        pickle.dumps(est)
    with pytest.raises(TypeError):
        copy.deepcopy(est)


def test_nan_features_follow_the_binning_rules():
    rng = np.random.default_rng(3)
    X = rng.normal(size=(200, 3))
    y = X[:, 0] + X[:, 1]
    X[::7, 0] = np.nan
    est = quarvo.CppQuarvoRegressor(plain_config(3)).fit(X, y)
    pred = est.predict(X)
    assert np.all(np.isfinite(pred))
