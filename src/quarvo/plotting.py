"""Pictures of a fitted Quarvo model, drawn with matplotlib.

``pip install 'quarvo[plot]'`` adds matplotlib (and the graphviz package, used
by ``plot_tree`` when the Graphviz ``dot`` program is installed too).
matplotlib is imported only when a function draws. Every function accepts
``ax=`` (the matplotlib Axes to draw on; a new figure when None) and returns
the Axes it drew on. ``model`` is a fitted ``QuarvoRegressor`` or
``QuarvoClassifier`` (``plot_importance`` and ``plot_tree`` also take the
engine classes).
"""

import shutil

import numpy as np

from ._explain import engine_of, feature_names, n_features_of, tree_columns

__all__ = ["plot_importance", "plot_metric", "plot_refit_trace", "plot_tree", "to_graphviz"]


def _pyplot():
    try:
        import matplotlib.pyplot as plt
    except ImportError as exc:  # pragma: no cover - depends on the environment
        raise ImportError("quarvo.plotting needs matplotlib: pip install 'quarvo[plot]'") from exc
    return plt


def _axes(ax, figsize):
    if ax is not None:
        return ax
    _, ax = _pyplot().subplots(figsize=figsize)
    return ax


def plot_importance(model, ax=None, max_num_features=None, height=0.6, color="#3a6ea5", title="Feature importance",
                    xlabel="share of the split gain", ylabel="feature", show_values=True, figsize=(6, 4)):
    """Horizontal bars of the gain importances, largest on top.

    Parameters
    ----------
    model : fitted estimator or engine
    ax : matplotlib Axes, optional
    max_num_features : int, optional
        Show only this many of the largest importances.
    height, color : bar height and colour.
    title, xlabel, ylabel : str or None
    show_values : bool
        Write each importance beside its bar.

    Returns
    -------
    ax : matplotlib Axes
    """
    engine = engine_of(model)
    importances = np.asarray(getattr(model, "feature_importances_", None) if hasattr(model, "engine_")
                             else engine.feature_importances(), dtype=np.float64)
    names = feature_names(model, importances.size)
    order = np.argsort(-importances, kind="stable")
    if max_num_features is not None:
        order = order[: int(max_num_features)]
    order = order[::-1]  # barh draws from the bottom
    ax = _axes(ax, figsize)
    positions = np.arange(order.size)
    ax.barh(positions, importances[order], height=height, color=color)
    ax.set_yticks(positions)
    ax.set_yticklabels([names[j] for j in order])
    if show_values:
        for p, v in zip(positions, importances[order]):
            ax.text(v, p, f" {v:.3f}", va="center", fontsize="small")
    top = float(importances.max()) if importances.size else 1.0
    ax.set_xlim(0, top * 1.15 if top > 0 else 1.0)
    if title:
        ax.set_title(title)
    if xlabel:
        ax.set_xlabel(xlabel)
    if ylabel:
        ax.set_ylabel(ylabel)
    return ax


def _loss_label(model):
    """What the recorded scores measure: the loss the model was fitted with."""
    if hasattr(model, "classes_"):
        return "log-loss"
    loss = getattr(model, "loss", "squared_error")
    if loss == "quantile":
        return f"pinball loss (quantile {getattr(model, 'quantile', 0.5):g})"
    if loss == "tweedie":
        return f"half Tweedie deviance (power {getattr(model, 'tweedie_power', 1.5):g})"
    labels = {"squared_error": "half squared error", "absolute_error": "absolute error",
              "huber": "Huber loss", "poisson": "half Poisson deviance", "gamma": "half Gamma deviance"}
    return labels.get(loss, str(loss))


def plot_metric(model, ax=None, title="Learning curve", xlabel="round", ylabel=None, figsize=(6, 4)):
    """Training and validation loss (the negated ``train_score_`` and
    ``validation_score_``) per round, with the kept round ``n_iter_`` marked.

    The scores are recorded when the model is fitted with early stopping
    (``early_stopping=True``, or 'auto' above 10,000 rows); a model fitted
    without it has none, and ValueError says so.

    Returns
    -------
    ax : matplotlib Axes
    """
    train = np.asarray(getattr(model, "train_score_", []), dtype=np.float64)
    valid = np.asarray(getattr(model, "validation_score_", []), dtype=np.float64)
    if train.size == 0 and valid.size == 0:
        raise ValueError(
            "plot_metric needs the scores recorded with early stopping: fit the model with early_stopping=True "
            "(the estimators' 'auto' turns it on above 10,000 rows)"
        )
    ax = _axes(ax, figsize)
    rounds = np.arange(train.size)
    if train.size:
        ax.plot(rounds, -train, label="training", color="#3a6ea5")
    if valid.size:
        ax.plot(np.arange(valid.size), -valid, label="validation", color="#d1603d")
    best = getattr(model, "n_iter_", None)
    if best is not None and 0 < best < max(train.size, valid.size):
        ax.axvline(best, color="0.5", linestyle="--", linewidth=1, label=f"kept: {best} rounds")
    if ylabel is None:
        ylabel = _loss_label(model)
    if title:
        ax.set_title(title)
    ax.set_xlabel(xlabel)
    ax.set_ylabel(ylabel)
    ax.legend()
    return ax


