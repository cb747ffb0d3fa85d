"""The JSON model file: round trips to the bit, a reader that needs only the
documented layout, and refusals of files that are not models."""

import json
import math

import numpy as np
import pytest

pd = pytest.importorskip("pandas")

import quarvo  # noqa: E402
from quarvo import QuarvoClassifier, QuarvoRegressor  # noqa: E402

from conftest import mixed_frame as frame  # noqa: E402




# (estimator, parameters, targets from the score)
KINDS = {
    "squared error": (QuarvoRegressor, {"n_rounds": 25}, lambda s: s),
    "quantile": (QuarvoRegressor, {"n_rounds": 25, "loss": "quantile", "quantile": 0.8}, lambda s: s),
    "poisson": (QuarvoRegressor, {"n_rounds": 25, "loss": "poisson"}, lambda s: np.round(np.exp(s))),
    "resampled": (QuarvoRegressor, {"n_rounds": 25, "d_geom_threshold": 0, "refit_interval": 10}, lambda s: s),
    "held-out rounds": (QuarvoRegressor, {}, lambda s: s),
    "binary": (QuarvoClassifier, {"n_rounds": 25, "class_weight": {"up": 2.0, "down": 1.0}},
               lambda s: np.where(s > 0, "up", "down")),
    "three classes": (QuarvoClassifier, {"n_rounds": 10, "monotonic_cst": None},
                      lambda s: np.digitize(s, [-0.5, 0.5])),
}


def raw_scores_from_the_file(document, X):
    """The documented prediction rule, on the file's lists alone."""
    model = document["model"]
    K = model["n_outputs"]
    out = np.tile(np.asarray(model["init_scores"], dtype=np.float64), (X.shape[0], 1))
    for t, tree in enumerate(model["trees"]):
        k = t % K
        for i, row in enumerate(X):
            v = 0
            while not tree["is_leaf"][v]:
                x = row[tree["feature"][v]]
                if "category_set" in tree and tree["category_set"][v] >= 0:
                    entry = tree["category_sets"][tree["category_set"][v]]
                    whole = not math.isnan(x) and x == math.floor(x) and 0 <= x < 64 * entry["words"]
                    left = int(x) in entry["left"] if whole else tree["missing_left"][v]
                else:
                    left = x <= tree["threshold"][v] or (math.isnan(x) and tree["missing_left"][v])
                v = tree["left"][v] if left else tree["right"][v]
            out[i, k] += tree["learning_rate"] * tree["value"][v]
    return out[:, 0] if K == 1 else out


@pytest.mark.parametrize("kind", KINDS)
def test_a_saved_model_loads_and_predicts_to_the_bit(kind, tmp_path):
    cls, params, target = KINDS[kind]
    X, score = frame()
    est = cls(random_state=5, **params).fit(X, target(score))
    path = tmp_path / "model.json"
    est.save_model(path)
    for loaded in (quarvo.load_model(path), cls.load_model(path)):
        assert type(loaded) is cls
        assert loaded.engine_.export_state() == est.engine_.export_state()
        np.testing.assert_array_equal(loaded.predict(X), est.predict(X))
        np.testing.assert_array_equal(loaded.predict(X, pred_contrib=True), est.predict(X, pred_contrib=True))
        if cls is QuarvoClassifier:
            np.testing.assert_array_equal(loaded.predict_proba(X), est.predict_proba(X))
            assert list(loaded.classes_) == list(est.classes_)
        assert loaded.get_params() == est.get_params()
        for name in ("n_iter_", "auto_params_", "n_features_in_"):
            assert getattr(loaded, name) == getattr(est, name)
        for name in ("feature_names_in_", "train_score_", "validation_score_", "feature_importances_"):
            np.testing.assert_array_equal(getattr(loaded, name), getattr(est, name))
    # A reader that knows only the layout finds the same raw scores, to the bit.
    document = json.loads(path.read_text())
    codes = X.assign(colour=X["colour"].cat.codes.astype(float)).to_numpy(dtype=np.float64)
    raw = est.decision_function(X) if cls is QuarvoClassifier else est.engine_.predict_raw(codes)
    np.testing.assert_array_equal(raw_scores_from_the_file(document, codes), raw)
    assert document["categories"][3]["values"] == list(est.categories_[3])


def mutate(path, change):
    document = json.loads(path.read_text())
    change(document)
    path.write_text(json.dumps(document))


@pytest.mark.parametrize("change, message", [
    (lambda d: d.update(format="other"), "not a Quarvo JSON model file"),
    (lambda d: d.update(version=99), "unsupported Quarvo model file version 99"),
    (lambda d: d.update(estimator="os.system"), "unknown estimator 'os.system'"),
    (lambda d: d.pop("model"), "malformed Quarvo model file"),
    (lambda d: d["model"]["trees"][0]["left"].__setitem__(0, 0), "child index out of range"),
    (lambda d: d["model"]["trees"][0]["feature"].__setitem__(0, 7), "feature out of range"),
    (lambda d: d["model"]["trees"][0]["value"].pop(), "node arrays differ in length"),
    (lambda d: d["model"]["trees"][0].update(threshold=[None] * len(d["model"]["trees"][0]["threshold"])),
     "non-finite threshold"),
    (lambda d: d["model"].update(init_scores=[0.0, 1.0]), "one initial score per output"),
])
def test_a_damaged_file_is_refused(change, message, tmp_path):
    X, score = frame()
    path = tmp_path / "model.json"
    QuarvoRegressor(n_rounds=5).fit(X, score).save_model(path)
    mutate(path, change)
    with pytest.raises(ValueError, match=message):
        quarvo.load_model(path)


def test_the_other_estimator_class_is_refused(tmp_path):
    X, score = frame()
    path = tmp_path / "model.json"
    QuarvoRegressor(n_rounds=5).fit(X, score).save_model(path)
    with pytest.raises(ValueError, match="holds a QuarvoRegressor, not a QuarvoClassifier"):
        QuarvoClassifier.load_model(path)
