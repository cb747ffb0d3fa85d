"""Quarvo estimators for Dask collections: data spread over a cluster.

``DaskQuarvoRegressor`` and ``DaskQuarvoClassifier`` take the same parameters
as ``QuarvoRegressor`` and ``QuarvoClassifier`` (they are subclasses) and
accept Dask arrays and Dask DataFrames/Series as well as in-memory data.

Where each step runs:

* The row cap (``max_resample_n`` = m, when the collection has more than m
  rows): the m row positions the engine would draw are computed in the client
  (``draw_positions``, the engine's seeded draw without materialising a
  permutation of all rows).
* The drawn rows are taken from their partitions on the workers; only those
  rows travel to the client, where they are put back into draw order.
* Training runs in the client process, by the in-memory estimator on the
  gathered rows with the same parameters. Those rows are exactly the ones the
  engine would train on after capping the whole collection, in the same
  order, so the model is bit-identical to the in-memory estimator fitted on
  the whole (computed) collection: same predictions, same
  ``engine_.export_state()``. Anything the engine derives from the capped rows
  (such as a validation holdout) follows automatically.
* What the in-memory estimator learns from every row, not only from the
  capped ones, is computed over the whole collection on the workers: the
  classifier's classes, and the categories of categorical columns.
* Predictions on a Dask collection are lazy: one task per block or partition
  on the workers, the fitted model shipped once as its pickled state (the
  engine's ``export_state`` bytes) and rebuilt once per worker process.

Without a cap (``max_resample_n`` <= 0, or at least the number of rows) every
row is brought to the client, but only while X and y fit in
``MEMORY_BUDGET_BYTES`` as float64 values; a larger collection is refused with
a message suggesting ``max_resample_n``. The same budget bounds the rows a cap
gathers.

Only the rows brought to the client are checked for NaN and infinity (the
in-memory estimator checks every row it is given); the classifier's labels are
checked over the whole collection, since its classes come from all of them.
"""

import functools
import numbers
import pickle
import sys

import numpy as np

try:
    import dask
    import dask.array as da
except ImportError as exc:  # pragma: no cover - exercised by a test that hides dask
    raise ImportError(
        "quarvo.dask needs Dask; install it with: pip install 'quarvo[dask]'"
    ) from exc

try:
    from sklearn.utils.multiclass import check_classification_targets
    from sklearn.utils.validation import check_is_fitted, column_or_1d
except ImportError as exc:  # pragma: no cover
    raise ImportError(
        "quarvo.dask needs scikit-learn; install it with: pip install 'quarvo[dask]'"
    ) from exc

from sklearn.base import is_classifier

from ._categorical import _column_categories, _is_category_series, learn_categories
from ._defaults import AUTO
from ._sklearn import QuarvoClassifier, QuarvoRegressor, _fit_or_keep

__all__ = ["DaskQuarvoRegressor", "DaskQuarvoClassifier", "draw_positions", "MEMORY_BUDGET_BYTES"]

# Largest amount of training data brought to the client, counted as float64
# values of X and y (rows x (columns + 1) x 8 bytes). Training needs about
# twice that in the client (the rows plus the engine's own copy). Change it by
# assigning quarvo.dask.MEMORY_BUDGET_BYTES.
MEMORY_BUDGET_BYTES = 2 * 2**30

_LCG_MULTIPLIER = 6364136223846793005
_LCG_INCREMENT = 1442695040888963407
_MASK64 = 2**64 - 1


