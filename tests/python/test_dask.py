"""Dask estimators: the seeded row draw, fitting from a cluster, lazy predictions."""

import importlib
import pickle
import sys

import numpy as np
import pytest

pytest.importorskip("distributed", exc_type=ModuleNotFoundError)
pd = pytest.importorskip("pandas")

import dask  # noqa: E402
import dask.array as da  # noqa: E402
import dask.bag as db  # noqa: E402
import dask.dataframe as dd  # noqa: E402
from distributed import Client, LocalCluster  # noqa: E402
from sklearn.base import clone  # noqa: E402
from sklearn.exceptions import NotFittedError  # noqa: E402

import quarvo.dask as qd  # noqa: E402
from quarvo import QuarvoClassifier, QuarvoRegressor  # noqa: E402
from quarvo.dask import DaskQuarvoClassifier, DaskQuarvoRegressor, draw_positions  # noqa: E402

N_ROWS, CAP, SEED = 400, 150, 7
# Plain boosting on the rows (d_geom_threshold above the column count) keeps
# the fits quick; one case below covers the resampled path.
PARAMS = {"n_rounds": 20, "d_geom_threshold": 8, "min_samples_leaf": 3, "max_resample_n": CAP, "random_state": SEED}
IN_MEMORY = {DaskQuarvoRegressor: QuarvoRegressor, DaskQuarvoClassifier: QuarvoClassifier}


@pytest.fixture(scope="module")
def client():
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None) as cluster:
        with Client(cluster) as c:
            yield c


def undrawn(count):
    """The first ``count`` row positions the cap (N_ROWS -> CAP, SEED) leaves out."""
    drawn = set(draw_positions(N_ROWS, CAP, SEED).tolist())
    return [i for i in range(N_ROWS) if i not in drawn][:count]


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(3)
    X = rng.normal(size=(N_ROWS, 5))
    y = np.sin(2 * X[:, 0]) + X[:, 1] * X[:, 2] + 0.1 * rng.normal(size=N_ROWS)
    labels = np.where(X[:, 0] + 0.5 * X[:, 3] > 0, "yes", "no")
    # Rare values placed only on rows the cap leaves out: the drawn rows miss
    # them, the whole collection does not.
    rare = undrawn(3)
    colour = rng.choice(["blue", "green", "red"], size=N_ROWS).astype(object)
    colour[rare[0]] = "amber"  # sorts first: missing it would shift every code
    one_drawn_class = np.zeros(N_ROWS, dtype=np.int64)
    one_drawn_class[rare] = 1
    three_classes = labels.copy().astype(object)
    three_classes[rare[0]] = "maybe"
    nan_labels = (labels == "yes").astype(np.float64)
    nan_labels[rare[0]] = np.nan
    frame = pd.DataFrame(X[:, :4], columns=["a", "b", "c", "d"]).assign(colour=colour)
    return {
        "X": X, "y": y, "labels": labels, "frame": frame, "one_drawn_class": one_drawn_class,
        "three_classes": three_classes, "nan_labels": nan_labels,
    }


def dask_array(values, rows=90, cols=None):
    chunks = (rows,) if values.ndim == 1 else (rows, cols or values.shape[1])
    return da.from_array(values, chunks=chunks)


def dask_frame(values, npartitions=4):
    return dd.from_pandas(values, npartitions=npartitions, sort=False)


def with_early_stopping(params, early_stopping):
    if early_stopping:
        if "early_stopping" not in QuarvoRegressor().get_params():
            pytest.skip("the in-memory estimators have no early stopping yet")
        return {**params, "early_stopping": True}
    return params


def assert_same_fit(est, ref):
    """Same engine state and the same value for every fitted attribute."""
    fitted = [k for k in vars(ref) if k.endswith("_") and not k.startswith("_")]
    assert fitted and set(fitted) <= set(vars(est))
    for name in fitted:
        mine, theirs = getattr(est, name), getattr(ref, name)
        if name == "engine_":
            assert mine.export_state() == theirs.export_state()
        elif name == "categories_":
            assert len(mine) == len(theirs)
            for a, b in zip(mine, theirs):
                assert (a is None and b is None) or (a.dtype == b.dtype and np.array_equal(a, b)), name
        else:
            assert np.asarray(mine).dtype == np.asarray(theirs).dtype, name
            assert np.array_equal(mine, theirs), name


