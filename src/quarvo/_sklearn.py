"""scikit-learn estimators wrapping the Quarvo engine.

``QuarvoRegressor`` and ``QuarvoClassifier`` accept what scikit-learn
estimators accept (numpy arrays of any numeric dtype, lists, pandas
DataFrames), check their input, and can be cloned, pickled, deep-copied and
saved with joblib. Pickling stores the engine's exported state bytes instead
of the engine object, which is not picklable itself.
"""

import functools
import inspect
import numbers
import textwrap

import numpy as np
import sklearn
from joblib import effective_n_jobs
from sklearn.base import BaseEstimator, ClassifierMixin, RegressorMixin, is_classifier
from sklearn.utils.multiclass import check_classification_targets
from sklearn.utils.validation import _check_sample_weight, check_is_fitted

from ._categorical import apply_categories, learn_categories
from ._constraints import interaction_field, monotonic_field
from ._defaults import (AUTO, AUTO_PARAMS, FOLD_CHUNK, FOLD_PATIENCE, FOLD_TOL, FOLDS, HELD_OUT_MAX_ROUNDS,
                        RESAMPLED_FOLD_ROUNDS, auto_early_stopping, auto_patience, auto_values, compares_resampling,
                        fold_chunk, refit_rounds, resampled_learning_rate, rounds_from_folds,
                        rounds_from_held_out_rows, rounds_left_to_defaults, selection_is_the_model)
from ._explain import TREE_COLUMNS, tree_columns
from ._quarvo_cpp import (
    CppQuarvoClassifier, CppQuarvoRegressor, QuarvoConfig, config_checks, config_fields, config_text_spellings,
)

try:
    from sklearn.utils.validation import validate_data
except ImportError as exc:  # scikit-learn older than 1.6
    raise ImportError(
        f"quarvo's scikit-learn estimators need scikit-learn >= 1.6 (found {sklearn.__version__}); "
        "upgrade it with: pip install -U 'scikit-learn>=1.6'"
    ) from exc

__all__ = ["QuarvoRegressor", "QuarvoClassifier"]

# Engine fields the estimators set from their own parameters: the thread
# count from ``n_jobs``, early stopping from ``early_stopping`` ('auto' is
# resolved at fit) and its three settings, checked by the estimators first,
# and the categorical columns from ``categorical_features`` (at fit, when the
# columns are known).
_RUN_CONTROL_FIELDS = ("n_threads", "early_stopping", "validation_fraction", "n_iter_no_change", "tol",
                       "categorical_features")

# The engine's field table: (name, type, default, doc) per field, in the
# engine's declaration order.
_ENGINE_FIELDS = [field for field in config_fields() if field[0] not in _RUN_CONTROL_FIELDS]

# Every other engine field is a constructor parameter of both estimators,
# with the engine's name and default (see _ESTIMATOR_DEFAULTS for the
# exceptions), except the regressor's loss fields.
_DEFAULTS = {name: default for name, _, default, _ in _ENGINE_FIELDS}

# Engine fields only the regressor takes: its loss and the losses' settings
# (the classifier's loss follows from its classes).
_REGRESSOR_ONLY_FIELDS = ("loss", "quantile", "huber_quantile", "tweedie_power")
# Engine fields only the classifier takes (the regressor's losses keep their own leaf rule).
_CLASSIFIER_ONLY_FIELDS = ("newton_leaves",)

# Estimator defaults that differ from the engine's, and why:
# - loss: the engine's "auto" loss is squared error for the regressor,
#   spelled out as scikit-learn spells its default;
# - n_rounds, learning_rate, max_depth, n_bins, d_geom_threshold: 'auto', resolved at
#   fit from the task and the row count (see _defaults.py): the values that
#   did best on the public tables of benchmarks/real_tables.py;
# - n_iter_no_change: 'auto', 30 rounds (so that the round-to-round wobble
#   of the validation score does not stop a fit long before its best round),
#   100 where the regressor chooses its rounds on up to 10,000 rows
#   (see _defaults.py);
# - monotonic_cst, interaction_cst: None (no constraint), as scikit-learn.
_ESTIMATOR_DEFAULTS = {"loss": "squared_error", **{name: AUTO for name in AUTO_PARAMS}, "n_iter_no_change": AUTO,
                       "monotonic_cst": None, "interaction_cst": None}

# Engine fields the estimators take in scikit-learn's forms (arrays, dicts,
# column names, 'pairwise'), turned into the engine's lists at fit, when the
# columns are known.
_CONSTRAINT_FIELDS = ("monotonic_cst", "interaction_cst")

# Constructor parameters of the estimators that are not engine fields; the
# engine configuration is built from the others.
_ESTIMATOR_ONLY_PARAMS = (
    "categorical_features", "n_jobs", "early_stopping", "validation_fraction", "n_iter_no_change", "tol", "verbose",
    "warm_start",
)

# Parameters only the classifier takes (scikit-learn's class_weight).
_CLASSIFIER_ONLY_PARAMS = ("class_weight",)

# Every spelling the engine recognises for its text parameters, from the
# engine's one list, mapped to the documented name of its group. The engine
# treats an unrecognised partitioner or generation strategy as its default, so
# a typo would silently train another model: the estimators refuse unknown
# texts and hand the engine the documented name.
_TEXT_SPELLINGS = {
    name: {spelling: group[0] for group in groups for spelling in group}
    for name, groups in config_text_spellings().items()
}

_KIND_NAMES = {bool: "a bool", int: "an int", float: "a float", str: "a str"}

# Key under which a pickled estimator keeps the engine's exported state.
_STATE_KEY = "_engine_state"

# What 'auto' means, per parameter, appended to the engine's documentation of the field.
_AUTO_DOCS = {
    "n_rounds": "'auto' (with early_stopping='auto'), on 30 to 700 rows that the row cap ``max_resample_n`` "
                "leaves whole (the regressor with squared error; the classifier with at least 3 rows of every "
                "class): chosen by 3 folds. Plain boosting grows on each fold's other rows in chunks of 100 "
                "rounds, the held-out rows scored after every round; the rounds are those of the lowest loss "
                "pooled over every row (lower by more than 1e-4 of the first round's; the search ends 50 "
                "rounds after it, or at 3000), and the model is refit on every row for 1.1 times those rounds, "
                "rounded up (``validation_score_``: minus the pooled loss). Above (after the row cap: the "
                "regressor from 200 rows, the classifier above 700 rows): chosen on held-out rows. A selection "
                "fit holds out "
                "``validation_fraction`` of the rows and stops early (at most 3000 rounds); above 4000 rows it is the model, otherwise the model is "
                "then refit on every row for 1.1 times the rounds it kept, rounded up. "
                "``auto_params_['n_rounds']`` records the count (3000, with ``auto_params_['early_stopping']`` "
                "True, where the selection fit is the model). Otherwise 'auto' is 1000 (500 for the "
                "classifier's default on up to 700 rows); for regression 2000 above 3000 rows and 3000 above "
                "10 000 rows (rows after the row cap), the most an early-stopped fit builds.",
    "learning_rate": "'auto': regression 0.05 up to 10 000 rows (after the row cap) and where folds choose "
                     "the rounds, 0.1 above; classification 0.4 up to 700 rows and 0.3 above or where folds "
                     "choose the rounds (0.2 where the rounds are given or early_stopping is set, and with "
                     "Newton leaves); where the held-out rows keep the rebuilt training set "
                     "(d_geom_threshold), 0.4 on folds and 0.2 on held-out rows.",
    "max_depth": "'auto': 3, or 6 for regression on more than 3000 rows (after the row cap).",
    "n_bins": "'auto': 255 for regression, 64 for classification.",
    "newton_leaves": "'auto': True for three or more classes with n_rounds and early_stopping both 'auto' "
                     "where the rounds are chosen on held-out rows (more than 700 rows after the row cap) or "
                     "by folds; False otherwise.",
    "d_geom_threshold": "'auto': the column count (plain gradient boosting on the rows), except for the "
                        "classifier on up to 700 rows (after the row cap) whose rounds folds do not choose, "
                        "where it is 0 (the training set is rebuilt between rounds); the two-class classifier "
                        "on up to 4000 rows whose rounds are chosen by folds or on held-out rows (without "
                        "warm_start) fits both and keeps the one of lower held-out loss (resampling_losses_). "
                        "Set 0 to rebuild the training set for any table.",
}


def _field_doc(name, kind, default, doc):
    """One numpydoc parameter entry for an engine field."""
    shown = f'"{default}"' if kind == "str" else repr(default)
    if default == AUTO and name in AUTO_PARAMS:
        kind, shown = f"{kind} or 'auto'", "'auto'"
        doc = f"{doc} {_AUTO_DOCS[name]}"
    body = textwrap.fill(doc, width=72, initial_indent=" " * 8, subsequent_indent=" " * 8, break_on_hyphens=False)
    return f"    {name} : {kind}, default={shown}\n{body}\n"