# --------------------------------------------------------------------- draw
def draw_positions(n_rows, n_draws, random_state):
    """Row positions the engine's row cap trains on, in draw order.

    The engine caps n rows to m by the first m swaps of a Fisher-Yates shuffle
    of 0..n-1 driven by a 64-bit linear congruential generator seeded with
    ``random_state``. This replays the same draw keeping only the displaced
    positions in a dict, so its memory is O(m) whatever n is.

    Parameters
    ----------
    n_rows : int
        Number of rows drawn from (n >= 0).
    n_draws : int
        Number of rows drawn (0 <= m <= n).
    random_state : int
        The estimator's ``random_state`` (a 32-bit signed int).

    Returns
    -------
    positions : ndarray of int64 of shape (n_draws,)
        Distinct positions in [0, n_rows), in draw order.
    """
    for name, value in (("n_rows", n_rows), ("n_draws", n_draws), ("random_state", random_state)):
        if not isinstance(value, (int, np.integer)) or isinstance(value, (bool, np.bool_)):
            raise TypeError(f"draw_positions: {name} must be an int, got {value!r}")
    n, m = int(n_rows), int(n_draws)
    if not 0 <= m <= n:
        raise ValueError(f"draw_positions: needs 0 <= n_draws <= n_rows, got n_draws={m}, n_rows={n}")
    if m == 0:
        return np.empty(0, dtype=np.int64)
    # Generator states of the m draws at once: after k more steps from s0 the
    # state is a^k * s0 + c * (1 + a + ... + a^(k-1)) mod 2^64; uint64 arrays
    # wrap around like the engine's unsigned arithmetic.
    s0 = ((int(random_state) & _MASK64) * _LCG_MULTIPLIER + _LCG_INCREMENT) & _MASK64  # the step before the draws
    powers = np.cumprod(np.full(m, _LCG_MULTIPLIER, dtype=np.uint64))  # a^1 .. a^m
    geometric = np.cumsum(np.concatenate(([np.uint64(1)], powers[:-1])), dtype=np.uint64)
    states = powers * np.uint64(s0) + np.uint64(_LCG_INCREMENT) * geometric
    offsets = (states >> np.uint64(33)) % (np.uint64(n) - np.arange(m, dtype=np.uint64))
    targets = (offsets + np.arange(m, dtype=np.uint64)).tolist()

    # Sparse Fisher-Yates: ``moved`` maps a position to the row now there,
    # for the positions a swap has changed; position i is final after step i.
    moved = {}
    drawn = [0] * m
    for i, j in enumerate(targets):
        row_i = moved.pop(i, i)
        if j == i:
            drawn[i] = row_i
        else:
            drawn[i] = moved.get(j, j)
            moved[j] = row_i
    return np.array(drawn, dtype=np.int64)


# ------------------------------------------------------------ collections
def _dataframe_module():
    """dask.dataframe when it has been imported (a Dask DataFrame cannot exist otherwise)."""
    return sys.modules.get("dask.dataframe")


def _kind(obj, name):
    """'array', 'frame' (Dask DataFrame or Series) or 'local' (anything in memory)."""
    if isinstance(obj, da.Array):
        return "array"
    dd = _dataframe_module()
    if dd is not None and isinstance(obj, (dd.DataFrame, dd.Series)):
        return "frame"
    if dask.is_dask_collection(obj):
        raise TypeError(
            f"{name} must be a Dask array, a Dask DataFrame or Series, or in-memory data; "
            f"got {type(obj).__name__}"
        )
    return "local"


def _counted(colls):
    """The collections with their rows per block/partition, counted on the cluster where unknown.

    Returns ``(colls, lengths)``: a Dask array of unknown chunk sizes comes back
    as a copy with known ones (positional indexing needs them).
    """
    colls, lengths = list(colls), [None] * len(colls)
    frames = {}
    for i, (kind, coll) in enumerate(colls):
        if kind == "local":
            lengths[i] = np.array([len(coll)], dtype=np.int64)
        elif kind == "frame":
            frames[i] = coll.map_partitions(len)
        else:
            if np.isnan(coll.shape[0]):
                coll = coll.copy().compute_chunk_sizes()
                colls[i] = (kind, coll)
            lengths[i] = np.array(coll.chunks[0], dtype=np.int64)
    if frames:
        for i, values in zip(frames, dask.compute(*frames.values())):
            lengths[i] = np.asarray(values, dtype=np.int64).reshape(-1)
    return [coll for _, coll in colls], lengths


def _compute(*objs):
    """dask.compute, with Dask DataFrames and the other collections in separate calls.

    The two are optimised differently; computing them together would force the
    DataFrames' expressions to be materialised first.
    """
    dd = _dataframe_module()
    frame = [dd is not None and isinstance(obj, (dd.DataFrame, dd.Series)) for obj in objs]
    out = list(objs)
    for group in (True, False):
        picked = [i for i, f in enumerate(frame) if f == group]
        if picked:
            for i, value in zip(picked, dask.compute(*(objs[i] for i in picked))):
                out[i] = value
    return out


