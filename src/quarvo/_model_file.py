"""The JSON model file: a fitted estimator as text that other programs can read.

Written by ``save_model(path)`` and read by ``load_model(path)``; a loaded
model predicts what the saved one predicted, to the bit (every double is
written in the shortest form that reads back to the same bits). The binary
state of pickle and joblib stays the format those use.

Layout (``"format": "quarvo-model"``, ``"version": 1`` or 2), one JSON object:

- ``estimator``: ``"QuarvoRegressor"`` or ``"QuarvoClassifier"``;
  ``params``: its constructor parameters (``get_params()``; a dict is
  written as ``{"__dict__": [[key, value], ...]}``, a tuple as a list);
  ``engine_config``: every field of the engine configuration, by name.
- ``link``: how raw scores become predictions: ``"identity"``, ``"exp"``
  (the log-link losses), ``"logistic"`` (two classes: the probability of
  ``classes[1]``) or ``"softmax"`` (one raw score per class).
- ``classes``, ``categories``: ``null`` or ``{"dtype": ..., "values": [...]}``
  (``categories`` one entry per column: the category coded k is
  ``values[k]``; a category not in the list, or a missing value, is NaN);
  ``feature_names``: ``null`` or the column names seen in ``fit``;
  ``n_features``; ``n_iter``, ``auto_params``, ``train_score``,
  ``validation_score``: the fitted attributes of the same names.
- ``model``: ``n_outputs`` (1, or the class count K >= 3),
  ``init_scores`` (one per output), the engine's diagnostics, and
  ``trees``: round by round, output by output (K per round), each with its
  ``learning_rate``, its ``importances`` and per node, in node order, the
  lists ``feature``, ``threshold``, ``left``, ``right``, ``missing_left``,
  ``is_leaf``, ``is_binary_split``, ``value``, ``leaf_id``, ``cover`` and
  ``gain`` (``null`` where not a number). Version 2: a tree that splits a
  categorical column by a set of categories also has ``category_set`` (per
  node, -1 or the index of its set) and ``category_sets`` (per set,
  ``words``: its size in 64-code words, and ``left``: the category codes it
  sends left).

Prediction: a row's raw score for output k is ``init_scores[k]`` plus, over
the trees of output k in order, ``learning_rate * value`` of the leaf the row
reaches: from node 0, an internal node sends the row to ``left`` when its
value in column ``feature`` is at most ``threshold``, or is missing (NaN) and
``missing_left`` is true, else to ``right``; a node with a category set
sends the row left when its value is a code the set's ``left`` holds, and
where ``missing_left`` says when the value is missing, not a whole number
or at least 64 x ``words``; a node with ``is_leaf`` ends the walk. The sums are taken in tree order, in double precision.
"""

from __future__ import annotations

import json
import math

import numpy as np

from ._export import link_of
from ._quarvo_cpp import QuarvoConfig, config_fields

FORMAT = "quarvo-model"
# Version 2 adds category sets; a model without them is written as version 1,
# which every reader of the format reads.
VERSION = 2
VERSIONS = (1, 2)

def _encode(value):
    """A parameter value as JSON (dicts as tagged pair lists, tuples and arrays as lists)."""
    if isinstance(value, dict):
        return {"__dict__": [[_encode(k), _encode(v)] for k, v in value.items()]}
    if isinstance(value, (list, tuple)):
        return [_encode(v) for v in value]
    if isinstance(value, np.ndarray):
        return [_encode(v) for v in value.tolist()]
    if isinstance(value, np.generic):
        return value.item()
    return value


def _decode(value):
    if isinstance(value, dict) and set(value) == {"__dict__"}:
        return {_hashable(_decode(k)): _decode(v) for k, v in value["__dict__"]}
    if isinstance(value, list):
        return [_decode(v) for v in value]
    return value


def _hashable(value):
    return tuple(value) if isinstance(value, list) else value


def _floats(values):
    """Doubles as JSON numbers, NaN as null (JSON has no NaN)."""
    return [None if v != v else float(v) for v in values]


def _from_floats(values):
    return [math.nan if v is None else float(v) for v in values]


def _labelled(array):
    if array is None:
        return None
    array = np.asarray(array)
    return {"dtype": array.dtype.str if array.dtype.kind != "O" else "object", "values": array.tolist()}


def _from_labelled(entry):
    if entry is None:
        return None
    dtype = entry["dtype"]
    values = entry["values"]
    if dtype == "object":
        out = np.empty(len(values), dtype=object)
        out[:] = values
        return out
    return np.asarray(values, dtype=np.dtype(dtype))


_FLOAT_LISTS = ("init_scores", "rho_trace", "yw_eff_trace", "train_score", "validation_score")
_TREE_FLOAT_LISTS = ("threshold", "value", "gain", "importances")


