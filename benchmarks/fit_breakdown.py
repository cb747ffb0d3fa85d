"""Where the time of a default-configuration fit goes.

Times a default `CppQuarvoRegressor` fit and predict on Friedman #1 data
(d = 10) and splits the fit into its parts without instrumenting the engine:

- initial resampling: a fit with n_rounds = 0 (binning + the round-0 resampling);
- trees:  a fit with refit_interval = 0 (one resampling, all rounds) minus the above;
- refits: the default fit minus the fit with refit_interval = 0.

Usage: python benchmarks/fit_breakdown.py [--rows 1000 10000 100000] [--repeats 3]
"""

from __future__ import annotations

import argparse
import statistics
import time

import numpy as np
from sklearn.datasets import make_friedman1

import quarvo


def timed_fit(cfg: quarvo.QuarvoConfig, X: np.ndarray, y: np.ndarray, repeats: int):
    times = []
    model = None
    for _ in range(repeats):
        model = quarvo.CppQuarvoRegressor(cfg)
        start = time.perf_counter()
        model.fit(X, y)
        times.append(time.perf_counter() - start)
    return statistics.median(times), model


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rows", type=int, nargs="+", default=[1000, 10000, 100000])
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()

    header = (
        f"{'rows':>8} {'fit s':>8} {'init resample':>14} {'trees':>8} {'refits':>8} "
        f"{'n refits':>9} {'predict s':>10} {'test RMSE':>10}"
    )
    print(header)
    print("-" * len(header))
    for n in args.rows:
        X, y = make_friedman1(n_samples=n, n_features=10, noise=1.0, random_state=0)
        X_test, y_test = make_friedman1(n_samples=10000, n_features=10, noise=0.0, random_state=1)
        default = quarvo.QuarvoConfig()
        t_fit, model = timed_fit(default, X, y, args.repeats)
        no_rounds = quarvo.QuarvoConfig()
        no_rounds.n_rounds = 0
        t_init, _ = timed_fit(no_rounds, X, y, args.repeats)
        no_refit = quarvo.QuarvoConfig()
        no_refit.refit_interval = 0
        t_once, _ = timed_fit(no_refit, X, y, args.repeats)
        pred_times = []
        for _ in range(args.repeats):
            start = time.perf_counter()
            pred = model.predict(X_test)
            pred_times.append(time.perf_counter() - start)
        rmse = float(np.sqrt(np.mean((pred - y_test) ** 2)))
        print(
            f"{n:>8} {t_fit:>8.2f} {t_init:>14.2f} {t_once - t_init:>8.2f} {t_fit - t_once:>8.2f} "
            f"{len(model.rho_trace()):>9} {statistics.median(pred_times):>10.3f} {rmse:>10.3f}",
            flush=True,
        )


if __name__ == "__main__":
    main()
