"""Missing values (NaN) in X, on the plain and the resampled path.

Each split learns where rows missing its feature go; a feature without
missing values in training sends NaN right. On data without NaN nothing
changes (the golden checksums cover that).
"""

import numpy as np
import pytest

import quarvo

PATHS = {"plain": {"d_geom_threshold": 100}, "resampled": {}}


def _config(path, **fields):
    cfg = quarvo.QuarvoConfig()
    cfg.n_rounds = 80
    for name, value in {**PATHS[path], **fields}.items():
        setattr(cfg, name, value)
    return cfg


def _base(n=1200, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 4))
    X[:, 3] = rng.integers(0, 2, size=n)  # a yes/no column
    y = np.sin(X[:, 0]) + X[:, 1] * 0.5 + 2.0 * X[:, 3] + 0.1 * rng.normal(size=n)
    return X, y, rng


def _mask(kind, X, rng):
    X = X.copy()
    if kind == "one column":
        X[rng.random(len(X)) < 0.2, 0] = np.nan
    elif kind == "several columns":
        X[rng.random(X.shape) < 0.15] = np.nan
    elif kind == "all columns, most cells":
        X[rng.random(X.shape) < 0.6] = np.nan
    elif kind == "an all-NaN column":
        X[:, 2] = np.nan
    elif kind == "the two-valued column":
        X[rng.random(len(X)) < 0.3, 3] = np.nan
    return X


KINDS = ["one column", "several columns", "all columns, most cells", "an all-NaN column", "the two-valued column"]


@pytest.mark.parametrize("path", sorted(PATHS))
@pytest.mark.parametrize("kind", KINDS)
def test_fits_and_predicts_with_missing_values(kind, path):
    X, y, rng = _base()
    X_nan = _mask(kind, X, rng)
    model = quarvo.CppQuarvoRegressor(_config(path)).fit(X_nan, y)
    pred = model.predict(X_nan)
    assert np.isfinite(pred).all()
    # Still learns from what is present: well below the spread of y.
    assert np.sqrt(np.mean((pred - y) ** 2)) < 0.8 * y.std()
    # Loaded from its state, the model sends missing values the same way.
    loaded = quarvo.CppQuarvoRegressor()
    loaded.import_state(model.export_state())
    np.testing.assert_array_equal(loaded.predict(X_nan), pred)
    # Deterministic, whatever the thread count.
    again = quarvo.CppQuarvoRegressor(_config(path, n_threads=3)).fit(X_nan, y)
    np.testing.assert_array_equal(again.predict(X_nan), pred)


@pytest.mark.parametrize("path", sorted(PATHS))
def test_nan_only_at_prediction_goes_right(path):
    X, y, _ = _base()
    model = quarvo.CppQuarvoRegressor(_config(path)).fit(X, y)
    X_new = X[:50].copy()
    X_new[:, 0] = np.nan
    # A feature without missing values in training sends NaN to the right:
    # the same leaf as a value above every threshold.
    X_big = X[:50].copy()
    X_big[:, 0] = 1e300
    np.testing.assert_array_equal(model.predict(X_new), model.predict(X_big))


@pytest.mark.parametrize("path", sorted(PATHS))
def test_classifier_with_missing_values(path):
    X, y, rng = _base(seed=3)
    labels = (y > np.median(y)).astype(np.float64)
    X_nan = _mask("several columns", X, rng)
    model = quarvo.CppQuarvoClassifier(_config(path)).fit(X_nan, labels)
    proba = model.predict_proba(X_nan)
    assert np.isfinite(proba).all()
    assert np.mean(model.predict(X_nan) == labels) > 0.75


def _missingness_carries_the_signal(n=3000, seed=5):
    # The target depends on whether x0 was recorded, not on its value: a
    # median fill hides that, a learned missing direction keeps it.
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 3))
    missing = rng.random(n) < 0.3
    y = np.where(missing, 3.0, 0.0) + 0.3 * X[:, 1] + 0.1 * rng.normal(size=n)
    X[missing, 0] = np.nan
    return X, y


@pytest.mark.parametrize("path", sorted(PATHS))
def test_native_handling_beats_median_imputation_when_missingness_is_the_signal(path):
    X, y = _missingness_carries_the_signal()
    X_test, y_test = _missingness_carries_the_signal(seed=6)
    native = quarvo.CppQuarvoRegressor(_config(path)).fit(X, y)
    medians = np.nanmedian(X, axis=0)
    fill = lambda A: np.where(np.isnan(A), medians, A)  # noqa: E731
    imputed = quarvo.CppQuarvoRegressor(_config(path)).fit(fill(X), y)
    rmse_native = np.sqrt(np.mean((native.predict(X_test) - y_test) ** 2))
    rmse_imputed = np.sqrt(np.mean((imputed.predict(fill(X_test)) - y_test) ** 2))
    assert rmse_native < 0.5 * rmse_imputed, (rmse_native, rmse_imputed)
    assert rmse_native < 0.3


def test_a_split_learns_to_send_missing_rows_left():
    # Missing rows look like the low values: one split must put them left.
    rng = np.random.default_rng(1)
    x = rng.uniform(0, 10, size=400)
    y = np.where(x < 5, 0.0, 10.0)
    x[rng.random(400) < 0.25] = np.nan
    y[np.isnan(x)] = 0.0
    cfg = _config("plain", n_rounds=1, max_depth=1, learning_rate=1.0)
    model = quarvo.CppQuarvoRegressor(cfg).fit(x[:, None], y)
    low, high, missing = model.predict(np.array([[1.0], [9.0], [np.nan]]))
    assert missing == low != high


@pytest.mark.parametrize(
    "X, y, fields, message",
    [
        (np.array([[1.0, np.inf]] * 6), np.arange(6.0), {}, "X must not contain infinity"),
        (np.ones((6, 2)), np.array([0, 1, np.nan, 0, 1, 0.0]), {}, "y must be finite"),
    ],
)
def test_resampled_path_refusals(X, y, fields, message):
    with pytest.raises(ValueError, match=message):
        quarvo.CppQuarvoRegressor(_config("resampled", **fields)).fit(X, y)


def test_estimators_accept_nan_and_refuse_infinity():
    sklearn = pytest.importorskip("sklearn")  # noqa: F841
    X, y, rng = _base(n=400)
    X_nan = _mask("several columns", X, rng)
    reg = quarvo.QuarvoRegressor(n_rounds=30).fit(X_nan, y)
    assert np.isfinite(reg.predict(X_nan)).all()
    clf = quarvo.QuarvoClassifier(n_rounds=30).fit(X_nan, y > 0)
    assert np.allclose(clf.predict_proba(X_nan).sum(axis=1), 1.0)
    X_inf = X.copy()
    X_inf[0, 0] = np.inf
    with pytest.raises(ValueError, match="X contains infinity"):
        reg.predict(X_inf)
