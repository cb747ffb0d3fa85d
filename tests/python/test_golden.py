"""Golden checksums of predictions.

Every optimisation of the engine must leave predictions bit-for-bit as they
are. This table pins a checksum of the raw predictions for configurations that
together reach every path of the fit: the plain path, the resampled path with
each partitioner, reduction method and generation strategy, the row cap and
adopted refits, for both losses.

When a change is meant to alter results (a behaviour fix), regenerate the
table with ``python tests/python/test_golden.py`` and say why in the commit.
"""

import hashlib
import sys

import numpy as np
import pytest

import quarvo

N_ROUNDS = 60


def _data(seed, n, d):
    # The legacy generator's streams are stable across NumPy versions.
    rs = np.random.RandomState(seed)
    X = rs.uniform(-2.0, 2.0, size=(n, d))
    X[:, 1] = rs.normal(size=n) * 3.0
    return X


def _regression():
    X = _data(0, 500, 6)
    y = np.sin(X[:, 0] * X[:, 1]) + 0.5 * X[:, 2] ** 2 + X[:, 3] + 0.1 * np.random.RandomState(1).normal(size=500)
    return X, y


def _classification():
    X = _data(2, 500, 5)
    y = (X[:, 0] + 0.5 * X[:, 1] ** 2 - X[:, 2] * X[:, 3] > 0.8).astype(np.float64)
    return X, y


def _mixed():
    # Yes/no flags and small integer codes beside continuous columns.
    rs = np.random.RandomState(3)
    X = np.column_stack([rs.randint(0, 2, 500), rs.randint(0, 3, 500) * 2.5, rs.randint(-2, 3, 500),
                         rs.uniform(-1, 1, 500), rs.normal(size=500)]).astype(np.float64)
    y = 3.0 * X[:, 0] - np.abs(X[:, 2]) + X[:, 1] * X[:, 3] + 0.1 * rs.normal(size=500)
    return X, y


def _mixed_classification():
    X, y = _mixed()
    return X, (y > np.median(y)).astype(np.float64)


DATA = {"reg": _regression, "clf": _classification, "mixed": _mixed, "mixed_clf": _mixed_classification}

# name -> (data set, configuration fields)
CASES = {
    "plain": ("reg", {"d_geom_threshold": 6}),
    "plain_classifier": ("clf", {"d_geom_threshold": 5}),
    "defaults": ("reg", {}),
    "defaults_classifier": ("clf", {}),
    "partitioner_lumo": ("reg", {"partitioner": "lumo"}),
    "partitioner_fastvorrel": ("reg", {"partitioner": "fastvorrel"}),
    "partitioner_pyramid_lumo": ("reg", {"partitioner": "pyramid_lumo"}),
    "reduce_centroid_fps": ("reg", {"reduce_method": "centroid_fps"}),
    "reduce_medoid_fps": ("reg", {"reduce_method": "medoid_fps"}),
    "reduce_stratified": ("reg", {"reduce_method": "stratified"}),
    "reduce_orthant_stratified": ("reg", {"reduce_method": "orthant_stratified"}),
    "generation_multivariate_kde": ("reg", {"generation_strategy": "multivariate_kde"}),
    "generation_bootstrap": ("reg", {"generation_strategy": "bootstrap"}),
    "generation_copula": ("reg", {"generation_strategy": "copula"}),
    "generation_simplex_mixup": ("reg", {"generation_strategy": "simplex_mixup"}),
    "generation_laplace": ("reg", {"generation_strategy": "laplace"}),
    "generation_auto": ("reg", {"generation_strategy": "auto"}),
    "row_cap": ("reg", {"max_resample_n": 300}),
    "row_cap_plain": ("reg", {"max_resample_n": 300, "d_geom_threshold": 6}),
    "refits_adopted": ("reg", {"noise_guard": False, "refit_interval": 10}),
    "refits_adopted_classifier": ("clf", {"noise_guard": False, "refit_interval": 10}),
    "refit_options": ("reg", {"noise_guard": False, "selective_target": True, "syn_partition_correct": True,
                              "residual_correct_lambda": 0.5, "y_geom_coupling": 0.3, "blend_cross_term": True}),
    "expand_and_adapt": ("reg", {"expand_ratio": 0.5, "adaptive_reduce_ratio": True, "adaptive_y_weight": False,
                                 "vorrel_n_partitions": 12, "vorrel_min_samples_leaf": 10}),
    "few_valued_plain": ("mixed", {"d_geom_threshold": 5}),
    "few_valued_defaults": ("mixed", {}),
    "few_valued_classifier": ("mixed_clf", {}),
    "few_valued_refits_adopted": ("mixed", {"noise_guard": False, "refit_interval": 10, "reduce_method": "stratified"}),
}

