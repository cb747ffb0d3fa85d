"""Monotonic constraints on a monotone ground truth with noise.

Targets: a truth that rises in columns 0 and 1 and falls in column 2 (plus an
unconstrained interaction of columns 3 and 4), observed with Gaussian noise.
For each size and seed, the same train/test split for every system; the
metric is the RMSE of the predictions to the noiseless truth on the test
rows (lower is better), and the share of grid steps that break the
constraints (0 for every constrained model).

Systems: Quarvo's estimator with and without the constraints (defaults
otherwise; also with early stopping on, and with resampling on), scikit-learn's
HistGradientBoostingRegressor with and without monotonic_cst.

Usage: python benchmarks/constraints.py [--sizes 1000 5000] [--seeds 0 1 2] [--noise 1.0]
"""

import argparse
import statistics

import numpy as np
from sklearn.ensemble import HistGradientBoostingRegressor
from sklearn.model_selection import train_test_split

from quarvo import QuarvoRegressor

CST = [1, 1, -1, 0, 0]


def truth(X):
    return (2 * np.tanh(2 * X[:, 0]) + X[:, 1] ** 3 + np.exp(-X[:, 2]) + X[:, 3] * X[:, 4])


def violations(model, rng):
    base = rng.uniform(-1, 1, size=(50, 5))
    grid = np.linspace(-1, 1, 101)
    broken = 0
    steps = 0
    for j, direction in enumerate(CST):
        if direction == 0:
            continue
        rows = np.repeat(base, grid.size, axis=0)
        rows[:, j] = np.tile(grid, base.shape[0])
        diffs = np.diff(model.predict(rows).reshape(base.shape[0], grid.size), axis=1) * direction
        broken += int(np.sum(diffs < 0))
        steps += diffs.size
    return broken / steps


SYSTEMS = {
    "quarvo constrained": lambda: QuarvoRegressor(monotonic_cst=CST),
    "quarvo unconstrained": lambda: QuarvoRegressor(),
    "quarvo constrained, early stopping": lambda: QuarvoRegressor(monotonic_cst=CST, early_stopping=True),
    "quarvo unconstrained, early stopping": lambda: QuarvoRegressor(early_stopping=True),
    "quarvo constrained, resampling": lambda: QuarvoRegressor(monotonic_cst=CST, d_geom_threshold=0),
    "quarvo unconstrained, resampling": lambda: QuarvoRegressor(d_geom_threshold=0),
    "sklearn constrained": lambda: HistGradientBoostingRegressor(monotonic_cst=CST),
    "sklearn unconstrained": lambda: HistGradientBoostingRegressor(),
}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[1000, 5000])
    parser.add_argument("--seeds", type=int, nargs="+", default=[0, 1, 2])
    parser.add_argument("--noise", type=float, default=1.0)
    args = parser.parse_args()
    print("| rows | system | RMSE to the truth | broken grid steps |")
    print("|---:|---|---:|---:|")
    for n in args.sizes:
        scores = {name: [] for name in SYSTEMS}
        broken = {name: [] for name in SYSTEMS}
        for seed in args.seeds:
            rng = np.random.default_rng(seed)
            X = rng.uniform(-1, 1, size=(n, 5))
            y = truth(X) + args.noise * rng.normal(size=n)
            X_tr, X_te, y_tr, _ = train_test_split(X, y, test_size=0.3, random_state=seed)
            for name, make in SYSTEMS.items():
                model = make().fit(X_tr, y_tr)
                scores[name].append(float(np.sqrt(np.mean((model.predict(X_te) - truth(X_te)) ** 2))))
                broken[name].append(violations(model, np.random.default_rng(seed + 100)))
        for name in SYSTEMS:
            print(f"| {n} | {name} | {statistics.mean(scores[name]):.4f} | {statistics.mean(broken[name]):.3%} |")


if __name__ == "__main__":
    main()
