"""Sample and class weights: the exact properties (ones are no weights, zero
is absence, every thread count alike) on both paths and every loss, what
weights change, and the refusals."""

import numpy as np
import pytest

pytest.importorskip("sklearn")

import quarvo
from quarvo import QuarvoClassifier, QuarvoRegressor

PATHS = {"plain": {"d_geom_threshold": 10}, "resampled": {"d_geom_threshold": 0, "min_train_samples": 600}}
REGRESSION_LOSSES = ["squared_error", "absolute_error", "quantile", "huber", "poisson", "gamma", "tweedie"]


def table(seed=0, n=300):
    rng = np.random.default_rng(seed)
    X = rng.uniform(-1, 1, size=(n, 4))
    X[rng.uniform(size=X.shape) < 0.05] = np.nan
    mean = np.exp(0.8 * np.nan_to_num(X[:, 0]) - 0.5 * np.nan_to_num(X[:, 1]) ** 2)
    return X, rng, mean


def problem(kind, seed=0):
    """(estimator class, parameters, X, y) for a loss or a classifier kind."""
    X, rng, mean = table(seed)
    if kind in REGRESSION_LOSSES:
        y = rng.gamma(2.0, mean / 2.0) if kind == "gamma" else rng.poisson(mean).astype(float)
        return QuarvoRegressor, {"loss": kind}, X, y
    if kind == "binary":
        return QuarvoClassifier, {}, X, np.where(mean + 0.3 * rng.normal(size=mean.size) > 1, "yes", "no")
    return QuarvoClassifier, {}, X, np.digitize(mean + 0.3 * rng.normal(size=mean.size), [0.8, 1.3])


KINDS = REGRESSION_LOSSES + ["binary", "multiclass"]


def outputs(model, X):
    return model.predict(X) if isinstance(model, QuarvoRegressor) else model.predict_proba(X)


@pytest.mark.parametrize("path", sorted(PATHS))
@pytest.mark.parametrize("kind", KINDS)
def test_ones_are_no_weights_and_zero_is_absence(kind, path):
    cls, params, X, y = problem(kind)
    params = {"n_rounds": 25, "early_stopping": False, **params, **PATHS[path]}
    plain = cls(**params).fit(X, y)
    ones = cls(**params).fit(X, y, sample_weight=np.ones(len(y)))
    assert ones.engine_.export_state() == plain.engine_.export_state()
    # Rows of weight 0 are rows that are not there (the other weights 1 or not).
    keep = np.arange(len(y)) % 5 != 0
    for others in (np.ones(len(y)), np.linspace(0.5, 2.0, len(y))):
        w = np.where(keep, others, 0.0)
        with_zeros = cls(**params).fit(X, y, sample_weight=w)
        absent = cls(**params).fit(X[keep], y[keep], sample_weight=others[keep])
        np.testing.assert_array_equal(outputs(with_zeros, X), outputs(absent, X))
    # Weights change the model, identically at every thread count.
    w = np.random.default_rng(1).uniform(0.2, 3.0, len(y))
    one = cls(n_jobs=1, **params).fit(X, y, sample_weight=w)
    two = cls(n_jobs=2, **params).fit(X, y, sample_weight=w)
    np.testing.assert_array_equal(outputs(one, X), outputs(two, X))
    assert not np.array_equal(outputs(one, X), outputs(plain, X))


@pytest.mark.parametrize("path", sorted(PATHS))
def test_early_stopping_scores_weigh_the_held_out_rows(path):
    cls, params, X, y = problem("squared_error")
    w = np.random.default_rng(2).uniform(0.2, 3.0, len(y))
    model = cls(n_rounds=60, early_stopping=True, n_iter_no_change=5, **PATHS[path]).fit(X, y, sample_weight=w)
    assert model.validation_score_.size == model.train_score_.size > 1
    np.testing.assert_array_equal(
        outputs(cls(n_rounds=60, early_stopping=True, n_iter_no_change=5, n_jobs=2, **PATHS[path]).fit(
            X, y, sample_weight=w), X), outputs(model, X))
    # With ones, the same held-out rows and scores as without weights.
    plain = cls(n_rounds=60, early_stopping=True, n_iter_no_change=5, **PATHS[path]).fit(X, y)
    ones = cls(n_rounds=60, early_stopping=True, n_iter_no_change=5, **PATHS[path]).fit(
        X, y, sample_weight=np.ones(len(y)))
    np.testing.assert_array_equal(ones.validation_score_, plain.validation_score_)


