import numpy as np
import pytest

import quarvo


@pytest.fixture
def regression_data():
    rng = np.random.default_rng(0)
    X = rng.uniform(-1, 1, size=(300, 5))
    y = np.sin(3 * X[:, 0]) + X[:, 1] * X[:, 2] + 0.1 * rng.normal(size=300)
    return X, y


@pytest.fixture
def classification_data():
    rng = np.random.default_rng(1)
    X = rng.normal(size=(300, 4))
    y = (X[:, 0] + 0.5 * X[:, 1] ** 2 > 0.4).astype(np.float64)
    return X, y


def plain_config(n_features, **fields):
    """A configuration that boosts on the training rows themselves (no resampling)."""
    cfg = quarvo.QuarvoConfig()
    cfg.n_rounds = 50
    cfg.d_geom_threshold = n_features
    for name, value in fields.items():
        setattr(cfg, name, value)
    return cfg
