"""Categorical columns for the scikit-learn estimators.

The engine only sees floats, so each categorical column is handed to it as
codes 0.0, 1.0, 2.0, ...: code k stands for entry k of the column's category
array. The codes come from scikit-learn's ``OrdinalEncoder`` with the
categories given (unknown and missing values encoded as NaN). The category arrays are kept by the fitted estimator (``categories_``:
one entry per column, None for a numeric column) and applied again at
prediction, where a value missing from the array, and a missing value, become
NaN.

Category order: a pandas ``category`` column keeps the order of its
``categories`` (unused ones included); any other column uses its distinct
non-missing values, sorted.

pandas is optional: it is never imported here, and pandas objects are only
looked for when pandas has already been imported by someone else (data cannot
hold pandas objects otherwise).
"""

import numbers
import sys

import numpy as np

FROM_DTYPE = "from_dtype"

_SELECTION_FORMS = (
    "categorical_features must be 'from_dtype', None, or a list of column names, of integer "
    "column indices, or a boolean mask with one entry per column"
)


def _pandas():
    return sys.modules.get("pandas")


def _is_frame(X):
    pd = _pandas()
    return pd is not None and isinstance(X, pd.DataFrame)


def _is_category_series(col):
    pd = _pandas()
    return pd is not None and isinstance(col, pd.Series) and isinstance(col.dtype, pd.CategoricalDtype)


def _text_or_category_dtype(dtype):
    """True for the dtypes 'from_dtype' treats as categorical: category, string, object."""
    pd = _pandas()
    return isinstance(dtype, pd.CategoricalDtype) or dtype == object or pd.api.types.is_string_dtype(dtype)


def _holds_text(dtype):
    """True for a pandas string dtype or a category dtype with non-numeric categories."""
    pd = _pandas()
    if isinstance(dtype, pd.CategoricalDtype):
        return dtype.categories.dtype.kind not in "biuf"
    return dtype != object and pd.api.types.is_string_dtype(dtype)


def _missing(values):
    """Mask of the missing entries (None, NaN, pd.NA, NaT) of a 1-D array."""
    if values.dtype.kind == "f":
        return np.isnan(values)
    if values.dtype.kind != "O":
        return np.zeros(values.shape, dtype=bool)
    pd = _pandas()
    if pd is not None:
        return np.asarray(pd.isna(values), dtype=bool)
    return np.fromiter((v is None or (isinstance(v, float) and v != v) for v in values.tolist()),
                       dtype=bool, count=values.size)


def _column_values(col):
    """The entries of one column as a 1-D numpy array (object for text and nullable dtypes)."""
    if isinstance(col, np.ndarray):
        return col
    dtype = col.dtype
    return col.to_numpy() if isinstance(dtype, np.dtype) and dtype.kind in "biuf" else col.to_numpy(dtype=object)


def _encode(values, categories):
    """Float codes of a 1-D array of values under ``categories``: code k for category k, NaN for a missing
    value and for a value not among them. A value is category k when it is equal to it as a dict key (equal
    and of equal hash: 3, 3.0 and numpy's 3 are one value), as scikit-learn's OrdinalEncoder matches
    object values; one dict lookup per value, without the encoder's checks on every call."""
    if len(categories) == 0:
        return np.full(len(values), np.nan)
    table = {value: float(k) for k, value in enumerate(np.asarray(categories, dtype=object).tolist())}
    values = np.asarray(values, dtype=object)
    codes = np.fromiter((table.get(v, np.nan) for v in values.tolist()), dtype=np.float64, count=values.size)
    codes[_missing(values)] = np.nan  # None, NaN, pd.NA, NaT
    return codes


def _encode_category_series(col, categories):
    """Float codes of a pandas category column: its own (few) categories are
    encoded, then looked up by the column's codes (-1, missing, picks NaN)."""
    per_category = np.append(_encode(col.cat.categories.to_numpy(dtype=object), categories), np.nan)
    return per_category[col.cat.codes.to_numpy()]


def _column_categories(col, label):
    """The categories of one training column: a category column's own, else its sorted distinct values."""
    if _is_category_series(col):
        return col.cat.categories.to_numpy()
    values = _column_values(col)
    present = values[~_missing(values)]
    try:
        return np.unique(present)
    except TypeError as exc:
        kinds = sorted({type(v).__name__ for v in present.tolist()})
        raise ValueError(
            f"Categorical column {label} mixes values that cannot be sorted ({', '.join(kinds)}); "
            "convert it to one type or to a pandas 'category' column, whose categories set the order."
        ) from exc


def _learn_column(col, label, categories=None):
    """(categories, float codes) of one training column; with ``categories``
    given, those are used instead of the column's own."""
    if categories is None:
        categories = _column_categories(col, label)
    return categories, _apply_column(col, categories)


def _apply_column(col, categories):
    """Float codes of one column under the categories learned in ``fit``."""
    if _is_category_series(col):
        return _encode_category_series(col, categories)
    return _encode(_column_values(col), categories)