def _engine_fields_doc(regressor):
    """The parameter entries of the engine fields an estimator takes."""
    return "".join(
        _field_doc(name, kind, _ESTIMATOR_DEFAULTS.get(name, default), doc)
        for name, kind, default, doc in _ENGINE_FIELDS
        if (regressor or name not in _REGRESSOR_ONLY_FIELDS) and not (regressor and name in _CLASSIFIER_ONLY_FIELDS)
    )


_ESTIMATOR_PARAMETERS_DOC = """\
    categorical_features : 'from_dtype', None or array-like, default='from_dtype'
        Which columns of ``X`` hold categories. 'from_dtype': the pandas
        ``category``, string and object columns of a DataFrame (no column
        for other inputs). None: no column. Otherwise a list of column names
        (DataFrame only), of integer column indices, or a boolean mask with
        one entry per column; a numeric column may be listed too. Each
        categorical column is handed to the engine as codes 0, 1, 2, ... in
        the order of its categories: a pandas ``category`` column's own
        ``categories`` order, otherwise its distinct values sorted (see
        ``categories_``). There is no limit on the number of categories, but
        only up to ``n_bins`` of them get a bin of their own; with more,
        neighbouring codes share bins. At prediction, values are mapped by
        the categories learned in ``fit``: a missing value (None, NaN,
        ``pd.NA``) or a category not seen in ``fit`` becomes NaN.
    n_jobs : int or None, default=None
        Threads used by ``fit`` and the predictions. None: automatic (the
        value of ``OMP_NUM_THREADS`` when it is set, as joblib sets it for
        its workers, otherwise every CPU this process may run on); a
        positive number: that many threads; -1: every CPU, -2: all but one,
        and so on. Results are identical for every value.
    early_stopping : 'auto' or bool, default='auto'
        Stop adding trees once a held-out part of the training rows stops
        improving. 'auto' with ``n_rounds='auto'``: the rounds are chosen by
        folds on small tables, on held-out rows above, and up to 4000 rows
        the model is then refit on every row (see ``n_rounds``). Otherwise
        'auto' is on when
        more than 10 000 rows remain after the row cap (``max_resample_n``),
        and, for the regressor's losses other than squared error, from 20
        rows; off otherwise. ``auto_params_['early_stopping']`` records what
        the fitted model did. The held-out rows are
        ``validation_fraction`` of the (capped) rows, drawn with
        ``random_state`` (per class for the classifier); the trees learn the
        other rows. After every round the held-out rows are scored with the
        loss (half squared error, log-loss); training stops when the score has
        not improved by more than ``tol`` in the last ``n_iter_no_change``
        rounds, and the model keeps the trees up to the best round.
    validation_fraction : float, default=0.1
        Share of the rows held out for early stopping (strictly between 0 and
        1; at least one row, and one per class, is held out).
    n_iter_no_change : int or 'auto', default='auto'
        Rounds without improvement before training stops (at least 1). The
        engine's default is 10. 'auto': 30, which lets a fit ride out the
        round-to-round wobble of the validation score; 100 for the
        regressor where its rounds are chosen on held-out rows on up to
        10 000 rows after the row cap (its slower learning rate there wanders
        longer before its best round); where folds choose the rounds, the
        search waits 50 rounds, or the value given.
        ``auto_params_['n_iter_no_change']`` records the value.
    tol : float, default=1e-7
        Smallest improvement of the validation score that counts (>= 0).
    verbose : int, default=0
        0: silent. 1 or more: a line about every tenth of the rounds and at
        the end, printed with ``print``: round, training loss, validation
        loss (with early stopping), elapsed time and time left.
    warm_start : bool, default=False
        When fitted already, ``fit`` adds rounds to the fitted model up to
        ``n_rounds`` (an int, at least the rounds it has) instead of fitting
        anew. On the same rows with the same other parameters the model
        equals one fit of ``n_rounds`` rounds, to the bit. Plain boosting
        without early stopping only (``d_geom_threshold`` at least the column
        count, ``early_stopping=False``): a resampled fit's rebuilt training
        set and an early-stopped fit's held-out scores are not kept with the
        model.
"""

_FITTED_ATTRIBUTES_DOC = """\
    n_features_in_ : int
        Number of columns seen in ``fit``.
    feature_names_in_ : ndarray of shape (n_features_in_,)
        Column names seen in ``fit``; set only when ``X`` had string column
        names (for example a pandas DataFrame).
    is_categorical_ : ndarray of bool of shape (n_features_in_,)
        Which columns were treated as categorical (see
        ``categorical_features``).
    categories_ : list of length n_features_in_
        Per column, None for a numeric column, or for a categorical column
        the 1-D array of its categories: the value at position k is the one
        the engine sees as code k.
    engine_ : {engine}
        The fitted engine object.
    n_iter_ : int
        Number of rounds (trees) the model kept: the best round with early
        stopping (the selection fit's above 4000 rows, when the rounds were
        chosen on held-out rows), otherwise ``n_rounds`` (the refit's, when
        the rounds were chosen on held-out rows).
    auto_params_ : dict
        The values the parameters left at 'auto' took in this fit (name to
        value; see ``n_rounds``, ``learning_rate``, ``max_depth``,
        ``d_geom_threshold`` and ``early_stopping``). Passing them back as
        parameters fits the same model, to the bit.
    train_score_ : ndarray of shape (n_rounds_built + 1,)
        With early stopping: the score (negative loss) of the training rows
        before the first round and after each round built; empty otherwise.
        When the rounds were chosen on held-out rows: the selection fit's.
    validation_score_ : ndarray of shape (n_rounds_built + 1,)
        The same for the held-out rows.
    resampling_losses_ : dict or None
        Where ``d_geom_threshold='auto'`` lets the held-out rows decide
        between plain boosting and the training set rebuilt between rounds
        (the classifier with two classes on up to 4000 rows after the row
        cap, its rounds chosen by folds or on held-out rows, no
        ``warm_start``): the held-out
        log-loss of each, ``{{'plain': ..., 'resampled': ...}}``; the fit kept
        the lower (``auto_params_['d_geom_threshold']`` says which). None
        otherwise.
    feature_importances_ : ndarray of shape (n_features_in_,)
        Mean over the trees of each tree's normalised split-gain
        importances, rescaled to sum 1 (all zeros when no split gained
        anything). Kept in the saved state.
    rho_trace_ : ndarray of shape (n_refits,)
        Absolute correlation between geometric target and residuals at each
        rebuild of the training set; empty when ``adaptive_y_weight`` is off
        or the training set is never rebuilt.
    yw_eff_trace_ : ndarray of shape (n_refits,)
        The residual weight used at each rebuild (``y_weight`` times the
        matching entry of ``rho_trace_``).
    refit_trace_ : structured ndarray of shape (n_refits,)
        One record per rebuild of the training set after the first: fields
        ``round``, ``n_real`` (real rows kept), ``n_synthetic`` (synthetic
        rows added), ``noise_modulation``, ``adopted`` (False when the new
        set was discarded), ``seconds`` (the whole rebuild) and the seconds
        of its stages (``partitioning_seconds``, ``noise_seconds``,
        ``reduction_seconds``, ``generation_seconds``, ``assembly_seconds``,
        ``rebuild_seconds``). A diagnostic of the fit, not kept in the saved
        model state.
    noise_modulation_ : float
        Noise modulation of the last rebuild of the training set (1.0 when
        there was none).
"""

_REFIT_TRACE_DTYPE = np.dtype(
    [
        ("round", np.int64),
        ("n_real", np.int64),
        ("n_synthetic", np.int64),
        ("noise_modulation", np.float64),
        ("adopted", np.bool_),
        ("seconds", np.float64),
        ("partitioning_seconds", np.float64),
        ("noise_seconds", np.float64),
        ("reduction_seconds", np.float64),
        ("generation_seconds", np.float64),
        ("assembly_seconds", np.float64),
        ("rebuild_seconds", np.float64),
    ]
)


def _refit_trace_array(records):
    """The engine's per-refit dicts as one structured array."""
    names = _REFIT_TRACE_DTYPE.names
    return np.array([tuple(r[name] for name in names) for r in records], dtype=_REFIT_TRACE_DTYPE)


def _checks_table(regressor):
    """The notes' table of parameter checks, from the engine's own descriptions of its checks."""
    own = {"n_jobs": "None, or a non-zero int (see above)", "verbose": "an int >= 0"}
    rows = [(name, text) for name, text in config_checks()
            if name not in ("n_threads", "early_stopping") and (regressor or name not in _REGRESSOR_ONLY_FIELDS)
            and not (regressor and name in _CLASSIFIER_ONLY_FIELDS)]
    rows += list(own.items())
    width = max(len(name) for name, _ in rows) + 2
    rule = "=" * (width - 1) + " " + "=" * 45
    lines = [rule, "parameter".ljust(width) + "accepted (values outside are refused)", rule]
    for name, text in rows:
        wrapped = textwrap.wrap(text, 45) or [""]
        lines.append(name.ljust(width) + wrapped[0])
        lines += [" " * width + more for more in wrapped[1:]]
    lines.append(rule)
    return "".join(f"    {line}\n" for line in lines)


