"""Training on every row of a Dask collection, on the workers that hold the rows.

The model must not depend on the cluster: the same state bytes on 1, 2 and 4
worker processes and whatever the chunking. Each test starts and stops its
own local cluster of processes.
"""

import io
import pickle

import numpy as np
import pytest

pytest.importorskip("distributed", exc_type=ModuleNotFoundError)
pd = pytest.importorskip("pandas")

import dask.array as da  # noqa: E402
import dask.dataframe as dd  # noqa: E402
from distributed import Client, LocalCluster  # noqa: E402

from quarvo import QuarvoClassifier, QuarvoRegressor, load_model  # noqa: E402
from quarvo.dask import DaskQuarvoClassifier, DaskQuarvoRegressor  # noqa: E402

N_ROWS, N_COLS = 3000, 5
PARAMS = {"n_rounds": 12, "max_depth": 3, "learning_rate": 0.3, "d_geom_threshold": 100, "max_resample_n": -1,
          "random_state": 3}


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(11)
    X = rng.normal(size=(N_ROWS, N_COLS))
    X[:, 1] = np.round(X[:, 1] * 2)  # few values: one bin per value
    X[::17, 2] = np.nan
    y = np.sin(2 * X[:, 0]) + X[:, 1] * np.nan_to_num(X[:, 2]) + 0.3 * rng.normal(size=N_ROWS)
    classes = np.digitize(y, np.quantile(y, [0.3, 0.7]))
    w = rng.uniform(0.2, 2.0, N_ROWS)
    w[::11] = 0.0
    return {"X": X, "y": y, "classes": np.array(["low", "mid", "top"])[classes], "w": w}


def chunkings(d):
    """Three ways of cutting the same rows: even blocks, uneven blocks with an empty one, DataFrame partitions."""
    X, y, w = d["X"], d["y"], d["w"]
    uneven = (1, 0, 1499, 700, 800)
    yield lambda t: (da.from_array(X, chunks=(1000, N_COLS)), da.from_array(t, chunks=1000),
                     da.from_array(w, chunks=1000))
    yield lambda t: (da.from_array(X, chunks=(uneven, (2, 3))), da.from_array(t, chunks=(uneven,)),
                     da.from_array(w, chunks=(uneven,)))
    yield lambda t: (dd.from_pandas(pd.DataFrame(X), npartitions=7, sort=False),
                     dd.from_pandas(pd.Series(t), npartitions=7, sort=False),
                     dd.from_pandas(pd.Series(w), npartitions=7, sort=False))


MODELS = {
    # id: (estimator, target key, parameter changes, weighted)
    "regressor, weighted, early stopping": (DaskQuarvoRegressor, "y", {"early_stopping": True, "n_rounds": 40,
                                                                        "n_iter_no_change": 3}, True),
    "three classes, balanced": (DaskQuarvoClassifier, "classes", {"class_weight": "balanced"}, False),
    "three classes, Newton leaves, weighted": (DaskQuarvoClassifier, "classes", {"newton_leaves": True}, True),
}


def fit_states(data):
    states = {}
    for name, (cls, target, changes, weighted) in MODELS.items():
        for cut in chunkings(data):
            X, t, w = cut(data[target])
            est = cls(**{**PARAMS, **changes}).fit(X, t, sample_weight=w if weighted else None)
            assert est.distributed_report_["blocks"] >= 3
            states.setdefault(name, []).append(est.engine_.export_state())
    return states


def test_the_model_does_not_depend_on_the_workers_or_the_chunking(data):
    by_workers = []
    for n_workers in (1, 2, 4):
        with LocalCluster(n_workers=n_workers, threads_per_worker=1, processes=True,
                          dashboard_address=None) as cluster, Client(cluster):
            by_workers.append(fit_states(data))
    for name in MODELS:
        states = [s for run in by_workers for s in run[name]]
        assert len(states) == 9
        assert all(s == states[0] for s in states), name


@pytest.fixture(scope="module")
def client():
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None) as cluster:
        with Client(cluster) as c:
            yield c


