"""The default, resampled training path as seen through the extension module."""

import numpy as np
import pytest

import quarvo


def config(**fields):
    cfg = quarvo.QuarvoConfig()
    cfg.n_rounds = 60
    for name, value in fields.items():
        setattr(cfg, name, value)
    return cfg


def test_default_regressor_trains_and_predicts(regression_data):
    X, y = regression_data
    est = quarvo.CppQuarvoRegressor()
    assert est.fit(X, y) is est
    pred = est.predict(X)
    assert pred.shape == (300,)
    assert np.all(np.isfinite(pred))
    assert np.mean((pred - y) ** 2) < 0.3 * np.var(y)
    assert 0.0 <= est.last_noise_modulation() <= 1.0
    assert len(est.rho_trace()) == len(est.yw_eff_trace())
    assert all(0.0 <= r <= 1.0 for r in est.rho_trace())
    np.testing.assert_allclose(est.yw_eff_trace(), 0.2 * np.array(est.rho_trace()))


def test_default_classifier_trains_and_predicts(classification_data):
    X, y = classification_data
    est = quarvo.CppQuarvoClassifier().fit(X, y)
    proba = est.predict_proba(X)
    np.testing.assert_allclose(proba.sum(axis=1), 1.0, atol=1e-12)
    assert np.mean(est.predict(X) == y) > 0.85


def test_zero_rounds_predict_the_resampled_init_score(regression_data):
    X, y = regression_data
    pred = quarvo.CppQuarvoRegressor(config(n_rounds=0)).fit(X, y).predict(X)
    assert np.all(pred == pred[0])
    # Keeping every row and generating none makes the resampled targets the input targets.
    keep_all = config(n_rounds=0, auto_noise=False, auto_expand=False, reduce_ratio=1.0, variance_weighted=False)
    pred = quarvo.CppQuarvoRegressor(keep_all).fit(X, y).predict(X)
    np.testing.assert_allclose(pred, np.mean(y), rtol=0, atol=1e-12)


@pytest.mark.parametrize(
    "fields, n_entries",
    [
        ({"refit_interval": 20}, 4),  # refits at rounds 20, 40, 60, 80
        ({"refit_interval": 0}, 0),
        ({"refit_interval": -5}, 0),
        ({"refit_interval": 20, "adaptive_y_weight": False}, 0),
        ({"refit_interval": 30}, 3),
    ],
)
def test_refit_schedule_fills_the_traces(regression_data, fields, n_entries):
    X, y = regression_data
    est = quarvo.CppQuarvoRegressor(config(n_rounds=100, noise_guard=False, **fields)).fit(X, y)
    assert len(est.rho_trace()) == n_entries
    assert len(est.yw_eff_trace()) == n_entries


# Per text field: spellings that select the default (an unknown partitioner
# text and an empty reduction or generation text do) and ones that do not.
@pytest.mark.parametrize(
    "field, default_like, others",
    [
        ("partitioner", ["vorrel", "anything"], ["lumo", "fastvorrel", "fastlumo", "pyramid_lumo"]),
        # The engine's global orthant selection answers to its documented name
        # only; "OrthantStratified" reaches the per-partition variance ordering.
        ("reduce_method", ["variance", "", "OrthantStratified"],
         ["centroid_fps", "MedoidFPS", "stratified", "orthant_stratified"]),
        ("generation_strategy", ["epanechnikov", ""],
         ["multivariate_kde", "bootstrap", "copula", "auto", "simplex_mixup", "laplace"]),
    ],
)
def test_every_option_text_trains_its_own_model(regression_data, field, default_like, others):
    X, y = regression_data
    # A fixed partition count makes the partitioner matter.
    fit = lambda value: quarvo.CppQuarvoRegressor(  # noqa: E731
        config(n_rounds=25, vorrel_n_partitions=6, **{field: value})).fit(X, y).predict(X)
    default = fit(default_like[0])
    assert np.all(np.isfinite(default))
    for value in default_like[1:]:
        np.testing.assert_array_equal(fit(value), default, err_msg=value)
    for value in others:
        pred = fit(value)
        assert np.all(np.isfinite(pred)), value
        assert not np.array_equal(pred, default), value


# Each option against the same configuration without it: a strong label
# weight makes the options on the partitioning target show.
STRONG_LABEL = {"y_weight": 0.9, "adaptive_y_weight": False}


@pytest.mark.parametrize(
    "option, base",
    [
        ({"syn_partition_correct": True}, {}),
        ({"residual_correct_lambda": 2.0}, {}),
        ({"selective_target": True}, {}),
        ({"selective_k_pairs": 3}, {"selective_target": True}),
        ({"y_geom_coupling": 0.5}, STRONG_LABEL),
        ({"y_weight": 0.9}, {"adaptive_y_weight": False}),
        ({"adaptive_y_weight": False}, {}),
        ({"adaptive_reduce_ratio": True}, {}),
        ({"blend_cross_term": True}, {}),
        ({"expand_ratio": 0.5}, {}),
        ({"variance_weighted": False}, {}),
        ({"vorrel_n_partitions": 8}, {}),
        ({"vorrel_min_samples_leaf": 5}, {"vorrel_n_partitions": 8}),
        ({"max_resample_n": 500}, {}),
    ],
)
def test_each_resampler_option_changes_the_model(option, base):
    # Enough rows that the partitioning target's weight moves the partitions.
    rng = np.random.default_rng(0)
    X = rng.uniform(-1, 1, size=(2000, 6))
    y = np.sin(3 * X[:, 0]) + X[:, 1] * X[:, 2] + 0.1 * rng.normal(size=2000)
    pred = quarvo.CppQuarvoRegressor(config(n_rounds=45, **base, **option)).fit(X, y).predict(X)
    assert np.all(np.isfinite(pred))
    without = quarvo.CppQuarvoRegressor(config(n_rounds=45, **base)).fit(X, y).predict(X)
    assert not np.array_equal(pred, without)


def test_bandwidth_does_not_change_the_model(regression_data):
    # Every partition's generative model takes its own bandwidth rule.
    X, y = regression_data
    default = quarvo.CppQuarvoRegressor(config(n_rounds=30)).fit(X, y).predict(X)
    np.testing.assert_array_equal(quarvo.CppQuarvoRegressor(config(n_rounds=30, bandwidth=0.3)).fit(X, y).predict(X),
                                  default)
