"""The trees of a fitted model as columns of a table, shared by
``trees_to_dataframe`` and the plotting functions (which must work without
pandas)."""

import numpy as np

# Column order of ``trees_to_dataframe``.
TREE_COLUMNS = (
    "tree", "node", "left", "right", "missing_left", "feature", "feature_index", "threshold", "categories",
    "value", "cover", "gain", "output",
)


def engine_of(model):
    """The engine object of an estimator, or the engine itself."""
    engine = getattr(model, "engine_", None)
    if engine is not None:
        return engine
    if hasattr(model, "tree_table") and hasattr(model, "is_fitted"):
        if not model.is_fitted():
            raise ValueError("the model is not fitted")
        return model
    from sklearn.exceptions import NotFittedError

    raise NotFittedError(f"This {type(model).__name__} instance is not fitted yet; call 'fit' first.")


def feature_names(model, n_features):
    """``feature_names_in_`` when the model was fitted on named columns, else x0, x1, ..."""
    names = getattr(model, "feature_names_in_", None)
    if names is not None and len(names) == n_features:
        return [str(n) for n in names]
    return [f"x{j}" for j in range(n_features)]


def n_features_of(model, engine):
    n = getattr(model, "n_features_in_", None)
    if n is not None:
        return int(n)
    return int(np.asarray(engine.feature_importances()).size)


def tree_columns(model):
    """Every node of every tree as a dict of 1-D arrays, in ``TREE_COLUMNS`` order."""
    engine = engine_of(model)
    raw = engine.tree_table()
    names = feature_names(model, n_features_of(model, engine))
    index = np.asarray(raw["feature_index"], dtype=np.int64)
    feature = np.array([names[j] if j >= 0 else None for j in index.tolist()], dtype=object)
    # A categorical split: the categories it sends left, as the values of
    # ``categories_`` when the estimator learned them (else the codes);
    # None for every other node.
    known = getattr(model, "categories_", None)
    categories = np.empty(index.size, dtype=object)
    for i, codes in enumerate(raw["categories"]):
        if not codes:
            continue
        values = known[index[i]] if known is not None and index[i] < len(known) else None
        # Codes beyond the learned categories (the set's padding) never occur.
        categories[i] = codes if values is None else [values[c] for c in codes if c < len(values)]
    columns = {
        "tree": np.asarray(raw["tree"], dtype=np.int64),
        "node": np.asarray(raw["node"], dtype=np.int64),
        "left": np.asarray(raw["left"], dtype=np.int64),
        "right": np.asarray(raw["right"], dtype=np.int64),
        "missing_left": np.asarray(raw["missing_left"], dtype=bool),
        "feature": feature,
        "feature_index": index,
        "threshold": np.asarray(raw["threshold"], dtype=np.float64),
        "categories": categories,
        "value": np.asarray(raw["value"], dtype=np.float64),
        "cover": np.asarray(raw["cover"], dtype=np.int64),
        "gain": np.asarray(raw["gain"], dtype=np.float64),
        "output": np.asarray(raw["output"], dtype=np.int64),
    }
    return {name: columns[name] for name in TREE_COLUMNS}