def plot_refit_trace(model, ax=None, title="What the resampler did", figsize=(7, 4)):
    """Per rebuild of the training set (``refit_trace_``): the real rows kept
    and the synthetic rows added (stacked bars, hatched when the new set was
    discarded), and the noise modulation (line, right axis).

    A model whose training set was never rebuilt (resampling off, or no refit
    within the rounds) has no trace, and ValueError says so.

    Returns
    -------
    ax : matplotlib Axes
        The Axes of the bars; the noise modulation's axis is its twin
        (``ax.right_ax``).
    """
    trace = getattr(model, "refit_trace_", None)
    if trace is None or len(trace) == 0:
        raise ValueError(
            "plot_refit_trace: the model has no refit trace (its training set was never rebuilt after the first "
            "resampling; resampling is off when d_geom_threshold >= the feature count)"
        )
    ax = _axes(ax, figsize)
    positions = np.arange(len(trace))
    real = trace["n_real"].astype(np.float64)
    synthetic = trace["n_synthetic"].astype(np.float64)
    adopted = trace["adopted"].astype(bool)
    hatches = [None if a else "//" for a in adopted]
    bars_real = ax.bar(positions, real, color="#3a6ea5", label="real rows kept")
    bars_syn = ax.bar(positions, synthetic, bottom=real, color="#e3a33b", label="synthetic rows added")
    for bars in (bars_real, bars_syn):
        for bar, hatch in zip(bars, hatches):
            if hatch:
                bar.set_hatch(hatch)
                bar.set_alpha(0.5)
    ax.set_xticks(positions)
    ax.set_xticklabels([str(r) for r in trace["round"]], rotation=90 if len(trace) > 15 else 0,
                       fontsize="small")
    ax.set_xlabel("round of the refit" + ("" if adopted.all() else " (hatched: new set discarded)"))
    ax.set_ylabel("rows")
    right = ax.twinx()
    right.plot(positions, trace["noise_modulation"], color="#8b2f4b", marker="o", label="noise modulation")
    right.set_ylabel("noise modulation")
    right.set_ylim(bottom=0)
    handles = [bars_real, bars_syn] + right.get_lines()
    ax.legend(handles, [h.get_label() for h in handles], loc="upper right", fontsize="small")
    ax.right_ax = right
    if title:
        ax.set_title(title)
    return ax


def _tree_nodes(model, tree_index):
    """The nodes of one tree: a dict of arrays over that tree's rows of the table."""
    columns = tree_columns(model)
    count = int(columns["tree"].max()) + 1 if columns["tree"].size else 0
    if not -count <= tree_index < count:
        raise IndexError(f"tree_index {tree_index} is out of range for a model of {count} trees")
    tree_index %= count
    keep = columns["tree"] == tree_index
    return {name: values[keep] for name, values in columns.items()}


def _node_label(nodes, i, precision, show_info):
    if nodes["left"][i] < 0:
        lines = [f"leaf {nodes['value'][i]:.{precision}g}"]
    else:
        categories = nodes["categories"][i]
        if categories is not None:
            shown = ", ".join(str(c) for c in categories[:6]) + (", ..." if len(categories) > 6 else "")
            lines = [f"{nodes['feature'][i]} in {{{shown}}}"]
        else:
            lines = [f"{nodes['feature'][i]} <= {nodes['threshold'][i]:.{precision}g}"]
        if "gain" in show_info and np.isfinite(nodes["gain"][i]):
            lines.append(f"gain {nodes['gain'][i]:.{precision}g}")
    if "cover" in show_info and nodes["cover"][i] >= 0:
        lines.append(f"cover {nodes['cover'][i]}")
    if "value" in show_info and nodes["left"][i] >= 0 and np.isfinite(nodes["value"][i]):
        lines.append(f"value {nodes['value'][i]:.{precision}g}")
    return "\n".join(lines)


def _edge_labels(nodes, i):
    """(left label, right label) of internal node i: yes/no, with where missing values go."""
    if nodes["missing_left"][i]:
        return "yes\nmissing", "no"
    return "yes", "no\nmissing"


