"""Monotonic and interaction constraints in scikit-learn's forms, turned into
the engine's fields (``monotonic_cst``: one -1/0/+1 per column;
``interaction_cst``: lists of column indices)."""

import numbers
from itertools import combinations

import numpy as np


def _column_index(key, n_features, names, owner, what):
    """The column index a constraint names: an int index, or a column name of a DataFrame fitted on."""
    if isinstance(key, numbers.Integral) and not isinstance(key, (bool, np.bool_)):
        if not 0 <= int(key) < n_features:
            raise ValueError(f"{owner}: {what} names column index {key}, but X has {n_features} columns")
        return int(key)
    if isinstance(key, str):
        if names is None:
            raise ValueError(f"{owner}: {what} names column {key!r}, but X had no column names "
                             "(use column indices, or fit on a pandas DataFrame)")
        matches = np.flatnonzero(np.asarray(names) == key)
        if matches.size == 0:
            raise ValueError(f"{owner}: {what} names column {key!r}, which is not a column of X")
        return int(matches[0])
    raise ValueError(f"{owner}: {what} must name columns by int index or str name, got {key!r}")


def monotonic_field(value, n_features, names, is_categorical, owner):
    """The engine's monotonic_cst (a list of -1/0/+1, empty for none) for scikit-learn's forms: None, an
    array-like with one entry per column, or a dict {column name or index: -1 or 1}."""
    if value is None:
        return []
    if isinstance(value, dict):
        directions = [0] * n_features
        for key, direction in value.items():
            j = _column_index(key, n_features, names, owner, "monotonic_cst")
            if direction not in (-1, 0, 1) or isinstance(direction, (bool, np.bool_)):
                raise ValueError(f"{owner}: monotonic_cst values must be -1, 0 or 1, got {direction!r} for {key!r}")
            directions[j] = int(direction)
    else:
        array = np.asarray(value)
        if array.ndim != 1 or array.shape[0] != n_features:
            raise ValueError(f"{owner}: monotonic_cst has shape {array.shape}, but X has {n_features} columns "
                             "(one entry per column is needed)")
        if array.dtype.kind not in "iuf" or not np.all(np.isin(array, (-1, 0, 1))):
            raise ValueError(f"{owner}: monotonic_cst values must be -1, 0 or 1, got {list(array)!r}")
        directions = [int(v) for v in array]
    categorical = [j for j, d in enumerate(directions) if d != 0 and is_categorical[j]]
    if categorical:
        shown = [names[j] if names is not None else j for j in categorical]
        raise ValueError(f"{owner}: monotonic_cst constrains categorical column(s) {shown!r}; categories have no "
                         "order to be monotonic in")
    return directions


def interaction_field(value, n_features, names, owner):
    """The engine's interaction_cst (lists of column indices, empty for none) for scikit-learn's forms: None,
    'pairwise', 'no_interactions', or a sequence of sets of column indices or names."""
    if value is None:
        return []
    if isinstance(value, str):
        if value == "pairwise":
            return [list(pair) for pair in combinations(range(n_features), 2)] or [[0]]
        if value == "no_interactions":
            return [[j] for j in range(n_features)]
        raise ValueError(f"{owner}: interaction_cst must be None, 'pairwise', 'no_interactions' or a sequence of "
                         f"sets of columns, got {value!r}")
    try:
        groups = list(value)
    except TypeError:
        raise ValueError(f"{owner}: interaction_cst must be a sequence of sets of columns, got {value!r}") from None
    sets = []
    for group in groups:
        if isinstance(group, (str, bytes)) or not hasattr(group, "__iter__"):
            raise ValueError(f"{owner}: interaction_cst must be a sequence of sets of columns; {group!r} is not a set")
        columns = sorted({_column_index(key, n_features, names, owner, "interaction_cst") for key in group})
        if columns:
            sets.append(columns)
    return sets
