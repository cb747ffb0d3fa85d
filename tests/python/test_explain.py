"""Explanations: TreeSHAP contributions and interaction values, the trees as a
table, and the agreement of both with an independent TreeSHAP (the shap
package) on the same trees."""

import pathlib

import numpy as np
import pytest

pytest.importorskip("sklearn")
pd = pytest.importorskip("pandas")

import quarvo
from quarvo import QuarvoClassifier, QuarvoRegressor

DATA = pathlib.Path(__file__).parent / "data"

# Plain boosting (no resampling) and the resampled path.
PLAIN = {"n_rounds": 40, "d_geom_threshold": 100}
RESAMPLED = {"n_rounds": 40, "d_geom_threshold": 0, "refit_interval": 10}


def _data(n=400, d=5, seed=0, missing=0.0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, d))
    y = np.sin(2 * X[:, 0]) + X[:, 1] * X[:, 2] + 0.5 * X[:, 3] ** 2 + 0.1 * rng.normal(size=n)
    if missing:
        mask = rng.random(X.shape) < missing
        y = y + 1.5 * mask[:, 1]  # informative missingness: some splits send NaN left
        X[mask] = np.nan
    return X, y


def _labels(y, k):
    return np.digitize(y, np.quantile(y, np.linspace(0, 1, k + 1)[1:-1]))


def _raw(model, X):
    return model.decision_function(X) if hasattr(model, "classes_") else model.predict(X)


# ------------------------------------------------------------ the shap package
def _shap_models(model):
    """One dict model for shap's TreeExplainer per score column, from the tree table."""
    table = model.trees_to_dataframe()
    base = table.attrs["base_score"]
    models = []
    for k, base_k in enumerate(base):
        trees = []
        for _, t in table[table["output"] == k].groupby("tree", sort=True):
            leaf = t["left"].to_numpy() < 0
            left = t["left"].to_numpy()
            right = t["right"].to_numpy()
            trees.append({
                "children_left": left.astype(np.int32),
                "children_right": right.astype(np.int32),
                "children_default": np.where(leaf, -1, np.where(t["missing_left"].to_numpy(), left, right))
                .astype(np.int32),
                "features": np.where(leaf, -2, t["feature_index"].to_numpy()).astype(np.int32),
                "thresholds": np.where(leaf, 0.0, t["threshold"].to_numpy()).astype(np.float64),
                "values": t["value"].to_numpy(dtype=np.float64).reshape(-1, 1),
                "node_sample_weight": t["cover"].to_numpy(dtype=np.float64),
            })
        models.append({"trees": trees, "base_offset": base_k, "tree_output": "raw_value",
                       "input_dtype": np.float64, "internal_dtype": np.float64})
    return models


def _max_difference_from_shap(model, X):
    """Largest absolute difference from shap's contributions, interactions and expected values."""
    shap = pytest.importorskip("shap")
    ours = model.predict(X, pred_contrib=True)
    inter = model.predict(X, pred_interactions=True)
    if ours.ndim == 2:
        ours = ours[:, None, :]
        inter = inter[:, None]
    worst = 0.0
    for k, dict_model in enumerate(_shap_models(model)):
        explainer = shap.TreeExplainer(dict_model)
        values = np.asarray(explainer.shap_values(X, check_additivity=False))
        expected = float(np.ravel(explainer.expected_value)[0])
        interactions = np.asarray(explainer.shap_interaction_values(X))
        d = X.shape[1]
        worst = max(worst, np.abs(values - ours[:, k, :d]).max(), np.abs(expected - ours[:, k, d]).max(),
                    np.abs(interactions - inter[:, k, :d, :d]).max(), np.abs(expected - inter[:, k, d, d]).max())
    return worst


CASES = {
    "plain": (QuarvoRegressor, PLAIN, 0.0, None),
    "resampled": (QuarvoRegressor, RESAMPLED, 0.0, None),
    "nan plain": (QuarvoRegressor, PLAIN, 0.15, None),
    "nan resampled": (QuarvoRegressor, RESAMPLED, 0.15, None),
    "classifier": (QuarvoClassifier, RESAMPLED, 0.1, 2),
    "multiclass": (QuarvoClassifier, PLAIN, 0.1, 3),
    "deep": (QuarvoRegressor, {**PLAIN, "max_depth": 8, "n_rounds": 10, "min_samples_leaf": 2}, 0.1, None),
}


