"""Classifiers with more than two classes: the softmax loss, one tree per class per round."""

import pickle

import numpy as np
import pytest

import quarvo
from quarvo import QuarvoClassifier

PLAIN = {"d_geom_threshold": 1000}
PATHS = [PLAIN, {}]
PATH_IDS = ["plain", "resampled"]


@pytest.fixture(scope="module")
def three_blobs():
    rng = np.random.default_rng(3)
    centres = np.array([[0.0, 0.0, 0.0], [2.5, 0.0, 1.0], [0.0, 2.5, -1.0]])
    labels = np.repeat(["setosa", "versicolor", "virginica"], 80)
    X = centres[np.repeat(np.arange(3), 80)] + rng.normal(scale=0.6, size=(240, 3))
    return X, labels


@pytest.mark.parametrize("path", PATHS, ids=PATH_IDS)
def test_three_classes_fit_predict_and_stage(three_blobs, path):
    X, labels = three_blobs
    clf = QuarvoClassifier(n_rounds=40, **path).fit(X, labels)
    assert list(clf.classes_) == ["setosa", "versicolor", "virginica"]
    proba = clf.predict_proba(X)
    scores = clf.decision_function(X)
    assert proba.shape == (240, 3) and scores.shape == (240, 3)
    np.testing.assert_allclose(proba.sum(axis=1), 1.0)
    # Probabilities are the softmax of the scores; labels their first largest.
    exp = np.exp(scores - scores.max(axis=1, keepdims=True))
    np.testing.assert_allclose(proba, exp / exp.sum(axis=1, keepdims=True), rtol=1e-12)
    np.testing.assert_array_equal(clf.predict(X), clf.classes_[np.argmax(scores, axis=1)])
    assert (clf.predict(X) == labels).mean() > 0.9
    assert clf.engine_.n_classes() == 3
    # Staged: one stage per round, the last equal to the final predictions.
    for method in ("predict", "predict_proba", "decision_function"):
        stages = list(getattr(clf, "staged_" + method)(X))
        assert len(stages) == 40
        np.testing.assert_array_equal(stages[-1], getattr(clf, method)(X))
    np.testing.assert_array_equal(clf.engine_.predict_from_trees(X, 7), list(clf.staged_decision_function(X))[6])
    imp = clf.feature_importances_
    assert imp.shape == (3,) and np.isclose(imp.sum(), 1.0)


@pytest.mark.parametrize("path", PATHS, ids=PATH_IDS)
def test_same_model_at_every_thread_count_and_after_saving(three_blobs, path):
    X, labels = three_blobs
    fits = [QuarvoClassifier(n_rounds=30, n_jobs=n, **path).fit(X, labels) for n in (1, 2, 3)]
    for fit in fits[1:]:
        np.testing.assert_array_equal(fit.decision_function(X), fits[0].decision_function(X))
        np.testing.assert_array_equal(fit.feature_importances_, fits[0].feature_importances_)
    loaded = pickle.loads(pickle.dumps(fits[0]))
    np.testing.assert_array_equal(loaded.decision_function(X), fits[1].decision_function(X))
    engine = quarvo.CppQuarvoClassifier()
    engine.import_state(fits[0].engine_.export_state())
    np.testing.assert_array_equal(engine.predict_proba(X), fits[2].predict_proba(X))


def test_early_stopping_holds_out_every_class(three_blobs):
    X, labels = three_blobs
    clf = QuarvoClassifier(n_rounds=400, learning_rate=0.5, early_stopping=True, n_iter_no_change=5,
                           validation_fraction=0.2, **PLAIN).fit(X, labels)
    assert 0 < clf.n_iter_ < 400
    assert clf.validation_score_.size == clf.train_score_.size > clf.n_iter_
    assert np.argmax(clf.validation_score_) == clf.n_iter_
    assert len(list(clf.staged_predict(X))) == clf.n_iter_
    # The held-out rows' score is the negative multiclass log-loss: at round
    # 0 the log-loss of the class shares.
    assert np.isclose(-clf.validation_score_[0], np.log(3.0))


@pytest.mark.parametrize("path", PATHS, ids=PATH_IDS)
def test_rare_class_missing_values_and_categories(path):
    pd = pytest.importorskip("pandas")
    rng = np.random.default_rng(8)
    n = 300
    frame = pd.DataFrame({"x": rng.normal(size=n), "z": rng.normal(size=n),
                          "shade": pd.Categorical(rng.choice(["dark", "light", "pale"], size=n))})
    frame.loc[rng.random(n) < 0.15, "z"] = np.nan
    y = np.where(frame["shade"] == "dark", 0, np.where(frame["x"] > 0, 1, 2))
    y[5] = 3  # a class with a single row
    clf = QuarvoClassifier(n_rounds=30, **path).fit(frame, y)
    assert list(clf.classes_) == [0, 1, 2, 3]
    proba = clf.predict_proba(frame)
    assert proba.shape == (n, 4) and np.isfinite(proba).all()
    assert (clf.predict(frame) == y).mean() > 0.9


@pytest.mark.parametrize(("y", "message"), [
    (np.array([0.0, 1.0, 2.5, 2.0]), r"class indices 0, 1, \.\.\., K - 1"),
    (np.array([0.0, 1.0, -1.0, 3.0]), r"class indices"),
    (np.array([0.0, 1.0, 2.0, 70000.0]), r"K <= 65536"),
])
def test_engine_refuses_targets_that_are_not_class_indices(y, message):
    X = np.arange(8.0).reshape(4, 2)
    with pytest.raises(ValueError, match=message):
        quarvo.CppQuarvoClassifier().fit(X, y)


def test_engine_class_count_for_a_sample_missing_the_top_class():
    rng = np.random.default_rng(1)
    X = rng.normal(size=(60, 2))
    y = (X[:, 0] > 0).astype(float)  # classes 0 and 1 of a three-class problem
    cfg = quarvo.QuarvoConfig()
    cfg.n_rounds = 5
    clf = quarvo.CppQuarvoClassifier(cfg).fit(X, y, n_classes=3)
    assert clf.n_classes() == 3 and clf.predict_proba(X).shape == (60, 3)
    with pytest.raises(ValueError, match="n_classes applies to the classifier only"):
        quarvo.CppQuarvoRegressor(cfg).fit(X, y, n_classes=3)