def _categorical_mask(selection, X, frame, n_features):
    """Boolean mask of the columns ``selection`` selects, or None when it selects none."""
    if isinstance(selection, str) and selection == FROM_DTYPE:
        if not frame:
            return None
        mask = np.array([_text_or_category_dtype(dtype) for dtype in X.dtypes], dtype=bool)
        return mask if mask.any() else None
    if selection is None:
        return None
    if isinstance(selection, (str, bytes)) or not np.iterable(selection) or getattr(selection, "ndim", 1) != 1:
        raise ValueError(f"{_SELECTION_FORMS}; got {selection!r}.")
    items = list(selection)
    if not items:
        return None
    if all(isinstance(v, (bool, np.bool_)) for v in items):
        if len(items) != n_features:
            raise ValueError(
                f"categorical_features as a boolean mask needs one entry per column: got {len(items)} "
                f"entries for {n_features} columns."
            )
        mask = np.array(items, dtype=bool)
    elif all(isinstance(v, numbers.Integral) and not isinstance(v, (bool, np.bool_)) for v in items):
        bad = [int(v) for v in items if not 0 <= v < n_features]
        if bad:
            raise ValueError(
                f"categorical_features holds column indices outside [0, {n_features - 1}]: "
                f"{', '.join(map(str, bad))}."
            )
        mask = np.zeros(n_features, dtype=bool)
        mask[np.array(items, dtype=np.intp)] = True
    elif all(isinstance(v, str) for v in items):
        if not frame:
            raise ValueError(
                "categorical_features holds column names, which need X to be a pandas DataFrame; "
                "give integer column indices or a boolean mask for other inputs."
            )
        columns = list(X.columns)
        unknown = [v for v in items if v not in columns]
        if unknown:
            raise ValueError(
                f"categorical_features names columns that X does not have: {', '.join(map(repr, unknown))}."
            )
        mask = np.array([c in items for c in columns], dtype=bool)
    else:
        raise ValueError(f"{_SELECTION_FORMS}; got {items!r}.")
    return mask if mask.any() else None


def _as_dense_2d(X):
    """X as a 2-D numpy array, or None when it is not one (the generic checks report why)."""
    if hasattr(X, "toarray") or hasattr(X, "tocsr"):
        raise ValueError("Categorical columns need dense X, not a sparse matrix.")
    try:
        arr = np.asarray(X)
    except (TypeError, ValueError):
        return None
    if arr.ndim != 2 or arr.dtype.kind not in "biufOUS":
        return None
    return arr


def _replace_columns(X, frame, arr, codes_by_column):
    """X with the given columns replaced by their codes; X itself is left unchanged."""
    if frame:
        out = X.copy(deep=False)
        for j, codes in codes_by_column.items():
            out.isetitem(j, codes)
        return out
    out = arr.astype(np.float64) if arr.dtype.kind in "biuf" else arr.astype(object)
    for j, codes in codes_by_column.items():
        out[:, j] = codes
    return out


def _column_label(X, frame, j):
    return repr(X.columns[j]) if frame else str(j)


def learn_categories(X, selection, known=None):
    """Codes the categorical columns of training data.

    Returns ``(X_coded, categories)``: ``categories`` is None when no column is
    categorical, otherwise a list with one entry per column (None or the array
    of categories). ``X_coded`` keeps X's kind (DataFrame or array) so that
    column names are still recorded by the generic checks. ``known``, when
    given, holds per column the categories to use instead of those of X's
    rows (the Dask estimators learn them from a whole collection and fit on a
    draw of its rows).
    """
    frame = _is_frame(X)
    if not frame and (selection is None or (isinstance(selection, str) and selection == FROM_DTYPE)):
        return X, None
    arr = None
    if frame:
        n_features = X.shape[1]
    else:
        arr = _as_dense_2d(X)
        if arr is None:
            return X, None
        n_features = arr.shape[1]
    mask = _categorical_mask(selection, X, frame, n_features)
    if frame:
        listed = mask if mask is not None else np.zeros(n_features, dtype=bool)
        text = [j for j in range(n_features) if not listed[j] and _holds_text(X.dtypes.iloc[j])]
        if text:
            raise ValueError(
                f"Column {_column_label(X, frame, text[0])} holds text but is not listed in "
                "categorical_features; list it there (or use categorical_features='from_dtype')."
            )
    if mask is None:
        return X, None
    categories = [None] * n_features
    codes_by_column = {}
    for j in np.flatnonzero(mask):
        col = X.iloc[:, j] if frame else arr[:, j]
        given = known[j] if known is not None else None
        categories[j], codes_by_column[j] = _learn_column(col, _column_label(X, frame, j), given)
    return _replace_columns(X, frame, arr, codes_by_column), categories


def apply_categories(X, categories, owner):
    """Codes X's categorical columns with the categories learned in ``fit``."""
    if categories is None or all(c is None for c in categories):
        return X
    frame = _is_frame(X)
    arr = None if frame else _as_dense_2d(X)
    if not frame and arr is None:
        return X
    n_columns = X.shape[1] if frame else arr.shape[1]
    if n_columns != len(categories):
        raise ValueError(
            f"X has {n_columns} features, but {owner} is expecting {len(categories)} features as input."
        )
    codes_by_column = {}
    for j, cats in enumerate(categories):
        if cats is not None:
            codes_by_column[j] = _apply_column(X.iloc[:, j] if frame else arr[:, j], cats)
    return _replace_columns(X, frame, arr, codes_by_column)