def _estimator_notes(regressor):
    return """\
    Notes
    -----
    Parameter checks. ``fit`` checks the parameters before it changes
    anything and raises ValueError naming the parameter and its value:

""" + _checks_table(regressor) + """
    Missing values. ``X`` may hold NaN (in ``fit`` and at prediction);
    infinity in ``X`` and NaN or infinity in ``y`` are refused. Each split
    of a tree learns where rows missing its feature go: the boundary is
    scored with them on the right and on the left and keeps the better side
    (the right on a tie), and "present left, missing right" is a candidate
    of its own. A feature that had no missing values in ``fit`` sends NaN to
    the right. When the training set is rebuilt, the geometry (partitions,
    neighbours, synthetic rows) sees each missing value replaced by its
    column's median, while the trees learn the real rows as they are.
    The estimator pickles by storing the engine's state bytes (see
    ``export_state`` of the engine classes); a loaded model predicts exactly
    like the saved one.
"""


def _describe_non_finite(arr, name, columns=None, allow_nan=False):
    """Raises ValueError when ``arr`` holds infinity (or NaN, unless allowed), saying where."""
    bad = np.isinf(arr) if allow_nan else ~np.isfinite(arr)
    if not bad.any():
        return
    kinds = " and ".join(k for k, present in (("NaN", not allow_nan and np.isnan(arr).any()),
                                              ("infinity", np.isinf(arr).any())) if present)
    where = ""
    if arr.ndim == 2:
        cols = np.flatnonzero(bad.any(axis=0))
        labels = [str(columns[c]) if columns is not None else str(c) for c in cols[:5]]
        more = ", ..." if cols.size > 5 else ""
        where = f" in column{'s' if cols.size > 1 else ''} {', '.join(labels)}{more}"
    raise ValueError(
        f"Input {name} contains {kinds} ({int(bad.sum())} value{'s' if bad.sum() > 1 else ''}{where}). "
        + ("Infinite feature values are not supported (missing values may be given as NaN): replace them "
           "or drop the affected rows." if allow_nan else
           "Targets must be finite: drop the rows whose target is missing or infinite.")
    )


def _threads_for(n_jobs, owner):
    """The engine's thread setting for scikit-learn's ``n_jobs`` convention."""
    if n_jobs is None:
        return 0  # automatic: OMP_NUM_THREADS, else the CPUs this process may use
    if not isinstance(n_jobs, numbers.Integral) or isinstance(n_jobs, (bool, np.bool_)) or n_jobs == 0:
        raise ValueError(f"{owner}: n_jobs must be None, a positive int or a negative int, got {n_jobs!r}")
    return min(effective_n_jobs(int(n_jobs)), 1024)


# Rows a scipy.sparse matrix is densified by at prediction: a block at a time, never the whole matrix.
_SPARSE_BLOCK_ROWS = 4096


def _held_out_losses(engine, X, y, w, skip, regression, block=None, scores=None):
    """Weighted held-out loss summed over the rows ``X`` (targets ``y``, weights ``w``) after each round of
    ``engine`` from round ``skip + 1`` on: squared error, or the log-loss of the true class. ``block``: the
    rounds' losses are weighed ``block`` rounds at a time (the same products, whatever the number of rounds,
    as when the rounds came ``block`` at a time). ``scores``: a dict whose "raw" entry, when set, holds the
    rows' raw scores after ``skip`` rounds (left there by an earlier call over the same first rounds), and
    which receives them after the last round."""
    start = None if scores is None else scores.get("raw")
    staged = engine.staged_predict if regression else engine.staged_predict_proba
    stages = staged(X, start=skip, start_scores=start)
    p = stages.remaining()
    if scores is not None:
        scores["raw"] = stages.raw_scores()
    if not len(p):
        return np.empty(0)
    if regression:
        loss = (p - y) ** 2
    else:
        loss = -np.log(np.clip(p[:, np.arange(len(y)), y.astype(np.int64)], 1e-15, 1.0))
    if block is None or len(loss) <= block:
        return loss @ w
    return np.concatenate([loss[i:i + block] @ w for i in range(0, len(loss), block)])


def _fold_rows(X, y, engine_args, folds):
    """Each fold's rows, sliced once: (training X, y and engine arguments, held-out X, y and weights) per
    fold, and the weight of all the rows that the pooled losses are divided by (1 when it is not positive)."""
    n_rows = X.shape[0]
    weights = engine_args.get("sample_weight")
    w = np.ones(n_rows) if weights is None else np.asarray(weights, dtype=np.float64)
    total = float(w.sum())
    rows = [(X[train], y[train],
             {k: (v[train] if isinstance(v, np.ndarray) and v.shape[:1] == (n_rows,) else v)
              for k, v in engine_args.items()},
             X[test], y[test], w[test]) for train, test in folds]
    return rows, (total if total > 0 else 1.0)


def _tolerant_best(pooled, best=1, start=1):
    """The round (from 1) of the lowest of the pooled losses after each round, a round counting as lower only
    by more than FOLD_TOL times the first round's loss. ``best``: the round this scan gave over the first
    ``start`` losses, from which it goes on (the same round as a scan of them all)."""
    for r in range(max(start, 1), len(pooled)):
        if pooled[r] < pooled[best - 1] - FOLD_TOL * pooled[0]:
            best = r + 1
    return best


def _is_sparse(X):
    """A scipy.sparse matrix or array (scipy is only imported when one is passed)."""
    module = type(X).__module__
    if not module.startswith("scipy.sparse"):
        return False
    import scipy.sparse

    return scipy.sparse.issparse(X)


def _dense_from_sparse(X, owner):
    """A 2-D scipy.sparse matrix as a dense float64 array: stored values (explicit zeros and NaN
    included) where they are stored, 0.0 elsewhere."""
    if X.ndim != 2:
        raise ValueError(f"{owner}: a sparse X must be 2-D, got {X.ndim} dimension(s)")
    return np.asarray(X.astype(np.float64).toarray())


def _is_fitted_attribute(name):
    """scikit-learn's convention: fitted attributes end in '_' and do not start with it."""
    return name.endswith("_") and not name.startswith("_")


def _fit_or_keep(fit):
    """Decorates a fit so that it changes the fitted attributes only when it succeeds.

    A fit that raises (bad parameters, bad data, Ctrl-C) leaves every fitted
    attribute as it was before the call: the previous model whole, or no
    fitted attribute at all when there was none, so that ``classes_``,
    ``categories_``, ``n_features_in_`` and the engine always belong together.
    """

    @functools.wraps(fit)
    def fit_or_keep(self, *args, **kwargs):
        before = {name: value for name, value in vars(self).items() if _is_fitted_attribute(name)}
        try:
            return fit(self, *args, **kwargs)
        except BaseException:
            state = vars(self)
            for name in [name for name in state if _is_fitted_attribute(name) and name not in before]:
                del state[name]
            state.update(before)
            raise

    return fit_or_keep


