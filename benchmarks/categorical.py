"""Categorical columns: native set splits against ordinal codes, beside the peers.

Synthetic tables (`--levels`, default 200 and 1000): 60,000 rows, one
categorical column whose levels have about equal counts and effects drawn
from a unit normal, plus two numeric columns with a smooth effect; unit noise.
Every system sees the same pandas frame (the column as a pandas category)
and the same 80/20 split, at its defaults, one thread:

  quarvo:native   QuarvoRegressor() (the column split by sets of categories)
  quarvo:ordinal  QuarvoRegressor(categorical_features=None) on the codes
  lightgbm        LGBMRegressor() (pandas category: native splits)
  sklearn         HistGradientBoostingRegressor(categorical_features='from_dtype')
                  (up to 255 levels only)

Reported: test RMSE against the noisy target and against the truth, fit
seconds. The public tables with categorical columns, sets against ordinal
codes beside the peers, are run by benchmarks/real_tables.py with
`--systems quarvo quarvo:ordinal --tables <the tables with categorical columns>`
(benchmarks/tables.py lists each table's categorical column count).

Usage: python benchmarks/categorical.py [--levels 200 1000] [--rows 60000]
"""

from __future__ import annotations

import argparse
import time

import numpy as np
import pandas as pd


def synthetic(levels: int, rows: int, seed: int = 0):
    rng = np.random.default_rng(seed)
    effect = rng.normal(size=levels)
    codes = rng.integers(0, levels, size=rows)
    x1 = rng.uniform(-2, 2, size=rows)
    x2 = rng.uniform(-2, 2, size=rows)
    truth = effect[codes] + np.sin(x1) + 0.5 * x2**2
    y = truth + rng.normal(size=rows)
    X = pd.DataFrame({"level": pd.Categorical([f"l{c}" for c in codes], categories=[f"l{c}" for c in range(levels)]),
                      "x1": x1, "x2": x2})
    return X, y, truth


def systems(levels: int):
    import lightgbm
    import quarvo
    from sklearn.ensemble import HistGradientBoostingRegressor

    out = {
        "quarvo:native": lambda: quarvo.QuarvoRegressor(n_jobs=1, random_state=0),
        "quarvo:ordinal": lambda: quarvo.QuarvoRegressor(n_jobs=1, random_state=0, categorical_features=None),
        "lightgbm": lambda: lightgbm.LGBMRegressor(n_jobs=1, random_state=0, verbose=-1),
    }
    if levels <= 255:
        out["sklearn"] = lambda: HistGradientBoostingRegressor(categorical_features="from_dtype", random_state=0)
    return out


def run_synthetic(levels: int, rows: int) -> None:
    X, y, truth = synthetic(levels, rows)
    cut = int(0.8 * rows)
    X_tr, X_te, y_tr, y_te, t_te = X.iloc[:cut], X.iloc[cut:], y[:cut], y[cut:], truth[cut:]
    for name, make in systems(levels).items():
        model = make()
        train = X_tr
        test = X_te
        if name == "quarvo:ordinal":
            train = X_tr.assign(level=X_tr["level"].cat.codes.astype(float))
            test = X_te.assign(level=X_te["level"].cat.codes.astype(float))
        start = time.perf_counter()
        model.fit(train, y_tr)
        seconds = time.perf_counter() - start
        pred = model.predict(test)
        rmse = float(np.sqrt(np.mean((pred - y_te) ** 2)))
        rmse_truth = float(np.sqrt(np.mean((pred - t_te) ** 2)))
        print(f"| {levels} | {name} | {rmse:.4f} | {rmse_truth:.4f} | {seconds:.2f} |", flush=True)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--levels", type=int, nargs="+", default=[200, 1000])
    parser.add_argument("--rows", type=int, default=60_000)
    args = parser.parse_args()
    print("| levels | system | test RMSE | RMSE to truth | fit s |")
    print("|---|---|---|---|---|")
    for levels in args.levels:
        run_synthetic(levels, args.rows)


if __name__ == "__main__":
    main()
