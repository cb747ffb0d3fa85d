import subprocess
import sys
import warnings

import numpy as np
import pytest

pytest.importorskip("sklearn")
pd = pytest.importorskip("pandas")

from sklearn.base import clone
from sklearn.model_selection import GridSearchCV, KFold, cross_val_score
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler
from sklearn.utils.estimator_checks import parametrize_with_checks

import quarvo
from quarvo import QuarvoClassifier, QuarvoRegressor
import inspect

from quarvo._quarvo_cpp import config_fields
from quarvo._defaults import AUTO_PARAMS
from quarvo._sklearn import (
    _CLASSIFIER_ONLY_FIELDS, _CLASSIFIER_ONLY_PARAMS, _CONSTRAINT_FIELDS, _ESTIMATOR_DEFAULTS, _ESTIMATOR_ONLY_PARAMS, _REGRESSOR_ONLY_FIELDS,
    _RUN_CONTROL_FIELDS,
)

# Small ensembles keep the generic checks fast; they exercise the same code paths.
FAST = {"n_rounds": 20}


# Integer weights act like repeated rows statistically, not exactly: the bins
# and the resampler see each row once, so a row of weight 2 is not two rows.
_WEIGHTS_ARE_NOT_REPEATS = {
    "check_sample_weight_equivalence_on_dense_data":
        "binning and resampling see each row once; integer weights act like repeated rows statistically only",
    "check_sample_weight_equivalence_on_sparse_data":
        "a sparse X fits the dense matrix's model: the same as on dense data",
}


@parametrize_with_checks([QuarvoRegressor(**FAST), QuarvoClassifier(**FAST)],
                         expected_failed_checks=lambda estimator: _WEIGHTS_ARE_NOT_REPEATS)
def test_sklearn_estimator_checks(estimator, check):
    check(estimator)


@pytest.fixture
def frame_data():
    rng = np.random.default_rng(5)
    X = pd.DataFrame(rng.normal(size=(160, 4)), columns=["age", "dose", "weight", "height"])
    y_reg = np.sin(2 * X["age"]) + X["dose"] * X["weight"] + 0.05 * rng.normal(size=160)
    y_clf = np.where(X["age"] + 0.5 * X["dose"] ** 2 > 0.3, "sick", "well")
    return X, y_reg, y_clf


def test_constructor_mirrors_engine_configuration():
    params = QuarvoRegressor().get_params()
    cfg = quarvo.QuarvoConfig()
    engine_params = {name: value for name, value in params.items() if name not in _ESTIMATOR_ONLY_PARAMS}
    assert len(engine_params) == 38
    # n_jobs sets the engine's thread count; the early-stopping parameters
    # are the estimators' own ('auto' is resolved at fit); categorical_features
    # selects the columns the engine's field lists.
    extra_engine_fields = {"n_threads", "early_stopping", "validation_fraction", "n_iter_no_change", "tol",
                           "categorical_features", *_CLASSIFIER_ONLY_FIELDS}
    assert set(engine_params) | extra_engine_fields == {name for name in dir(cfg) if not name.startswith("_")}
    assert set(params) - set(engine_params) == set(_ESTIMATOR_ONLY_PARAMS)
    for name, value in engine_params.items():
        assert value == _ESTIMATOR_DEFAULTS.get(name, getattr(cfg, name)), name
        # 'auto' stands for a value of the field's type, chosen at fit from the table; the constraints take
        # scikit-learn's forms (None for none).
        assert (type(value) is type(getattr(cfg, name)) or (name in AUTO_PARAMS and value == "auto")
                or (name in _CONSTRAINT_FIELDS and value is None)), name
    # The defaults that differ from the engine's: the regressor's loss spelled out, the 'auto' parameters
    # resolved at fit, the early-stopping patience chosen at fit, and None for no constraint.
    assert {name: value for name, value in params.items() if name not in _ESTIMATOR_ONLY_PARAMS
            and value != getattr(cfg, name)} == {"loss": "squared_error",
                                                 **{name: "auto" for name in AUTO_PARAMS
                                                    if name not in _CLASSIFIER_ONLY_FIELDS},
                                                 "monotonic_cst": None, "interaction_cst": None}
    assert (params["n_iter_no_change"], cfg.n_iter_no_change) == ("auto", 10)
    # The classifier takes every parameter but the regressor's loss settings, its leaf rule ('auto'), and
    # class_weight.
    assert QuarvoClassifier().get_params() == {k: v for k, v in params.items() if k not in _REGRESSOR_ONLY_FIELDS} | {
        name: "auto" for name in _CLASSIFIER_ONLY_FIELDS} | {name: None for name in _CLASSIFIER_ONLY_PARAMS}
    # Parameters are stored as given; the typed engine record is built at fit time.
    est = QuarvoRegressor(n_rounds="many")
    assert est.n_rounds == "many"
    cloned = clone(QuarvoClassifier(max_depth=2, reduce_method="stratified"))
    assert cloned.get_params()["max_depth"] == 2 and cloned.reduce_method == "stratified"