# --------------------------------------------------------------------- draw
@pytest.mark.parametrize(
    "n, m, seed",
    [(50, 10, 42), (50, 49, -1), (200, 37, -(2**31)), (300, 299, 2**31 - 1), (7, 2, 0), (120, 60, -12345)],
)
def test_draw_replays_the_engine_row_cap(n, m, seed):
    rng = np.random.default_rng(n)
    X = rng.normal(size=(n, 3))
    y = X[:, 0] + rng.normal(size=n)
    params = {"n_rounds": 10, "d_geom_threshold": 3, "min_samples_leaf": 1, "random_state": seed}
    capped = QuarvoRegressor(max_resample_n=m, **params).fit(X, y)
    rows = draw_positions(n, m, seed)
    assert sorted(set(rows.tolist())) == sorted(rows.tolist()) and 0 <= rows.min() and rows.max() < n
    uncapped = QuarvoRegressor(**params).fit(X[rows], y[rows])
    assert np.array_equal(capped.predict(X), uncapped.predict(X))
    # With the cap kept, the drawn rows alone give the very same saved model.
    same = QuarvoRegressor(max_resample_n=m, **params).fit(X[rows], y[rows])
    assert same.engine_.export_state() == capped.engine_.export_state()


def test_draw_holds_only_the_drawn_rows():
    # A permutation of 10^15 rows could not be materialised.
    rows = draw_positions(10**15, 2000, 11)
    assert rows.dtype == np.int64 and np.unique(rows).size == 2000
    assert rows.min() >= 0 and rows.max() < 10**15
    assert sorted(draw_positions(10, 10, 3).tolist()) == list(range(10))


def assert_same_trees(est, ref):
    """A fit on the workers (exact sums) against the in-memory fit (row-order sums): the same split at every
    node whose split gains more than rounding noise (a node whose rows all have one gradient gains 0, and
    which boundary wins there is decided by the last bits of the sums), raw scores equal up to their last
    bits, and the other fitted attributes equal."""
    a, b = est.trees_to_dataframe(), ref.trees_to_dataframe()
    both = a.merge(b, on=["tree", "node"], suffixes=("", "_ref"))
    tol = 1e-9 * max(1.0, float(np.nanmax(b["gain"])))
    real = (both["gain"] > tol) & (both["gain_ref"] > tol)
    assert real.sum() > 0.5 * both["gain_ref"].notna().sum()
    for column in ("feature", "threshold", "missing_left"):
        assert (both.loc[real, column] == both.loc[real, column + "_ref"]).all(), column
    np.testing.assert_allclose(both.loc[real, "gain"], both.loc[real, "gain_ref"], rtol=1e-9)
    X = np.random.default_rng(0).normal(size=(200, est.n_features_in_))
    scores = "decision_function" if hasattr(ref, "classes_") else "predict"
    np.testing.assert_allclose(getattr(est, scores)(X), getattr(ref, scores)(X), rtol=1e-9, atol=1e-12)
    loose = {"engine_", "feature_importances_", "distributed_report_"}
    for name in [k for k in vars(ref) if k.endswith("_") and not k.startswith("_") and k not in loose]:
        mine, theirs = getattr(est, name), getattr(ref, name)
        if name == "categories_":
            assert all(m is None for m in mine) and all(t is None for t in theirs)
        else:
            assert np.array_equal(np.asarray(mine), np.asarray(theirs)), name