class _QuarvoEstimator(BaseEstimator):
    """Shared parameters, input checks, engine handling and persistence."""

    _engine_class = None

    def __init__(
        self,
        *,
        n_rounds=AUTO,
        learning_rate=AUTO,
        max_depth=AUTO,
        min_samples_leaf=5,
        reduce_ratio=0.7,
        expand_ratio=0.0,
        y_weight=0.2,
        adaptive_y_weight=True,
        refit_interval=20,
        auto_noise=True,
        noise_guard=True,
        refit_noise_floor=0.05,
        auto_expand=True,
        min_train_samples=5000,
        bandwidth=-1.0,
        selective_target=False,
        selective_k_pairs=-1,
        d_geom_threshold=AUTO,
        residual_correct_lambda=0.0,
        blend_cross_term=False,
        syn_partition_correct=False,
        y_geom_coupling=0.0,
        vorrel_min_samples_leaf=-1,
        vorrel_n_partitions=-1,
        n_bins=AUTO,
        partitioner="vorrel",
        reduce_method="variance",
        generation_strategy="epanechnikov",
        adaptive_reduce_ratio=False,
        max_resample_n=-1,
        random_state=42,
        variance_weighted=True,
        monotonic_cst=None,
        interaction_cst=None,
        categorical_features="from_dtype",
        n_jobs=None,
        early_stopping="auto",
        validation_fraction=0.1,
        n_iter_no_change=AUTO,
        tol=1e-7,
        verbose=0,
        warm_start=False,
    ):
        # Every keyword argument is stored unchanged under its own name, as
        # scikit-learn requires; the typed engine record is built at fit.
        for name, value in locals().items():
            if name != "self":
                setattr(self, name, value)

    def _engine_params(self):
        """The engine fields this estimator takes, with their engine defaults."""
        own = self._get_param_names()
        return {name: default for name, default in _DEFAULTS.items() if name in own}

    def __sklearn_tags__(self):
        tags = super().__sklearn_tags__()
        tags.input_tags.allow_nan = True  # missing feature values are handled natively
        tags.input_tags.sparse = True  # scipy.sparse X: the dense matrix's model, predictions by row blocks
        return tags

    # ----------------------------------------------------------------- config
    def _auto_values(self, n_rows=None, n_features=None, folds=False):
        """What the 'auto' parameters resolve to for a fit on ``n_rows`` x ``n_features`` (before the row cap);
        ``folds``: whether its rounds are chosen by folds."""
        n_classes = self._n_classes_for_defaults() if is_classifier(self) else 0
        return auto_values(None if n_rows is None else self._rows_after_cap(n_rows), n_features, n_classes,
                           rounds_left_to_defaults(self.n_rounds, self.early_stopping), folds)

    def _n_classes_for_defaults(self):
        classes = getattr(self, "classes_", None)
        return int(classes.size) if classes is not None else 2

    def _make_config(self, n_rows=None, n_features=None, folds=False):
        """The engine configuration built from the current parameters, for a fit on ``n_rows`` x ``n_features``
        (unknown: the 'auto' values of the smallest tables, enough to check the parameters); ``folds``: whether
        its rounds are chosen by folds."""
        cfg = QuarvoConfig()
        auto = self._auto_values(n_rows, n_features, folds)
        for name, default in self._engine_params().items():
            if name in _CONSTRAINT_FIELDS:
                continue  # set at fit, from the columns (_constraints_config)
            value = getattr(self, name)
            if name in AUTO_PARAMS and isinstance(value, str) and value == AUTO:
                value = auto[name]
            kind = type(default)
            # The engine's fields are typed; give a readable error instead of
            # the binding's signature dump, and keep bools out of int fields.
            ok = (
                isinstance(value, (bool, np.bool_)) if kind is bool
                else isinstance(value, str) if kind is str
                else isinstance(value, numbers.Integral) and not isinstance(value, (bool, np.bool_)) if kind is int
                else isinstance(value, numbers.Real) and not isinstance(value, (bool, np.bool_))
            )
            if not ok:
                raise TypeError(
                    f"{type(self).__name__}: parameter {name} must be {_KIND_NAMES[kind]}, "
                    f"got {value!r} ({type(value).__name__})"
                )
            if kind is int and not -(2**31) <= int(value) < 2**31:
                raise ValueError(f"{type(self).__name__}: parameter {name}={value} does not fit in 32 bits")
            if name in _TEXT_SPELLINGS:
                spellings = _TEXT_SPELLINGS[name]
                if value not in spellings:
                    raise ValueError(
                        f"{type(self).__name__}: unknown {name} {value!r}; accepted: "
                        + ", ".join(map(repr, spellings))
                    )
                value = spellings[value]
            setattr(cfg, name, kind(value))
        cfg.n_threads = _threads_for(self.n_jobs, type(self).__name__)
        return cfg

    # ----------------------------------------------------------------- input
    def _check_X_y(self, X, y, categories=None):
        # Non-finite targets are reported here, before the generic checks, so
        # that the message says how to deal with them. ``categories``: the
        # categories of the categorical columns when known beforehand (None:
        # learned from X).
        y_arr = np.asarray(y) if y is not None else None
        if y_arr is not None and y_arr.dtype.kind == "f":
            _describe_non_finite(y_arr, "y")
        X, categories = learn_categories(X, self.categorical_features, categories)
        if _is_sparse(X):
            # Trees cut raw values: the training matrix is held dense (stored zeros stay values, not missing).
            X = _dense_from_sparse(X, type(self).__name__)
        X, y = validate_data(
            self, X, y, dtype=np.float64, ensure_all_finite=False, ensure_min_samples=2,
            y_numeric=False, multi_output=False,
        )
        _describe_non_finite(X, "X", getattr(self, "feature_names_in_", None), allow_nan=True)
        self.categories_ = categories if categories is not None else [None] * X.shape[1]
        self.is_categorical_ = np.array([c is not None for c in self.categories_], dtype=bool)
        return X, y

    def _by_row_blocks(self, X, compute):
        """``compute`` of the checked rows of X: at once for a dense X; for a scipy.sparse X, block by
        block of rows densified in turn (the whole matrix is never densified), the results stacked."""
        if not _is_sparse(X):
            return compute(self._check_X(X))
        check_is_fitted(self)
        owner = type(self).__name__
        if X.ndim != 2:
            raise ValueError(f"{owner}: a sparse X must be 2-D, got {X.ndim} dimension(s)")
        X = X.tocsr()
        starts = range(0, X.shape[0], _SPARSE_BLOCK_ROWS) if X.shape[0] else [0]
        parts = [compute(self._check_X(_dense_from_sparse(X[i:i + _SPARSE_BLOCK_ROWS], owner))) for i in starts]
        return parts[0] if len(parts) == 1 else np.concatenate(parts, axis=0)

    def _check_X(self, X):
        check_is_fitted(self)
        if _is_sparse(X):
            X = _dense_from_sparse(X, type(self).__name__)
        # Models pickled before categorical columns were supported have no categories_.
        X = apply_categories(X, getattr(self, "categories_", None), type(self).__name__)
        X = validate_data(self, X, dtype=np.float64, ensure_all_finite=False, reset=False)
        _describe_non_finite(X, "X", getattr(self, "feature_names_in_", None), allow_nan=True)
        return X

    def _rows_after_cap(self, n_rows):
        """The rows the engine trains on: ``n_rows``, or the row cap ``max_resample_n`` when smaller."""
        cap = self.max_resample_n
        return min(n_rows, cap) if isinstance(cap, numbers.Integral) and cap > 0 else n_rows

    def _early_stopping_for(self, n_rows):
        """Whether this fit stops early: 'auto' means above 10 000 rows after the row cap, or from 20 rows for
        the regressor's losses other than squared error."""
        value = self.early_stopping
        if isinstance(value, str) and value == "auto":
            return auto_early_stopping(self._rows_after_cap(n_rows), getattr(self, "loss", None))
        if isinstance(value, (bool, np.bool_)):
            return bool(value)
        raise ValueError(f"{type(self).__name__}: early_stopping must be 'auto', True or False, got {value!r}")

    def _rounds_from_held_out_rows(self, n_rows):
        """Whether a fit on ``n_rows`` rows (before the row cap) chooses its rounds on held-out rows."""
        return rounds_from_held_out_rows(self._rows_after_cap(n_rows), self.n_rounds, self.early_stopping,
                                         regression=not is_classifier(self))

    def _patience(self, n_rows):
        """``n_iter_no_change`` as given, or what 'auto' resolves to for a fit on ``n_rows`` rows (before the
        row cap)."""
        if isinstance(self.n_iter_no_change, str) and self.n_iter_no_change == AUTO:
            return auto_patience(self._rows_after_cap(n_rows), not is_classifier(self),
                                 self._rounds_from_held_out_rows(n_rows))
        return self.n_iter_no_change

    def _early_stopping_config(self, cfg, n_rows):
        """Copies the early-stopping parameters into the engine configuration."""
        owner = type(self).__name__
        cfg.early_stopping = self._early_stopping_for(n_rows)
        values = {"validation_fraction": self.validation_fraction, "n_iter_no_change": self._patience(n_rows),
                  "tol": self.tol}
        checks = (("validation_fraction", numbers.Real, float), ("n_iter_no_change", numbers.Integral, int),
                  ("tol", numbers.Real, float))
        for name, kind, convert in checks:
            value = values[name]
            if not isinstance(value, kind) or isinstance(value, (bool, np.bool_)):
                raise TypeError(f"{owner}: parameter {name} must be {_KIND_NAMES[convert]}, got {value!r}")
            setattr(cfg, name, convert(value))

    def _progress_printer(self):
        """Prints a progress line through Python (so redirection and notebooks see it)."""
        verbose = self.verbose  # True counts as 1, as ints do in scikit-learn's own estimators
        if not isinstance(verbose, (numbers.Integral, np.bool_)) or verbose < 0:
            raise ValueError(f"{type(self).__name__}: verbose must be an int >= 0, got {verbose!r}")
        if verbose == 0:
            return None
        name = type(self).__name__

        def report(round_, n_rounds, train_loss, validation_loss, elapsed, stopped):
            left = elapsed / round_ * (n_rounds - round_) if round_ and not stopped else 0.0
            parts = [f"[{name}] round {round_}/{n_rounds}", f"train loss {train_loss:.6g}"]
            if validation_loss == validation_loss:  # not NaN: rows are held out
                parts.append(f"validation loss {validation_loss:.6g}")
            parts.append(f"elapsed {elapsed:.2f}s")
            parts.append("stopped early" if stopped else f"left {left:.2f}s")
            print(", ".join(parts), flush=True)

        return report

    def _check_weights(self, sample_weight, X):
        """The row weights as a new float64 array (None stays None), checked: one per row, finite, >= 0."""
        if sample_weight is None:
            return None
        weights = _check_sample_weight(sample_weight, X, dtype=np.float64, ensure_non_negative=True, copy=True)
        return np.ascontiguousarray(weights)

    def _constraints_config(self, cfg, n_features):
        """Sets the engine's constraint fields from the parameters, for the columns seen in ``fit``."""
        owner = type(self).__name__
        names = getattr(self, "feature_names_in_", None)
        cfg.monotonic_cst = monotonic_field(self.monotonic_cst, n_features, names, self.is_categorical_, owner)
        cfg.interaction_cst = interaction_field(self.interaction_cst, n_features, names, owner)
        # Categorical columns split by sets of categories. The resampler
        # treats every column as numbers: 'auto' turns it off for them, and
        # where it is asked for explicitly the columns are cut as their
        # ordinal codes instead.
        cfg.categorical_features = [int(j) for j in np.flatnonzero(self.is_categorical_)]
        if cfg.categorical_features and isinstance(self.d_geom_threshold, str) and self.d_geom_threshold == AUTO:
            cfg.d_geom_threshold = int(n_features)
        if cfg.d_geom_threshold < 1 or cfg.d_geom_threshold < n_features:
            cfg.categorical_features = []

    def _fit_config(self, X, folds):
        """The engine configuration of a fit on X, its constraints and early stopping included."""
        cfg = self._make_config(*X.shape, folds=folds is not None)
        self._constraints_config(cfg, X.shape[1])
        self._early_stopping_config(cfg, X.shape[0])
        return cfg

    def _fit_engine(self, X, y_float, **engine_args):
        _describe_non_finite(y_float, "y")
        previous = self._warm_start_engine()
        folds = None if previous is not None else self._folds(X, y_float)
        cfg = self._fit_config(X, folds)
        progress = self._progress_printer()
        if previous is not None and cfg.early_stopping:
            raise ValueError(f"{type(self).__name__}: warm_start adds rounds without early stopping; "
                             "set early_stopping=False")
        def fit_once(config, warm):
            engine = self._engine_class(config)
            engine.fit(X, y_float, progress, warm_start_from=warm, **engine_args)
            return engine

        self.resampling_losses_ = None
        if previous is None and self._compares_resampling(X.shape[0], folds):
            return self._fit_plain_or_resampled(cfg, X, y_float, engine_args, folds, fit_once)
        curve = None if folds is None else self._rounds_by_folds(cfg, X, y_float, engine_args, folds)
        return self._fit_rounds(cfg, X.shape[0], fit_once, previous, curve)

    def _compares_resampling(self, n_rows, folds):
        """Whether this fit tries both plain boosting and the rebuilt training set on the same held-out rows
        (``compares_resampling``): ``d_geom_threshold`` 'auto', its rounds chosen by folds or on held-out
        rows, and no warm start asked for (a warm start continues plain boosting only, so the fit it would
        continue stays plain)."""
        if not is_classifier(self) or not (isinstance(self.d_geom_threshold, str) and self.d_geom_threshold == AUTO):
            return False
        if self.warm_start is True:
            return False
        chosen = folds is not None or self._rounds_from_held_out_rows(n_rows)
        return chosen and compares_resampling(self._rows_after_cap(n_rows), self._n_classes_for_defaults())

    def _fit_plain_or_resampled(self, cfg, X, y_float, engine_args, folds, fit_once):
        """Fits plain boosting or the training set rebuilt between rounds, whichever has the lower held-out
        loss: on the folds that choose the rounds (the resampled fit scored along ``RESAMPLED_FOLD_ROUNDS``
        rounds), or on the held-out rows of the selection fits (both hold out the same rows). The losing
        side's fits are dropped; ``resampling_losses_`` records both losses."""
        resampled = self._fit_config(X, folds)
        resampled.d_geom_threshold = 0
        resampled.categorical_features = []  # the rebuilt set cuts categorical columns as their codes
        if isinstance(self.learning_rate, str) and self.learning_rate == AUTO:
            resampled.learning_rate = resampled_learning_rate(folds is not None)
        if folds is not None:
            plain_curve = self._rounds_by_folds(cfg, X, y_float, engine_args, folds)
            plain_loss = -float(plain_curve[_tolerant_best(-plain_curve) - 1])
            resampled_curve = self._resampled_fold_curve(resampled, X, y_float, engine_args, folds)
            best = _tolerant_best(-resampled_curve)
            resampled_loss = -float(resampled_curve[best - 1])
            self.resampling_losses_ = {"plain": plain_loss, "resampled": resampled_loss}
            if resampled_loss < plain_loss:
                resampled.n_rounds = refit_rounds(best)
                return self._fit_rounds(resampled, X.shape[0], fit_once, None, resampled_curve)
            return self._fit_rounds(cfg, X.shape[0], fit_once, None, plain_curve)
        selections = []
        for config in (cfg, resampled):
            config.early_stopping = True
            config.n_rounds = HELD_OUT_MAX_ROUNDS
            selection = fit_once(config, None)
            selections.append((-float(np.max(selection.validation_score())), selection))
        (plain_loss, plain), (resampled_loss, rebuilt) = selections
        del selections
        self.resampling_losses_ = {"plain": plain_loss, "resampled": resampled_loss}
        if resampled_loss < plain_loss:
            del plain
            return self._fit_rounds(resampled, X.shape[0], fit_once, selection=rebuilt)
        del rebuilt
        return self._fit_rounds(cfg, X.shape[0], fit_once, selection=plain)

    def _resampled_fold_curve(self, cfg, X, y_float, engine_args, folds):
        """Minus the pooled held-out loss of ``cfg`` (the training set rebuilt between rounds) on ``folds``
        after each of its first RESAMPLED_FOLD_ROUNDS rounds: one fit per fold, scored along its rounds."""
        cfg.early_stopping = False
        cfg.n_rounds = RESAMPLED_FOLD_ROUNDS
        fold_rows, total = _fold_rows(X, y_float, engine_args, folds)
        sums = np.zeros(RESAMPLED_FOLD_ROUNDS)
        for X_train, y_train, args_train, X_test, y_test, w_test in fold_rows:
            engine = self._engine_class(cfg)
            engine.fit(X_train, y_train, None, **args_train)
            losses = _held_out_losses(engine, X_test, y_test, w_test, 0, False)
            last = losses[-1] if losses.size else 0.0
            sums[:losses.size] += losses
            sums[losses.size:] += last  # a fold that built fewer rounds keeps its last loss
        return -(sums / total)

    def _folds(self, X, y_float):
        """The folds (training rows, held-out rows) that choose this fit's rounds, or None where the rounds
        follow another protocol (``rounds_from_folds``): the row cap must leave every row, and the folds grow
        plain boosting (a ``d_geom_threshold`` given below the column count rebuilds the training set, which
        a fold cannot continue)."""
        n_rows = X.shape[0]
        regression = not is_classifier(self)
        given = self.d_geom_threshold
        resampled = (isinstance(given, numbers.Real) and not isinstance(given, (bool, np.bool_))
                     and given < X.shape[1])
        fewest = None if regression else int(np.bincount(y_float.astype(np.int64)).min(initial=n_rows))
        if resampled or self._rows_after_cap(n_rows) != n_rows or not rounds_from_folds(
                n_rows, self.n_rounds, self.early_stopping, regression, getattr(self, "loss", None), fewest):
            return None
        from sklearn.model_selection import KFold, StratifiedKFold

        seed = self.random_state if isinstance(self.random_state, numbers.Integral) else 0
        splitter = (KFold if regression else StratifiedKFold)(FOLDS, shuffle=True, random_state=int(seed) % 2**32)
        return list(splitter.split(np.zeros((n_rows, 1)), y_float))

    def _rounds_by_folds(self, cfg, X, y_float, engine_args, folds):
        """Sets ``cfg`` to the rounds chosen by ``folds`` (see ``rounds_from_folds``) without early stopping;
        returns the validation curve: minus the pooled held-out loss after each round. A patience given
        (``n_iter_no_change``) ends the search instead of FOLD_PATIENCE."""
        regression = not is_classifier(self)
        fold_rows, total = _fold_rows(X, y_float, engine_args, folds)

        patience = self.n_iter_no_change if isinstance(self.n_iter_no_change, numbers.Integral) else FOLD_PATIENCE
        cfg.early_stopping = False
        engines = [None] * len(folds)
        # Each fold's held-out raw scores after the rounds read so far: the next chunk's losses start from them.
        held_out_scores = [{} for _ in folds]
        last = np.zeros(len(folds))
        pooled = []
        rounds, best = 0, 1
        stopped = False
        while rounds < HELD_OUT_MAX_ROUNDS and not stopped:
            # The folds grow fold_chunk(rounds) rounds at a time; the search still looks at the pooled loss
            # every FOLD_CHUNK rounds and ends at the first look where its best round is `patience` rounds
            # old, the rounds grown past it unread: the curve and the rounds of FOLD_CHUNK-round steps, at
            # fewer warm starts (each copies every earlier tree and bins the fold's rows again).
            target = min(rounds + fold_chunk(rounds), HELD_OUT_MAX_ROUNDS)
            cfg.n_rounds = target
            sums = np.zeros(target - rounds)
            for i, (X_train, y_train, args_train, X_test, y_test, w_test) in enumerate(fold_rows):
                engine = self._engine_class(cfg)
                # Each fold's engine keeps its training scores, so that the next chunk starts from them
                # instead of scoring every earlier tree on the fold's rows again (the same scores).
                engine.fit(X_train, y_train, None, warm_start_from=engines[i], keep_training_scores=True,
                           **args_train)
                engines[i] = engine
                losses = _held_out_losses(engine, X_test, y_test, w_test, rounds, regression, FOLD_CHUNK,
                                          held_out_scores[i])
                if losses.size:
                    last[i] = losses[-1]
                # A fold that built fewer rounds (nothing left to split) keeps its last loss.
                sums[:losses.size] += losses
                sums[losses.size:] += last[i]
            grown = sums / total
            looks = list(range(rounds + FOLD_CHUNK, target, FOLD_CHUNK)) + [target]
            read = rounds
            for look in looks:
                seen = len(pooled)
                pooled.extend(grown[read - rounds:look - rounds])
                read = look
                best = _tolerant_best(pooled, best, seen)
                if look - best >= patience:
                    stopped = True
                    break
            rounds = target
        cfg.n_rounds = refit_rounds(best)
        return -np.asarray(pooled)

    def _fit_rounds(self, cfg, n_rows, fit_once, previous=None, fold_curve=None, selection=None):
        """Fits the engine by ``fit_once(cfg, warm_start_from)`` and records the fitted attributes. With the
        rounds chosen on held-out rows (``n_rounds`` and ``early_stopping`` 'auto', above 700 rows after the
        cap), a selection fit stops early on held-out rows: above 4,000 rows it is the model; otherwise the
        model is then refit on every row for a little more than the rounds it kept. ``fold_curve``: the
        validation curve of folds that already chose ``cfg``'s rounds (``_rounds_by_folds``); ``selection``:
        that selection fit when already made (with ``cfg``)."""
        scores = None
        rows = self._rows_after_cap(n_rows)
        engine = None
        if previous is None and fold_curve is None and self._rounds_from_held_out_rows(n_rows):
            cfg.early_stopping = True
            cfg.n_rounds = HELD_OUT_MAX_ROUNDS
            if selection_is_the_model(rows):
                engine = selection
            else:
                if selection is None:
                    selection = fit_once(cfg, None)
                scores = (selection.train_score(), selection.validation_score())
                cfg.n_rounds = refit_rounds(selection.convergence_round())
                cfg.early_stopping = False
            del selection
        self.engine_ = engine if engine is not None else fit_once(cfg, previous)
        del engine
        self.auto_params_ = {name: getattr(cfg, name) for name in AUTO_PARAMS
                             if isinstance(getattr(self, name, None), str) and getattr(self, name) == AUTO}
        if isinstance(self.early_stopping, str) and self.early_stopping == AUTO:
            self.auto_params_["early_stopping"] = bool(cfg.early_stopping)
        if isinstance(self.n_iter_no_change, str) and self.n_iter_no_change == AUTO:
            self.auto_params_["n_iter_no_change"] = int(cfg.n_iter_no_change)
        if fold_curve is not None:
            scores = (self.engine_.train_score(), fold_curve)
        self._set_diagnostics(cfg.n_rounds, scores)
        return self

    # ------------------------------------------------------------ exports
    def to_onnx(self, name=None, categorical_inputs=False):
        """The fitted model as an ONNX graph (``onnx.ModelProto``; needs the ``onnx`` package).

        Input ``X``: double (N, n_features_in_), a categorical column holding
        its code (the position of the value in ``categories_[j]``; NaN when
        missing or unseen). With ``categorical_inputs=True`` and categorical
        columns: ``X`` holds the numeric columns only, and each categorical
        column is an input of its own, named after the column, taking the raw
        values (strings, or numbers for numeric categories; a value not seen
        in ``fit`` is missing), coded inside the graph by a ``LabelEncoder``.
        Outputs: the regressor's ``prediction``; the
        classifier's ``label`` (values of ``classes_``) and
        ``probabilities``. One ``TreeEnsemble`` node (ai.onnx.ml opset 5) in
        double precision, then the initial scores and the inverse link.
        """
        from ._export import to_onnx

        return to_onnx(self, name, categorical_inputs)

    def to_treelite(self):
        """The fitted model as a ``treelite.Model`` (needs the ``treelite`` package), built with treelite's
        model builder; its input is the matrix ``to_onnx`` takes."""
        from ._export import to_treelite

        return to_treelite(self)

    # ------------------------------------------------------------ model file
    def save_model(self, path):
        """Write the fitted model to ``path`` as a JSON model file.

        The file holds the trees node by node, the initial scores, the link,
        the classes, the categories, the column names and the parameters, and
        is readable without Quarvo (its layout: ``quarvo._model_file``).
        ``load_model`` reads it back into an estimator that predicts the
        same values to the bit.
        """
        from ._model_file import save_model

        save_model(self, path)

    @classmethod
    def load_model(cls, path):
        """The fitted estimator of a JSON model file written by ``save_model`` (ValueError for a file
        that is not one, or that holds the other estimator class)."""
        from ._model_file import load_model

        return load_model(path, expected=cls)

    def _warm_start_engine(self):
        """The fitted engine a warm-started fit continues, or None for a fit from scratch."""
        warm = self.warm_start
        if not isinstance(warm, (bool, np.bool_)):
            raise TypeError(f"{type(self).__name__}: warm_start must be a bool, got {warm!r}")
        previous = getattr(self, "engine_", None)
        if not warm or previous is None:
            return None
        if isinstance(self.n_rounds, str):
            raise ValueError(f"{type(self).__name__}: warm_start needs n_rounds as an int (the rounds to reach), "
                             f"got {self.n_rounds!r}")
        if self.n_rounds < self.n_iter_:
            raise ValueError(f"{type(self).__name__}: n_rounds={self.n_rounds} must be at least the "
                             f"{self.n_iter_} rounds fitted when warm_start is True")
        return previous

    def _set_diagnostics(self, n_rounds, scores=None):
        """Diagnostics of the fitted engine; ``scores``: the (training, validation) scores of a selection fit
        that chose the rounds, recorded instead of the refit's (which holds no rows out)."""
        self.rho_trace_ = np.asarray(self.engine_.rho_trace(), dtype=np.float64)
        self.yw_eff_trace_ = np.asarray(self.engine_.yw_eff_trace(), dtype=np.float64)
        self.refit_trace_ = _refit_trace_array(self.engine_.refit_trace())
        self.noise_modulation_ = float(self.engine_.last_noise_modulation())
        train, validation = scores if scores is not None else (self.engine_.train_score(),
                                                              self.engine_.validation_score())
        self.train_score_ = np.asarray(train, dtype=np.float64)
        self.validation_score_ = np.asarray(validation, dtype=np.float64)
        best = self.engine_.convergence_round()
        self.n_iter_ = int(best) if best >= 0 else max(int(n_rounds), 0)
        self.feature_importances_ = np.asarray(self.engine_.feature_importances(), dtype=np.float64)

    # ---------------------------------------------------------- explanations
    def _explain(self, X, pred_contrib, pred_interactions):
        """Contributions or interaction values of checked rows X."""
        if pred_contrib and pred_interactions:
            raise ValueError(f"{type(self).__name__}: set pred_contrib or pred_interactions, not both")
        return self.engine_.predict(X, pred_contrib=bool(pred_contrib), pred_interactions=bool(pred_interactions))

    def trees_to_dataframe(self):
        """The fitted trees as a pandas DataFrame, one row per node.

        Columns: ``tree`` (tree index; a classifier with K >= 3 classes stores
        its trees round by round, class by class), ``node`` (node index in the
        tree; 0 is the root), ``left`` and ``right`` (child node indices, -1
        for a leaf), ``missing_left`` (a missing value goes left), ``feature``
        (the column's name: ``feature_names_in_`` when fitted on named
        columns, else ``x0``, ``x1``, ...; None for a leaf),
        ``feature_index``, ``threshold`` (a row goes left when its value is
        <= threshold, a missing value as ``missing_left`` says; NaN for a
        leaf and for a split on a categorical column), ``categories`` (a
        split on a categorical column: the list of categories, values of
        ``categories_``, it sends left, the others going right; a missing
        value, or a category no training row had, goes where
        ``missing_left`` says; None for other nodes), ``value`` (a leaf: what it adds to the raw score, learning rate
        applied; an internal node: the cover-weighted mean of its leaves'),
        ``cover`` (training rows that reached the node, synthetic rows
        included on the resampled path; -1 for models saved before covers
        were kept), ``gain`` (the split's gain: the reduction of the squared
        error of the targets the tree was grown on, its negative gradients,
        as the feature importances sum it; NaN for a leaf and for models
        saved before gains were kept) and ``output`` (the score column the
        tree adds to; 0 unless K >= 3).

        The raw scores the trees start from are in ``df.attrs["base_score"]``
        (one entry, or one per class): the raw score of a row is that plus
        the ``value`` of the leaf it reaches in every tree of its column.

        Returns
        -------
        df : pandas.DataFrame
        """
        check_is_fitted(self)
        try:
            import pandas as pd
        except ImportError as exc:
            raise ImportError("trees_to_dataframe needs pandas: pip install pandas") from exc
        frame = pd.DataFrame(tree_columns(self), columns=list(TREE_COLUMNS))
        frame.attrs["base_score"] = [float(v) for v in self.engine_.base_scores()]
        return frame

    # ----------------------------------------------------------- persistence
    def __getstate__(self):
        state = dict(super().__getstate__())
        engine = state.pop("engine_", None)
        if engine is not None:
            state[_STATE_KEY] = engine.export_state()
        return state

    def __setstate__(self, state):
        state = dict(state)
        # A model pickled before a parameter existed gets the parameter's default.
        for name, param in inspect.signature(type(self).__init__).parameters.items():
            if name != "self":
                state.setdefault(name, param.default)
        data = state.pop(_STATE_KEY, None)
        if data is not None:
            if not isinstance(data, bytes):
                raise ValueError(f"Invalid pickled {type(self).__name__}: engine state must be bytes")
            engine = self._engine_class()
            engine.import_state(data)
            state["engine_"] = engine
        super().__setstate__(state)