def test_weights_scale_the_initial_score_and_the_leaves():
    X, rng, _ = table(3)
    y = rng.normal(size=len(X))
    w = rng.uniform(0.1, 5.0, len(y))
    zero_rounds = QuarvoRegressor(n_rounds=0, d_geom_threshold=10).fit(X, y, sample_weight=w)
    np.testing.assert_allclose(zero_rounds.predict(X[:3]), np.average(y, weights=w), rtol=0, atol=1e-12)
    # Integer weights act like repeated rows: close to the fit on the repeated rows.
    counts = rng.integers(1, 4, len(y))
    weighted = QuarvoRegressor(n_rounds=50, d_geom_threshold=10).fit(X, y, sample_weight=counts.astype(float))
    repeated = QuarvoRegressor(n_rounds=50, d_geom_threshold=10).fit(np.repeat(X, counts, axis=0), np.repeat(y, counts))
    unweighted = QuarvoRegressor(n_rounds=50, d_geom_threshold=10).fit(X, y)
    gap = np.mean(np.abs(weighted.predict(X) - repeated.predict(X)))
    assert gap < np.mean(np.abs(unweighted.predict(X) - repeated.predict(X)))


def test_balanced_class_weight_raises_the_minority_recall():
    rng = np.random.default_rng(4)
    X = rng.normal(size=(3000, 5))
    y = (X[:, 0] + 0.5 * X[:, 1] + rng.normal(size=3000) > 2.6).astype(int)
    assert 0.01 < y.mean() < 0.06
    plain = QuarvoClassifier(n_rounds=80, d_geom_threshold=10).fit(X, y)
    balanced = QuarvoClassifier(n_rounds=80, d_geom_threshold=10, class_weight="balanced").fit(X, y)
    recall = lambda model: np.mean(model.predict(X[y == 1]) == 1)  # noqa: E731
    assert recall(balanced) > recall(plain) + 0.2
    # A dict gives the same weights as the rows weighted by hand.
    by_dict = QuarvoClassifier(n_rounds=20, class_weight={0: 1.0, 1: 7.0}).fit(X, y)
    by_hand = QuarvoClassifier(n_rounds=20).fit(X, y, sample_weight=np.where(y == 1, 7.0, 1.0))
    np.testing.assert_array_equal(by_dict.predict_proba(X), by_hand.predict_proba(X))


def test_weights_through_scikit_learn_tools():
    from sklearn.model_selection import cross_val_score
    from sklearn.pipeline import make_pipeline
    from sklearn.preprocessing import StandardScaler

    cls, params, X, y = problem("squared_error")
    X = np.nan_to_num(X)
    w = np.linspace(0.5, 1.5, len(y))
    pipe = make_pipeline(StandardScaler(), QuarvoRegressor(n_rounds=20))
    pipe.fit(X, y, quarvoregressor__sample_weight=w)
    assert np.isfinite(pipe.score(X, y, sample_weight=w))
    scores = cross_val_score(QuarvoRegressor(n_rounds=20), X, y, cv=3, params={"sample_weight": w})
    assert np.all(np.isfinite(scores))


@pytest.mark.parametrize(
    "cls, weight, extra, message",
    [
        (QuarvoRegressor, lambda n: -np.ones(n), {}, r"[Nn]egative values in data passed to `sample_weight`"),
        (QuarvoRegressor, lambda n: np.r_[np.nan, np.ones(n - 1)], {}, r"NaN"),
        (QuarvoRegressor, lambda n: np.r_[np.inf, np.ones(n - 1)], {}, r"infinity"),
        (QuarvoRegressor, lambda n: np.ones(n + 1), {}, r"sample_weight.shape == \(\d+,\), expected \(\d+,\)"),
        (QuarvoRegressor, lambda n: np.ones((n, 2)), {}, r"Sample weights must be 1D"),
        (QuarvoRegressor, lambda n: np.zeros(n), {}, r"weight.*zero|zero.*weight"),
        (QuarvoClassifier, lambda n: None, {"class_weight": {"maybe": 2.0}}, r"class_weight has keys that are not "
                                                                           r"labels of y: \['maybe'\]"),
        (QuarvoClassifier, lambda n: None, {"class_weight": "balance"}, r"class_weight must be None, 'balanced'"),
        (QuarvoClassifier, lambda n: None, {"class_weight": {"yes": -1.0}}, r"class_weight\['yes'\]=-1.0 must be"),
    ],
)
def test_refusals(cls, weight, extra, message):
    _, _, X, y = problem("binary")
    if cls is QuarvoRegressor:
        y = (y == "yes").astype(float)
    model = cls(n_rounds=3, **extra)
    with pytest.raises(ValueError, match=message):
        model.fit(X, y, sample_weight=weight(len(y)))
    assert not hasattr(model, "engine_")


def test_the_engine_checks_weights_too():
    _, _, X, y = problem("squared_error")
    engine = quarvo.CppQuarvoRegressor()
    for w, message in ((np.ones(3), r"sample_weight has 3 entries but X has 300 rows"),
                       (-np.ones(len(y)), r"sample_weight must hold finite values >= 0"),
                       (np.zeros(len(y)), r"sample_weight must not be all zero")):
        with pytest.raises(ValueError, match=message):
            engine.fit(X, y, sample_weight=w)
    assert not engine.is_fitted()