# ---------------------------------------------------------------------- fit
FIT_CASES = {
    # id: (estimator, inputs from the data, parameter changes)
    "regressor, array in row and column chunks, y chunked otherwise": (
        DaskQuarvoRegressor, lambda d: (dask_array(d["X"], 90, 3), dask_array(d["y"], 70)), {}),
    "regressor, dataframe, resampled training set": (
        DaskQuarvoRegressor, lambda d: (dask_frame(d["frame"].drop(columns="colour")), dask_frame(pd.Series(d["y"]))),
        {"d_geom_threshold": 0}),
    "regressor, quantile loss": (
        DaskQuarvoRegressor, lambda d: (dask_array(d["X"], 90, 3), dask_array(d["y"], 70)),
        {"loss": "quantile", "quantile": 0.8}),
    "regressor, no cap": (
        DaskQuarvoRegressor, lambda d: (dask_array(d["X"]), dask_array(d["y"])), {"max_resample_n": -1}),
    "regressor, cap above the row count": (
        DaskQuarvoRegressor, lambda d: (dask_array(d["X"]), dask_array(d["y"])), {"max_resample_n": 10_000}),
    "regressor, dask X with in-memory y": (
        DaskQuarvoRegressor, lambda d: (dask_array(d["X"]), d["y"]), {}),
    "regressor, in-memory X as lists with dask y": (
        DaskQuarvoRegressor, lambda d: (d["X"].tolist(), dask_array(d["y"])), {}),
    "regressor, array of unknown chunk sizes": (
        DaskQuarvoRegressor, lambda d: (dask_frame(pd.DataFrame(d["X"])).to_dask_array(), dask_array(d["y"])), {}),
    "classifier, array, text labels": (
        DaskQuarvoClassifier, lambda d: (dask_array(d["X"]), dask_array(d["labels"])), {}),
    "classifier, dataframe, category missing from the drawn rows": (
        DaskQuarvoClassifier, lambda d: (dask_frame(d["frame"]), dask_frame(pd.Series(d["labels"]))), {}),
    "classifier, category column index on an array": (
        DaskQuarvoClassifier, lambda d: (dask_array(np.c_[d["X"], np.where(d["one_drawn_class"], -1.0, d["X"][:, 4] > 0)]),
                                         dask_array(d["labels"])), {"categorical_features": [5]}),
    "classifier, drawn rows of one class": (
        DaskQuarvoClassifier, lambda d: (dask_array(d["X"]), dask_array(d["one_drawn_class"])), {}),
    "classifier, a third class outside the drawn rows": (
        DaskQuarvoClassifier, lambda d: (dask_array(d["X"]), dask_frame(pd.Series(d["three_classes"]))), {}),
}


@pytest.mark.parametrize("early_stopping", [False, True], ids=["", "early stopping"])
@pytest.mark.parametrize("case", list(FIT_CASES))
def test_fit_equals_the_in_memory_fit_on_all_rows(client, data, case, early_stopping):
    cls, inputs, changes = FIT_CASES[case]
    params = with_early_stopping({**PARAMS, **changes}, early_stopping)
    X, y = inputs(data)
    est = cls(**params).fit(X, y)
    X_all, y_all = dask.compute(X, y)
    ref = IN_MEMORY[cls](**params).fit(X_all, y_all)
    if not hasattr(est, "distributed_report_"):
        assert_same_fit(est, ref)
        assert np.array_equal(est.predict(X_all), ref.predict(X_all))
    elif early_stopping:
        # Trained on the workers, whose held-out rows are drawn row by row from the rows' positions (the
        # same on any cluster), not by the in-memory draw: another model of about the same fit.
        assert est.score(X_all, y_all) > ref.score(X_all, y_all) - 0.05
    else:
        assert_same_trees(est, ref)


# ---------------------------------------------------------------- predict
@pytest.fixture(scope="module")
def fitted(data):
    """Per model kind: the Dask estimator, the in-memory one, and their training features."""
    frame = data["frame"]
    out = {}
    for name, cls, X, y in [
        ("regressor", DaskQuarvoRegressor, data["X"], data["y"]),
        ("classifier", DaskQuarvoClassifier, data["X"], data["labels"]),
        ("regressor on frames", DaskQuarvoRegressor, frame, data["y"]),
        ("classifier on frames", DaskQuarvoClassifier, frame, data["labels"]),
    ]:
        out[name] = (cls(**PARAMS).fit(X, y), IN_MEMORY[cls](**PARAMS).fit(X, y), X)
    return out


def with_empty_partitions(X):
    """A Dask DataFrame of the rows of X above the median of column 'a', its first partitions emptied."""
    ordered = X.sort_values("a")
    frame = dask_frame(ordered)
    cut = ordered["a"].median()
    return frame[frame["a"] > cut], ordered[ordered["a"] > cut]


PREDICT_INPUTS = {
    # id: (model kind, Dask collection and the in-memory rows it holds)
    "array with an empty chunk and split columns": (
        "", lambda X: (da.from_array(X, chunks=((100, 0, 150, 150), (3, 2))), X)),
    "dataframe with an empty partition": (
        " on frames", with_empty_partitions),
}


