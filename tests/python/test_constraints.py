"""Monotonic and interaction constraints: guarantees checked on every row of
a grid, the forms scikit-learn users pass, refusals, and the unconstrained
model unchanged."""

import pickle

import numpy as np
import pytest

pytest.importorskip("sklearn")

import quarvo
from quarvo import QuarvoClassifier, QuarvoRegressor

PATHS = {"plain": {"d_geom_threshold": 10}, "resampled": {"d_geom_threshold": 0, "min_train_samples": 600}}


def noisy_table(seed, n=400, d=4, nan_share=0.1):
    """A target rising in column 0 and falling in column 1, with noise that
    breaks both locally, and NaN in every column."""
    rng = np.random.default_rng(seed)
    X = rng.uniform(-1, 1, size=(n, d))
    y = 2 * X[:, 0] - np.sin(2 * X[:, 1]) + X[:, 2] * X[:, d - 1] + 0.8 * rng.normal(size=n)
    X[rng.uniform(size=X.shape) < nan_share] = np.nan
    return X, y


def grid_outputs(predict, base_rows, column, grid):
    """Predictions along `grid` in `column` for each base row, NaN first: shape (rows, 1 + grid)."""
    values = np.concatenate([[np.nan], grid])
    rows = np.repeat(base_rows, values.size, axis=0)
    rows[:, column] = np.tile(values, base_rows.shape[0])
    return predict(rows).reshape(base_rows.shape[0], values.size)


def assert_monotone(outputs, direction):
    steps = np.diff(outputs, axis=1) * direction
    assert steps.min() >= 0.0, f"{np.sum(steps < 0)} steps against direction {direction}"


# Seeded table of cases: (estimator, loss settings, path, seed).
CASES = [
    (QuarvoRegressor, {}, "plain", 0),
    (QuarvoRegressor, {}, "resampled", 1),
    (QuarvoRegressor, {"loss": "absolute_error"}, "plain", 2),
    (QuarvoRegressor, {"loss": "quantile", "quantile": 0.8}, "resampled", 3),
    (QuarvoRegressor, {"loss": "huber"}, "plain", 4),
    (QuarvoRegressor, {"loss": "poisson"}, "resampled", 5),
    (QuarvoRegressor, {"loss": "gamma"}, "plain", 6),
    (QuarvoRegressor, {"loss": "tweedie"}, "resampled", 7),
    (QuarvoClassifier, {}, "plain", 8),
    (QuarvoClassifier, {}, "resampled", 9),
]


@pytest.mark.parametrize("cls, loss, path, seed", CASES)
def test_monotonic_constraints_hold_on_every_row(cls, loss, path, seed):
    X, y = noisy_table(seed)
    if cls is QuarvoClassifier:
        y = (y > np.median(y)).astype(int)
    elif loss.get("loss") in ("poisson", "tweedie"):
        y = np.floor(np.exp(y / 2))
    elif loss.get("loss") == "gamma":
        y = np.exp(y / 2)
    model = cls(n_rounds=60, monotonic_cst=[1, -1, 0, 0], **loss, **PATHS[path]).fit(X, y)
    predict = model.predict if cls is QuarvoRegressor else (lambda rows: model.predict_proba(rows)[:, 1])
    rng = np.random.default_rng(100 + seed)
    base = rng.uniform(-1.2, 1.2, size=(40, 4))
    base[rng.uniform(size=base.shape) < 0.15] = np.nan
    grid = np.linspace(-1.5, 1.5, 301)
    assert_monotone(grid_outputs(predict, base, 0, grid), +1)
    assert_monotone(grid_outputs(predict, base, 1, grid), -1)
    # The constraint binds: the unconstrained model breaks it on this noise.
    free = cls(n_rounds=60, **loss, **PATHS[path]).fit(X, y)
    free_predict = free.predict if cls is QuarvoRegressor else (lambda rows: free.predict_proba(rows)[:, 1])
    assert np.diff(grid_outputs(free_predict, base, 0, grid), axis=1).min() < 0


