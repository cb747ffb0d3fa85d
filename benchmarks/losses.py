"""Quarvo's regression losses against the peers' same objective.

For each loss, a table where that loss is the right one (counts, positive
amounts, amounts with exact zeros, heavy-tailed noise, quantiles), the same
train/test split for every system, every system at its own defaults with
the loss selected. Reported per system: the loss's own test metric (mean
deviance, mean absolute error, pinball loss and coverage) and the fit time,
plus Quarvo's ratio to the best peer and its fit time relative to the
squared-error fit on the same data and path.

Systems: Quarvo's estimator defaults, the estimators' defaults before they
were chosen on public tables (learning rate 0.2, 1000 rounds, depth 3,
training set rebuilt between rounds), the defaults with early stopping on
(the defaults switch it on above 10 000 rows), Quarvo with resampling off
(d_geom_threshold = n_features), scikit-learn's
HistGradientBoostingRegressor, LightGBM and XGBoost (where they offer the loss).

Usage: python benchmarks/losses.py [--rows 5000] [--seeds 0 1] [--threads 2] [--json out.json]
Needs the `bench` extra: pip install ".[bench]"
"""

from __future__ import annotations

import argparse
import json
import statistics
import time

import numpy as np
from sklearn.datasets import load_diabetes
from sklearn.metrics import mean_absolute_error, mean_pinball_loss, mean_tweedie_deviance
from sklearn.model_selection import train_test_split


def synthetic(kind, n, seed):
    rng = np.random.default_rng(seed)
    X = rng.uniform(-1, 1, size=(n, 8))
    eta = 0.9 * X[:, 0] - 0.6 * X[:, 1] ** 2 + 0.5 * np.sin(3 * X[:, 2]) + 0.4 * X[:, 3] * X[:, 4]
    if kind == "counts":
        return X, rng.poisson(np.exp(eta)).astype(float)
    if kind == "amounts":
        return X, rng.gamma(2.0, np.exp(eta) / 2.0)
    if kind == "zeros":  # compound Poisson-gamma: many exact zeros, skewed positive amounts
        counts = rng.poisson(0.6 * np.exp(eta))
        return X, np.array([rng.gamma(2.0, 1.5, size=k).sum() for k in counts])
    if kind == "heavy":  # heavy-tailed noise around a smooth signal
        return X, 2 * eta + rng.standard_t(1.5, size=n)
    if kind == "hetero":  # noise whose scale depends on the features
        return X, 2 * eta + (0.5 + np.abs(X[:, 5])) * rng.normal(size=n)
    raise ValueError(kind)


def diabetes(_kind, _n, _seed):
    X, y = load_diabetes(return_X_y=True)
    return X, y.astype(float)


# (table, data maker, data kind, loss name, extra loss settings)
CASES = [
    ("counts", synthetic, "counts", "poisson", {}),
    ("amounts", synthetic, "amounts", "gamma", {}),
    ("diabetes", diabetes, None, "gamma", {}),
    ("zeros", synthetic, "zeros", "tweedie", {"power": 1.5}),
    ("heavy", synthetic, "heavy", "absolute_error", {}),
    ("heavy", synthetic, "heavy", "huber", {}),
    ("hetero", synthetic, "hetero", "quantile", {"alpha": 0.1}),
    ("hetero", synthetic, "hetero", "quantile", {"alpha": 0.9}),
    ("diabetes", diabetes, None, "quantile", {"alpha": 0.9}),
]


def metric(loss, extra, y, pred):
    if loss == "poisson":
        return mean_tweedie_deviance(y, pred, power=1)
    if loss == "gamma":
        return mean_tweedie_deviance(y, pred, power=2)
    if loss == "tweedie":
        return mean_tweedie_deviance(y, pred, power=extra["power"])
    if loss in ("absolute_error", "huber"):
        return mean_absolute_error(y, pred)
    return mean_pinball_loss(y, pred, alpha=extra["alpha"])