@pytest.mark.parametrize("inputs", list(PREDICT_INPUTS))
@pytest.mark.parametrize(
    "kind, method",
    [("regressor", "predict"), ("classifier", "predict"), ("classifier", "predict_proba"),
     ("classifier", "decision_function")],
)
def test_predictions_are_lazy_and_equal_the_in_memory_ones(client, fitted, kind, method, inputs):
    suffix, make = PREDICT_INPUTS[inputs]
    est, ref, X = fitted[kind + suffix]
    X_dask, X_rows = make(X)
    out = getattr(est, method)(X_dask)
    assert isinstance(out, da.Array)  # nothing computed yet
    expected = getattr(ref, method)(X_rows)
    computed = out.compute()
    assert computed.dtype == expected.dtype and np.array_equal(computed, expected)


@pytest.mark.parametrize("inputs", list(PREDICT_INPUTS))
@pytest.mark.parametrize("kind", ["regressor", "classifier"])
@pytest.mark.parametrize("flag", ["pred_contrib", "pred_interactions"])
def test_explanations_are_lazy_and_equal_the_in_memory_ones(client, fitted, kind, flag, inputs):
    suffix, make = PREDICT_INPUTS[inputs]
    est, ref, X = fitted[kind + suffix]
    X_dask, X_rows = make(X)
    out = est.predict(X_dask, **{flag: True})
    assert isinstance(out, da.Array)
    np.testing.assert_array_equal(out.compute(), ref.predict(X_rows, **{flag: True}))


def test_explanations_of_three_classes(client, data):
    frame = data["frame"]
    labels = np.digitize(data["y"], np.quantile(data["y"], [1 / 3, 2 / 3]))
    est = DaskQuarvoClassifier(**PARAMS).fit(frame, labels)
    ref = QuarvoClassifier(**PARAMS).fit(frame, labels)
    X_dask, X_rows = with_empty_partitions(frame)
    for flag in ("pred_contrib", "pred_interactions"):
        out = est.predict(X_dask, **{flag: True}).compute()
        assert out.shape[1] == 3
        np.testing.assert_array_equal(out, ref.predict(X_rows, **{flag: True}))


def test_model_is_shipped_once_per_prediction(fitted):
    est, _, X = fitted["classifier"]
    out = est.predict_proba(da.from_array(X, chunks=50))
    graph = dict(out.__dask_graph__())
    payloads = [k for k, v in graph.items() if isinstance(getattr(v, "value", v), bytes)]
    assert len(payloads) == 1
    assert pickle.loads(getattr(graph[payloads[0]], "value", graph[payloads[0]])).engine_.export_state() \
        == est.engine_.export_state()


# ---------------------------------------------------- scikit-learn contract
@pytest.mark.parametrize("cls", [DaskQuarvoRegressor, DaskQuarvoClassifier])
def test_estimator_contract_and_in_memory_delegation(client, data, cls):
    params = {**PARAMS, "n_rounds": 12}
    est = cls(**params)
    assert est.get_params() == IN_MEMORY[cls](**params).get_params()
    assert clone(est).get_params() == est.get_params()
    y = data["y"] if cls is DaskQuarvoRegressor else data["labels"]
    ref = IN_MEMORY[cls](**params).fit(data["X"], y)
    est.fit(data["X"], y)  # in memory: the in-memory estimator's own fit
    assert_same_fit(est, ref)
    assert isinstance(est.predict(data["X"]), np.ndarray)
    # A pickled Dask estimator comes back fitted and predicts on the cluster alike.
    loaded = pickle.loads(pickle.dumps(est.fit(dask_array(data["X"]), dask_array(y))))
    assert np.array_equal(loaded.predict(dask_array(data["X"])).compute(), est.predict(data["X"]))