GOLDEN = {
    "plain": "bdb15e006956e1252cf8",
    "plain_classifier": "08e7752e7c15cff54fd9",
    "defaults": "f651c1be940605082e48",
    "defaults_classifier": "2e263fb1fc6b0fdf9e6e",
    "partitioner_lumo": "c3a5728e9ff6620f7425",
    "partitioner_fastvorrel": "af4b2717325c7b68cb58",
    "partitioner_pyramid_lumo": "e72f8fc704ee1d0f25ca",
    "reduce_centroid_fps": "8f4dd42dfb16cf47f42f",
    "reduce_medoid_fps": "4e95ca98f06718d0c013",
    "reduce_stratified": "5520ea61ada5eee87590",
    "reduce_orthant_stratified": "f81a855c8b80d2f4c2f7",
    "generation_multivariate_kde": "bedc6216b818402b36a8",
    "generation_bootstrap": "187b6f89a82b55dbb13d",
    "generation_copula": "39bcac8ab13d75f4d4fa",
    "generation_simplex_mixup": "46a211e51ecd83327866",
    "generation_laplace": "0ba545d1cfc3fff4a9a3",
    "generation_auto": "bedc6216b818402b36a8",
    "row_cap": "686d022739a582d806ed",
    "row_cap_plain": "7e82ab4e949395a96197",
    "refits_adopted": "8257f81d07260b5728e6",
    "refits_adopted_classifier": "6d083a7e4f6b119c33ad",
    "refit_options": "508701986121720be54f",
    "expand_and_adapt": "ebf75a0de32f44ccf0a1",
    "few_valued_plain": "a175909756221d371d10",
    "few_valued_defaults": "569455d5dc933f4c8606",
    "few_valued_classifier": "8bab67d33790271f8f3d",
    "few_valued_refits_adopted": "2e75d0d3673abdbba344",
}


def checksum(name, **extra_fields):
    """Checksum of the raw test-set predictions of configuration ``name``."""
    data, fields = CASES[name]
    X, y = DATA[data]()
    loss = "clf" if data.endswith("clf") else "reg"
    cfg = quarvo.QuarvoConfig()
    cfg.n_rounds = N_ROUNDS
    for field, value in {**fields, **extra_fields}.items():
        setattr(cfg, field, value)
    if loss == "reg":
        model = quarvo.CppQuarvoRegressor(cfg).fit(X, y)
        raw = model.predict(X)
    else:
        model = quarvo.CppQuarvoClassifier(cfg).fit(X, y)
        raw = model.decision_function(X)
    X_new = _data(7, 200, X.shape[1])
    raw_new = model.predict(X_new) if loss == "reg" else model.decision_function(X_new)
    digest = hashlib.sha256(np.ascontiguousarray(raw).tobytes() + np.ascontiguousarray(raw_new).tobytes())
    return digest.hexdigest()[:20]


@pytest.mark.parametrize("threads", [1, 2, 4])
@pytest.mark.parametrize("name", sorted(CASES))
def test_predictions_match_their_golden_checksum(name, threads):
    assert checksum(name, n_threads=threads) == GOLDEN[name]


if __name__ == "__main__":
    for case in CASES:
        print(f'    "{case}": "{checksum(case)}",', file=sys.stdout)