def _take_partition_rows(part, table, partition_info=None):
    return part.iloc[table[partition_info["number"]]]


def _take_lazily(kind, coll, lengths, positions):
    """The rows at sorted ``positions``, lazily for a Dask collection (taken on the workers)."""
    if kind == "array":
        return coll[positions]
    if kind == "local":
        return coll.iloc[positions] if hasattr(coll, "iloc") else np.asarray(coll)[positions]
    # Per partition, the positions that fall into it, taken on its worker; the
    # partitions holding none are not computed at all.
    bounds = np.cumsum(lengths)
    owner = np.searchsorted(bounds, positions, side="right")
    touched, first = np.unique(owner, return_index=True)
    starts = bounds - lengths
    table = {
        k: positions[lo:hi] - starts[p]
        for k, (p, lo, hi) in enumerate(zip(touched, first, np.append(first[1:], positions.size)))
    }
    picked = coll.partitions[[int(p) for p in touched]]
    return picked.map_partitions(_take_partition_rows, dask.delayed(table, pure=True), meta=coll._meta)


def _in_order(rows, order):
    """Rows gathered in sorted-position order put back into draw order."""
    inverse = np.empty_like(order)
    inverse[order] = np.arange(order.size)
    if hasattr(rows, "iloc"):
        return rows.iloc[inverse].reset_index(drop=True)
    return np.asarray(rows)[inverse]


def _budget_refusal(owner, rows, n_cols, capped, n_rows):
    per_row = (n_cols + 1) * 8
    need = rows * per_row
    if need <= MEMORY_BUDGET_BYTES:
        return None
    largest = MEMORY_BUDGET_BYTES // per_row
    what = (
        f"max_resample_n={rows} would bring {rows} rows" if capped
        else f"Without a row cap, fitting would bring all {n_rows} rows"
    )
    return ValueError(
        f"{owner}: {what} x {n_cols} columns ({need / 2**30:.2f} GiB as float64, with y) to the client, "
        f"above the memory budget of {MEMORY_BUDGET_BYTES / 2**30:.2f} GiB (quarvo.dask.MEMORY_BUDGET_BYTES). "
        f"Set max_resample_n to at most {largest} to train on a seeded draw of that many rows."
    )


# ------------------------------------------------------------- prediction
@functools.lru_cache(maxsize=4)
def _model_from(payload):
    """The fitted estimator rebuilt from its pickled state, once per process and model."""
    return pickle.loads(payload)


def _predict_block(block, payload, method, flat_tail=None, **kwargs):
    """``method`` of the model on one block; with ``flat_tail`` (the shape of
    each row's result beyond two dimensions), each row's result flattened."""
    model = _model_from(payload)
    if block.shape[0] == 0:  # empty partitions are common in Dask and refused by the checks
        if flat_tail is not None:
            return np.empty((0, int(np.prod(flat_tail))), dtype=np.float64)
        if kwargs:
            return np.empty((0,) + _explanation_tail(model, kwargs.get("pred_interactions", False)))
        if method == "predict_proba":
            return np.empty((0, model.classes_.size), dtype=np.float64)
        return model.classes_[:0] if method == "predict" and hasattr(model, "classes_") else np.empty(0)
    out = getattr(model, method)(block, **kwargs)
    return out.reshape(out.shape[0], -1) if flat_tail is not None else out


def _explanation_tail(model, interactions):
    """The shape of one row's contributions (or interaction values): [K,] d + 1 [, d + 1]."""
    width = int(model.n_features_in_) + 1
    classes = getattr(model, "classes_", None)
    tail = (classes.size,) if classes is not None and classes.size > 2 else ()
    return tail + ((width, width) if interactions else (width,))


