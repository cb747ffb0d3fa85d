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


@pytest.mark.parametrize(
    "field, values",
    [
        ("partitioner", ["vorrel", "lumo", "fastvorrel", "fastlumo", "pyramid_lumo", "anything"]),
        (
            "reduce_method",
            ["variance", "", "centroid_fps", "MedoidFPS", "stratified", "orthant_stratified", "OrthantStratified"],
        ),
        (
            "generation_strategy",
            ["epanechnikov", "multivariate_kde", "bootstrap", "copula", "auto", "simplex_mixup", "laplace", ""],
        ),
    ],
)
def test_every_option_text_trains(regression_data, field, values):
    X, y = regression_data
    for value in values:
        est = quarvo.CppQuarvoRegressor(config(n_rounds=25, **{field: value})).fit(X, y)
        assert np.all(np.isfinite(est.predict(X))), value


@pytest.mark.parametrize(
    "fields",
    [
        {"syn_partition_correct": True, "residual_correct_lambda": 2.0},
        {"selective_target": True, "selective_k_pairs": 3, "y_geom_coupling": 0.5},
        {"adaptive_reduce_ratio": True, "blend_cross_term": True, "bandwidth": 0.3},
        {"expand_ratio": 0.5, "variance_weighted": False, "vorrel_n_partitions": 8, "vorrel_min_samples_leaf": 5},
        {"max_resample_n": 120},
    ],
)
def test_optional_resampler_features_train(regression_data, fields):
    X, y = regression_data
    est = quarvo.CppQuarvoRegressor(config(n_rounds=45, **fields)).fit(X, y)
    assert np.all(np.isfinite(est.predict(X)))


@pytest.mark.parametrize(
    "X, y, fields, exc, message",
    [
        (np.ones((4, 3)), np.arange(4.0), {"reduce_method": "fancy"}, ValueError, "Unknown reduction method: fancy"),
        (np.ones((1, 3)), np.ones(1), {}, ValueError, "Need at least 2 samples"),
        (np.array([[0.0, np.inf], [1.0, 2.0]]), np.ones(2), {}, ValueError, "must be finite"),
        (np.ones((3, 2)), np.array([0.0, np.nan, 1.0]), {}, ValueError, "must be finite"),
    ],
)
def test_resampled_fit_errors(X, y, fields, exc, message):
    est = quarvo.CppQuarvoRegressor(config(**fields))
    with pytest.raises(exc, match=message):
        est.fit(X, y)
    assert not est.is_fitted()


def test_fits_are_reproducible_to_the_bit(regression_data):
    X, y = regression_data
    a = quarvo.CppQuarvoRegressor(config()).fit(X, y)
    b = quarvo.CppQuarvoRegressor(config()).fit(X, y)
    np.testing.assert_array_equal(a.predict(X), b.predict(X))
    assert a.rho_trace() == b.rho_trace()
    c = quarvo.CppQuarvoRegressor(config(random_state=7)).fit(X, y)
    assert not np.array_equal(a.predict(X), c.predict(X))


def test_timing_switch_prints_variance_ordered_lines(capfd, regression_data):
    X, y = regression_data
    try:
        quarvo.variance_ordered_enable_timing(True)
        # A budget well below the partition sizes takes the scored (timed) selection.
        quarvo.CppQuarvoRegressor(config(n_rounds=1, reduce_ratio=0.3, auto_noise=False)).fit(X, y)
        out = capfd.readouterr().out
        lines = [line for line in out.splitlines() if line.startswith("  VO n=")]
        assert lines
        assert all("gemm=" in line and "loop=" in line and line.endswith("ms") for line in lines)
    finally:
        quarvo.variance_ordered_enable_timing(False)
    quarvo.CppQuarvoRegressor(config(n_rounds=1, reduce_ratio=0.3, auto_noise=False)).fit(X, y)
    assert "VO n=" not in capfd.readouterr().out
