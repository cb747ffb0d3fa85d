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


def mixed_frame(n=240, seed=0):
    """A pandas table of three numeric columns (one with missing values) and a categorical one, and a
    score (a float per row) whose targets the tests derive."""
    import pandas as pd

    rng = np.random.default_rng(seed)
    X = pd.DataFrame(rng.normal(size=(n, 3)), columns=["a", "b", "c"])
    X.loc[rng.random(n) < 0.1, "b"] = np.nan
    X["colour"] = pd.Categorical(rng.choice(["red", "green", "blue"], n))
    score = X["a"] + np.nan_to_num(X["b"]) * (X["colour"] == "red") + 0.2 * rng.normal(size=n)
    return X, score.to_numpy()
