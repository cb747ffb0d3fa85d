import pickle

import pytest

import quarvo

DEFAULTS = [
    ("n_rounds", 1000),
    ("learning_rate", 0.2),
    ("max_depth", 3),
    ("min_samples_leaf", 5),
    ("reduce_ratio", 0.7),
    ("expand_ratio", 0.0),
    ("y_weight", 0.2),
    ("refit_interval", 20),
    ("auto_noise", True),
    ("noise_guard", True),
    ("refit_noise_floor", 0.05),
    ("auto_expand", True),
    ("min_train_samples", 5000),
    ("bandwidth", -1.0),
    ("vorrel_min_samples_leaf", -1),
    ("vorrel_n_partitions", -1),
    ("n_bins", 64),
    ("random_state", 42),
    ("variance_weighted", True),
    ("adaptive_y_weight", True),
    ("blend_cross_term", False),
    ("syn_partition_correct", False),
    ("y_geom_coupling", 0.0),
    ("selective_target", False),
    ("selective_k_pairs", -1),
    ("d_geom_threshold", 0),
    ("residual_correct_lambda", 0.0),
    ("partitioner", "vorrel"),
    ("reduce_method", "variance"),
    ("generation_strategy", "epanechnikov"),
    ("adaptive_reduce_ratio", False),
    ("max_resample_n", -1),
    ("n_threads", 0),
    ("early_stopping", False),
    ("validation_fraction", 0.1),
    ("n_iter_no_change", 10),
    ("tol", 1e-7),
    ("loss", "auto"),
    ("quantile", 0.5),
    ("huber_quantile", 0.9),
    ("tweedie_power", 1.5),
    ("monotonic_cst", []),
    ("interaction_cst", []),
    ("categorical_features", []),
    ("newton_leaves", False),
]


def test_defaults_and_types():
    cfg = quarvo.QuarvoConfig()
    for name, expected in DEFAULTS:
        value = getattr(cfg, name)
        assert value == expected, name
        assert type(value) is type(expected), name
    assert len(DEFAULTS) == 45


def test_fields_are_registered_in_order():
    names = [n for n in vars(quarvo.QuarvoConfig) if not n.startswith("_")]
    assert names == [n for n, _ in DEFAULTS]


@pytest.mark.parametrize(
    "fields, text",
    [
        ({}, "<QuarvoConfig n_rounds=1000 lr=0.200000 max_depth=3>"),
        ({"learning_rate": 0.05, "n_rounds": 7}, "<QuarvoConfig n_rounds=7 lr=0.050000 max_depth=3>"),
        ({"learning_rate": -1.5, "max_depth": 0}, "<QuarvoConfig n_rounds=1000 lr=-1.500000 max_depth=0>"),
    ],
)
def test_repr(fields, text):
    cfg = quarvo.QuarvoConfig()
    for k, v in fields.items():
        setattr(cfg, k, v)
    assert repr(cfg) == text


@pytest.mark.parametrize(
    "name, value",
    [("n_rounds", 2.5), ("n_rounds", "10"), ("learning_rate", "fast"), ("partitioner", 3), ("reduce_method", None)],
)
def test_incompatible_values_raise_type_error(name, value):
    cfg = quarvo.QuarvoConfig()
    with pytest.raises(TypeError):
        setattr(cfg, name, value)


def test_values_are_stored_unchanged():
    cfg = quarvo.QuarvoConfig()
    cfg.learning_rate = 1
    assert cfg.learning_rate == 1.0 and isinstance(cfg.learning_rate, float)
    cfg.n_rounds = 0
    cfg.max_depth = -3
    cfg.auto_noise = 0
    assert (cfg.n_rounds, cfg.max_depth, cfg.auto_noise) == (0, -3, False)


def test_constructor_takes_no_arguments_and_is_not_picklable():
    with pytest.raises(TypeError):
        quarvo.QuarvoConfig(5)
    with pytest.raises(TypeError):
        pickle.dumps(quarvo.QuarvoConfig())