def model_document(est):
    """The JSON document of a fitted estimator (see the module docstring)."""
    from sklearn.utils.validation import check_is_fitted

    check_is_fitted(est)
    engine = est.engine_
    arrays = engine.ensemble_arrays()
    for name in _FLOAT_LISTS:
        arrays[name] = _floats(arrays[name])
    arrays["last_noise_modulation"] = float(arrays["last_noise_modulation"])
    for tree in arrays["trees"]:
        for name in _TREE_FLOAT_LISTS:
            tree[name] = _floats(tree[name])
        tree["learning_rate"] = float(tree["learning_rate"])
    classes = getattr(est, "classes_", None)
    names = getattr(est, "feature_names_in_", None)
    config = engine.config
    engine_config = {name: _encode(getattr(config, name)) for name, *_ in config_fields()}
    return {
        "format": FORMAT,
        "version": VERSION if any("category_sets" in tree for tree in arrays["trees"]) else 1,
        "estimator": type(est).__name__,
        "params": {k: _encode(v) for k, v in est.get_params(deep=False).items()},
        "engine_config": engine_config,
        "link": link_of(est),
        "classes": _labelled(classes),
        "categories": [_labelled(c) for c in est.categories_],
        "feature_names": None if names is None else [str(n) for n in names],
        "n_features": int(est.n_features_in_),
        "n_iter": int(est.n_iter_),
        "auto_params": {k: _encode(v) for k, v in est.auto_params_.items()},
        "train_score": _floats(est.train_score_),
        "validation_score": _floats(est.validation_score_),
        "model": arrays,
    }


def save_model(est, path):
    """Writes the fitted estimator ``est`` to ``path`` as a JSON model file."""
    document = model_document(est)
    with open(path, "w", encoding="utf-8") as f:
        json.dump(document, f, allow_nan=False, separators=(",", ":"))


def estimator_from_document(document, expected=None):
    """The fitted estimator a JSON model document describes; ``expected``: the class it must be (or None)."""
    from . import _sklearn

    if not isinstance(document, dict) or document.get("format") != FORMAT:
        raise ValueError("not a Quarvo JSON model file (its 'format' is not 'quarvo-model')")
    version = document.get("version")
    if version not in VERSIONS:
        raise ValueError(f"unsupported Quarvo model file version {version!r} (this version reads "
                         f"{', '.join(map(str, VERSIONS))})")
    classes = {"QuarvoRegressor": _sklearn.QuarvoRegressor, "QuarvoClassifier": _sklearn.QuarvoClassifier}
    name = document.get("estimator")
    if name in ("DaskQuarvoRegressor", "DaskQuarvoClassifier"):
        try:
            from . import dask as quarvo_dask  # the Dask estimators' files need Dask to load as such
        except ImportError as exc:
            raise ValueError(f"the model file holds a {name}, which needs Dask: pip install 'quarvo[dask]'") from exc
        classes[name] = getattr(quarvo_dask, name)
    if name not in classes:
        raise ValueError(f"unknown estimator {name!r} in the model file")
    cls = classes[name]
    if expected is not None and cls is not expected:
        raise ValueError(f"the model file holds a {name}, not a {expected.__name__}")
    try:
        est = cls(**{k: _decode(v) for k, v in document["params"].items()})
        cfg = QuarvoConfig()
        for field, value in document["engine_config"].items():
            setattr(cfg, field, _decode(value))
        arrays = dict(document["model"])
        for key in _FLOAT_LISTS:
            arrays[key] = _from_floats(arrays[key])
        arrays["trees"] = [dict(tree, **{k: _from_floats(tree[k]) for k in _TREE_FLOAT_LISTS})
                           for tree in arrays["trees"]]
        engine = cls._engine_class(cfg)
        engine.load_ensemble_arrays(arrays)
        est.engine_ = engine
        est.n_features_in_ = int(document["n_features"])
        if document["feature_names"] is not None:
            est.feature_names_in_ = np.asarray(document["feature_names"], dtype=object)
        if document["classes"] is not None:
            est.classes_ = _from_labelled(document["classes"])
        est.categories_ = [_from_labelled(c) for c in document["categories"]]
        est.is_categorical_ = np.array([c is not None for c in est.categories_], dtype=bool)
        est.auto_params_ = {k: _decode(v) for k, v in document["auto_params"].items()}
        est._set_diagnostics(cfg.n_rounds, (_from_floats(document["train_score"]),
                                            _from_floats(document["validation_score"])))
        est.n_iter_ = int(document["n_iter"])
    except (KeyError, TypeError, AttributeError) as exc:
        raise ValueError(f"malformed Quarvo model file: {exc!r}") from exc
    return est


def load_model(path, expected=None):
    """The fitted estimator saved at ``path`` by ``save_model``."""
    with open(path, encoding="utf-8") as f:
        document = json.load(f)
    return estimator_from_document(document, expected)
