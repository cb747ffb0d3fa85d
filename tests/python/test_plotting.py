"""Every function of quarvo.plotting draws (Agg backend) and returns its Axes."""

import shutil

import numpy as np
import pytest

pytest.importorskip("sklearn")
matplotlib = pytest.importorskip("matplotlib")
matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

import quarvo  # noqa: E402
from quarvo import QuarvoClassifier, QuarvoRegressor, plotting  # noqa: E402


@pytest.fixture(autouse=True)
def close_figures():
    yield
    plt.close("all")


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(0)
    X = rng.normal(size=(600, 4))
    X[rng.random(X.shape) < 0.05] = np.nan
    y = np.sin(2 * np.nan_to_num(X[:, 0])) + np.nan_to_num(X[:, 1]) ** 2 + 0.1 * rng.normal(size=600)
    return X, y


@pytest.fixture(scope="module")
def resampled(data):
    X, y = data
    return QuarvoRegressor(n_rounds=60, refit_interval=10, early_stopping=True, n_iter_no_change=50,
                           d_geom_threshold=0).fit(X, y)


def test_plot_importance(resampled):
    ax = plotting.plot_importance(resampled)
    assert len(ax.patches) == 4
    assert [t.get_text() for t in ax.get_yticklabels()][-1] == f"x{int(np.argmax(resampled.feature_importances_))}"
    fig, own = plt.subplots()
    assert plotting.plot_importance(resampled, ax=own, max_num_features=2) is own
    assert len(own.patches) == 2
    # The engine class too.
    assert plotting.plot_importance(resampled.engine_) is not None


def test_plot_metric(resampled, data):
    ax = plotting.plot_metric(resampled)
    labels = [line.get_label() for line in ax.get_lines()]
    assert labels[:2] == ["training", "validation"]
    np.testing.assert_array_equal(ax.get_lines()[1].get_ydata(), -resampled.validation_score_)
    X, y = data
    with pytest.raises(ValueError, match="early stopping"):
        plotting.plot_metric(QuarvoRegressor(n_rounds=5, early_stopping=False, d_geom_threshold=10).fit(X, y))


def test_plot_refit_trace(resampled, data):
    trace = resampled.refit_trace_
    assert len(trace) > 0
    ax = plotting.plot_refit_trace(resampled)
    assert len(ax.patches) == 2 * len(trace)
    np.testing.assert_array_equal(ax.patches[0].get_height(), trace["n_real"][0])
    np.testing.assert_allclose(ax.right_ax.get_lines()[0].get_ydata(), trace["noise_modulation"])
    X, y = data
    with pytest.raises(ValueError, match="no refit trace"):
        plotting.plot_refit_trace(QuarvoRegressor(n_rounds=5, d_geom_threshold=10).fit(X, y))


@pytest.mark.parametrize("tree_index", [0, -1])
def test_plot_tree_with_matplotlib(resampled, tree_index):
    ax = plotting.plot_tree(resampled, tree_index=tree_index, use_graphviz=False)
    table = resampled.trees_to_dataframe()
    nodes = table[table["tree"] == (tree_index % table["tree"].nunique())]
    texts = [t.get_text() for t in ax.texts]
    # One box per node, one label per edge.
    assert len(texts) == len(nodes) + 2 * int((nodes["left"] >= 0).sum())
    assert any("missing" in t for t in texts)
    with pytest.raises(IndexError):
        plotting.plot_tree(resampled, tree_index=10_000, use_graphviz=False)


def test_plot_tree_multiclass_and_engine():
    rng = np.random.default_rng(1)
    X = rng.normal(size=(300, 3))
    y = np.digitize(X[:, 0] + X[:, 1], [-0.5, 0.5])
    model = QuarvoClassifier(n_rounds=10, d_geom_threshold=10).fit(X, y)
    assert plotting.plot_tree(model, tree_index=2, use_graphviz=False) is not None
    cfg = quarvo.QuarvoConfig()
    cfg.n_rounds = 5
    engine = quarvo.CppQuarvoRegressor(cfg).fit(X, X[:, 0])
    assert plotting.plot_tree(engine, use_graphviz=False) is not None


def test_plot_tree_names_the_categories_a_set_sends_left():
    pd = pytest.importorskip("pandas")
    rng = np.random.default_rng(2)
    colour = rng.choice(["red", "green", "blue", "grey"], 400)
    X = pd.DataFrame({"colour": pd.Categorical(colour), "x": rng.normal(size=400)})
    y = np.isin(colour, ["red", "grey"]) * 2.0 + X["x"].to_numpy()
    model = QuarvoRegressor(n_rounds=5, max_depth=2).fit(X, y)
    texts = [t.get_text() for t in plotting.plot_tree(model, use_graphviz=False).texts]
    assert any(t.startswith("colour in {") for t in texts), texts


def test_plot_tree_with_graphviz(resampled):
    pytest.importorskip("graphviz")
    if shutil.which("dot") is None:
        pytest.skip("the Graphviz dot program is not installed")
    graph = plotting.to_graphviz(resampled, tree_index=0)
    assert "missing" in graph.source
    ax = plotting.plot_tree(resampled, tree_index=0, use_graphviz=True)
    assert len(ax.images) == 1
