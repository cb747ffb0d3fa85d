import numpy as np
import pytest

pytest.importorskip("sklearn")

from quarvo import CppQuarvoRegressor, QuarvoClassifier, QuarvoConfig, QuarvoRegressor
from quarvo._quarvo_cpp import config_fields, config_text_spellings

# Every spelling the engine's parsers recognise, with the documented name it means.
SPELLINGS = [
    ("partitioner", "vorrel", "vorrel"),
    ("partitioner", "lumo", "lumo"),
    ("partitioner", "fastvorrel", "fastvorrel"),
    ("partitioner", "fastlumo", "fastlumo"),
    ("partitioner", "pyramid_lumo", "pyramid_lumo"),
    ("reduce_method", "variance", "variance"),
    ("reduce_method", "variance_ordered", "variance"),
    ("reduce_method", "VarianceOrdered", "variance"),
    ("reduce_method", "centroid_fps", "centroid_fps"),
    ("reduce_method", "CentroidFPS", "centroid_fps"),
    ("reduce_method", "medoid_fps", "medoid_fps"),
    ("reduce_method", "MedoidFPS", "medoid_fps"),
    ("reduce_method", "stratified", "stratified"),
    ("reduce_method", "Stratified", "stratified"),
    ("reduce_method", "orthant_stratified", "orthant_stratified"),
    ("reduce_method", "OrthantStratified", "orthant_stratified"),
    ("generation_strategy", "epanechnikov", "epanechnikov"),
    ("generation_strategy", "Epanechnikov", "epanechnikov"),
    ("generation_strategy", "multivariate_kde", "multivariate_kde"),
    ("generation_strategy", "MultivariateKDE", "multivariate_kde"),
    ("generation_strategy", "bootstrap", "bootstrap"),
    ("generation_strategy", "BootstrapNoise", "bootstrap"),
    ("generation_strategy", "copula", "copula"),
    ("generation_strategy", "UnivariateCopula", "copula"),
    ("generation_strategy", "simplex_mixup", "simplex_mixup"),
    ("generation_strategy", "SimplexMixup", "simplex_mixup"),
    ("generation_strategy", "laplace", "laplace"),
    ("generation_strategy", "Laplace", "laplace"),
    ("generation_strategy", "auto", "auto"),
    ("generation_strategy", "Auto", "auto"),
]
DEFAULTS = {"partitioner": "vorrel", "reduce_method": "variance", "generation_strategy": "epanechnikov"}

# The resampler runs (d_geom_threshold=0) and a fixed partition count makes the
# partitioner matter, so every text changes the trained model.
RESAMPLED = {"n_rounds": 20, "vorrel_n_partitions": 5, "d_geom_threshold": 0}


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(4)
    X = rng.uniform(-1, 1, size=(150, 3))
    return X, np.sin(3 * X[:, 0]) + X[:, 1] * X[:, 2]


def predictions(data, **params):
    X, y = data
    return QuarvoRegressor(**RESAMPLED, **params).fit(X, y).predict(X)


def engine_predictions(data, **fields):
    """The engine's own reading of its texts, without the estimators' translation."""
    X, y = data
    cfg = QuarvoConfig()
    for name, value in {**RESAMPLED, **fields}.items():
        setattr(cfg, name, value)
    return CppQuarvoRegressor(cfg).fit(X, y).predict(X)


# The engine's resampler takes the global orthant selection for its exact
# documented name only; "OrthantStratified" reaches the per-partition driver,
# which selects by variance ordering there. The estimators hand the engine the
# documented name, so both spellings mean the orthant selection to their users.
ENGINE_ONLY_MEANINGS = {("reduce_method", "OrthantStratified"): "variance"}


@pytest.mark.parametrize("name, spelling, meaning", [row for row in SPELLINGS if row[1] != row[2]])
def test_every_engine_alias_trains_the_model_of_its_name(data, name, spelling, meaning):
    meaning = ENGINE_ONLY_MEANINGS.get((name, spelling), meaning)
    np.testing.assert_array_equal(engine_predictions(data, **{name: spelling}),
                                  engine_predictions(data, **{name: meaning}))


def test_the_engine_list_of_spellings_is_this_one():
    listed = {(name, spelling, group[0]) for name, groups in config_text_spellings().items()
              for group in groups for spelling in group}
    assert listed == set(SPELLINGS)
    # Each field's documentation names its documented spellings.
    docs = {name: doc for name, _, _, doc in config_fields()}
    for name, _, meaning in SPELLINGS:
        assert f'"{meaning}"' in docs[name], (name, meaning)


@pytest.mark.parametrize("name", sorted(DEFAULTS))
def test_documented_names_are_recognised_by_the_engine(data, name):
    # The engine silently uses its default for a text it does not know, so a
    # name it dropped would train the default model.
    default = predictions(data, **{name: DEFAULTS[name]})
    for meaning in sorted({m for n, _, m in SPELLINGS if n == name} - {DEFAULTS[name]}):
        assert not np.array_equal(predictions(data, **{name: meaning}), default), meaning


_PARTITIONERS = "'vorrel', 'lumo', 'fastvorrel', 'fastlumo', 'pyramid_lumo'$"
_REDUCTIONS = ("'variance', 'variance_ordered', 'VarianceOrdered', 'centroid_fps', 'CentroidFPS', 'medoid_fps', "
               "'MedoidFPS', 'stratified', 'Stratified', 'orthant_stratified', 'OrthantStratified'$")
_GENERATIONS = ("'epanechnikov', 'Epanechnikov', 'multivariate_kde', 'MultivariateKDE', 'bootstrap', "
                "'BootstrapNoise', 'copula', 'UnivariateCopula', 'simplex_mixup', 'SimplexMixup', 'laplace', "
                "'Laplace', 'auto', 'Auto'$")


@pytest.mark.parametrize(
    "name, value, message",
    [
        ("partitioner", "Lumo", r"^Quarvo\w+: unknown partitioner 'Lumo'; accepted: " + _PARTITIONERS),
        ("partitioner", "", r"unknown partitioner ''; accepted: " + _PARTITIONERS),
        ("partitioner", "fast_vorrel", r"unknown partitioner 'fast_vorrel'"),
        ("reduce_method", "Variance", r"unknown reduce_method 'Variance'; accepted: " + _REDUCTIONS),
        ("reduce_method", "variance ", r"unknown reduce_method 'variance '"),
        ("reduce_method", "", r"unknown reduce_method ''"),
        ("generation_strategy", "kde", r"unknown generation_strategy 'kde'; accepted: " + _GENERATIONS),
        ("generation_strategy", "EPANECHNIKOV", r"unknown generation_strategy 'EPANECHNIKOV'"),
        ("generation_strategy", "bootstrap_noise", r"unknown generation_strategy 'bootstrap_noise'"),
    ],
)
def test_unknown_texts_are_refused(name, value, message):
    X = np.random.default_rng(0).normal(size=(40, 3))
    y = (X[:, 0] > 0).astype(int)
    # The plain path never reads these texts, and they are refused all the same.
    for est in (QuarvoRegressor(n_rounds=5, d_geom_threshold=10), QuarvoClassifier(n_rounds=5)):
        est.set_params(**{name: value})
        with pytest.raises(ValueError, match=message):
            est.fit(X, y)
        assert not hasattr(est, "engine_")