def _fitted(case):
    cls, params, missing, classes = CASES[case]
    X, y = _data(missing=missing)
    if classes:
        y = _labels(y, classes)
    return cls(**params).fit(X, y), X


@pytest.mark.parametrize("case", list(CASES))
def test_contributions_sum_to_the_raw_score(case):
    model, X = _fitted(case)
    contrib = model.predict(X, pred_contrib=True)
    d = X.shape[1]
    raw = _raw(model, X)
    if raw.ndim == 2:
        assert contrib.shape == (X.shape[0], raw.shape[1], d + 1)
    else:
        assert contrib.shape == (X.shape[0], d + 1)
    np.testing.assert_allclose(contrib.sum(-1), raw, rtol=0, atol=1e-10)
    # The last column is the expected value, the same for every row.
    assert np.ptp(contrib[..., d], axis=0).max() == 0.0


@pytest.mark.parametrize("case", list(CASES))
def test_interaction_rows_sum_to_the_contributions(case):
    model, X = _fitted(case)
    X = X[:60]
    contrib = model.predict(X, pred_contrib=True)
    inter = model.predict(X, pred_interactions=True)
    assert inter.shape == contrib.shape + (X.shape[1] + 1,)
    np.testing.assert_allclose(inter.sum(-1), contrib, rtol=0, atol=1e-10)
    np.testing.assert_allclose(inter, np.swapaxes(inter, -1, -2), rtol=0, atol=1e-12)


@pytest.mark.parametrize("case", list(CASES))
def test_agrees_with_shap(case):
    model, X = _fitted(case)
    assert _max_difference_from_shap(model, X[:80]) <= 1e-9


def test_categorical_column_gets_its_own_contribution():
    rng = np.random.default_rng(3)
    n = 300
    X = pd.DataFrame({"colour": pd.Categorical(rng.choice(["red", "green", "blue"], n)),
                      "size": rng.normal(size=n)})
    y = (X["colour"] == "red") * 2.0 + X["size"]
    model = QuarvoRegressor(**PLAIN).fit(X, y)
    contrib = model.predict(X, pred_contrib=True)
    assert contrib.shape == (n, 3)
    np.testing.assert_allclose(contrib.sum(1), model.predict(X), rtol=0, atol=1e-10)
    red = (X["colour"] == "red").to_numpy()
    assert contrib[red, 0].min() > 0 > contrib[~red, 0].max()


def _categorical_frame(n=500, seed=11):
    rng = np.random.default_rng(seed)
    levels = rng.integers(0, 12, size=n)
    effects = rng.normal(size=12)
    X = pd.DataFrame({"level": pd.Categorical(levels, categories=range(12)), "a": rng.normal(size=n),
                      "shade": pd.Categorical(rng.choice(["dark", "light", "pale", "deep"], n)),
                      "b": rng.normal(size=n)})
    y = effects[levels] + X["a"] + 0.5 * X["b"] ** 2 + (X["shade"] == "pale") + 0.1 * rng.normal(size=n)
    X.loc[rng.random(n) < 0.1, "level"] = np.nan
    return X, y.to_numpy()


def _row_as_thresholds(model, table, codes, i):
    """shap dict models (one per score column) whose trees send row i where the model's trees send it, with
    every category set replaced by a threshold on that row's value 0: path-dependent TreeSHAP reads only
    the row's own branch at each node and the covers, so row i's values are the model's."""
    row = codes[i].copy()
    categorical = np.asarray(model.is_categorical_)
    row[categorical & ~np.isnan(row)] = 0.0
    thresholds = table["threshold"].to_numpy(dtype=np.float64).copy()
    for v, values in enumerate(table["categories"]):
        if values is None:
            continue
        j = int(table["feature_index"].iat[v])
        x = codes[i, j]
        if np.isnan(x):
            continue  # NaN follows missing_left either way
        sent_left = model.categories_[j][int(x)] in values
        thresholds[v] = 0.5 if sent_left else -0.5
    return table.assign(threshold=thresholds), row