_EXAMPLE_REG = """\
    Examples
    --------
    >>> import numpy as np
    >>> from quarvo import QuarvoRegressor
    >>> rng = np.random.default_rng(0)
    >>> X = rng.normal(size=(200, 4))
    >>> y = X[:, 0] * X[:, 1] + np.sin(X[:, 2])
    >>> model = QuarvoRegressor(n_rounds=100).fit(X, y)
    >>> model.predict(X[:3]).shape
    (3,)
"""

_EXAMPLE_CLF = """\
    Examples
    --------
    >>> import numpy as np
    >>> from quarvo import QuarvoClassifier
    >>> rng = np.random.default_rng(0)
    >>> X = rng.normal(size=(200, 4))
    >>> y = np.where(X[:, 0] + X[:, 1] ** 2 > 0.5, "yes", "no")
    >>> model = QuarvoClassifier(n_rounds=100).fit(X, y)
    >>> model.classes_
    array(['no', 'yes'], dtype='<U3')
    >>> model.predict_proba(X[:2]).shape
    (2, 2)
"""


def _init_with(engine_extra=(), own_extra=()):
    """The shared ``__init__`` with one estimator's own parameters ((name, default) pairs): ``engine_extra``
    (engine fields) among the shared engine fields in the engine's declaration order, ``own_extra`` after the
    estimator-only parameters. scikit-learn reads the parameters from the signature; unknown keywords are
    refused as by any Python function."""
    shared = inspect.signature(_QuarvoEstimator.__init__)
    defaults = {name: p.default for name, p in shared.parameters.items() if name != "self"}
    defaults.update(engine_extra)
    engine_order = [name for name, *_ in _ENGINE_FIELDS if name in defaults]
    names = engine_order + [name for name in defaults if name not in engine_order] + [name for name, _ in own_extra]
    defaults.update(own_extra)
    keyword = inspect.Parameter.KEYWORD_ONLY
    signature = shared.replace(parameters=[shared.parameters["self"]] + [
        inspect.Parameter(name, keyword, default=defaults[name]) for name in names])

    def __init__(self, **params):
        bound = signature.bind(self, **params)
        bound.apply_defaults()
        for name, value in bound.arguments.items():
            if name != "self":
                setattr(self, name, value)

    __init__.__signature__ = signature
    return __init__


