"""Where the time of a default-configuration fit goes.

Times a default `CppQuarvoRegressor` fit and predict on Friedman #1 data
(d = 10) and splits the fit into its parts without instrumenting the engine:

- initial resampling: a fit with n_rounds = 0 (binning + the round-0 resampling);
- trees:  a fit with refit_interval = 0 (one resampling, all rounds) minus the above;
- refits: the default fit minus the fit with refit_interval = 0.

A second table splits the refits of the default fit into their stages, from
the model's per-refit trace (`refit_trace()`), in milliseconds per refit:
partitioning-model refit, noise estimate, reduction (choosing the kept rows),
generation (synthetic rows and their targets), assembly of the new set, and
rebuild (the new set's scores, targets and bin codes in the boosting loop).

Usage: python benchmarks/fit_breakdown.py [--rows 1000 10000 100000] [--repeats 3] [--threads 1]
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
    parser.add_argument("--threads", type=int, default=1, help="n_threads of every fit (0 = automatic)")
    args = parser.parse_args()

    def config() -> quarvo.QuarvoConfig:
        cfg = quarvo.QuarvoConfig()
        cfg.n_threads = args.threads
        return cfg

    header = (
        f"{'rows':>8} {'fit s':>8} {'init resample':>14} {'trees':>8} {'refits':>8} "
        f"{'n refits':>9} {'predict s':>10} {'test RMSE':>10}"
    )
    print(header)
    print("-" * len(header))
    traces = {}
    for n in args.rows:
        X, y = make_friedman1(n_samples=n, n_features=10, noise=1.0, random_state=0)
        X_test, y_test = make_friedman1(n_samples=10000, n_features=10, noise=0.0, random_state=1)
        default = config()
        t_fit, model = timed_fit(default, X, y, args.repeats)
        # Builds without the per-refit trace still give the first table.
        traces[n] = model.refit_trace() if hasattr(model, "refit_trace") else []
        no_rounds = config()
        no_rounds.n_rounds = 0
        t_init, _ = timed_fit(no_rounds, X, y, args.repeats)
        no_refit = config()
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

    print()
    stages = ["partitioning", "noise", "reduction", "generation", "assembly", "rebuild"]
    header = f"{'rows':>8} {'ms/refit':>9} " + " ".join(f"{s:>12}" for s in stages) + f" {'real kept':>10} {'synthetic':>10}"
    print("Per refit of the default fit (mean over its refits, last of the repeats):")
    print(header)
    print("-" * len(header))
    for n, trace in traces.items():
        if not trace:
            print(f"{n:>8} (no refits)")
            continue
        mean = lambda key: 1000.0 * statistics.fmean(r[key] for r in trace)  # noqa: E731
        print(
            f"{n:>8} {mean('seconds'):>9.2f} "
            + " ".join(f"{mean(s + '_seconds'):>12.2f}" for s in stages)
            + f" {statistics.fmean(r['n_real'] for r in trace):>10.0f}"
            + f" {statistics.fmean(r['n_synthetic'] for r in trace):>10.0f}",
            flush=True,
        )


if __name__ == "__main__":
    main()