@pytest.mark.parametrize("cls", [QuarvoRegressor, QuarvoClassifier])
def test_estimator_parameters_follow_the_engine_field_table(cls):
    # The estimators spell their keyword arguments out (scikit-learn reads
    # them from the signature); the engine's field table is the reference for
    # their names, order, defaults and documentation.
    table = config_fields()
    signature = inspect.signature(cls.__init__).parameters
    engine_params = [name for name in signature
                     if name not in ("self",) + _ESTIMATOR_ONLY_PARAMS + _CLASSIFIER_ONLY_PARAMS]
    own_fields = _RUN_CONTROL_FIELDS + (_CLASSIFIER_ONLY_FIELDS if cls is QuarvoRegressor else _REGRESSOR_ONLY_FIELDS)
    assert engine_params == [name for name, *_ in table if name not in own_fields]
    doc = " ".join(cls.__doc__.split())
    for name, kind, default, text in table:
        # The estimators' own defaults (_ESTIMATOR_DEFAULTS): early_stopping='auto' (resolved at fit), the
        # regressor's loss spelled out, n_rounds, learning_rate, max_depth and d_geom_threshold 'auto'
        # (resolved at fit from the task and the row count) and a patience of 30 rounds.
        default = _ESTIMATOR_DEFAULTS.get(name, default)
        if name in signature and name not in ("early_stopping", "categorical_features"):
            assert signature[name].default == default and type(signature[name].default) is type(default), name
        if name in engine_params:
            shown = f"{kind} or 'auto', default='auto'" if name in AUTO_PARAMS else f"{kind}, default="
            assert f"{name} : {shown}" in doc and " ".join(text.split()) in doc, name
        assert getattr(quarvo.QuarvoConfig, name).__doc__ == text, name


def test_every_parameter_reaches_the_engine(regression_data):
    X, y = regression_data
    values = {"n_rounds": 7, "learning_rate": 0.3, "max_depth": 2, "min_samples_leaf": 4,
              "reduce_ratio": 0.6, "expand_ratio": 0.5, "y_weight": 0.3, "adaptive_y_weight": False,
              "refit_interval": 3, "bandwidth": 0.4, "n_bins": 17, "partitioner": "lumo",
              "reduce_method": "stratified", "generation_strategy": "bootstrap", "random_state": 9,
              "variance_weighted": False, "selective_k_pairs": 3, "vorrel_n_partitions": 12,
              "d_geom_threshold": 0}  # the resampler's parameters act only with resampling on
    est = QuarvoRegressor(**values).fit(X, y)
    # A hand-built engine with the same configuration trains the same model.
    cfg = quarvo.QuarvoConfig()
    for name, value in values.items():
        setattr(cfg, name, value)
    direct = quarvo.CppQuarvoRegressor(cfg).fit(X, y)
    np.testing.assert_array_equal(est.predict(X), direct.predict(X))
    assert est.rho_trace_.size == 0  # adaptive_y_weight=False


def test_pipeline_cross_val_and_grid_search(regression_data, classification_data):
    X, y = regression_data
    pipe = make_pipeline(StandardScaler(), QuarvoRegressor(n_rounds=60))
    assert pipe.fit(X, y).score(X, y) > 0.8

    scores = cross_val_score(QuarvoRegressor(n_rounds=40), X, y, cv=KFold(3), n_jobs=2)
    serial = cross_val_score(QuarvoRegressor(n_rounds=40), X, y, cv=KFold(3), n_jobs=1)
    np.testing.assert_array_equal(scores, serial)
    assert scores.min() > 0.5

    Xc, yc = classification_data
    grid = GridSearchCV(
        QuarvoClassifier(n_rounds=20),
        {"max_depth": [1, 3], "learning_rate": [0.05, 0.3]},
        cv=3,
    ).fit(Xc, yc)
    assert set(grid.best_params_) == {"max_depth", "learning_rate"}
    assert len(grid.cv_results_["params"]) == 4
    assert grid.best_estimator_.n_rounds == 20
    assert grid.score(Xc, yc) > 0.8