class QuarvoRegressor(RegressorMixin, _QuarvoEstimator):
    _engine_class = CppQuarvoRegressor

    __init__ = _init_with(
        [(name, _ESTIMATOR_DEFAULTS.get(name, _DEFAULTS[name])) for name in _REGRESSOR_ONLY_FIELDS]
    )

    def fit(self, X, y, sample_weight=None):
        """Fit the model.

        Every call trains from scratch with the current parameters.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Training features, at least 2 rows and 1 column, all finite. Any
            numeric dtype; a pandas DataFrame's column names are recorded.
        y : array-like of shape (n_samples,)
            Finite numeric targets.
        sample_weight : array-like of shape (n_samples,), default=None
            Row weights (finite, >= 0, not all zero); see the Notes.

        Returns
        -------
        self : QuarvoRegressor
            The fitted estimator.
        """
        return self._fit(X, y, sample_weight=sample_weight)

    @_fit_or_keep
    def _fit(self, X, y, categories=None, sample_weight=None):
        X, y = self._check_X_y(X, y, categories)
        try:
            y = np.asarray(y, dtype=np.float64)
        except (TypeError, ValueError) as exc:
            raise ValueError(f"QuarvoRegressor needs numeric targets y: {exc}") from exc
        return self._fit_engine(X, y, sample_weight=self._check_weights(sample_weight, X))

    def predict(self, X, pred_contrib=False, pred_interactions=False):
        """Predict targets, or explain the predictions.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Finite features with the columns (and column names, if any) seen
            in ``fit``.
        pred_contrib : bool, default=False
            Return each feature's exact TreeSHAP contribution instead (see
            Returns).
        pred_interactions : bool, default=False
            Return the SHAP interaction values instead.

        Returns
        -------
        y_pred : ndarray of shape (n_samples,)
            Predicted values.
        contributions : ndarray of shape (n_samples, n_features_in_ + 1)
            With ``pred_contrib``: per row, the contribution of every feature,
            then the expected value (the same for every row); each row sums
            to the raw score: the prediction itself for the identity-link
            losses, its logarithm for the log-link losses (poisson, gamma,
            tweedie).
        interactions : ndarray of shape (n_samples, n_features_in_ + 1, n_features_in_ + 1)
            With ``pred_interactions``: per row, the interaction values; row
            i of a matrix sums to feature i's contribution, entry
            ``[-1, -1]`` is the expected value.
        """
        if pred_contrib or pred_interactions:
            return self._by_row_blocks(X, lambda rows: self._explain(rows, pred_contrib, pred_interactions))
        return self._by_row_blocks(X, lambda rows: self.engine_.predict(rows))

    def staged_predict(self, X):
        """Predictions after each round, in one pass over the trees.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Features with the columns seen in ``fit``.

        Yields
        ------
        y_pred : ndarray of shape (n_samples,)
            The predictions of the first 1, 2, ... trees; the last equals
            ``predict(X)``.
        """
        X = self._check_X(X)
        yield from self.engine_.staged_predict(X)