hypothesis = pytest.importorskip("hypothesis")
from hypothesis import given, settings, strategies as st  # noqa: E402


@settings(max_examples=15, deadline=None, database=None)
@given(seed=st.integers(0, 10_000), direction=st.sampled_from([-1, 1]), column=st.integers(0, 2),
       resampled=st.booleans(), nan_share=st.sampled_from([0.0, 0.2]))
def test_monotonic_property_on_random_tables(seed, direction, column, resampled, nan_share):
    X, y = noisy_table(seed, n=250, d=3, nan_share=nan_share)
    cst = [0, 0, 0]
    cst[column] = direction
    model = QuarvoRegressor(n_rounds=30, monotonic_cst=cst, **PATHS["resampled" if resampled else "plain"]).fit(X, y)
    base = np.random.default_rng(seed + 1).uniform(-1, 1, size=(10, 3))
    assert_monotone(grid_outputs(model.predict, base, column, np.linspace(-1.2, 1.2, 97)), direction)


@pytest.mark.parametrize("path", sorted(PATHS))
def test_interaction_sets_make_the_model_additive(path):
    rng = np.random.default_rng(11)
    X = rng.uniform(-1, 1, size=(500, 4))
    y = X[:, 0] * X[:, 1] + X[:, 2] * X[:, 3] + X[:, 0] * X[:, 2] + 0.1 * rng.normal(size=500)
    model = QuarvoRegressor(n_rounds=80, interaction_cst=[[0, 1], [2, 3]], **PATHS[path]).fit(X, y)
    # Mixed second differences across the two sets vanish: f = g(x0, x1) + h(x2, x3).
    base = rng.uniform(-1, 1, size=(50, 4))
    for i, j in ((0, 2), (0, 3), (1, 2), (1, 3)):
        a, b = base.copy(), base.copy()
        a[:, i] = -0.7
        b[:, i] = 0.6
        a2, b2 = a.copy(), b.copy()
        a2[:, j] = 0.8
        b2[:, j] = 0.8
        a[:, j] = -0.5
        b[:, j] = -0.5
        mixed = model.predict(b2) - model.predict(b) - model.predict(a2) + model.predict(a)
        assert np.max(np.abs(mixed)) <= 1e-9, (i, j)
    # Within a set, interactions are learned.
    free = QuarvoRegressor(n_rounds=80, **PATHS[path]).fit(X, y)
    a, b = base.copy(), base.copy()
    a[:, 0], b[:, 0] = -0.7, 0.6
    a2, b2 = a.copy(), b.copy()
    a2[:, 2] = b2[:, 2] = 0.8
    a[:, 2] = b[:, 2] = -0.5
    assert np.max(np.abs(free.predict(b2) - free.predict(b) - free.predict(a2) + free.predict(a))) > 1e-3


def test_constraint_forms_and_columns_by_name():
    pd = pytest.importorskip("pandas")
    X, y = noisy_table(3, nan_share=0.0)
    frame = pd.DataFrame(X, columns=["debt", "income", "age", "tenure"])
    by_name = QuarvoRegressor(n_rounds=30, monotonic_cst={"debt": 1, "income": -1},
                              interaction_cst=[["debt", "income"], ["age"]]).fit(frame, y)
    by_index = QuarvoRegressor(n_rounds=30, monotonic_cst=[1, -1, 0, 0], interaction_cst=[[0, 1], [2]]).fit(X, y)
    np.testing.assert_array_equal(by_name.predict(frame), by_index.predict(X))
    by_dict_index = QuarvoRegressor(n_rounds=30, monotonic_cst={0: 1, 1: -1}, interaction_cst=[(0, 1), (2,)]).fit(X, y)
    np.testing.assert_array_equal(by_dict_index.predict(X), by_index.predict(X))
    # 'no_interactions': a sum of one-column functions; 'pairwise': every pair allowed.
    for form in ("no_interactions", "pairwise"):
        assert np.all(np.isfinite(QuarvoRegressor(n_rounds=20, interaction_cst=form).fit(X, y).predict(X)))
    # The constraints travel with the saved model.
    again = pickle.loads(pickle.dumps(by_name))
    np.testing.assert_array_equal(again.predict(frame), by_name.predict(frame))
    assert list(again.engine_.export_state()) == list(by_name.engine_.export_state())


