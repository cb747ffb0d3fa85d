"""Fit and predict timings of the engine on Friedman #1, one configuration per
process call, for before/after figures of a kernel change.

    python benchmarks/engine_timing.py --rows 100000 --threads 1 --path plain

Prints one line: rows, path, threads, fit seconds, predict seconds (100 000
rows), peak resident memory, and a checksum of the predictions (which must
not change with the thread count or with an optimisation).
"""

import argparse
import hashlib
import resource
import time

import numpy as np
from sklearn.datasets import make_friedman1

import quarvo


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=100_000)
    ap.add_argument("--threads", type=int, default=1)
    ap.add_argument("--path", choices=["plain", "defaults"], default="plain")
    ap.add_argument("--rounds", type=int, default=1000)
    args = ap.parse_args()

    X, y = make_friedman1(n_samples=args.rows + 100_000, n_features=10, noise=1.0, random_state=0)
    X_train, y_train, X_test = X[: args.rows], y[: args.rows], np.asfortranarray(X[args.rows:])
    cfg = quarvo.QuarvoConfig()
    cfg.n_rounds = args.rounds
    if hasattr(cfg, "n_threads"):
        cfg.n_threads = args.threads
    if args.path == "plain":
        cfg.d_geom_threshold = X.shape[1]
    model = quarvo.CppQuarvoRegressor(cfg)
    t = time.perf_counter()
    model.fit(X_train, y_train)
    fit_s = time.perf_counter() - t
    t = time.perf_counter()
    pred = model.predict(X_test)
    pred_s = time.perf_counter() - t
    peak_mb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    digest = hashlib.sha256(pred.tobytes()).hexdigest()[:12]
    print(f"rows={args.rows} path={args.path} threads={args.threads} fit={fit_s:.2f}s "
          f"predict={pred_s:.3f}s peak={peak_mb:.0f}MB checksum={digest}")


if __name__ == "__main__":
    main()