def test_the_fitted_model_is_an_ordinary_estimator(client, data, tmp_path):
    X, t, _ = next(chunkings(data))(data["classes"])
    est = DaskQuarvoClassifier(**PARAMS).fit(X, t)
    assert est.distributed_report_["workers"] == 2
    rows = data["X"][:50]
    copy = pickle.loads(pickle.dumps(est))
    assert np.array_equal(copy.predict_proba(rows), est.predict_proba(rows))
    contributions = est.predict(rows, pred_contrib=True)
    np.testing.assert_allclose(contributions.sum(axis=-1), est.decision_function(rows), rtol=1e-9, atol=1e-9)
    est.save_model(tmp_path / "model.json")
    assert np.array_equal(load_model(tmp_path / "model.json").predict_proba(rows), est.predict_proba(rows))
    assert set(est.classes_) == {"low", "mid", "top"} and est.n_iter_ == PARAMS["n_rounds"]
    # Lazy predictions on the workers, as for any Dask fit.
    assert np.array_equal(est.predict(X).compute(), est.predict(data["X"]))


def test_shards_hold_codes_not_the_raw_rows(client, data):
    # Per row: a byte of code and one of flags per column, the target, score, gradient and tree positions;
    # the raw values are dropped once coded.
    X = np.repeat(data["X"], 4, axis=1)
    y = data["y"]
    est = DaskQuarvoRegressor(**PARAMS).fit(da.from_array(X, chunks=(1000, X.shape[1])), da.from_array(y, chunks=1000))
    held = sum(est.distributed_report_["bytes_held"].values())
    assert 0 < held < 0.5 * (X.nbytes + y.nbytes)


@pytest.mark.parametrize(
    "change, exc, message",
    [
        ({"X": lambda X: np.where(np.arange(N_ROWS)[:, None] == 5, np.inf, X)}, ValueError,
         "X must not contain infinity"),
        ({"y": lambda y: np.where(np.arange(N_ROWS) == 9, np.nan, y)}, ValueError, "y must be finite"),
    ],
    ids=["infinity in X", "NaN in y"],
)
def test_bad_rows_are_refused_from_the_workers(client, data, change, exc, message):
    X = change.get("X", lambda v: v)(data["X"])
    y = change.get("y", lambda v: v)(data["y"])
    with pytest.raises(exc, match=message):
        DaskQuarvoRegressor(**PARAMS).fit(da.from_array(X, chunks=(1000, N_COLS)), da.from_array(y, chunks=1000))


def test_without_a_client_the_message_says_what_to_do(data, monkeypatch):
    import distributed

    def no_client():
        raise ValueError("No clients found")

    monkeypatch.setattr(distributed, "get_client", no_client)
    with pytest.raises(ValueError, match="needs a dask.distributed Client"):
        DaskQuarvoRegressor(**PARAMS).fit(da.from_array(data["X"], chunks=(1000, N_COLS)),
                                          da.from_array(data["y"], chunks=1000))


@pytest.mark.parametrize("loss, target", [("poisson", lambda y: np.floor(np.exp(y / 2))),
                                          ("gamma", lambda y: np.exp(y / 3)),
                                          ("tweedie", lambda y: np.where(y > 0, np.exp(y / 3), 0.0))])
def test_log_link_losses_train_on_the_workers_as_in_memory(client, data, loss, target):
    # Their leaves take a Newton step from exact per-leaf sums of gradients and second derivatives.
    y = target(data["y"])
    params = {**PARAMS, "loss": loss, "early_stopping": False}  # held-out rows are drawn otherwise on the workers
    est = DaskQuarvoRegressor(**params).fit(da.from_array(data["X"], chunks=(700, N_COLS)), da.from_array(y, chunks=700))
    ref = QuarvoRegressor(**params).fit(data["X"], y)
    assert est.distributed_report_["workers"] == 2
    np.testing.assert_allclose(est.predict(data["X"]), ref.predict(data["X"]), rtol=1e-9)


@pytest.mark.parametrize("loss", ["quantile", "absolute_error"])
def test_quantile_losses_train_on_the_workers(client, data, loss):
    # Leaves are quantiles of their rows' residuals, found exactly: the same model for any chunking, and
    # about the in-memory fit's quality (its ties between equal-gain boundaries may break otherwise).
    params = {**PARAMS, "loss": loss, "quantile": 0.8, "early_stopping": False}
    states = []
    for cut in list(chunkings(data))[:2]:
        X, y, _ = cut(data["y"])
        est = DaskQuarvoRegressor(**params).fit(X, y)
        assert est.distributed_report_["workers"] == 2
        states.append(est.engine_.export_state())
    assert states[0] == states[1]
    ref = QuarvoRegressor(**params).fit(data["X"], data["y"])
    assert abs(est.engine_.base_scores()[0] - ref.engine_.base_scores()[0]) < 1e-12
    below = np.mean(data["y"] <= est.predict(data["X"]))
    assert abs(below - np.mean(data["y"] <= ref.predict(data["X"]))) < 0.03