def to_graphviz(model, tree_index=0, precision=3, show_info=("cover", "gain"), rankdir="TB"):
    """One tree as a ``graphviz.Digraph`` (needs the graphviz package).

    Returns
    -------
    graph : graphviz.Digraph
    """
    try:
        import graphviz
    except ImportError as exc:
        raise ImportError("to_graphviz needs the graphviz package: pip install graphviz") from exc
    nodes = _tree_nodes(model, tree_index)
    graph = graphviz.Digraph(graph_attr={"rankdir": rankdir})
    for i in range(nodes["node"].size):
        leaf = nodes["left"][i] < 0
        graph.node(str(nodes["node"][i]), _node_label(nodes, i, precision, show_info),
                   shape="box" if not leaf else "ellipse", style="rounded" if not leaf else "")
    for i in range(nodes["node"].size):
        if nodes["left"][i] >= 0:
            yes, no = _edge_labels(nodes, i)
            graph.edge(str(nodes["node"][i]), str(nodes["left"][i]), label=yes)
            graph.edge(str(nodes["node"][i]), str(nodes["right"][i]), label=no)
    return graph


def _graphviz_available():
    try:
        import graphviz  # noqa: F401
    except ImportError:
        return False
    return shutil.which("dot") is not None


def plot_tree(model, tree_index=0, ax=None, precision=3, show_info=("cover", "gain"), use_graphviz=None,
              figsize=(10, 6), fontsize="small"):
    """Draw one tree: each split (feature <= threshold, with its gain and
    cover) and each leaf (what it adds to the raw score); the left branch is
    "yes", and the branch missing values take is marked "missing".

    Parameters
    ----------
    model : fitted estimator or engine
    tree_index : int
        The tree (negative counts from the end). A classifier with K >= 3
        classes stores its trees round by round, class by class.
    ax : matplotlib Axes, optional
    precision : int
        Significant digits of the numbers shown.
    show_info : tuple of str
        Any of "cover", "gain", "value" (an internal node's expected value).
    use_graphviz : bool or None
        None: render with Graphviz when the graphviz package and its ``dot``
        program are installed, otherwise draw with matplotlib alone. True:
        require Graphviz. False: matplotlib alone.

    Returns
    -------
    ax : matplotlib Axes
    """
    nodes = _tree_nodes(model, tree_index)
    if use_graphviz is None:
        use_graphviz = _graphviz_available()
    ax = _axes(ax, figsize)
    ax.set_axis_off()
    if use_graphviz:
        import io

        graph = to_graphviz(model, tree_index, precision, show_info)
        graph.graph_attr["dpi"] = "150"
        png = graph.pipe(format="png")
        image = _pyplot().imread(io.BytesIO(png), format="png")
        ax.imshow(image)
        return ax
    _draw_tree(ax, nodes, precision, show_info, fontsize)
    return ax


def _draw_tree(ax, nodes, precision, show_info, fontsize):
    """A layered layout: leaves spread evenly left to right, parents centred over their children."""
    position = {int(n): i for i, n in enumerate(nodes["node"])}
    x = {}
    y = {}
    next_leaf = [0]

    def place(node, depth):
        i = position[node]
        y[node] = -depth
        if nodes["left"][i] < 0:
            x[node] = float(next_leaf[0])
            next_leaf[0] += 1
            return
        left, right = int(nodes["left"][i]), int(nodes["right"][i])
        place(left, depth + 1)
        place(right, depth + 1)
        x[node] = (x[left] + x[right]) / 2.0

    place(int(nodes["node"][0]), 0)
    box = {"boxstyle": "round,pad=0.3", "facecolor": "#eef3f8", "edgecolor": "#3a6ea5"}
    leaf_box = {"boxstyle": "round,pad=0.3", "facecolor": "#fdf1e0", "edgecolor": "#e3a33b"}
    for node, i in position.items():
        if nodes["left"][i] >= 0:
            yes, no = _edge_labels(nodes, i)
            for child, label in ((int(nodes["left"][i]), yes), (int(nodes["right"][i]), no)):
                ax.plot([x[node], x[child]], [y[node], y[child]], color="0.6", linewidth=1, zorder=1)
                # Nearer the child than the parent, so that sibling labels stay apart.
                ax.text(0.35 * x[node] + 0.65 * x[child], 0.35 * y[node] + 0.65 * y[child], label,
                        fontsize="x-small",
                        ha="center", va="center", color="0.3", zorder=2,
                        bbox={"facecolor": "white", "edgecolor": "none", "pad": 0.5})
        ax.text(x[node], y[node], _node_label(nodes, i, precision, show_info), ha="center", va="center",
                fontsize=fontsize, zorder=3, bbox=box if nodes["left"][i] >= 0 else leaf_box)
    width = max(next_leaf[0] - 1, 1)
    depth = -min(y.values()) if y else 0
    ax.set_xlim(-0.6, width + 0.6)
    ax.set_ylim(-depth - 0.6, 0.6)