class QuarvoClassifier(ClassifierMixin, _QuarvoEstimator):
    _engine_class = CppQuarvoClassifier

    __init__ = _init_with(
        [(name, _ESTIMATOR_DEFAULTS.get(name, _DEFAULTS[name])) for name in _CLASSIFIER_ONLY_FIELDS],
        own_extra=[(name, None) for name in _CLASSIFIER_ONLY_PARAMS],
    )

    def fit(self, X, y, sample_weight=None):
        """Fit the model.

        Every call trains from scratch with the current parameters.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Training features, at least 2 rows and 1 column, all finite. Any
            numeric dtype; a pandas DataFrame's column names are recorded.
        y : array-like of shape (n_samples,)
            Class labels of any type (strings, integers, booleans, ...) with
            at least two distinct values. The sorted values become
            ``classes_``. Two classes are fitted with the logistic loss (the
            second class is the positive one), more with the softmax loss:
            one tree per class per round, the training set rebuilt once for
            all classes.
        sample_weight : array-like of shape (n_samples,), default=None
            Row weights (finite, >= 0, not all zero), multiplied by the
            ``class_weight`` of each row's class; see the Notes.

        Returns
        -------
        self : QuarvoClassifier
            The fitted estimator.
        """
        return self._fit(X, y, sample_weight=sample_weight)

    @_fit_or_keep
    def _fit(self, X, y, categories=None, sample_weight=None, classes=None):
        """The fit, with the categories and the classes given when they were
        learned from more rows than these (the Dask estimators)."""
        X, y = self._check_X_y(X, y, categories)
        check_classification_targets(y)
        if classes is None:
            classes, y_encoded = np.unique(y, return_inverse=True)
        else:
            y_encoded = np.searchsorted(classes, y)
        self._require_two_classes(classes)
        weights = self._class_weighted(self._check_weights(sample_weight, X), classes, y_encoded)
        previous = getattr(self, "classes_", None)
        if self.warm_start is True and getattr(self, "engine_", None) is not None and previous is not None and (
                previous.shape != classes.shape or not np.array_equal(previous, classes)):
            raise ValueError(f"{type(self).__name__}: warm_start continues a model of classes {list(previous)}; "
                             f"y holds {list(classes)}")
        self.classes_ = classes
        return self._fit_engine(X, y_encoded.astype(np.float64), sample_weight=weights,
                                **self._class_count_args(classes))

    def _require_two_classes(self, classes):
        if classes.size < 2:
            raise ValueError(
                f"{type(self).__name__} needs two classes in y, but y holds only one class ({classes[0]!r}); "
                "make sure the training data contains examples of both classes."
            )

    def _class_weighted(self, sample_weight, classes, y_encoded):
        """The row weights with each class's ``class_weight`` applied (None: unchanged)."""
        per_class = self._class_weights(classes, lambda: np.bincount(y_encoded, minlength=classes.size))
        if per_class is None:
            return sample_weight
        weights = per_class[y_encoded]
        return weights if sample_weight is None else weights * sample_weight

    def _class_weights(self, classes, class_counts):
        """Each class's ``class_weight`` (None without one); ``class_counts()`` gives the rows of each class,
        asked for by 'balanced' only."""
        class_weight = self.class_weight
        if class_weight is None:
            return None
        if isinstance(class_weight, str):
            if class_weight != "balanced":
                raise ValueError(f"QuarvoClassifier: class_weight must be None, 'balanced' or a dict of "
                                 f"label: weight, got {class_weight!r}")
            # scikit-learn's 'balanced': n_samples / (n_classes * count of the class), counted by rows.
            counts = np.asarray(class_counts()).astype(np.float64)
            # (A class without rows here, known from more rows, weighs no row.)
            n_samples = int(counts.sum())
            per_class = np.divide(n_samples, classes.size * counts, out=np.zeros(classes.size), where=counts > 0)
        elif isinstance(class_weight, dict):
            unknown = [key for key in class_weight if not np.any(classes == key)]
            if unknown:
                raise ValueError(f"QuarvoClassifier: class_weight has keys that are not labels of y: {unknown!r}; "
                                 f"labels: {list(classes)!r}")
            per_class = np.ones(classes.size)
            for key, value in class_weight.items():
                value = float(value)
                if not np.isfinite(value) or value < 0:
                    raise ValueError(f"QuarvoClassifier: class_weight[{key!r}]={value} must be finite and >= 0")
                per_class[np.flatnonzero(classes == key)[0]] = value
        else:
            raise ValueError(f"QuarvoClassifier: class_weight must be None, 'balanced' or a dict of label: weight, "
                             f"got {class_weight!r}")
        return per_class

    @staticmethod
    def _class_count_args(classes):
        """The engine's class count for ``classes`` (it reads two classes from 0/1 codes)."""
        return {"n_classes": int(classes.size)} if classes.size > 2 else {}

    def decision_function(self, X):
        """Raw scores: the log-odds of ``classes_[1]``, or one score per class.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Finite features with the columns (and column names, if any) seen
            in ``fit``.

        Returns
        -------
        scores : ndarray of shape (n_samples,) or (n_samples, n_classes)
            Two classes: positive values favour ``classes_[1]``, negative
            ``classes_[0]``. More: column k scores ``classes_[k]``; the
            probabilities are their softmax.
        """
        return self._by_row_blocks(X, lambda rows: self.engine_.decision_function(rows))

    def predict_proba(self, X):
        """Class probabilities.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Finite features with the columns (and column names, if any) seen
            in ``fit``.

        Returns
        -------
        proba : ndarray of shape (n_samples, n_classes)
            Probabilities of the classes in ``classes_`` order: for two
            classes the logistic function of ``decision_function``, for more
            the softmax of its columns.
        """
        return self._by_row_blocks(X, lambda rows: np.ascontiguousarray(self.engine_.predict_proba(rows)))

    def predict(self, X, pred_contrib=False, pred_interactions=False):
        """Predict class labels, or explain the raw scores.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Finite features with the columns (and column names, if any) seen
            in ``fit``.
        pred_contrib : bool, default=False
            Return each feature's exact TreeSHAP contribution to
            ``decision_function`` instead (see Returns).
        pred_interactions : bool, default=False
            Return the SHAP interaction values instead.

        Returns
        -------
        labels : ndarray of shape (n_samples,)
            Two classes: ``classes_[1]`` where its probability is at least
            0.5, otherwise ``classes_[0]``. More: the class of the largest
            score (the first of equals). Same type as the labels given to
            ``fit``.
        contributions : ndarray of shape (n_samples, n_features_in_ + 1) or (n_samples, n_classes, n_features_in_ + 1)
            With ``pred_contrib``: per row (and, for three classes or more,
            per class), the contribution of every feature, then the expected
            value; each row sums to ``decision_function`` (the log-odds of
            ``classes_[1]`` for two classes, class k's score for more).
        interactions : ndarray of shape (n_samples, [n_classes,] n_features_in_ + 1, n_features_in_ + 1)
            With ``pred_interactions``: the interaction values; row i of a
            matrix sums to feature i's contribution.
        """
        if pred_contrib or pred_interactions:
            return self._by_row_blocks(X, lambda rows: self._explain(rows, pred_contrib, pred_interactions))
        return self._by_row_blocks(X, lambda rows: self.classes_[self.engine_.predict(rows)])

    def staged_predict(self, X):
        """Class labels after each round, in one pass over the trees.

        Yields
        ------
        labels : ndarray of shape (n_samples,)
        """
        X = self._check_X(X)
        for codes in self.engine_.staged_predict(X):
            yield self.classes_[codes]

    def staged_predict_proba(self, X):
        """Class probabilities after each round, in one pass over the trees.

        Yields
        ------
        proba : ndarray of shape (n_samples, n_classes)
        """
        X = self._check_X(X)
        for proba in self.engine_.staged_predict_proba(X):
            yield np.ascontiguousarray(proba)

    def staged_decision_function(self, X):
        """Raw scores after each round, in one pass over the trees.

        Yields
        ------
        scores : ndarray of shape (n_samples,) or (n_samples, n_classes)
        """
        X = self._check_X(X)
        yield from self.engine_.staged_decision_function(X)


