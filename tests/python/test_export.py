"""Exports: the ONNX graph under onnxruntime and the treelite model under its
predictor give the estimators' predictions, over a table of model kinds."""

import numpy as np
import pytest

pd = pytest.importorskip("pandas")

from quarvo import QuarvoClassifier, QuarvoRegressor  # noqa: E402

from conftest import mixed_frame  # noqa: E402


def frame(n=300, seed=0):
    return mixed_frame(n, seed)


# (estimator, parameters, targets from the score)
KINDS = {
    "squared error, NaN, categorical": (QuarvoRegressor, {"n_rounds": 40}, lambda s: s),
    "quantile": (QuarvoRegressor, {"n_rounds": 40, "loss": "quantile", "quantile": 0.2}, lambda s: s),
    "poisson": (QuarvoRegressor, {"n_rounds": 40, "loss": "poisson"}, lambda s: np.round(np.exp(s))),
    "gamma": (QuarvoRegressor, {"n_rounds": 40, "loss": "gamma"}, lambda s: np.exp(s)),
    "resampled": (QuarvoRegressor, {"n_rounds": 40, "d_geom_threshold": 0, "refit_interval": 10}, lambda s: s),
    "single-leaf trees": (QuarvoRegressor, {"n_rounds": 5, "max_depth": 0}, lambda s: s),
    "binary, string labels": (QuarvoClassifier, {"n_rounds": 40}, lambda s: np.where(s > 0, "up", "down")),
    "binary, resampled": (QuarvoClassifier, {"n_rounds": 40, "d_geom_threshold": 0},
                          lambda s: np.where(s > 0, 1, 0)),
    "three classes": (QuarvoClassifier, {"n_rounds": 15}, lambda s: np.digitize(s, [-0.5, 0.5]) * 10),
}


@pytest.fixture(scope="module", params=list(KINDS))
def fitted(request):
    cls, params, target = KINDS[request.param]
    X, score = frame()
    est = cls(random_state=1, **params).fit(X, target(score))
    return est, X, est._check_X(X)  # the coded double matrix the exports take


def relative(a, b):
    a, b = np.asarray(a, dtype=np.float64), np.asarray(b, dtype=np.float64)
    return float(np.max(np.abs(a - b) / np.maximum(np.abs(b), np.finfo(float).tiny)))


def test_onnx_graph_predicts_what_the_estimator_predicts(fitted):
    ort = pytest.importorskip("onnxruntime")
    pytest.importorskip("onnx")
    est, X, coded = fitted
    session = ort.InferenceSession(est.to_onnx().SerializeToString())
    outputs = dict(zip([o.name for o in session.get_outputs()], session.run(None, {"X": coded})))
    if isinstance(est, QuarvoClassifier):
        np.testing.assert_array_equal(outputs["label"], est.predict(X))
        assert relative(outputs["probabilities"], est.predict_proba(X)) <= 1e-9
    else:
        assert relative(outputs["prediction"], est.predict(X)) <= 1e-9


def test_the_exported_models_split_the_categorical_column_by_sets():
    # Every plain kind of the table splits the colour column by category
    # sets, so the exports above write set splits (resampled kinds cut codes).
    for kind, (cls, params, target) in KINDS.items():
        X, score = frame()
        est = cls(random_state=1, **params).fit(X, target(score))
        sets = est.trees_to_dataframe()["categories"].notna().any()
        assert sets == (params.get("d_geom_threshold") != 0 and params.get("max_depth") != 0), kind


def test_treelite_model_predicts_what_the_estimator_predicts(fitted):
    treelite = pytest.importorskip("treelite")
    est, X, coded = fitted
    model = est.to_treelite()
    n = len(X)
    margins = np.asarray(treelite.gtil.predict(model, coded, pred_margin=True)).reshape(n, -1)
    predicted = np.asarray(treelite.gtil.predict(model, coded)).reshape(n, -1)
    if isinstance(est, QuarvoClassifier):
        assert relative(margins, est.decision_function(X).reshape(n, -1)) <= 1e-9
        proba = est.predict_proba(X)
        # treelite's softmax postprocessor works in single precision; its sigmoid in double.
        tolerance = 1e-9 if proba.shape[1] == 2 else 1e-6
        assert relative(predicted, proba[:, 1:] if proba.shape[1] == 2 else proba) <= tolerance
    else:
        assert relative(predicted[:, 0], est.predict(X)) <= 1e-9


def test_exports_need_a_fitted_estimator():
    from sklearn.exceptions import NotFittedError

    pytest.importorskip("onnx")
    with pytest.raises(NotFittedError):
        QuarvoRegressor().to_onnx()


@pytest.mark.parametrize("cls", [QuarvoRegressor, QuarvoClassifier])
def test_onnx_graph_takes_raw_categorical_columns(cls):
    ort = pytest.importorskip("onnxruntime")
    pytest.importorskip("onnx")
    X, score = frame()
    X["size"] = pd.Categorical(np.where(score > 0, 3, 7))  # numeric categories
    y = score if cls is QuarvoRegressor else np.where(score > 0.3, "up", "down")
    est = cls(n_rounds=30).fit(X, y)
    session = ort.InferenceSession(est.to_onnx(categorical_inputs=True).SerializeToString())
    assert [i.name for i in session.get_inputs()] == ["X", "colour", "size"]
    # A colour not seen in fit is a missing value, as the estimator treats it.
    colours = X["colour"].astype(str).to_numpy(dtype=object)
    colours[:5] = "purple"
    feeds = {"X": X[["a", "b", "c"]].to_numpy(dtype=np.float64), "colour": colours,
             "size": X["size"].astype(float).to_numpy()}
    outputs = session.run(None, feeds)
    X_seen = X.assign(colour=pd.Categorical(colours))
    expected = est.predict_proba(X_seen) if cls is QuarvoClassifier else est.predict(X_seen)
    assert relative(outputs[-1] if cls is QuarvoClassifier else outputs[0], expected) <= 1e-9
