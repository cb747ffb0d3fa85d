import copy
import pickle

import numpy as np
import pytest

import quarvo

MAGIC_AND_VERSION = 8  # "QRVO" then a little-endian uint32 format version


@pytest.fixture(scope="module")
def fitted_engines():
    rng = np.random.default_rng(11)
    X = rng.normal(size=(250, 4))
    y = np.sin(2 * X[:, 0]) + X[:, 1] * X[:, 2]
    cfg = quarvo.QuarvoConfig()
    cfg.n_rounds = 45  # two refits, so the traces are not empty
    reg = quarvo.CppQuarvoRegressor(cfg).fit(X, y)
    clf = quarvo.CppQuarvoClassifier(cfg).fit(X, (y > 0).astype(np.float64))
    return X, reg, clf


def test_engine_state_round_trip(fitted_engines):
    X, reg, clf = fitted_engines
    for engine in (reg, clf):
        data = engine.export_state()
        assert isinstance(data, bytes) and data[:4] == b"QRVO"
        loaded = type(engine)()
        loaded.import_state(data)
        np.testing.assert_array_equal(loaded.predict(X), engine.predict(X))
        assert loaded.rho_trace() == engine.rho_trace() and len(loaded.rho_trace()) == 2
        assert loaded.yw_eff_trace() == engine.yw_eff_trace()
        assert loaded.last_noise_modulation() == engine.last_noise_modulation()
        assert loaded.export_state() == data
    np.testing.assert_array_equal(loaded.predict_proba(X), clf.predict_proba(X))
    np.testing.assert_array_equal(loaded.decision_function(X), clf.decision_function(X))


def test_engine_classes_stay_unpicklable_and_kinds_do_not_mix(fitted_engines):
    _, reg, clf = fitted_engines
    with pytest.raises(TypeError):
        pickle.dumps(reg)
    with pytest.raises(ValueError, match="holds a classifier, cannot load it into a regressor"):
        quarvo.CppQuarvoRegressor().import_state(clf.export_state())
    with pytest.raises(TypeError):
        quarvo.CppQuarvoRegressor().import_state(reg.export_state().decode("latin-1"))


def _corruptions(data, seed, count):
    """Seeded truncations, byte flips, version changes and appended bytes."""
    rng = np.random.default_rng(seed)
    for i in range(count):
        kind = i % 4
        if kind == 0:
            yield "truncate", data[: int(rng.integers(0, len(data)))]
        elif kind == 1:
            bad = bytearray(data)
            for pos in rng.choice(len(data), size=int(rng.integers(1, 4)), replace=False):
                bad[pos] ^= int(rng.integers(1, 256))
            yield "flip", bytes(bad)
        elif kind == 2:
            newest = quarvo._quarvo_cpp.state_format_version
            version = int(rng.choice([0, newest + 1, newest + 2, 255, 2**31, 2**32 - 1]))
            yield "version", data[:4] + version.to_bytes(4, "little") + data[MAGIC_AND_VERSION:]
        else:
            yield "append", data + bytes(rng.integers(0, 256, size=int(rng.integers(1, 9)), dtype=np.uint8))


def test_corrupt_state_is_refused_and_leaves_the_engine_unchanged(fitted_engines):
    X, reg, clf = fitted_engines
    for engine, seed in ((reg, 1), (clf, 2)):
        data = engine.export_state()
        target = type(engine)()
        target.import_state(data)
        before = target.predict(X)
        for kind, bad in _corruptions(data, seed, 200):
            with pytest.raises(ValueError, match="^Invalid model state: ") as info:
                target.import_state(bad)
            if kind == "version":
                assert "unsupported format version" in str(info.value)
        np.testing.assert_array_equal(target.predict(X), before)


@pytest.fixture(scope="module")
def fitted_estimators():
    pytest.importorskip("sklearn")
    pd = pytest.importorskip("pandas")
    rng = np.random.default_rng(12)
    X = pd.DataFrame(rng.normal(size=(200, 3)), columns=["a", "b", "c"])
    y = X["a"] * X["b"] + np.cos(X["c"])
    reg = quarvo.QuarvoRegressor(n_rounds=45, random_state=4).fit(X, y)
    clf = quarvo.QuarvoClassifier(n_rounds=45).fit(X, np.where(y > 0.5, "high", "low"))
    return X, reg, clf


def _outputs(est, X):
    methods = ("predict", "predict_proba", "decision_function")
    return [getattr(est, m)(X) for m in methods if hasattr(est, m)]


def _joblib_round_trip(est, tmp_path):
    joblib = pytest.importorskip("joblib")
    path = tmp_path / "model.joblib"
    joblib.dump(est, path)
    return joblib.load(path)