def make(system, loss, extra, n_features, threads, n_train):
    """The estimator, or None when the system has no such loss."""
    if system.startswith("quarvo"):
        from quarvo import QuarvoRegressor

        params = {"loss": loss, "n_jobs": threads}
        if loss == "quantile":
            params["quantile"] = extra["alpha"]
        if loss == "tweedie":
            params["tweedie_power"] = extra["power"]
        if loss == "squared_error":
            params = {"n_jobs": threads}
        if system == "quarvo:plain":
            params["d_geom_threshold"] = n_features
        if system == "quarvo:before":  # the estimators' defaults before they were chosen on public tables
            params.update(learning_rate=0.2, n_rounds=1000, max_depth=3, n_bins=64, d_geom_threshold=0,
                          n_iter_no_change=10, early_stopping=n_train > 10_000)
        if system == "quarvo:early_stopping":
            params["early_stopping"] = True
        return QuarvoRegressor(**params)
    if system == "sklearn":
        from sklearn.ensemble import HistGradientBoostingRegressor

        names = {"poisson": "poisson", "gamma": "gamma", "absolute_error": "absolute_error", "quantile": "quantile"}
        if loss not in names:
            return None
        return HistGradientBoostingRegressor(loss=names[loss], quantile=extra.get("alpha"))
    if system == "lightgbm":
        import lightgbm

        names = {"poisson": "poisson", "gamma": "gamma", "tweedie": "tweedie", "absolute_error": "l1",
                 "huber": "huber", "quantile": "quantile"}
        params = {"objective": names[loss], "n_jobs": threads, "verbose": -1}
        if loss == "quantile":
            params["alpha"] = extra["alpha"]
        if loss == "tweedie":
            params["tweedie_variance_power"] = extra["power"]
        return lightgbm.LGBMRegressor(**params)
    if system == "xgboost":
        import xgboost

        names = {"poisson": "count:poisson", "gamma": "reg:gamma", "tweedie": "reg:tweedie",
                 "absolute_error": "reg:absoluteerror", "huber": "reg:pseudohubererror",
                 "quantile": "reg:quantileerror"}
        params = {"objective": names[loss], "n_jobs": threads}
        if loss == "quantile":
            params["quantile_alpha"] = extra["alpha"]
        if loss == "tweedie":
            params["tweedie_variance_power"] = extra["power"]
        return xgboost.XGBRegressor(**params)
    raise ValueError(system)


SYSTEMS = ["quarvo:estimator", "quarvo:before", "quarvo:early_stopping", "quarvo:plain", "sklearn", "lightgbm",
           "xgboost"]


def run(rows, seeds, threads, losses=None):
    results = []
    for table, maker, kind, loss, extra in CASES:
        if losses and loss not in losses:
            continue
        per_system = {s: {"metric": [], "fit": [], "coverage": [], "squared_fit": []} for s in SYSTEMS}
        for seed in seeds:
            X, y = maker(kind, rows, seed)
            X_tr, X_te, y_tr, y_te = train_test_split(X, y, test_size=0.25, random_state=seed)
            for system in SYSTEMS:
                est = make(system, loss, extra, X.shape[1], threads, len(y_tr))
                if est is None:
                    continue
                start = time.perf_counter()
                est.fit(X_tr, y_tr)
                per_system[system]["fit"].append(time.perf_counter() - start)
                pred = est.predict(X_te)
                if loss in ("poisson", "gamma", "tweedie"):
                    pred = np.maximum(pred, 1e-12)
                per_system[system]["metric"].append(metric(loss, extra, y_te, pred))
                if loss == "quantile":
                    per_system[system]["coverage"].append(float(np.mean(y_te <= pred)))
                if system.startswith("quarvo"):
                    base = make(system, "squared_error", extra, X.shape[1], threads, len(y_tr))
                    start = time.perf_counter()
                    base.fit(X_tr, y_tr)
                    per_system[system]["squared_fit"].append(time.perf_counter() - start)
        row = {"table": table, "loss": loss, "settings": extra, "rows": int(len(y)), "systems": {}}
        for system, r in per_system.items():
            if not r["metric"]:
                continue
            row["systems"][system] = {
                "metric": statistics.mean(r["metric"]),
                "fit_seconds": statistics.mean(r["fit"]),
                "coverage": statistics.mean(r["coverage"]) if r["coverage"] else None,
                "fit_vs_squared_error": (statistics.mean(r["fit"]) / statistics.mean(r["squared_fit"])
                                         if r["squared_fit"] else None),
            }
        peers = [v["metric"] for s, v in row["systems"].items() if not s.startswith("quarvo")]
        best = min(peers)
        for system, v in row["systems"].items():
            v["ratio_to_best_peer"] = v["metric"] / best
        results.append(row)
    return results


def print_table(results):
    print("| table | loss | system | metric | ratio to best peer | coverage | fit s | fit / squared-error fit |")
    print("|---|---|---|---:|---:|---:|---:|---:|")
    for row in results:
        label = row["loss"] + "".join(f" {k}={v}" for k, v in row["settings"].items())
        for system, v in row["systems"].items():
            cov = f"{v['coverage']:.3f}" if v["coverage"] is not None else ""
            rel = f"{v['fit_vs_squared_error']:.2f}" if v["fit_vs_squared_error"] is not None else ""
            print(f"| {row['table']} ({row['rows']}) | {label} | {system} | {v['metric']:.4f} | "
                  f"{v['ratio_to_best_peer']:.3f} | {cov} | {v['fit_seconds']:.2f} | {rel} |")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=5000)
    parser.add_argument("--seeds", type=int, nargs="+", default=[0, 1])
    parser.add_argument("--losses", nargs="+", default=None, help="only these losses (default: all)")
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--json", default=None)
    args = parser.parse_args()
    results = run(args.rows, args.seeds, args.threads, args.losses)
    print_table(results)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=1)


if __name__ == "__main__":
    main()