def test_huber_trains_on_the_workers_as_in_memory(client, data):
    # Each round's threshold is the quantile of every training row's absolute residual, found exactly.
    params = {**PARAMS, "loss": "huber", "early_stopping": False}
    est = DaskQuarvoRegressor(**params).fit(da.from_array(data["X"], chunks=(1000, N_COLS)),
                                            da.from_array(data["y"], chunks=1000))
    ref = QuarvoRegressor(**params).fit(data["X"], data["y"])
    assert est.distributed_report_["workers"] == 2
    np.testing.assert_allclose(est.predict(data["X"]), ref.predict(data["X"]), rtol=1e-9)


def test_what_the_workers_do_not_train_is_gathered(client, data):
    # Resampling, whose design caps the training rows, trains on gathered rows, as before.
    params = {**PARAMS, "d_geom_threshold": 0}
    est = DaskQuarvoRegressor(**params).fit(da.from_array(data["X"], chunks=(1000, N_COLS)),
                                            da.from_array(data["y"], chunks=1000))
    assert not hasattr(est, "distributed_report_")
    buf = io.BytesIO()
    pickle.dump(est, buf)


def test_a_refit_in_the_client_drops_the_workers_report(client, data):
    est = DaskQuarvoRegressor(**PARAMS).fit(da.from_array(data["X"], chunks=(1000, N_COLS)),
                                            da.from_array(data["y"], chunks=1000))
    assert est.distributed_report_["workers"] == 2
    est.set_params(max_resample_n=500).fit(da.from_array(data["X"], chunks=(1000, N_COLS)),
                                           da.from_array(data["y"], chunks=1000))
    assert not hasattr(est, "distributed_report_")


def test_rounds_chosen_on_held_out_rows_then_a_refit_on_every_row(client, data):
    # n_rounds and early_stopping 'auto' above 700 rows: as in memory, a selection fit stops early on held-out
    # rows, then the model is refit on every row for 1.1 times the rounds it kept; both fits on the workers.
    X, y = data["X"][:1200], data["y"][:1200]
    est = DaskQuarvoRegressor(max_depth=2, learning_rate=0.5, n_iter_no_change=3, d_geom_threshold=100,
                              random_state=3).fit(da.from_array(X, chunks=(400, N_COLS)), da.from_array(y, chunks=400))
    kept = int(np.argmax(est.validation_score_))
    assert kept >= 1 and est.auto_params_["early_stopping"] is False
    assert est.auto_params_["n_rounds"] == est.n_iter_ == max(1, int(np.ceil(1.1 * kept)))
    assert est.distributed_report_["workers"] == 2


def test_newton_leaves_train_on_the_workers_as_in_memory(client, data):
    # Three classes above 700 rows take Newton leaves by default, on the workers too: each leaf's step from
    # exact per-leaf sums of gradients and of p (1 - p), as the log-link losses take theirs.
    X = da.from_array(data["X"][:1200], chunks=(400, N_COLS))
    t = da.from_array(data["classes"][:1200], chunks=400)
    est = DaskQuarvoClassifier(max_depth=2, n_iter_no_change=3, d_geom_threshold=100, random_state=3).fit(X, t)
    assert est.distributed_report_["workers"] == 2
    assert est.auto_params_["newton_leaves"] is True and est.auto_params_["learning_rate"] == 0.2
    params = {**PARAMS, "newton_leaves": True, "early_stopping": False}  # held-out rows are drawn otherwise there
    est = DaskQuarvoClassifier(**params).fit(X, t)
    ref = QuarvoClassifier(**params).fit(data["X"][:1200], data["classes"][:1200])
    assert est.distributed_report_["workers"] == 2
    np.testing.assert_allclose(est.decision_function(data["X"]), ref.decision_function(data["X"]), rtol=1e-9)


def test_columns_without_values_or_with_one_value(client, data):
    # A column missing everywhere has NaN bin edges and a constant one a single value: the shards of every
    # block still join, and the trees are the in-memory ones.
    X = data["X"].copy()
    X[:, 1] = np.nan
    X[:, 3] = 3.0
    est = DaskQuarvoRegressor(**PARAMS).fit(da.from_array(X, chunks=(700, N_COLS)), da.from_array(data["y"], chunks=700))
    ref = QuarvoRegressor(**PARAMS).fit(X, data["y"])
    np.testing.assert_allclose(est.predict(X), ref.predict(X), rtol=1e-9, atol=1e-12)