@pytest.mark.parametrize(
    "round_trip",
    [
        lambda est, _: pickle.loads(pickle.dumps(est)),
        lambda est, _: pickle.loads(pickle.dumps(est, protocol=2)),
        _joblib_round_trip,
        lambda est, _: copy.deepcopy(est),
        lambda est, _: copy.copy(est),
    ],
    ids=["pickle", "pickle-protocol-2", "joblib", "deepcopy", "copy"],
)
def test_estimator_round_trips_predict_identically(fitted_estimators, round_trip, tmp_path):
    X, reg, clf = fitted_estimators
    for est in (reg, clf):
        loaded = round_trip(est, tmp_path)
        assert type(loaded) is type(est) and loaded.engine_ is not est.engine_
        assert loaded.get_params() == est.get_params()
        for a, b in zip(_outputs(loaded, X), _outputs(est, X)):
            np.testing.assert_array_equal(a, b)
            assert a.dtype == b.dtype
        np.testing.assert_array_equal(loaded.feature_names_in_, est.feature_names_in_)
        np.testing.assert_array_equal(loaded.rho_trace_, est.rho_trace_)
        assert loaded.noise_modulation_ == est.noise_modulation_
    # The loaded engine is a complete estimator: it can be saved again and refitted.
    again = pickle.loads(pickle.dumps(pickle.loads(pickle.dumps(clf))))
    np.testing.assert_array_equal(again.predict_proba(X), clf.predict_proba(X))
    y = clf.predict(X)
    np.testing.assert_array_equal(again.fit(X, y).predict(X), quarvo.QuarvoClassifier(n_rounds=45).fit(X, y).predict(X))


def test_pickle_refers_to_the_public_module_and_holds_bytes(fitted_estimators):
    _, reg, _ = fitted_estimators
    blob = pickle.dumps(reg)
    assert b"quarvo" in blob and b"_sklearn" not in blob
    state = reg.__getstate__()
    assert "engine_" not in state and isinstance(state["_engine_state"], bytes)
    assert "engine_" in reg.__dict__  # saving does not strip the live estimator

    unfitted = pickle.loads(pickle.dumps(quarvo.QuarvoRegressor(n_rounds=3)))
    assert unfitted.n_rounds == 3 and not hasattr(unfitted, "engine_")


def test_corrupt_pickle_is_refused(fitted_estimators):
    _, reg, _ = fitted_estimators
    state = reg.__getstate__()
    data = state["_engine_state"]
    for _, bad in _corruptions(data, 3, 40):
        blank = quarvo.QuarvoRegressor.__new__(quarvo.QuarvoRegressor)
        with pytest.raises(ValueError, match="^Invalid model state: "):
            blank.__setstate__(dict(state, _engine_state=bad))


DATA = __import__("pathlib").Path(__file__).parent / "data"


CURRENT_STATE_VERSION = quarvo._quarvo_cpp.state_format_version


@pytest.mark.parametrize(("kind", "version"), [(kind, version) for version in (1, 2, 3, 4, 5, 7)
                                               for kind in ("regressor", "classifier")]
                         + [("multiclass", 3), ("multiclass", 4), ("multiclass", 5), ("multiclass", 7)])
def test_saved_states_keep_loading(kind, version):
    # Saved by the engine of each format version: version 1 before missing
    # directions (a missing value goes right at every split, as it did then),
    # version 2 before node covers and self-referencing leaves, version 3 with
    # them. The trees carry their thresholds, so the loaded model predicts
    # exactly as it did then.
    # (and, from version 3, classifiers with more than two classes); version 4
    # with the loss fields (its regressor: the Poisson loss), before split gains;
    # version 5 with split gains (its regressor: the 0.7-quantile loss), before
    # the constraint fields; version 7 with a categorical column split by
    # category sets (its regressor: the Huber loss), before the leaf rule
    # (its models load with gradient-mean leaves, as they were trained).
    cls = quarvo.CppQuarvoRegressor if kind == "regressor" else quarvo.CppQuarvoClassifier
    data = (DATA / f"state_v{version}_{kind}.bin").read_bytes()
    assert data[4:8] == version.to_bytes(4, "little")
    X = np.load(DATA / f"state_v{version}_X.npy")
    expected = np.load(DATA / f"state_v{version}_{kind}_raw.npy")
    model = cls()
    model.import_state(data)
    raw = model.predict(X) if kind == "regressor" else model.decision_function(X)
    np.testing.assert_array_equal(raw, expected)
    assert np.isnan(X).any()
    assert model.config.newton_leaves is False
    # Saved again, it is a current state that predicts the same.
    again = cls()
    again.import_state(model.export_state())
    assert model.export_state()[4:8] == CURRENT_STATE_VERSION.to_bytes(4, "little")
    np.testing.assert_array_equal(again.predict(X) if kind == "regressor" else again.decision_function(X), expected)
