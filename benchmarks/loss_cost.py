"""Fit time of each regression loss relative to squared error, same data and path.

20 000 rows x 8 features (the count table of benchmarks/losses.py; the Gamma
loss on its positive amounts), 200 rounds, one thread, early stopping off;
the best of three fits per loss, the losses interleaved so that a busy
machine slows them alike. Prints the ratio to the squared-error fit per path.

Usage: python benchmarks/loss_cost.py
"""

import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from losses import synthetic  # noqa: E402

from quarvo import QuarvoRegressor  # noqa: E402

LOSSES = ["squared_error", "absolute_error", "quantile", "huber", "poisson", "gamma", "tweedie"]


def main():
    X, counts = synthetic("counts", 20000, 0)
    _, amounts = synthetic("amounts", 20000, 0)
    best = {}
    for path, threshold in (("plain", X.shape[1]), ("resampled", 0)):
        for _ in range(3):
            for loss in LOSSES:
                y = amounts if loss == "gamma" else counts
                model = QuarvoRegressor(loss=loss, n_rounds=200, d_geom_threshold=threshold, n_jobs=1,
                                        early_stopping=False)
                start = time.perf_counter()
                model.fit(X, y)
                seconds = time.perf_counter() - start
                best[path, loss] = min(best.get((path, loss), float("inf")), seconds)
    for path in ("plain", "resampled"):
        base = best[path, "squared_error"]
        ratios = ", ".join(f"{loss} {best[path, loss] / base:.2f}" for loss in LOSSES[1:])
        print(f"{path}: squared_error {base:.3f} s; ratios {ratios}")


if __name__ == "__main__":
    main()
