"""The per-refit trace: what each rebuild of the training set did and cost."""

import pickle

import numpy as np
import pytest

import quarvo
from quarvo import QuarvoClassifier, QuarvoRegressor

STAGES = ["partitioning", "noise", "reduction", "generation", "assembly", "rebuild"]


def _data(n=600, d=4, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.uniform(-1, 1, size=(n, d))
    y = np.sin(3 * X[:, 0]) + X[:, 1] * X[:, 2] + 0.3 * rng.normal(size=n)
    return X, y


@pytest.mark.parametrize("estimator_class", [QuarvoRegressor, QuarvoClassifier])
def test_estimator_exposes_one_record_per_refit(estimator_class):
    X, y = _data()
    if estimator_class is QuarvoClassifier:
        y = (y > np.median(y)).astype(int)
    est = estimator_class(n_rounds=65, noise_guard=False, d_geom_threshold=0).fit(X, y)
    trace = est.refit_trace_
    assert trace.shape == est.rho_trace_.shape == (3,)  # refits at rounds 20, 40 and 60
    np.testing.assert_array_equal(trace["round"], [20, 40, 60])
    assert trace["adopted"].all()
    assert ((trace["n_real"] >= 10) & (trace["n_real"] <= len(X))).all()
    assert (trace["n_synthetic"] > 0).all()  # 600 rows: synthetic rows fill up the set
    assert ((trace["noise_modulation"] >= 0) & (trace["noise_modulation"] <= 1)).all()
    assert trace["noise_modulation"][-1] == est.noise_modulation_
    stages = sum(trace[s + "_seconds"] for s in STAGES)
    assert (trace["seconds"] > 0).all() and (stages <= trace["seconds"] * (1 + 1e-9)).all()

    # The engine's own accessor holds the same records as dicts.
    records = est.engine_.refit_trace()
    assert [r["round"] for r in records] == [20, 40, 60]
    assert set(records[0]) == set(trace.dtype.names)
    assert [r["n_real"] for r in records] == list(trace["n_real"])


def test_no_refits_give_an_empty_trace_of_the_same_fields():
    X, y = _data()
    once = QuarvoRegressor(n_rounds=30, refit_interval=0).fit(X, y)
    plain = QuarvoRegressor(n_rounds=5, d_geom_threshold=X.shape[1]).fit(X, y)
    for est in (once, plain):
        assert est.refit_trace_.shape == (0,)
        assert est.refit_trace_.dtype.names == QuarvoRegressor(n_rounds=45).fit(X, y).refit_trace_.dtype.names
        assert est.engine_.refit_trace() == []


def test_trace_is_a_diagnostic_of_the_fit_not_of_the_saved_model():
    X, y = _data()
    est = QuarvoRegressor(n_rounds=45).fit(X, y)
    engine = quarvo.CppQuarvoRegressor()
    engine.import_state(est.engine_.export_state())
    assert engine.refit_trace() == []
    # The estimator's attribute travels with it.
    loaded = pickle.loads(pickle.dumps(est))
    np.testing.assert_array_equal(loaded.refit_trace_, est.refit_trace_)
    # A new fit replaces the records.
    est.set_params(refit_interval=0).fit(X, y)
    assert est.refit_trace_.size == 0 and est.engine_.refit_trace() == []