def test_dataframe_input_records_and_enforces_feature_names(frame_data):
    X, y_reg, y_clf = frame_data
    for est, y in ((QuarvoRegressor(n_rounds=30), y_reg), (QuarvoClassifier(n_rounds=30), y_clf)):
        est.fit(X, y)
        assert list(est.feature_names_in_) == list(X.columns)
        assert est.n_features_in_ == 4
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", UserWarning)  # "X does not have valid feature names"
            np.testing.assert_array_equal(est.predict(X), est.predict(X.to_numpy()))
        methods = ["predict", "predict_proba"] if hasattr(est, "predict_proba") else ["predict"]
        for method in methods:
            with pytest.raises(ValueError, match="feature names should match"):
                getattr(est, method)(X[["dose", "age", "weight", "height"]])
            with pytest.raises(ValueError, match="feature names should match"):
                getattr(est, method)(X.rename(columns={"height": "size"}))
            with pytest.raises(ValueError, match="X has 3 features, but Quarvo\\w+ is expecting 4"):
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore", UserWarning)
                    getattr(est, method)(X.iloc[:, :3].to_numpy())


def test_input_dtype_and_layout_do_not_change_the_model(regression_data):
    X, y = regression_data
    Xi = np.round(X * 100).astype(np.int64)
    reference = QuarvoRegressor(n_rounds=25).fit(Xi.astype(np.float64), y).predict(Xi.astype(np.float64))
    for variant in (Xi, Xi.astype(np.int32), np.asfortranarray(Xi), Xi.astype(np.float32), Xi.tolist(),
                    pd.DataFrame(Xi)):
        est = QuarvoRegressor(n_rounds=25).fit(variant, list(y))
        np.testing.assert_array_equal(est.predict(variant), reference)


@pytest.mark.parametrize(
    "labels",
    [np.array(["no", "yes"]), np.array([-3, 7]), np.array([False, True]), np.array(["b", "a"], dtype=object)],
    ids=["str", "int", "bool", "object"],
)
def test_classifier_maps_labels_through_classes(classification_data, labels):
    X, y01 = classification_data
    y = labels[y01.astype(int)]
    est = QuarvoClassifier(n_rounds=30).fit(X, y)
    np.testing.assert_array_equal(est.classes_, np.sort(labels))

    proba = est.predict_proba(X)
    scores = est.decision_function(X)
    pred = est.predict(X)
    assert proba.shape == (len(y), 2)
    np.testing.assert_allclose(proba.sum(axis=1), 1.0)
    np.testing.assert_allclose(proba[:, 1], 1 / (1 + np.exp(-scores)))
    # Column j of predict_proba belongs to classes_[j]; predict returns original labels.
    np.testing.assert_array_equal(pred, est.classes_[(proba[:, 1] >= 0.5).astype(int)])
    assert pred.dtype == est.classes_.dtype
    assert np.mean(pred == y) > 0.85
    # The positive class is classes_[1] whatever the label order: same model either way.
    reference = QuarvoClassifier(n_rounds=30).fit(X, (y == est.classes_[1]).astype(int))
    np.testing.assert_array_equal(scores, reference.decision_function(X))


def test_diagnostics_are_exposed(regression_data):
    X, y = regression_data
    est = QuarvoRegressor(n_rounds=45, y_weight=0.3, d_geom_threshold=0).fit(X, y)  # resampling on
    assert isinstance(est.engine_, quarvo.CppQuarvoRegressor) and est.engine_.is_fitted()
    assert est.rho_trace_.shape == est.yw_eff_trace_.shape == (2,)  # refits at rounds 20 and 40
    np.testing.assert_allclose(est.yw_eff_trace_, 0.3 * est.rho_trace_)
    assert est.noise_modulation_ == est.engine_.last_noise_modulation()
    assert 0 < est.noise_modulation_ <= 1.0 + 1e-12

    plain = QuarvoRegressor(n_rounds=5, d_geom_threshold=X.shape[1]).fit(X, y)
    assert plain.rho_trace_.size == 0 and plain.noise_modulation_ == 1.0


_rng = np.random.default_rng(3)
_X = _rng.normal(size=(30, 3))
_y = _X[:, 0] + _rng.normal(size=30)
_y01 = (_y > 0).astype(int)


def _with(a, index, value):
    a = np.array(a, dtype=float)
    a[index] = value
    return a


