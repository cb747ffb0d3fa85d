"""scipy.sparse input: the model of the dense matrix, predictions block by block."""

import numpy as np
import pytest

sp = pytest.importorskip("scipy.sparse")

import quarvo._sklearn as sk  # noqa: E402
from quarvo import QuarvoClassifier, QuarvoRegressor  # noqa: E402


def sparse_table(n=240, d=6, seed=0, nan=False):
    rng = np.random.default_rng(seed)
    X = np.where(rng.random((n, d)) < 0.3, rng.normal(size=(n, d)), 0.0)  # mostly zeros (+0.0, as sparse stores)
    score = X[:, 0] + 2 * X[:, 1] - X[:, 2] + 0.1 * rng.normal(size=n)
    if nan:
        X[rng.random((n, d)) < 0.05] = np.nan  # stored as values of the sparse matrix
    return X, score


# (estimator, parameters, targets from the score, NaN stored in X)
KINDS = {
    "regressor": (QuarvoRegressor, {"n_rounds": 30}, lambda s: s, False),
    "regressor poisson": (QuarvoRegressor, {"n_rounds": 30, "loss": "poisson"}, lambda s: np.round(np.exp(s)), False),
    "regressor resampled, NaN": (QuarvoRegressor, {"n_rounds": 30, "d_geom_threshold": 0, "refit_interval": 10},
                                 lambda s: s, True),
    "binary": (QuarvoClassifier, {"n_rounds": 30}, lambda s: np.where(s > 0, "yes", "no"), False),
    "three classes": (QuarvoClassifier, {"n_rounds": 10}, lambda s: np.digitize(s, [-0.5, 0.5]), True),
}


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("fmt", ["csr", "csc", "coo"])
def test_sparse_input_fits_and_predicts_as_the_dense_matrix(kind, fmt, monkeypatch):
    cls, params, target, nan = KINDS[kind]
    X, score = sparse_table(nan=nan)
    y = target(score)
    S = sp.csr_matrix(X).asformat(fmt)
    dense = cls(random_state=3, **params).fit(X, y)
    sparse = cls(random_state=3, **params).fit(S, y)
    assert sparse.engine_.export_state() == dense.engine_.export_state()
    # Small blocks, so that several are stacked; never more rows densified than a block.
    monkeypatch.setattr(sk, "_SPARSE_BLOCK_ROWS", 50)
    seen = []
    densify = sk._dense_from_sparse
    monkeypatch.setattr(sk, "_dense_from_sparse", lambda M, owner: seen.append(M.shape[0]) or densify(M, owner))
    methods = ["predict"] + (["predict_proba", "decision_function"] if cls is QuarvoClassifier else [])
    for method in methods:
        np.testing.assert_array_equal(getattr(sparse, method)(S), getattr(dense, method)(X))
    np.testing.assert_array_equal(sparse.predict(S, pred_contrib=True), dense.predict(X, pred_contrib=True))
    assert seen and max(seen) <= 50


def test_stored_zeros_are_values_not_missing():
    X, score = sparse_table(seed=1)
    S = sp.csr_matrix(X)
    explicit = S.copy()
    explicit.data = np.where(explicit.data == explicit.data[0], 0.0, explicit.data)  # some stored zeros
    est = QuarvoRegressor(n_rounds=20).fit(X, score)
    np.testing.assert_array_equal(est.predict(explicit), est.predict(explicit.toarray()))
    with_nan = X.copy()
    with_nan[with_nan == 0] = np.nan  # the implicit zeros as missing values give another answer
    assert not np.array_equal(est.predict(S), est.predict(with_nan))


def test_sparse_refusals():
    X, score = sparse_table()
    est = QuarvoRegressor(n_rounds=5).fit(sp.csr_matrix(X), score)
    with pytest.raises(ValueError, match="6 features"):
        est.predict(sp.csr_matrix(X[:, :4]))
    inf = sp.csr_matrix(X)
    inf.data[0] = np.inf
    with pytest.raises(ValueError, match="infinity"):
        est.predict(inf)