def test_a_failed_refit_from_the_cluster_keeps_the_previous_model(client, data):
    est = DaskQuarvoClassifier(**PARAMS).fit(dask_array(data["X"]), dask_array(data["labels"]))
    before = {k: v for k, v in vars(est).items() if k.endswith("_") and not k.startswith("_")}
    expected = est.predict(data["X"])
    est.set_params(partitioner="unknown")
    other = np.where(data["X"][:, 1] > 0, "up", "down")
    with pytest.raises(ValueError, match="partitioner"):
        est.fit(dask_array(data["X"][:, :3]), dask_array(other))
    after = {k: v for k, v in vars(est).items() if k.endswith("_") and not k.startswith("_")}
    assert after.keys() == before.keys() and all(after[k] is before[k] for k in before)
    assert list(est.classes_) == ["no", "yes"]
    assert np.array_equal(est.predict(data["X"]), expected)


def test_missing_dask_is_reported_with_the_install_command(monkeypatch):
    monkeypatch.setitem(sys.modules, "dask", None)
    monkeypatch.delitem(sys.modules, "quarvo.dask")
    with pytest.raises(ImportError, match=r"pip install 'quarvo\[dask\]'"):
        importlib.import_module("quarvo.dask")


# ------------------------------------------------------------------ errors
def unknown_categories(d):
    frame = d["frame"].assign(colour=d["frame"]["colour"].astype("category"))
    return dask_frame(frame).assign(colour=lambda f: f["colour"].cat.as_unknown())


ERROR_CASES = [
    # (id, call on the data and the fitted models, exception, message)
    ("no cap, resampled rows above the memory budget",
     lambda d, f: DaskQuarvoRegressor(**{**PARAMS, "max_resample_n": -1, "d_geom_threshold": 0}).fit(
         dask_array(d["X"]), dask_array(d["y"])),
     ValueError, r"all 400 rows .* above the memory budget .* Set max_resample_n to at most 208"),
    ("capped rows above the memory budget",
     lambda d, f: DaskQuarvoRegressor(**{**PARAMS, "max_resample_n": 300}).fit(dask_array(d["X"]), d["y"]),
     ValueError, r"max_resample_n=300 would bring 300 rows .* at most 208"),
    ("a cap of one row",
     lambda d, f: DaskQuarvoRegressor(**{**PARAMS, "max_resample_n": 1}).fit(dask_array(d["X"]), d["y"]),
     ValueError, "max_resample_n=1 leaves a single row; training needs at least 2"),
    ("one-dimensional X",
     lambda d, f: DaskQuarvoRegressor(**PARAMS).fit(dask_array(d["y"]), dask_array(d["y"])),
     ValueError, "X must be 2-D"),
    ("X and y of different lengths",
     lambda d, f: DaskQuarvoRegressor(**PARAMS).fit(dask_array(d["X"]), dask_array(d["y"][:-1])),
     ValueError, "X has 400 rows but y has 399 entries"),
    ("a single class",
     lambda d, f: DaskQuarvoClassifier(**PARAMS).fit(dask_array(d["X"]), dask_array(np.ones(N_ROWS))),
     ValueError, r"needs two classes in y, but y holds only one class"),
    ("a NaN label outside the drawn rows",
     lambda d, f: DaskQuarvoClassifier(**PARAMS).fit(dask_array(d["X"]), dask_array(d["nan_labels"])),
     ValueError, "y contains NaN or infinity"),
    ("a category column of unknown categories",
     lambda d, f: DaskQuarvoClassifier(**PARAMS).fit(unknown_categories(d), dask_array(d["labels"])),
     ValueError, r"'colour' has unknown categories; set them with .cat.as_known\(\)"),
    ("a text column not declared categorical",
     lambda d, f: DaskQuarvoClassifier(**{**PARAMS, "categorical_features": None}).fit(
         dask_frame(d["frame"]), dask_array(d["labels"])),
     ValueError, "Column 'colour' holds text but is not listed in categorical_features"),
    ("a parameter of the wrong type",
     lambda d, f: DaskQuarvoRegressor(**{**PARAMS, "max_resample_n": "150"}).fit(dask_array(d["X"]), d["y"]),
     TypeError, "parameter max_resample_n must be an int"),
    ("a Dask collection that is not tabular",
     lambda d, f: DaskQuarvoRegressor(**PARAMS).fit(db.from_sequence(range(4)), d["y"]),
     TypeError, "X must be a Dask array, a Dask DataFrame or Series, or in-memory data; got Bag"),
    ("prediction with other columns",
     lambda d, f: f["regressor"][0].predict(dask_array(d["X"][:, :4])),
     ValueError, "X has 4 features, but DaskQuarvoRegressor is expecting 5 features"),
    ("prediction on a frame with renamed columns",
     lambda d, f: f["regressor on frames"][0].predict(dask_frame(d["frame"].rename(columns={"a": "z"}))),
     ValueError, r"columns \['z', 'b', 'c', 'd', 'colour'\] differ from the columns seen in fit"),
    ("prediction before fit",
     lambda d, f: DaskQuarvoClassifier().predict_proba(dask_array(d["X"])),
     NotFittedError, "not fitted yet"),
    ("a draw of more rows than there are",
     lambda d, f: draw_positions(10, 11, 0), ValueError, "needs 0 <= n_draws <= n_rows"),
    ("a draw with a float seed",
     lambda d, f: draw_positions(10, 2, 1.5), TypeError, "random_state must be an int"),
]