def test_categorical_splits_agree_with_shap():
    shap = pytest.importorskip("shap")
    X, y = _categorical_frame()
    model = QuarvoRegressor(n_rounds=15, max_depth=4, random_state=0).fit(X, y)
    table = model.trees_to_dataframe()
    assert table["categories"].notna().sum() >= 5  # the trees do split by sets
    codes = np.column_stack([X[c].cat.codes.replace(-1, np.nan).to_numpy(dtype=np.float64)
                             if c in ("level", "shade") else X[c].to_numpy(dtype=np.float64) for c in X.columns])
    rows = range(0, 40)
    ours = model.predict(X.iloc[list(rows)], pred_contrib=True)
    inter = model.predict(X.iloc[list(rows)], pred_interactions=True)
    d = X.shape[1]
    worst = 0.0
    for k, i in enumerate(rows):
        rewritten, row = _row_as_thresholds(model, table, codes, i)

        class Rewritten:  # what _shap_models reads of a model
            def trees_to_dataframe(self, table=rewritten):
                return table

        rewritten.attrs["base_score"] = table.attrs["base_score"]
        explainer = shap.TreeExplainer(_shap_models(Rewritten())[0])
        values = np.asarray(explainer.shap_values(row[None, :], check_additivity=False))[0]
        interactions = np.asarray(explainer.shap_interaction_values(row[None, :]))[0]
        worst = max(worst, np.abs(values - ours[k, :d]).max(), np.abs(interactions - inter[k, :d, :d]).max())
    assert worst <= 1e-9


@pytest.mark.parametrize("case", ["plain", "multiclass"])
def test_identical_at_every_thread_count(case):
    # The fit is the same at every thread count; the predictions run on n_jobs threads.
    cls, params, missing, classes = CASES[case]
    X, y = _data(missing=missing)
    if classes:
        y = _labels(y, classes)
    rows = np.tile(X, (8, 1))  # enough rows for several threads
    results = []
    for n_jobs in (1, 2, 3):
        model = cls(**params, n_jobs=n_jobs).fit(X, y)
        results.append((model.predict(rows, pred_contrib=True), model.predict(rows[:300], pred_interactions=True)))
    for contrib, inter in results[1:]:
        np.testing.assert_array_equal(contrib, results[0][0])
        np.testing.assert_array_equal(inter, results[0][1])


def test_engine_classes_explain_too(regression_data):
    X, y = regression_data
    cfg = quarvo.QuarvoConfig()
    cfg.n_rounds = 30
    engine = quarvo.CppQuarvoRegressor(cfg).fit(X, y)
    contrib = engine.predict(X, pred_contrib=True)
    np.testing.assert_allclose(contrib.sum(1), engine.predict(X), rtol=0, atol=1e-10)
    with pytest.raises(ValueError, match="not both"):
        QuarvoRegressor(**PLAIN).fit(X, y).predict(X, pred_contrib=True, pred_interactions=True)
    with pytest.raises(ValueError, match="cannot both"):
        engine.predict(X, pred_contrib=True, pred_interactions=True)


def test_models_saved_without_covers_refuse_to_explain():
    engine = quarvo.CppQuarvoRegressor()
    engine.import_state((DATA / "state_v2_regressor.bin").read_bytes())
    X = np.load(DATA / "state_v2_X.npy")
    with pytest.raises(ValueError, match="training cover"):
        engine.predict(X, pred_contrib=True)


@pytest.mark.parametrize("version", [3, 4])
@pytest.mark.parametrize("kind", ["regressor", "classifier", "multiclass"])
def test_states_before_version_5_explain_with_unknown_gains(kind, version):
    cls = quarvo.CppQuarvoRegressor if kind == "regressor" else quarvo.CppQuarvoClassifier
    engine = cls()
    engine.import_state((DATA / f"state_v{version}_{kind}.bin").read_bytes())
    X = np.load(DATA / f"state_v{version}_X.npy")
    raw = engine.predict_raw(X) if kind == "regressor" else engine.decision_function(X)
    contrib = engine.predict(X, pred_contrib=True)
    np.testing.assert_allclose(contrib.sum(-1), raw, rtol=0, atol=1e-10)
    table = engine.tree_table()
    assert np.isnan(table["gain"]).all()
    # Saved again (version 5), the gains stay unknown and the trees the same.
    again = cls()
    again.import_state(engine.export_state())
    np.testing.assert_array_equal(again.predict(X, pred_contrib=True), contrib)


# --------------------------------------------------------------- the table
def _walk(table, X, n_outputs):
    """Raw scores from a plain walk of the table: base score plus each tree's leaf value."""
    base = table.attrs["base_score"]
    out = np.tile(np.asarray(base, dtype=np.float64), (X.shape[0], 1))
    for t, nodes in table.groupby("tree", sort=True):
        nodes = nodes.set_index("node")
        left, right = nodes["left"].to_dict(), nodes["right"].to_dict()
        feature, threshold = nodes["feature_index"].to_dict(), nodes["threshold"].to_dict()
        missing_left, value = nodes["missing_left"].to_dict(), nodes["value"].to_dict()
        k = int(nodes["output"].iloc[0])
        for r in range(X.shape[0]):
            v = 0
            while left[v] != -1:
                x = X[r, feature[v]]
                v = left[v] if (missing_left[v] if np.isnan(x) else x <= threshold[v]) else right[v]
            out[r, k] += value[v]
    return out if n_outputs > 1 else out[:, 0]