def _class_doc(summary, engine_name, example):
    regressor = engine_name.endswith("Regressor")
    return (
        f"{summary}\n\n"
        "    Gradient boosting whose trees are trained on a training set that a\n"
        "    geometry-aware resampler rebuilds every ``refit_interval`` rounds\n"
        "    (representative real rows plus synthetic rows). Parameters are stored\n"
        "    as given and checked when fitting.\n\n"
        "    Parameters\n    ----------\n"
        f"{_engine_fields_doc(regressor)}{_ESTIMATOR_PARAMETERS_DOC}\n"
        "    Attributes\n    ----------\n"
        + ("    classes_ : ndarray of shape (n_classes,)\n"
           "        The class labels seen in ``fit``, sorted.\n" if engine_name.endswith("Classifier") else "")
        + _FITTED_ATTRIBUTES_DOC.format(engine=engine_name)
        + "\n"
        + _estimator_notes(regressor)
        + "\n"
        + example
    )


QuarvoRegressor.__doc__ = _class_doc("Quarvo gradient-boosted regressor (squared error by default; absolute error, "
                                     "quantile, Huber, Poisson, Gamma and Tweedie losses).", "CppQuarvoRegressor",
                                     _EXAMPLE_REG)
QuarvoClassifier.__doc__ = _class_doc("Quarvo gradient-boosted classifier (logistic loss for two classes, softmax "
                                      "loss for more).",
                                      "CppQuarvoClassifier", _EXAMPLE_CLF)

# Public home of the classes: pickles refer to quarvo.QuarvoRegressor, so the
# private module can move without breaking saved models.
for _cls in (QuarvoRegressor, QuarvoClassifier):
    _cls.__module__ = "quarvo"
del _cls
