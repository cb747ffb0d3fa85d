"""Quarvo: gradient boosting whose training set is rebuilt by a geometry-aware resampler.

The engine lives in the compiled extension ``quarvo._quarvo_cpp``; this package
re-exports its classes.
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
    "variance_ordered_enable_timing",
    "__version__",
]