@pytest.mark.parametrize("path", sorted(PATHS))
@pytest.mark.parametrize("cls", [QuarvoRegressor, QuarvoClassifier])
def test_no_constraint_is_the_unconstrained_model(cls, path):
    X, y = noisy_table(12)
    if cls is QuarvoClassifier:
        y = (y > 0).astype(int)
    plain = cls(n_rounds=40, **PATHS[path]).fit(X, y).predict(X)
    for params in ({"monotonic_cst": [0, 0, 0, 0]}, {"monotonic_cst": {}}, {"interaction_cst": []},
                   {"monotonic_cst": None, "interaction_cst": None}):
        for n_jobs in (1, 2):
            got = cls(n_rounds=40, n_jobs=n_jobs, **params, **PATHS[path]).fit(X, y).predict(X)
            np.testing.assert_array_equal(got, plain, err_msg=str(params))


@pytest.mark.parametrize(
    "params, message",
    [
        ({"monotonic_cst": [1, 0]}, r"monotonic_cst has shape \(2,\), but X has 4 columns"),
        ({"monotonic_cst": [2, 0, 0, 0]}, r"monotonic_cst values must be -1, 0 or 1"),
        ({"monotonic_cst": {"debt": 1}}, r"monotonic_cst names column 'debt', but X had no column names"),
        ({"monotonic_cst": {7: 1}}, r"monotonic_cst names column index 7, but X has 4 columns"),
        ({"monotonic_cst": {0: 3}}, r"monotonic_cst values must be -1, 0 or 1, got 3"),
        ({"interaction_cst": [[0, 9]]}, r"interaction_cst names column index 9, but X has 4 columns"),
        ({"interaction_cst": "all"}, r"interaction_cst must be None, 'pairwise', 'no_interactions'"),
        ({"interaction_cst": [0, 1]}, r"interaction_cst must be a sequence of sets of columns; 0 is not a set"),
        ({"interaction_cst": [["a"]]}, r"interaction_cst names column 'a', but X had no column names"),
    ],
)
def test_refusals(params, message):
    X, y = noisy_table(0, nan_share=0.0)
    with pytest.raises(ValueError, match=message):
        QuarvoRegressor(n_rounds=3, **params).fit(X, y)


def test_refusals_that_need_the_classes_or_the_column_kinds():
    pd = pytest.importorskip("pandas")
    X, y = noisy_table(0, nan_share=0.0)
    with pytest.raises(ValueError, match=r"monotonic_cst is not supported for more than two classes"):
        QuarvoClassifier(n_rounds=3, monotonic_cst=[1, 0, 0, 0]).fit(X, np.digitize(y, [-1, 1]))
    frame = pd.DataFrame({"colour": pd.Categorical(["red", "blue"] * 200), "x": X[:, 0]})
    with pytest.raises(ValueError, match=r"monotonic_cst constrains categorical column\(s\) \['colour'\]"):
        QuarvoRegressor(n_rounds=3, monotonic_cst={"colour": 1}).fit(frame, y)
    # The engine checks what it is handed as well.
    cfg = quarvo.QuarvoConfig()
    cfg.monotonic_cst = [1, 0]
    with pytest.raises(ValueError, match=r"monotonic_cst has 2 entries but X has 4 columns"):
        quarvo.CppQuarvoRegressor(cfg).fit(X, y)
