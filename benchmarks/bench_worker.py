"""One benchmark cell, run in a fresh process: (system, dataset, seed, threads).

Started by ``benchmarks/compare.py`` as

    python benchmarks/bench_worker.py '<json job>'

with OMP_NUM_THREADS & co. already set in the environment. The process pins
itself to the CPUs named in the job *before* importing any numerical library,
so OpenMP runtimes and Quarvo's worker pools only ever see those CPUs. It then
builds the dataset (deterministic in the dataset name and seed, so every
system gets the same split), warms the library up on a tiny slice, times one
fit and one predict, and prints a single JSON line with the measurements.

Peak memory is ``getrusage(RUSAGE_SELF).ru_maxrss`` of this process: reported
both absolute and as the increase over the high-water mark reached just
before the timed fit (interpreter + libraries + data + warm-up).
"""

from __future__ import annotations

import json
import os
import sys

if __name__ == "__main__":
    # Run as the worker: pin first. Imported (for load_dataset, make_model),
    # the importer pins itself.
    JOB = json.loads(sys.argv[1])
    os.sched_setaffinity(0, set(JOB["cpus"]))

import resource  # noqa: E402
import time  # noqa: E402

import numpy as np  # noqa: E402

# Shared settings for the "matched" configurations: Quarvo's defaults.
N_ROUNDS = 1000
LEARNING_RATE = 0.2
MAX_DEPTH = 3
N_BINS = 64
MIN_SAMPLES_LEAF = 5


