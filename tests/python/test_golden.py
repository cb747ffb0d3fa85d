"""Golden checksums of predictions.

Every optimisation of the engine must leave predictions bit-for-bit as they
are. This table pins a checksum of the raw predictions for configurations that
together reach every path of the fit: the plain path, the resampled path with
each partitioner, reduction method and generation strategy, the row cap and
adopted refits, for both losses. The larger sets reach what 500 rows do not:
the noise estimate's sampled query rows; the tied and duplicated sets put
equal keys into the sorts and selections of the fit (neighbour distances,
medoid candidates, budget remainders over more than 16 partitions), whose
order of equal elements a standard library is free to choose.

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


def _large_regression(n):
    # More rows than the noise estimate queries, so its row sample is drawn.
    X = _data(4, n, 6)
    y = np.sin(X[:, 0] * X[:, 1]) + 0.5 * X[:, 2] ** 2 + X[:, 3] + 0.1 * np.random.RandomState(5).normal(size=n)
    return X, y


def _large_classification():
    X = _data(6, 1000, 5)
    y = (X[:, 0] + 0.5 * X[:, 1] ** 2 - X[:, 2] * X[:, 3] > 0.8).astype(np.float64)
    return X, y


def _tied():
    # Few-valued and rounded columns and a rounded target: equal sort keys
    # everywhere (distances, ranks, medians, budget remainders) and duplicate
    # rows. Rounding leaves -0.0 beside 0.0 in two columns.
    n = 1200
    rs = np.random.RandomState(8)
    X = np.column_stack([rs.randint(0, 2, n), rs.randint(0, 4, n) * 0.5, np.round(rs.uniform(-1, 1, n), 1),
                         np.round(rs.normal(size=n), 1), rs.randint(-3, 4, n), rs.uniform(-2, 2, n)])
    X = X.astype(np.float64)
    y = 2.0 * X[:, 0] - np.abs(X[:, 4]) + X[:, 1] * X[:, 2] + np.sin(X[:, 5]) + 0.2 * rs.normal(size=n)
    return X, np.round(y, 1)


def _tied_classification():
    X, y = _tied()
    return X, (y > np.median(y)).astype(np.float64)


def _duplicates():
    # Every column few-valued: about 140 distinct rows among 1200, so nearest
    # neighbours tie in long runs and partitions hold repeated rows.
    n = 1200
    rs = np.random.RandomState(11)
    X = np.column_stack([rs.randint(0, 2, n), rs.randint(0, 2, n), rs.randint(0, 3, n) * 0.5,
                         rs.randint(-1, 2, n), rs.randint(0, 2, n) * 2.0, rs.randint(0, 2, n)]).astype(np.float64)
    y = X[:, 0] + X[:, 1] * X[:, 2] - X[:, 3] + 0.5 * X[:, 4] + 0.1 * rs.normal(size=n)
    return X, np.round(y, 1)


def _duplicates_classification():
    X, y = _duplicates()
    return X, (y > np.median(y)).astype(np.float64)


def _tied_missing():
    X, y = _tied()
    rs = np.random.RandomState(12)
    for j in (2, 3, 5):
        X[rs.uniform(size=len(X)) < 0.1, j] = np.nan
    return X, y


DATA = {"reg": _regression, "clf": _classification, "mixed": _mixed, "mixed_clf": _mixed_classification,
        "reg800": lambda: _large_regression(800), "reg1500": lambda: _large_regression(1500),
        "large_clf": _large_classification, "tied": _tied, "tied_clf": _tied_classification,
        "dup": _duplicates, "dup_clf": _duplicates_classification, "tied_missing": _tied_missing}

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
    # Larger sets: the noise estimate's row sample, and enough rows per
    # partition for every ordering of the reduction and generation steps.
    "large_800_defaults": ("reg800", {}),
    "large_defaults": ("reg1500", {}),
    "large_classifier": ("large_clf", {}),
    "large_row_cap": ("reg1500", {"max_resample_n": 900}),
    "large_expand_and_adapt": ("reg1500", {"expand_ratio": 0.5, "adaptive_reduce_ratio": True}),
    "large_refits_adopted": ("reg1500", {"noise_guard": False, "refit_interval": 10}),
    "large_copula_medoid_fps": ("reg1500", {"generation_strategy": "copula", "reduce_method": "medoid_fps"}),
    "large_centroid_fps": ("reg1500", {"reduce_method": "centroid_fps"}),
    "large_stratified": ("reg1500", {"reduce_method": "stratified"}),
    "large_orthant_stratified": ("reg1500", {"reduce_method": "orthant_stratified"}),
    "large_multivariate_kde": ("reg1500", {"generation_strategy": "multivariate_kde"}),
    "large_bootstrap": ("reg1500", {"generation_strategy": "bootstrap"}),
    "large_laplace": ("reg1500", {"generation_strategy": "laplace"}),
    "large_simplex_mixup": ("reg1500", {"generation_strategy": "simplex_mixup"}),
    "large_partitioner_lumo": ("reg1500", {"partitioner": "lumo"}),
    "large_partitioner_fastvorrel": ("reg1500", {"partitioner": "fastvorrel"}),
    "large_partitioner_pyramid_lumo": ("reg1500", {"partitioner": "pyramid_lumo"}),
    "tied_plain": ("tied", {"d_geom_threshold": 6}),
    "tied_defaults": ("tied", {}),
    "tied_classifier": ("tied_clf", {}),
    "tied_row_cap": ("tied", {"max_resample_n": 700}),
    "tied_expand_and_adapt": ("tied", {"expand_ratio": 0.5, "adaptive_reduce_ratio": True,
                                       "vorrel_n_partitions": 12, "vorrel_min_samples_leaf": 10}),
    "tied_refits_adopted": ("tied", {"noise_guard": False, "refit_interval": 10}),
    "tied_refit_options": ("tied", {"noise_guard": False, "selective_target": True, "syn_partition_correct": True,
                                    "residual_correct_lambda": 0.5, "y_geom_coupling": 0.3,
                                    "blend_cross_term": True}),
    "tied_copula_medoid_fps": ("tied", {"generation_strategy": "copula", "reduce_method": "medoid_fps"}),
    "tied_centroid_fps": ("tied", {"reduce_method": "centroid_fps"}),
    "tied_stratified": ("tied", {"reduce_method": "stratified"}),
    "tied_orthant_stratified": ("tied", {"reduce_method": "orthant_stratified"}),
    "tied_multivariate_kde": ("tied", {"generation_strategy": "multivariate_kde"}),
    "tied_bootstrap": ("tied", {"generation_strategy": "bootstrap"}),
    "tied_laplace": ("tied", {"generation_strategy": "laplace"}),
    "tied_simplex_mixup": ("tied", {"generation_strategy": "simplex_mixup"}),
    "tied_partitioner_lumo": ("tied", {"partitioner": "lumo"}),
    "tied_partitioner_fastvorrel": ("tied", {"partitioner": "fastvorrel"}),
    "tied_partitioner_pyramid_lumo": ("tied", {"partitioner": "pyramid_lumo"}),
    "tied_missing": ("tied_missing", {}),
    "large_count_budgets_orthant": ("reg1500", {"variance_weighted": False, "reduce_method": "orthant_stratified",
                                                "vorrel_n_partitions": 30}),
    "duplicates_defaults": ("dup", {}),
    "duplicates_classifier": ("dup_clf", {}),
    "duplicates_medoid_fps": ("dup", {"reduce_method": "medoid_fps"}),
    "duplicates_centroid_fps": ("dup", {"reduce_method": "centroid_fps"}),
    "duplicates_orthant_stratified": ("dup", {"reduce_method": "orthant_stratified"}),
    "duplicates_count_budgets": ("dup", {"variance_weighted": False, "vorrel_n_partitions": 24}),
    "duplicates_copula": ("dup", {"generation_strategy": "copula"}),
    "duplicates_refit_options": ("dup", {"noise_guard": False, "refit_interval": 10, "selective_target": True,
                                         "syn_partition_correct": True, "residual_correct_lambda": 0.5}),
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
    "large_800_defaults": "01754b69f1aa03040b28",
    "large_defaults": "78237d6eab3d19adcaf1",
    "large_classifier": "708f686eeb23ebcc9539",
    "large_row_cap": "3552278e9715c347beb4",
    "large_expand_and_adapt": "8a7a7ad7b254895adff5",
    "large_refits_adopted": "8b441b5bca369ee87e57",
    "large_copula_medoid_fps": "03e80ce67c9756a16466",
    "large_centroid_fps": "594d521e4f73e0bfdc14",
    "large_stratified": "3b79bb51d56624c767e4",
    "large_orthant_stratified": "381ac96eef9b058d849f",
    "large_multivariate_kde": "ac838c8bb300da2beba1",
    "large_bootstrap": "94d34225cf3befe35928",
    "large_laplace": "a85899bfc039ffa46f7c",
    "large_simplex_mixup": "4dcad3fca9f4837cf8a7",
    "large_partitioner_lumo": "05d525bae539d54f2c5f",
    "large_partitioner_fastvorrel": "241b6e7e36600f395c0e",
    "large_partitioner_pyramid_lumo": "5975eb737f5c520656c7",
    "tied_plain": "cba88346188db009fc86",
    "tied_defaults": "2f2cad8c01cec7a98aff",
    "tied_classifier": "f3fe82e6c0f9e0a93eaf",
    "tied_row_cap": "026d8279b6d37f5186c9",
    "tied_expand_and_adapt": "ea962fc2365b257dd388",
    "tied_refits_adopted": "00abeaff625c339ef49e",
    "tied_refit_options": "55fc99a79e2235103269",
    "tied_copula_medoid_fps": "f3dcf5603a5f96826f14",
    "tied_centroid_fps": "99265008e12eeb304078",
    "tied_stratified": "a291b2884c026a2d3108",
    "tied_orthant_stratified": "d80b1b0cd2c98867e927",
    "tied_multivariate_kde": "1b1c08ee22837644c9b2",
    "tied_bootstrap": "145250f686057e92d519",
    "tied_laplace": "25a70df4b35943cef501",
    "tied_simplex_mixup": "863a863c964ca69c1f3b",
    "tied_partitioner_lumo": "3cfc2fb4ae96602fbb65",
    "tied_partitioner_fastvorrel": "c0dc76a15e817dc4a302",
    "tied_partitioner_pyramid_lumo": "2f2cad8c01cec7a98aff",
    "tied_missing": "62c33989742fda13cf3f",
    "large_count_budgets_orthant": "12f9c663ecf87c9816da",
    "duplicates_defaults": "1439952ae4561f3a3b13",
    "duplicates_classifier": "adf1765a594425f0ea46",
    "duplicates_medoid_fps": "ea65a679b28a8dadd1cd",
    "duplicates_centroid_fps": "b00d757bfe741a5562af",
    "duplicates_orthant_stratified": "446add6e645acb86ed5f",
    "duplicates_count_budgets": "88652a3d1904c369754c",
    "duplicates_copula": "79858a95b87fd3428e27",
    "duplicates_refit_options": "efdb7476ac42bab36b6a",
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