@pytest.mark.parametrize(
    "est, X, y, error, message",
    [
        (QuarvoRegressor(), _with(_X, (3, 1), -np.inf), _y, ValueError,
         r"X contains infinity \(1 value in column 1\)\. Infinite feature values are not supported"),
        (QuarvoClassifier(), _with(_X, (0, 2), np.inf), _y01, ValueError, r"X contains infinity.*missing values may"),
        (QuarvoRegressor(), _X, _with(_y, 4, np.nan), ValueError, r"y contains NaN.*missing"),
        (QuarvoRegressor(), _X, _with(_y, 4, -np.inf), ValueError, r"y contains infinity"),
        (QuarvoClassifier(), _X, _with(_y01, 4, np.nan), ValueError, r"y contains NaN.*missing"),
        (QuarvoRegressor(), _X[:1], _y[:1], ValueError, r"1 sample\(s\).*minimum of 2"),
        (QuarvoRegressor(), _X[:, :0], _y, ValueError, r"0 feature\(s\).*minimum of 1"),
        (QuarvoRegressor(), _X[:, 0], _y, ValueError, r"(?s)Expected 2D array.*Reshape your data"),
        (QuarvoRegressor(), _X[None], _y, ValueError, r"Found array with dim 3"),
        (QuarvoRegressor(), _X, np.c_[_y, _y], ValueError, r"y should be a 1d array"),
        (QuarvoRegressor(), _X, _y[:-1], ValueError, r"inconsistent numbers of samples"),
        (QuarvoRegressor(), _X, np.array(["a"] * 30), ValueError, r"numeric targets"),
        (QuarvoClassifier(), _X, np.zeros(30), ValueError, r"needs two classes.*only one class"),
        (QuarvoClassifier(), _X, _y, ValueError, r"Unknown label type"),
        (QuarvoRegressor(n_rounds=2.5), _X, _y, TypeError, r"n_rounds must be an int, got 2.5"),
        (QuarvoRegressor(adaptive_y_weight=1), _X, _y, TypeError, r"adaptive_y_weight must be a bool"),
        (QuarvoRegressor(reduce_method=None), _X, _y, TypeError, r"reduce_method must be a str"),
        (QuarvoRegressor(random_state=2**40), _X, _y, ValueError, r"random_state=1099511627776 does not fit"),
        (QuarvoRegressor(n_rounds=5, reduce_method="nope"), _X, _y, ValueError, r"^QuarvoRegressor: unknown reduce_method 'nope'; accepted: 'variance', "),
        (QuarvoClassifier(n_rounds=5, n_bins=1), _X, _y01, ValueError, r"^n_bins must be >= 2$"),
    ],
)
def test_fit_refusals(est, X, y, error, message):
    with pytest.raises(error, match=message):
        est.fit(X, y)
    assert not hasattr(est, "engine_")


@pytest.mark.parametrize("method", ["predict", "predict_proba", "decision_function"])
def test_prediction_refusals(method):
    est = QuarvoClassifier(n_rounds=5).fit(_X, _y01)
    with pytest.raises(ValueError, match="X has 2 features, but QuarvoClassifier is expecting 3"):
        getattr(est, method)(_X[:, :2])
    with pytest.raises(ValueError, match=r"X contains infinity"):
        getattr(est, method)(_with(_X, (1, 1), np.inf))
    assert np.isfinite(getattr(est, method)(_with(_X, (1, 1), np.nan))[1]).all()
    with pytest.raises(ValueError, match="Expected 2D array"):
        getattr(est, method)(_X[0])
    from sklearn.exceptions import NotFittedError

    with pytest.raises(NotFittedError):
        getattr(QuarvoClassifier(), method)(_X)


def test_import_quarvo_works_without_scikit_learn():
    code = (
        "import sys; sys.modules['sklearn'] = None\n"
        "import quarvo\n"
        "assert quarvo.CppQuarvoRegressor and 'QuarvoRegressor' in dir(quarvo)\n"
        "try:\n"
        "    quarvo.QuarvoRegressor\n"
        "except ImportError as e:\n"
        "    print(e)\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert "pip install 'quarvo[sklearn]'" in out.stdout


@pytest.mark.parametrize("n_jobs, threads", [(None, 0), (1, 1), (3, 3), (-1, "cpus"), (-2, "cpus-1"), (5000, 1024)])
def test_n_jobs_sets_the_engine_thread_count(n_jobs, threads):
    import joblib

    # joblib's count: the CPUs this process may use, within its container's quota.
    cpus = joblib.cpu_count()
    expected = {"cpus": cpus, "cpus-1": max(1, cpus - 1)}.get(threads, threads)
    assert QuarvoRegressor(n_jobs=n_jobs)._make_config().n_threads == expected


@pytest.mark.parametrize("n_jobs", [0, 1.5, "2", True])
def test_n_jobs_refusals(n_jobs, regression_data):
    X, y = regression_data
    with pytest.raises(ValueError, match="n_jobs must be None, a positive int or a negative int"):
        QuarvoRegressor(n_jobs=n_jobs, n_rounds=5).fit(X, y)


def test_n_jobs_does_not_change_results(regression_data):
    X, y = regression_data
    preds = [QuarvoRegressor(n_rounds=30, n_jobs=j).fit(X, y).predict(X) for j in (1, 2, -1)]
    np.testing.assert_array_equal(preds[0], preds[1])
    np.testing.assert_array_equal(preds[0], preds[2])