def load_dataset(name: str, seed: int):
    """Returns (X_train, X_test, y_train, y_test, task). Same output for every system."""
    from sklearn.datasets import (
        load_breast_cancer,
        load_diabetes,
        make_classification,
        make_friedman1,
    )
    from sklearn.model_selection import train_test_split

    if name.startswith("friedman1"):
        kind, n = name.split("_")
        n_train = int(n)
        n_test = max(n_train // 4, 250)
        X, y = make_friedman1(n_samples=n_train + n_test, n_features=10, noise=1.0, random_state=seed)
        task, stratify = "regression", None
        rng = np.random.default_rng(seed + 1000)
        if kind == "friedman1nan":
            # 20 % of the cells missing completely at random.
            X[rng.random(X.shape) < 0.2] = np.nan
        elif kind == "friedman1nanlabel":
            # Missingness that carries signal: x3 and x4 are more often
            # missing where the target is high.
            high = y > np.quantile(y, 0.6)
            for col in (3, 4):
                X[(rng.random(len(y)) < np.where(high, 0.6, 0.1)), col] = np.nan
    elif name.startswith("classification_"):
        n_train = int(name.split("_")[1])
        n_test = max(n_train // 4, 250)
        X, y = make_classification(
            n_samples=n_train + n_test, n_features=20, n_informative=10, n_redundant=4, random_state=seed
        )
        task, stratify, n_test = "classification", y, n_test
    elif name == "diabetes":
        X, y = load_diabetes(return_X_y=True)
        task, stratify, n_test = "regression", None, 0.25
    elif name == "breast_cancer":
        X, y = load_breast_cancer(return_X_y=True)
        task, stratify, n_test = "classification", y, 0.25
    else:
        raise ValueError(f"unknown dataset {name}")
    X = np.ascontiguousarray(X, dtype=np.float64)
    y = np.asarray(y, dtype=np.float64)
    X_tr, X_te, y_tr, y_te = train_test_split(X, y, test_size=n_test, random_state=seed, stratify=stratify)
    return (np.ascontiguousarray(X_tr), np.ascontiguousarray(X_te), y_tr, y_te, task)


class QuarvoModel:
    """Adapter: Quarvo's Cpp classes with the scikit-learn-style calls used below."""

    def __init__(self, task: str, cfg):
        import quarvo

        self.task = task
        self.model = (quarvo.CppQuarvoRegressor if task == "regression" else quarvo.CppQuarvoClassifier)(cfg)

    def fit(self, X, y):
        self.model.fit(X, y)
        return self

    def predict(self, X):
        return self.model.predict(X)

    def predict_proba(self, X):
        return self.model.predict_proba(X)


def make_model(system: str, task: str, n_features: int, seed: int, threads: int, rounds_override=None):
    """system is '<library>:<settings>' with settings 'default', 'plain' or 'matched'."""
    lib, settings = system.split(":")
    reg = task == "regression"
    n_rounds = rounds_override or N_ROUNDS
    if lib == "quarvo":
        import quarvo

        if settings == "estimator":
            # The scikit-learn estimators' defaults: early stopping on above 10 000 rows.
            cls = quarvo.QuarvoRegressor if reg else quarvo.QuarvoClassifier
            return cls(random_state=seed, n_jobs=threads, **({"n_rounds": rounds_override} if rounds_override else {}))
        cfg = quarvo.QuarvoConfig()
        cfg.random_state = seed
        cfg.n_threads = threads
        if rounds_override:
            cfg.n_rounds = rounds_override
        if settings == "plain":
            cfg.d_geom_threshold = n_features  # resampling off: boost on the training rows
        return QuarvoModel(task, cfg)
    if lib == "sklearn":
        from sklearn.ensemble import HistGradientBoostingClassifier, HistGradientBoostingRegressor

        cls = HistGradientBoostingRegressor if reg else HistGradientBoostingClassifier
        if settings == "default":
            return cls(random_state=seed, **({"max_iter": rounds_override} if rounds_override else {}))
        return cls(
            max_iter=n_rounds,
            learning_rate=LEARNING_RATE,
            max_depth=MAX_DEPTH,
            max_leaf_nodes=2**MAX_DEPTH,
            max_bins=min(N_BINS, 255) - 1,  # capped at 255; one bin is kept for missing values
            min_samples_leaf=MIN_SAMPLES_LEAF,
            early_stopping=False,
            random_state=seed,
        )
    if lib == "lightgbm":
        import lightgbm

        cls = lightgbm.LGBMRegressor if reg else lightgbm.LGBMClassifier
        common = dict(random_state=seed, n_jobs=threads, verbose=-1)
        if settings == "default":
            return cls(**common, **({"n_estimators": rounds_override} if rounds_override else {}))
        return cls(
            n_estimators=n_rounds,
            learning_rate=LEARNING_RATE,
            max_depth=MAX_DEPTH,
            num_leaves=2**MAX_DEPTH,
            max_bin=N_BINS,
            min_child_samples=MIN_SAMPLES_LEAF,
            **common,
        )
    if lib == "xgboost":
        import xgboost

        cls = xgboost.XGBRegressor if reg else xgboost.XGBClassifier
        common = dict(random_state=seed, n_jobs=threads, tree_method="hist")
        if settings == "default":
            return cls(**common, **({"n_estimators": rounds_override} if rounds_override else {}))
        # No row-count leaf minimum in XGBoost; min_child_weight is a hessian sum, which
        # equals the row count for squared error. For log-loss its default is kept.
        extra = {"min_child_weight": MIN_SAMPLES_LEAF} if reg else {}
        return cls(
            n_estimators=n_rounds,
            learning_rate=LEARNING_RATE,
            max_depth=MAX_DEPTH,
            max_bin=N_BINS,
            **extra,
            **common,
        )
    raise ValueError(f"unknown system {system}")


def peak_rss_mb() -> float:
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0  # kB on Linux


def main() -> None:
    from sklearn.metrics import log_loss, mean_squared_error, r2_score, roc_auc_score

    system, dataset, seed, threads = JOB["system"], JOB["dataset"], JOB["seed"], JOB["threads"]
    rounds_override = JOB.get("rounds")
    X_tr, X_te, y_tr, y_te, task = load_dataset(dataset, seed)
    d = X_tr.shape[1]

    # Warm-up on a small slice: loads lazily-initialised runtime parts (thread pools,
    # OpenMP) so the timed fit does not pay for them.
    warm = make_model(system, task, d, seed, threads, rounds_override=5)
    k = min(200, len(y_tr))
    warm.fit(X_tr[:k], y_tr[:k])
    warm.predict(X_te[:10])
    del warm

    baseline = peak_rss_mb()
    model = make_model(system, task, d, seed, threads, rounds_override)
    start = time.perf_counter()
    model.fit(X_tr, y_tr)
    t_fit = time.perf_counter() - start
    start = time.perf_counter()
    if task == "regression":
        pred = model.predict(X_te)
    else:
        pred = model.predict_proba(X_te)[:, 1]
    t_pred = time.perf_counter() - start
    peak = peak_rss_mb()

    out = dict(JOB, task=task, n_train=int(len(y_tr)), n_test=int(len(y_te)), n_features=int(d))
    out.update(fit_s=t_fit, predict_s=t_pred, rss_peak_mb=peak, rss_delta_mb=peak - baseline)
    if task == "regression":
        out["rmse"] = float(np.sqrt(mean_squared_error(y_te, pred)))
        out["r2"] = float(r2_score(y_te, pred))
    else:
        p = np.clip(pred, 1e-15, 1 - 1e-15)
        out["logloss"] = float(log_loss(y_te, p, labels=[0.0, 1.0]))
        out["auc"] = float(roc_auc_score(y_te, pred))
    print("RESULT " + json.dumps(out), flush=True)


if __name__ == "__main__":
    main()