@pytest.mark.parametrize("case", ["plain", "nan resampled", "classifier", "multiclass"])
def test_a_walk_of_the_table_reproduces_predict(case):
    model, X = _fitted(case)
    table = model.trees_to_dataframe()
    raw = _raw(model, X[:100])
    np.testing.assert_array_equal(_walk(table, X[:100], 1 if raw.ndim == 1 else raw.shape[1]), raw)


def test_table_columns_and_names():
    X, y = _data(missing=0.1)
    frame = pd.DataFrame(X, columns=[f"f{j}" for j in range(X.shape[1])])
    model = QuarvoRegressor(**PLAIN).fit(frame, y)
    table = model.trees_to_dataframe()
    assert list(table.columns) == ["tree", "node", "left", "right", "missing_left", "feature", "feature_index",
                                   "threshold", "categories", "value", "cover", "gain", "output"]
    assert table["categories"].isna().all()  # no categorical column
    assert table["tree"].nunique() == model.n_iter_
    leaves = table["left"] == -1
    assert (table.loc[leaves, "right"] == -1).all() and table.loc[leaves, "feature"].isna().all()
    assert table.loc[~leaves, "feature"].isin(frame.columns).all()
    np.testing.assert_array_equal(table.loc[~leaves, "feature"].map(lambda s: int(s[1:])),
                                  table.loc[~leaves, "feature_index"])
    assert (table.loc[~leaves, "gain"] > 0).all() and table.loc[leaves, "gain"].isna().all()
    assert table.loc[~leaves, "missing_left"].any()
    # Covers add up: a node's cover is the sum of its children's.
    for _, nodes in table.groupby("tree"):
        cover = nodes.set_index("node")["cover"]
        for _, n in nodes[nodes["left"] >= 0].iterrows():
            assert cover[n["left"]] + cover[n["right"]] == n["cover"]
    # Without names: x0, x1, ...
    plain = QuarvoRegressor(**PLAIN).fit(X, y).trees_to_dataframe()
    assert set(plain["feature"].dropna()) <= {f"x{j}" for j in range(X.shape[1])}
    # Split gains survive saving.
    import pickle

    again = pickle.loads(pickle.dumps(model)).trees_to_dataframe()
    pd.testing.assert_frame_equal(again, table)


def test_multiclass_trees_are_stored_class_by_class():
    model, _ = _fitted("multiclass")
    table = model.trees_to_dataframe()
    per_tree = table.groupby("tree")["output"].first()
    np.testing.assert_array_equal(per_tree.to_numpy(), per_tree.index.to_numpy() % 3)


@pytest.mark.parametrize("loss", ["absolute_error", "quantile", "huber", "poisson", "gamma", "tweedie"])
@pytest.mark.parametrize("params", [PLAIN, RESAMPLED], ids=["plain", "resampled"])
def test_other_losses_explain_their_raw_score(loss, params):
    # Identity-link losses: the rows sum to predict; log-link losses: to the
    # raw score, the log of predict (engine_.predict_raw).
    X, y = _data(missing=0.1)
    if loss in ("poisson", "gamma", "tweedie"):
        y = np.exp(0.5 * (y - y.mean()) / y.std())
    model = QuarvoRegressor(loss=loss, **params).fit(X, y)
    contrib = model.predict(X, pred_contrib=True)
    raw = model.engine_.predict_raw(X)
    np.testing.assert_allclose(contrib.sum(1), raw, rtol=0, atol=1e-10)
    if loss in ("poisson", "gamma", "tweedie"):
        np.testing.assert_allclose(np.exp(contrib.sum(1)), model.predict(X), rtol=1e-12)
    else:
        np.testing.assert_allclose(contrib.sum(1), model.predict(X), rtol=0, atol=1e-10)
    assert _max_difference_from_shap(model, X[:40]) <= 1e-9
    table = model.trees_to_dataframe()
    np.testing.assert_array_equal(_walk(table, X[:50], 1), raw[:50])
