"""Prediction time of 1000 depth-3 trees on 100,000 rows, Quarvo against XGBoost.

Each system fits once on Friedman #1 (100,000 x 10, matched settings: 1000
rounds, depth 3 or ``--depth``, 64 bins, plain path for Quarvo), then predicts the same
100,000 rows at 1 and 2 threads; reported: the best of five predictions and
the ratio to XGBoost's.

Usage: python benchmarks/predict_bench.py [--rows N] [--repeat R] [--depth D]
"""

from __future__ import annotations

import argparse
import time

import numpy as np


def friedman1(n, seed=0):
    rs = np.random.RandomState(seed)
    X = rs.uniform(size=(n, 10))
    y = (10 * np.sin(np.pi * X[:, 0] * X[:, 1]) + 20 * (X[:, 2] - 0.5) ** 2 + 10 * X[:, 3] + 5 * X[:, 4]
         + rs.normal(size=n))
    return X, y


def best_of(fn, repeat):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=100_000)
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--no-peer", action="store_true")
    ap.add_argument("--depth", type=int, default=3, help="tree depth (above 4 the trees take the packed walk)")
    args = ap.parse_args()
    X, y = friedman1(args.rows)

    import quarvo

    results = {}
    for threads in (1, 2):
        # The thread count of predict is the model's own setting.
        cfg = quarvo.QuarvoConfig()
        cfg.d_geom_threshold = X.shape[1]
        cfg.n_threads = threads
        cfg.max_depth = args.depth
        model = quarvo.CppQuarvoRegressor(cfg).fit(X, y)
        results[("quarvo", threads)] = best_of(lambda: model.predict(X), args.repeat)

    if not args.no_peer:
        import xgboost as xgb

        peer = xgb.XGBRegressor(n_estimators=1000, learning_rate=0.2, max_depth=args.depth, max_bin=64,
                                min_child_weight=5, tree_method="hist", n_jobs=1).fit(X, y)
        for threads in (1, 2):
            peer.set_params(n_jobs=threads)
            results[("xgboost", threads)] = best_of(lambda: peer.predict(X), args.repeat)

    for threads in (1, 2):
        q = results[("quarvo", threads)]
        line = f"{threads} thread(s): Quarvo {q:.3f} s"
        if ("xgboost", threads) in results:
            p = results[("xgboost", threads)]
            line += f", XGBoost {p:.3f} s, ratio {q / p:.2f}"
        print(line)


if __name__ == "__main__":
    main()