def _classes_of(labels, owner):
    """The sorted classes of the distinct labels of a whole collection, checked as the in-memory fit checks y."""
    labels = column_or_1d(labels)
    if labels.dtype.kind in "fc" and not np.isfinite(labels).all():
        raise ValueError(
            f"Input y contains NaN or infinity. Quarvo does not support missing or infinite labels: "
            f"drop the affected rows before fitting {owner}."
        )
    check_classification_targets(labels)
    return np.unique(labels)


def _class_counts(y, classes):
    """Rows of each class over every block of the Dask array y, counted on the workers."""
    blocks = [dask.delayed(lambda b: np.bincount(np.searchsorted(classes, np.asarray(b).reshape(-1)),
                                                 minlength=classes.size))(b) for b in y.to_delayed().ravel()]
    return np.sum(dask.compute(*blocks), axis=0)


def _without_worker_report(est):
    """The estimator fitted in this process, without the report of an earlier fit on the workers."""
    vars(est).pop("distributed_report_", None)
    return est


# -------------------------------------------------------------- estimators
class _DaskQuarvoMixin:
    """Fit on a seeded draw gathered from a Dask collection; predict lazily on the workers."""

    def fit(self, X, y, sample_weight=None):
        """Fit the model on in-memory data or on a Dask collection.

        Parameters
        ----------
        X : Dask array or DataFrame, or array-like, of shape (n_samples, n_features)
            Training features. With more rows than ``max_resample_n`` (> 0),
            only the seeded draw of ``max_resample_n`` rows is gathered from
            the workers; otherwise every row is brought to the client, while
            X and y fit in ``MEMORY_BUDGET_BYTES``.
        y : Dask array or Series, or array-like, of shape (n_samples,)
            Targets (regressor) or class labels (classifier).
        sample_weight : Dask array or Series, or array-like, of shape (n_samples,), default=None
            Row weights aligned with X, drawn and gathered with the rows.
            Without a cap the fit equals the in-memory weighted fit; with
            one, the draw is made over all rows (those of weight 0 included)
            before the zero-weight rows are dropped.

        Returns
        -------
        self
            The fitted estimator, equal to the in-memory estimator fitted on
            the whole (computed) X and y with the same parameters.
        """
        kinds = (_kind(X, "X"), _kind(y, "y"))
        weighted = sample_weight is not None
        w_kind = _kind(sample_weight, "sample_weight") if weighted else "local"
        if kinds == ("local", "local") and w_kind == "local":
            return _without_worker_report(super().fit(X, y, sample_weight=sample_weight))
        owner = type(self).__name__
        config = self._make_config()  # refuses bad parameters before any work on the cluster
        X, y = (v if k != "local" or hasattr(v, "iloc") else np.asarray(v) for k, v in zip(kinds, (X, y)))
        if X.ndim != 2:
            raise ValueError(f"{owner}: X must be 2-D (rows x columns), got {X.ndim} dimension(s)")
        if y.ndim == 0:
            raise ValueError(f"{owner}: y must hold one target per row, got a scalar")
        n_cols = X.shape[1]

        w = sample_weight
        if weighted and w_kind == "local" and not hasattr(w, "iloc"):
            w = np.asarray(w, dtype=np.float64)
            if w.ndim != 1:
                raise ValueError(f"{owner}: sample_weight must be 1-D, got shape {w.shape}")
        counted = [(kinds[0], X), (kinds[1], y)] + ([(w_kind, w)] if weighted else [])
        colls, lengths = _counted(counted)
        (X, y), (x_len, y_len) = colls[:2], lengths[:2]
        n_rows, n_y = int(x_len.sum()), int(y_len.sum())
        if n_rows != n_y:
            raise ValueError(f"{owner}: X has {n_rows} rows but y has {n_y} entries")
        if weighted:
            w, w_len = colls[2], lengths[2]
            if int(w_len.sum()) != n_rows:
                raise ValueError(f"{owner}: sample_weight has {int(w_len.sum())} entries but X has {n_rows} rows")
        m = config.max_resample_n
        capped = 0 < m < n_rows
        if m == 1 and capped:
            # The in-memory fit refuses a single row, so the one drawn row could not be trained on here.
            raise ValueError(f"{owner}: max_resample_n=1 leaves a single row; training needs at least 2")
        categories, distinct_lazy = self._categories_lazily(X, kinds[0])
        labels_lazy = self._labels_lazily(y, kinds[1])
        if not capped and kinds[0] != "local" and self._trains_on_the_workers(n_rows, n_cols, categories):
            return self._fit_on_the_workers(kinds, X, y, w if weighted else None, w_kind, lengths, labels_lazy)
        refusal = _budget_refusal(owner, m if capped else n_rows, n_cols, capped, n_rows)
        if refusal is not None:
            raise refusal
        if capped:
            positions = draw_positions(n_rows, m, config.random_state)
            order = np.argsort(positions, kind="stable")
            ordered = positions[order]
            X_rows, y_rows = _take_lazily(kinds[0], X, x_len, ordered), _take_lazily(kinds[1], y, y_len, ordered)
            w_rows = _take_lazily(w_kind, w, w_len, ordered) if weighted else None
        else:
            X_rows, y_rows, w_rows = X, y, w
        X_rows, y_rows, w_rows, labels, *values = _compute(X_rows, y_rows, w_rows, labels_lazy,
                                                           *distinct_lazy.values())
        distinct = dict(zip(distinct_lazy, values))
        if capped:
            X_rows, y_rows = _in_order(X_rows, order), _in_order(y_rows, order)
            if weighted:
                w_rows = _in_order(w_rows, order)
        if weighted:
            w_rows = np.asarray(w_rows, dtype=np.float64).reshape(-1)
        for j, values in distinct.items():
            categories[j] = _column_categories(values, repr(X.columns[j]) if kinds[0] == "frame" else str(j))
        return _without_worker_report(self._fit_in_memory(X_rows, y_rows, labels, categories, w_rows))

    def _trains_on_the_workers(self, n_rows, n_cols, categories):
        """Whether a fit without a row cap trains where the rows live: plain boosting (no resampling), without
        categorical columns, constraints or warm start."""
        if categories is not None and any(c is not None for c in categories):
            return False
        if self.monotonic_cst is not None or self.interaction_cst is not None:
            return False
        if self.warm_start is True and getattr(self, "engine_", None) is not None:
            return False
        d_geom = self.d_geom_threshold
        if isinstance(d_geom, str) and d_geom == AUTO:
            d_geom = self._auto_values(n_rows, n_cols)["d_geom_threshold"]
        return isinstance(d_geom, numbers.Integral) and d_geom >= 1 and d_geom >= n_cols

    @_fit_or_keep
    def _fit_on_the_workers(self, kinds, X, y, w, w_kind, lengths, labels_lazy):
        """The fit of every row, on the workers that hold them (quarvo._distributed)."""
        from . import _distributed

        owner = type(self).__name__
        x_len = lengths[0]
        chunks = (tuple(int(v) for v in x_len),)
        names = None
        if kinds[0] == "frame":
            columns = list(X.columns)
            if all(isinstance(c, str) for c in columns):
                names = np.asarray(columns, dtype=object)
            X = X.to_dask_array(lengths=list(chunks[0]))
        X = X.rechunk({0: chunks[0], 1: -1})
        if X.dtype.kind not in "biuf":
            raise ValueError(f"{owner}: X must hold numbers, got dtype {X.dtype}")

        def as_rows(values, kind, length):
            if kind == "frame":
                values = values.to_dask_array(lengths=[int(v) for v in length])
            elif kind == "local":
                values = da.from_array(np.asarray(values).reshape(-1), chunks=(int(np.sum(length)),))
            return values.reshape(-1).rechunk(chunks)

        y = as_rows(y, kinds[1], lengths[1])
        if w is not None:
            w = as_rows(w, w_kind, lengths[2])
        n_rows, n_cols = int(x_len.sum()), int(X.shape[1])
        classifier = is_classifier(self)
        classes = per_class = None
        n_outputs = 1
        if classifier:
            classes = _classes_of(dask.compute(labels_lazy)[0], owner)
            self._require_two_classes(classes)
            per_class = self._class_weights(classes, lambda: _class_counts(y, classes))
            n_outputs = int(classes.size) if classes.size > 2 else 1
        elif y.dtype.kind not in "biuf":
            raise ValueError(f"{owner} needs numeric targets y, got dtype {y.dtype}")

        # The fitted attributes of an in-memory fit of these columns.
        self.n_features_in_ = n_cols
        if names is not None:
            self.feature_names_in_ = names
        elif hasattr(self, "feature_names_in_"):
            del self.feature_names_in_
        self.categories_ = [None] * n_cols
        self.is_categorical_ = np.zeros(n_cols, dtype=bool)
        if classifier:
            self.classes_ = classes
        cfg = self._make_config(n_rows, n_cols)
        self._constraints_config(cfg, n_cols)
        self._early_stopping_config(cfg, n_rows)
        sample = np.sort(draw_positions(n_rows, min(n_rows, _distributed.SAMPLE_ROWS,
                                                    max(1, _distributed.SAMPLE_BYTES // (8 * n_cols))),
                                        cfg.random_state))

        reports = []

        def fit_once(config, _warm):
            state, report = _distributed.fit(config, classifier, n_outputs, X, y, w, x_len, sample,
                                             classes, per_class)
            engine = self._engine_class(config)
            engine.import_state(state)
            reports.append(report)
            return engine

        self.resampling_losses_ = None
        self._fit_rounds(cfg, n_rows, fit_once)
        self.distributed_report_ = reports[-1]
        return self

    def _categories_lazily(self, X, kind):
        """Categories learned from the whole collection, as the in-memory estimator learns them.

        Returns the per-column list (None for numeric columns; filled in for
        the columns whose categories are their distinct values once those are
        computed) and a dict of the lazy distinct values per such column.
        None, {} when no column is categorical.
        """
        chosen = self.categorical_features
        if kind == "local":
            _, categories = learn_categories(X, chosen)
            return categories, {}
        if kind == "array":
            if chosen is None or (isinstance(chosen, str) and chosen == "from_dtype"):
                return None, {}
            # An empty array of the right shape settles which columns are categorical.
            _, categories = learn_categories(np.empty((0, X.shape[1]), dtype=X.dtype), chosen)
            if categories is None:
                return None, {}
            return categories, {j: da.unique(X[:, j]) for j, c in enumerate(categories) if c is not None}
        # A Dask DataFrame's empty pandas frame of the same dtypes settles the
        # columns and refuses the same categorical_features values the in-memory fit refuses.
        _, categories = learn_categories(X._meta, chosen)
        if categories is None:
            return None, {}
        distinct = {}
        for j, cats in enumerate(categories):
            if cats is None:
                continue
            column = X.iloc[:, j]
            if _is_category_series(X._meta.iloc[:, j]):
                if not column.cat.known:
                    raise ValueError(
                        f"{type(self).__name__}: categorical column {X.columns[j]!r} has unknown categories; "
                        "set them with .cat.as_known() (or .cat.set_categories) before fitting."
                    )
                continue  # the dtype's categories, already in ``categories``
            distinct[j] = column.drop_duplicates()
        return categories, distinct

    def _labels_lazily(self, y, kind):
        """Distinct labels over the whole of y (classifier only)."""
        return None

    def _fit_in_memory(self, X, y, labels, categories, sample_weight):
        """Fits on the gathered rows, with categories learned from the whole collection
        (the drawn rows alone may lack some): the in-memory fit codes the rows by them."""
        return self._fit(X, y, categories, sample_weight)

    # ------------------------------------------------------------ predict
    def _explain_lazily(self, X, pred_contrib, pred_interactions):
        """Contributions (or interaction values) computed block by block on the workers."""
        check_is_fitted(self)
        flags = {"pred_contrib": bool(pred_contrib), "pred_interactions": bool(pred_interactions)}
        if _kind(X, "X") == "local":
            return super().predict(X, **flags)
        if pred_contrib and pred_interactions:
            raise ValueError(f"{type(self).__name__}: set pred_contrib or pred_interactions, not both")
        return self._predict_lazily(X, "predict", np.float64, tail=_explanation_tail(self, pred_interactions),
                                    kwargs=flags)

    def _predict_lazily(self, X, method, dtype, width=None, tail=None, kwargs=None):
        """``method`` of the in-memory estimator applied block by block on the workers.

        Each row's result has the shape ``tail`` (``(width,)`` when only
        ``width`` is given, a scalar when neither is); ``kwargs`` go to ``method``.
        """
        check_is_fitted(self)
        kwargs = kwargs or {}
        kind = _kind(X, "X")
        if kind == "local":
            return getattr(super(), method)(X, **kwargs)
        owner = type(self).__name__
        if X.ndim != 2:
            raise ValueError(f"{owner}: X must be 2-D (rows x columns), got {X.ndim} dimension(s)")
        if X.shape[1] != self.n_features_in_:
            raise ValueError(
                f"X has {X.shape[1]} features, but {owner} is expecting {self.n_features_in_} features as input."
            )
        names = getattr(self, "feature_names_in_", None)
        if kind == "frame" and names is not None and list(X.columns) != list(names):
            raise ValueError(
                f"{owner}: X's columns {list(X.columns)} differ from the columns seen in fit {list(names)}"
            )
        # Shipped once: one graph key holds the pickled model (the engine as its
        # export_state bytes); each worker process rebuilds it once and caches it.
        payload = dask.delayed(pickle.dumps(self, protocol=pickle.HIGHEST_PROTOCOL), pure=True)
        if tail is None:
            tail = () if width is None else (int(width),)
        tail = tuple(int(t) for t in tail)
        meta = np.empty((0,) + tail, dtype=dtype)
        if kind == "frame":
            if len(tail) <= 1:
                return X.map_partitions(_predict_block, payload, method, meta=meta, **kwargs)
            # A DataFrame's partitions hand back 2-D results: each row's flattened, then unflattened.
            flat = X.map_partitions(_predict_block, payload, method, flat_tail=tail,
                                    meta=np.empty((0, int(np.prod(tail))), dtype=dtype), **kwargs)
            return flat.map_blocks(lambda b: b.reshape((b.shape[0],) + tail), dtype=dtype,
                                   chunks=(flat.chunks[0],) + tuple((t,) for t in tail),
                                   new_axis=list(range(2, len(tail) + 1)), meta=meta)
        if X.numblocks[1] > 1:
            X = X.rechunk({1: -1})  # every block needs all the columns of its rows
        if not tail:
            return X.map_blocks(_predict_block, payload, method, drop_axis=1, chunks=(X.chunks[0],),
                                dtype=dtype, meta=meta, **kwargs)
        new_axis = list(range(2, len(tail) + 1))
        return X.map_blocks(_predict_block, payload, method, chunks=(X.chunks[0],) + tuple((t,) for t in tail),
                            dtype=dtype, meta=meta, **({"new_axis": new_axis} if new_axis else {}), **kwargs)


class DaskQuarvoRegressor(_DaskQuarvoMixin, QuarvoRegressor):
    """Quarvo regressor for Dask collections (and in-memory data).

    Takes the parameters of :class:`quarvo.QuarvoRegressor`. ``fit`` on a Dask
    array or DataFrame trains on the seeded draw of ``max_resample_n`` rows
    gathered from the workers (every row when there is no cap and they fit in
    ``quarvo.dask.MEMORY_BUDGET_BYTES``); the fitted model equals, bit for
    bit, ``QuarvoRegressor`` fitted on the whole computed data with the same
    parameters, and has the same fitted attributes. ``predict`` on a Dask
    collection returns a lazy Dask array computed on the workers. See the
    module ``quarvo.dask`` for where each step runs.
    """

    def predict(self, X, pred_contrib=False, pred_interactions=False):
        """Predict targets, or explain the predictions.

        Parameters
        ----------
        X : Dask array or DataFrame, or array-like, of shape (n_samples, n_features)
            Features with the columns (and column names, if any) seen in ``fit``.
        pred_contrib, pred_interactions : bool, default=False
            Return the TreeSHAP contributions (or interaction values) instead,
            as :meth:`quarvo.QuarvoRegressor.predict` does; lazily, block by
            block, for a Dask collection.

        Returns
        -------
        y_pred : Dask array or ndarray of shape (n_samples,)
            For a Dask array or DataFrame, a lazy Dask array computed block by
            block (partition by partition) on the workers, with the row chunks
            of X (of unknown sizes for a DataFrame). For in-memory X, a numpy
            array, as from the in-memory estimator.
        """
        if pred_contrib or pred_interactions:
            return self._explain_lazily(X, pred_contrib, pred_interactions)
        return self._predict_lazily(X, "predict", np.float64)


class DaskQuarvoClassifier(_DaskQuarvoMixin, QuarvoClassifier):
    """Quarvo classifier for Dask collections (and in-memory data).

    Takes the parameters of :class:`quarvo.QuarvoClassifier`. ``fit`` on a
    Dask array or DataFrame finds the classes over the whole of y on the
    workers and trains on the seeded draw of ``max_resample_n`` rows gathered
    from them (every row when there is no cap and they fit in
    ``quarvo.dask.MEMORY_BUDGET_BYTES``); the fitted model equals, bit for
    bit, ``QuarvoClassifier`` fitted on the whole computed data with the same
    parameters, even when the drawn rows hold one class only. ``predict``,
    ``predict_proba`` and ``decision_function`` on a Dask collection return
    lazy Dask arrays computed on the workers.
    """

    def _labels_lazily(self, y, kind):
        if kind == "array":
            return da.unique(y)
        if kind == "frame":
            return y.drop_duplicates()
        return np.unique(column_or_1d(y))

    def _fit_in_memory(self, X, y, labels, categories, sample_weight):
        # The classes of the whole collection, even those the drawn rows miss.
        return self._fit(X, y, categories, sample_weight, classes=_classes_of(labels, type(self).__name__))

    def predict(self, X, pred_contrib=False, pred_interactions=False):
        """Predict class labels, or explain the raw scores.

        Parameters
        ----------
        X : Dask array or DataFrame, or array-like, of shape (n_samples, n_features)
            Features with the columns (and column names, if any) seen in ``fit``.
        pred_contrib, pred_interactions : bool, default=False
            Return the TreeSHAP contributions to ``decision_function`` (or the
            interaction values) instead, as
            :meth:`quarvo.QuarvoClassifier.predict` does; lazily, block by
            block, for a Dask collection.

        Returns
        -------
        labels : Dask array or ndarray of shape (n_samples,)
            For a Dask array or DataFrame, a lazy Dask array computed block by
            block (partition by partition) on the workers, with the row chunks
            of X (of unknown sizes for a DataFrame). For in-memory X, a numpy
            array, as from the in-memory estimator.
        """
        check_is_fitted(self)
        if pred_contrib or pred_interactions:
            return self._explain_lazily(X, pred_contrib, pred_interactions)
        return self._predict_lazily(X, "predict", self.classes_.dtype)

    def predict_proba(self, X):
        """Class probabilities, columns in ``classes_`` order.

        Parameters
        ----------
        X : Dask array or DataFrame, or array-like, of shape (n_samples, n_features)
            Features with the columns (and column names, if any) seen in ``fit``.

        Returns
        -------
        proba : Dask array or ndarray of shape (n_samples, n_classes)
            For a Dask array or DataFrame, a lazy Dask array computed block by
            block (partition by partition) on the workers, with the row chunks
            of X (of unknown sizes for a DataFrame). For in-memory X, a numpy
            array, as from the in-memory estimator.
        """
        check_is_fitted(self)
        return self._predict_lazily(X, "predict_proba", np.float64, width=self.classes_.size)

    def decision_function(self, X):
        """Raw scores: the log-odds of ``classes_[1]``, or one score per class (more than two classes).

        Parameters
        ----------
        X : Dask array or DataFrame, or array-like, of shape (n_samples, n_features)
            Features with the columns (and column names, if any) seen in ``fit``.

        Returns
        -------
        scores : Dask array or ndarray of shape (n_samples,) or (n_samples, n_classes)
            For a Dask array or DataFrame, a lazy Dask array computed block by
            block (partition by partition) on the workers, with the row chunks
            of X (of unknown sizes for a DataFrame). For in-memory X, a numpy
            array, as from the in-memory estimator.
        """
        check_is_fitted(self)
        width = self.classes_.size if self.classes_.size > 2 else None
        return self._predict_lazily(X, "decision_function", np.float64, width=width)
