"""Columns with few distinct values (yes/no flags, small integer codes).

The boosting trees give such a column one bin per value, so every boundary
between two of its values can be split. A target that is a function of one
such column must be learned down to its noise on both paths.
"""

import numpy as np
import pytest

import quarvo

# name -> levels of the informative column
KINDS = {
    "zero_one": [0.0, 1.0],
    "minus_one_two": [-1.0, 2.0],
    "three_levels": [0.0, 1.0, 2.0],
    "five_levels": [-2.0, 0.5, 1.0, 7.0, 9.0],
}

# level index -> target value; non-monotone so that the bottom and the top
# levels both need their own boundary.
EFFECTS = [3.0, -1.0, 2.0, -2.5, 0.5]
NOISE = 0.05


def _data(levels, n=1200, seed=0):
    rng = np.random.default_rng(seed)
    idx = rng.integers(0, len(levels), size=n)
    X = np.column_stack([np.asarray(levels)[idx], rng.normal(size=n), rng.uniform(size=n), rng.integers(0, 2, n)])
    y = np.asarray(EFFECTS)[idx] + NOISE * rng.normal(size=n)
    return X, y, idx


@pytest.mark.parametrize("path", ["plain", "resampled"])
@pytest.mark.parametrize("kind", sorted(KINDS))
def test_target_of_one_few_valued_column_is_learned(kind, path):
    X, y, _ = _data(KINDS[kind])
    cfg = quarvo.QuarvoConfig()
    cfg.n_rounds = 60
    if path == "plain":
        cfg.d_geom_threshold = X.shape[1]
    else:
        # Real rows only: synthetic rows between two levels carry their
        # neighbours' targets, which blurs levels that lie close together.
        cfg.auto_expand = False
    model = quarvo.CppQuarvoRegressor(cfg).fit(X, y)
    rmse = np.sqrt(np.mean((model.predict(X) - y) ** 2))
    assert rmse < 3 * NOISE, f"training RMSE {rmse:.3f} for target spread {y.std():.3f}"


def test_three_times_a_flag_is_learned_by_the_classifier_and_the_default_path():
    rng = np.random.default_rng(3)
    flag = rng.integers(0, 2, size=2000).astype(np.float64)
    X = np.column_stack([flag, rng.normal(size=(2000, 3))])
    y = 3.0 * flag
    reg = quarvo.CppQuarvoRegressor().fit(X, y)
    assert np.sqrt(np.mean((reg.predict(X) - y) ** 2)) < 0.05
    clf = quarvo.CppQuarvoClassifier().fit(X, flag)
    assert np.array_equal(clf.predict(X), flag.astype(np.int32))


def test_a_split_on_a_flag_sends_each_value_to_its_own_side():
    X, y, idx = _data(KINDS["zero_one"], n=400)
    cfg = quarvo.QuarvoConfig()
    cfg.n_rounds = 1
    cfg.learning_rate = 1.0
    cfg.max_depth = 1
    cfg.d_geom_threshold = X.shape[1]
    X = X[:, :1]
    model = quarvo.CppQuarvoRegressor(cfg).fit(X, y)
    pred = model.predict(X)
    # One split, at the midpoint 0.5: each level predicts its own mean.
    for level in (0, 1):
        assert np.allclose(pred[idx == level], y[idx == level].mean())
    assert model.predict(np.array([[0.49], [0.51]]))[0] != model.predict(np.array([[0.49], [0.51]]))[1]
