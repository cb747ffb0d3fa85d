"""Train and evaluate Quarvo on held-out data, beside scikit-learn's histogram boosting.

Datasets: diabetes (regression), breast cancer (two classes) and wine (three
classes), all shipped with scikit-learn, and a synthetic Friedman #1 regression
set with 10,000 training rows. Each is split once (75/25, or 10,000 + 2,500 rows for Friedman #1)
and every model sees the same split. Models:

- Quarvo's scikit-learn estimator at its defaults (QuarvoRegressor or
  QuarvoClassifier; the table says whether it rebuilt the training set
  between rounds, which the defaults decide per task);
- scikit-learn's HistGradientBoosting with its own defaults;
- scikit-learn's HistGradientBoosting with the settings Quarvo's defaults
  resolved to (rounds, learning rate, depth, bins, rows per leaf, early
  stopping).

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


def quarvo_model(task: str, n_features: int, resample: str, seed: int):
    params = {"random_state": seed}
    if resample != "auto":
        params["d_geom_threshold"] = 0 if resample == "on" else n_features
    return quarvo.QuarvoRegressor(**params) if task == "regression" else quarvo.QuarvoClassifier(**params)


def resampled(model, n_features: int) -> bool:
    """Whether the fitted estimator rebuilt its training set between rounds."""
    threshold = model.auto_params_.get("d_geom_threshold", model.d_geom_threshold)
    return n_features > threshold


def hgb_model(task: str, seed: int, matched_to=None):
    cls = HistGradientBoostingRegressor if task == "regression" else HistGradientBoostingClassifier
    if matched_to is None:
        return cls(random_state=seed)
    params = {**matched_to.get_params(), **matched_to.auto_params_}
    return cls(
        max_iter=params["n_rounds"],
        learning_rate=params["learning_rate"],
        max_depth=params["max_depth"],
        max_leaf_nodes=2 ** params["max_depth"],
        max_bins=min(params["n_bins"], 255) - 1,
        min_samples_leaf=params["min_samples_leaf"],
        early_stopping=matched_to.validation_score_.size > 0,
        n_iter_no_change=params["n_iter_no_change"],
        validation_fraction=params["validation_fraction"],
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


def evaluate(name: str, seed: int, resample: str) -> list[tuple]:
    (X_tr, X_te, y_tr, y_te), task = load(name, seed)
    X_tr, X_te = np.ascontiguousarray(X_tr), np.ascontiguousarray(X_te)
    quarvo_est = quarvo_model(task, X_tr.shape[1], resample, seed)
    models = [
        ("Quarvo (defaults)", lambda: quarvo_est),
        ("sklearn HGB (defaults)", lambda: hgb_model(task, seed)),
        ("sklearn HGB (matched)", lambda: hgb_model(task, seed, matched_to=quarvo_est)),
    ]
    rows = []
    for label, make in models:
        model = make()
        print(f"      {label:<24} fitting ...", end="", flush=True)
        start = time.perf_counter()
        model.fit(X_tr, y_tr)
        t_fit = time.perf_counter() - start
        start = time.perf_counter()
        out = model.predict(X_te) if task == "regression" else model.predict_proba(X_te)
        t_pred = time.perf_counter() - start
        print(f" {t_fit:.2f} s", flush=True)
        if model is quarvo_est:
            label += " resampled" if resampled(model, X_tr.shape[1]) else " not resampled"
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
    header = f"  {'model':<36}{metric_names[0]:>10}{metric_names[1]:>10}{'fit s':>9}{'predict s':>11}"
    print(header)
    print("  " + "-" * (len(header) - 2))
    for name, m1, m2, t_fit, t_pred in rows:
        print(f"  {name:<36}{m1:>10.4f}{m2:>10.4f}{t_fit:>9.2f}{t_pred:>11.4f}")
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
    parser.add_argument("--resample", choices=["auto", "on", "off"], default="auto",
                        help="rebuild the training set between rounds: as the defaults decide (auto), always, never")
    args = parser.parse_args()
    cpus = len(os.sched_getaffinity(0))
    mode = "estimator defaults" if args.resample == "auto" else f"resampling {args.resample}"
    print(f"Quarvo {quarvo.__version__}: held-out evaluation (seed {args.seed}, {mode}, {cpus} CPUs)", flush=True)
    start = time.perf_counter()
    for i, (name, title, metrics) in enumerate(DATASETS, 1):
        print(f"[{i}/{len(DATASETS)}] {title}", flush=True)
        rows = evaluate(name, args.seed, args.resample)
        print_table(title, metrics, rows)
    print(f"done in {time.perf_counter() - start:.1f} s")
    print("Lower RMSE / log-loss and higher R2 / ROC AUC are better. Full comparison with "
          "LightGBM and XGBoost: python benchmarks/compare.py (pip install '.[bench]').")


if __name__ == "__main__":
    main()
