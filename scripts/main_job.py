"""Train and evaluate Quarvo on held-out data, beside scikit-learn's histogram boosting.

Datasets: diabetes (regression), breast cancer (two classes) and wine (three
classes), all shipped with scikit-learn, and a synthetic Friedman #1 regression
set with 10,000 training rows. Each is split once (75/25, or 10,000 + 2,500 rows for Friedman #1)
and every model sees the same split. Models:

- Quarvo with its default configuration (geometry-aware resampling between rounds);
- scikit-learn's HistGradientBoosting with its own defaults;
- scikit-learn's HistGradientBoosting with Quarvo's settings (1000 rounds,
  learning rate 0.2, depth 3, 63 bins, 5 rows per leaf, no early stopping).

Prints test RMSE / R^2 (regression), log-loss / ROC AUC (two classes) or
log-loss / accuracy (three classes) and
fit / predict wall times. Takes well under a minute on 2 cores.
For the full comparison with LightGBM and XGBoost see benchmarks/compare.py.
"""

from __future__ import annotations

import argparse
import os
import time

import numpy as np
from sklearn.datasets import load_breast_cancer, load_diabetes, load_wine, make_friedman1
from sklearn.ensemble import HistGradientBoostingClassifier, HistGradientBoostingRegressor
from sklearn.metrics import accuracy_score, log_loss, mean_squared_error, r2_score, roc_auc_score
from sklearn.model_selection import train_test_split

import quarvo


def quarvo_model(task: str, n_features: int, resample: bool, seed: int):
    cfg = quarvo.QuarvoConfig()  # defaults: 1000 rounds, lr 0.2, depth 3, 64 bins
    cfg.random_state = seed
    if not resample:
        cfg.d_geom_threshold = n_features
    return quarvo.CppQuarvoRegressor(cfg) if task == "regression" else quarvo.CppQuarvoClassifier(cfg)


def hgb_model(task: str, matched: bool, seed: int):
    cls = HistGradientBoostingRegressor if task == "regression" else HistGradientBoostingClassifier
    if not matched:
        return cls(random_state=seed)
    cfg = quarvo.QuarvoConfig()
    return cls(
        max_iter=cfg.n_rounds,
        learning_rate=cfg.learning_rate,
        max_depth=cfg.max_depth,
        max_leaf_nodes=2**cfg.max_depth,
        max_bins=min(cfg.n_bins, 255) - 1,
        min_samples_leaf=cfg.min_samples_leaf,
        early_stopping=False,
        random_state=seed,
    )


def load(name: str, seed: int):
    if name == "diabetes":
        X, y = load_diabetes(return_X_y=True)
        return train_test_split(X, y, test_size=0.25, random_state=seed), "regression"
    if name == "breast_cancer":
        X, y = load_breast_cancer(return_X_y=True)
        y = y.astype(np.float64)
        return train_test_split(X, y, test_size=0.25, random_state=seed, stratify=y), "classification"
    if name == "wine":
        X, y = load_wine(return_X_y=True)
        y = y.astype(np.float64)  # three classes, 0 .. 2
        return train_test_split(X, y, test_size=0.25, random_state=seed, stratify=y), "multiclass"
    X, y = make_friedman1(n_samples=12_500, n_features=10, noise=1.0, random_state=seed)
    return train_test_split(X, y, test_size=2_500, random_state=seed), "regression"


def evaluate(name: str, seed: int, resample: bool) -> list[tuple]:
    (X_tr, X_te, y_tr, y_te), task = load(name, seed)
    X_tr, X_te = np.ascontiguousarray(X_tr), np.ascontiguousarray(X_te)
    models = [
        ("Quarvo (defaults)" if resample else "Quarvo (no resampling)", quarvo_model(task, X_tr.shape[1], resample, seed)),
        ("sklearn HGB (defaults)", hgb_model(task, False, seed)),
        ("sklearn HGB (matched)", hgb_model(task, True, seed)),
    ]
    rows = []
    for label, model in models:
        print(f"      {label:<24} fitting ...", end="", flush=True)
        start = time.perf_counter()
        model.fit(X_tr, y_tr)
        t_fit = time.perf_counter() - start
        start = time.perf_counter()
        out = model.predict(X_te) if task == "regression" else model.predict_proba(X_te)
        t_pred = time.perf_counter() - start
        print(f" {t_fit:.2f} s", flush=True)
        if task == "regression":
            m1, m2 = float(np.sqrt(mean_squared_error(y_te, out))), float(r2_score(y_te, out))
        elif task == "classification":
            m1 = float(log_loss(y_te, np.clip(out, 1e-15, 1 - 1e-15), labels=[0.0, 1.0]))
            m2 = float(roc_auc_score(y_te, out[:, 1]))
        else:
            m1 = float(log_loss(y_te, out, labels=np.unique(y_tr)))
            m2 = float(accuracy_score(y_te, np.argmax(out, axis=1)))
        rows.append((label, m1, m2, t_fit, t_pred))
    return rows


def print_table(title: str, metric_names: tuple[str, str], rows: list[tuple]) -> None:
    print(f"\n{title}")
    header = f"  {'model':<26}{metric_names[0]:>10}{metric_names[1]:>10}{'fit s':>9}{'predict s':>11}"
    print(header)
    print("  " + "-" * (len(header) - 2))
    for name, m1, m2, t_fit, t_pred in rows:
        print(f"  {name:<26}{m1:>10.4f}{m2:>10.4f}{t_fit:>9.2f}{t_pred:>11.4f}")
    print(flush=True)


DATASETS = [
    ("diabetes", "Diabetes regression (442 rows x 10 features, 25% held out)", ("RMSE", "R2")),
    ("breast_cancer", "Breast-cancer classification (569 rows x 30 features, 25% held out)", ("log-loss", "ROC AUC")),
    ("wine", "Wine classification, three classes (178 rows x 13 features, 25% held out)", ("log-loss", "accuracy")),
    ("friedman1", "Friedman #1 regression (10,000 train + 2,500 test rows x 10 features)", ("RMSE", "R2")),
]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--no-resample", action="store_true", help="boost on the training rows themselves")
    args = parser.parse_args()
    resample = not args.no_resample
    cpus = len(os.sched_getaffinity(0))
    print(
        f"Quarvo {quarvo.__version__}: held-out evaluation (seed {args.seed}, resampling "
        f"{'on' if resample else 'off'}, {cpus} CPUs)",
        flush=True,
    )
    start = time.perf_counter()
    for i, (name, title, metrics) in enumerate(DATASETS, 1):
        print(f"[{i}/{len(DATASETS)}] {title}", flush=True)
        rows = evaluate(name, args.seed, resample)
        print_table(title, metrics, rows)
    print(f"done in {time.perf_counter() - start:.1f} s")
    print("Lower RMSE / log-loss and higher R2 / ROC AUC are better. Full comparison with "
          "LightGBM and XGBoost: python benchmarks/compare.py (pip install '.[bench]').")


if __name__ == "__main__":
    main()
