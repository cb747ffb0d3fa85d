"""Quarvo: gradient boosting whose training set is rebuilt by a geometry-aware resampler.

The engine lives in the compiled extension ``quarvo._quarvo_cpp``; this package
re-exports its classes. The scikit-learn estimators ``QuarvoRegressor`` and
``QuarvoClassifier`` are loaded on first use, so that ``import quarvo`` works
without scikit-learn installed.
"""

from importlib.metadata import PackageNotFoundError, version as _version

from ._quarvo_cpp import (
    CppQuarvoClassifier,
    CppQuarvoRegressor,
    QuarvoConfig,
    variance_ordered_enable_timing,
)

try:
    __version__ = _version("quarvo")
except PackageNotFoundError:  # running from a source tree without installed metadata
    __version__ = "0+unknown"

__all__ = [
    "CppQuarvoClassifier",
    "CppQuarvoRegressor",
    "QuarvoConfig",
    "load_model",
    "variance_ordered_enable_timing",
    "__version__",
]

_SKLEARN_ESTIMATORS = ("QuarvoRegressor", "QuarvoClassifier")


def load_model(path):
    """The fitted QuarvoRegressor or QuarvoClassifier of a JSON model file written by ``save_model``."""
    from ._model_file import load_model as _load

    return _load(path)


def __getattr__(name):
    if name in _SKLEARN_ESTIMATORS:
        try:
            from . import _sklearn
        except ModuleNotFoundError as exc:
            if exc.name != "sklearn" and not (exc.name or "").startswith("sklearn."):
                raise
            raise ImportError(
                f"quarvo.{name} needs scikit-learn; install it with: pip install 'quarvo[sklearn]'"
            ) from exc
        return getattr(_sklearn, name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def __dir__():
    return sorted(set(globals()) | set(_SKLEARN_ESTIMATORS))