@pytest.mark.parametrize("call, exc, message", [c[1:] for c in ERROR_CASES], ids=[c[0] for c in ERROR_CASES])
def test_bad_input_is_refused(client, data, fitted, monkeypatch, call, exc, message):
    # 10 000 bytes: 150 rows x 6 values fit (7 200), 300 or 400 rows do not.
    monkeypatch.setattr(qd, "MEMORY_BUDGET_BYTES", 10_000)
    with pytest.raises(exc, match=message):
        call(data, fitted)


# ---------------------------------------------------------------- weights
@pytest.mark.parametrize("cls, target", [(DaskQuarvoRegressor, "y"), (DaskQuarvoClassifier, "labels")])
def test_weighted_fit_without_a_cap_equals_the_in_memory_weighted_fit(client, data, cls, target):
    w = np.random.default_rng(8).uniform(0.0, 3.0, N_ROWS)
    w[::7] = 0.0
    params = {**PARAMS, "max_resample_n": -1}
    est = cls(**params).fit(dask_array(data["X"]), dask_array(data[target]), sample_weight=dask_array(w))
    ref = IN_MEMORY[cls](**params).fit(data["X"], data[target], sample_weight=w)
    assert_same_trees(est, ref)
    # A weights Series next to a DataFrame, and in-memory weights next to Dask rows, too: the same model as
    # the arrays' (the rows' positions and values are the same).
    frame_fit = cls(**params).fit(dask_frame(data["frame"].drop(columns="colour")), dask_frame(pd.Series(data[target])),
                                  sample_weight=dask_frame(pd.Series(w)))
    ref_frame = IN_MEMORY[cls](**params).fit(data["frame"].drop(columns="colour"), data[target], sample_weight=w)
    assert_same_trees(frame_fit, ref_frame)
    mixed = cls(**params).fit(dask_array(data["X"]), dask_array(data[target]), sample_weight=w)
    assert mixed.engine_.export_state() == est.engine_.export_state()


def test_the_capped_draw_carries_the_weights(client, data):
    w = np.random.default_rng(9).uniform(0.5, 2.0, N_ROWS)
    est = DaskQuarvoRegressor(**PARAMS).fit(dask_array(data["X"]), dask_array(data["y"]), sample_weight=dask_array(w))
    rows = draw_positions(N_ROWS, CAP, SEED)
    ref = QuarvoRegressor(**PARAMS).fit(data["X"][rows], data["y"][rows], sample_weight=w[rows])
    assert est.engine_.export_state() == ref.engine_.export_state()
    with pytest.raises(ValueError, match=r"sample_weight has 3 entries but X has \d+ rows"):
        DaskQuarvoRegressor(**PARAMS).fit(dask_array(data["X"]), dask_array(data["y"]), sample_weight=np.ones(3))


def test_an_empty_block_of_a_three_class_model_has_every_class_column(client, data):
    est = DaskQuarvoClassifier(**{**PARAMS, "max_resample_n": -1}).fit(data["frame"].drop(columns="colour"),
                                                                        data["three_classes"])
    frame, rows = with_empty_partitions(data["frame"].drop(columns="colour"))
    proba = est.predict_proba(frame).compute()
    assert proba.shape == (len(rows), 3)
    empty = est.predict_proba(frame[frame["a"] > 1e9]).compute()
    assert empty.shape == (0, 3)
