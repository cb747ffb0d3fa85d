"""Train and evaluate Quarvo on real data shipped with scikit-learn.

Prints held-out metrics and fit/predict times next to scikit-learn's
histogram gradient boosting.
"""

from __future__ import annotations

import argparse
import time

import numpy as np
from sklearn.datasets import load_breast_cancer, load_diabetes
from sklearn.ensemble import HistGradientBoostingClassifier, HistGradientBoostingRegressor
from sklearn.metrics import log_loss, mean_squared_error, r2_score, roc_auc_score
from sklearn.model_selection import train_test_split

import quarvo


def quarvo_config(n_features: int, resample: bool, seed: int) -> quarvo.QuarvoConfig:
    cfg = quarvo.QuarvoConfig()
    cfg.n_rounds = 300
    cfg.learning_rate = 0.05
    cfg.random_state = seed
    if not resample:
        cfg.d_geom_threshold = n_features
    return cfg


def timed(fn, *args):
    start = time.perf_counter()
    out = fn(*args)
    return out, time.perf_counter() - start


def run_regression(seed: int, resample: bool) -> list[tuple]:
    X, y = load_diabetes(return_X_y=True)
    X_tr, X_te, y_tr, y_te = train_test_split(X, y, test_size=0.25, random_state=seed)
    rows = []
    model = quarvo.CppQuarvoRegressor(quarvo_config(X.shape[1], resample, seed))
    _, t_fit = timed(model.fit, X_tr, y_tr)
    pred, t_pred = timed(model.predict, X_te)
    rows.append(("Quarvo", pred, t_fit, t_pred))
    peer = HistGradientBoostingRegressor(max_iter=300, learning_rate=0.05, max_depth=3, random_state=seed)
    _, t_fit = timed(peer.fit, X_tr, y_tr)
    pred, t_pred = timed(peer.predict, X_te)
    rows.append(("sklearn HistGB", pred, t_fit, t_pred))
    return [(name, np.sqrt(mean_squared_error(y_te, p)), r2_score(y_te, p), tf, tp) for name, p, tf, tp in rows]


def run_classification(seed: int, resample: bool) -> list[tuple]:
    X, y = load_breast_cancer(return_X_y=True)
    X_tr, X_te, y_tr, y_te = train_test_split(X, y, test_size=0.25, random_state=seed, stratify=y)
    rows = []
    model = quarvo.CppQuarvoClassifier(quarvo_config(X.shape[1], resample, seed))
    _, t_fit = timed(model.fit, X_tr, y_tr.astype(np.float64))
    proba, t_pred = timed(model.predict_proba, X_te)
    rows.append(("Quarvo", proba[:, 1], t_fit, t_pred))
    peer = HistGradientBoostingClassifier(max_iter=300, learning_rate=0.05, max_depth=3, random_state=seed)
    _, t_fit = timed(peer.fit, X_tr, y_tr)
    proba, t_pred = timed(peer.predict_proba, X_te)
    rows.append(("sklearn HistGB", proba[:, 1], t_fit, t_pred))
    return [
        (name, log_loss(y_te, np.clip(p, 1e-15, 1 - 1e-15)), roc_auc_score(y_te, p), tf, tp)
        for name, p, tf, tp in rows
    ]


def print_table(title: str, metric_names: tuple[str, str], rows: list[tuple]) -> None:
    print(f"\n{title}")
    header = f"  {'model':<16}{metric_names[0]:>10}{metric_names[1]:>10}{'fit s':>10}{'predict s':>11}"
    print(header)
    print("  " + "-" * (len(header) - 2))
    for name, m1, m2, t_fit, t_pred in rows:
        print(f"  {name:<16}{m1:>10.4f}{m2:>10.4f}{t_fit:>10.3f}{t_pred:>11.4f}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--no-resample", action="store_true", help="boost on the training rows themselves")
    args = parser.parse_args()
    resample = not args.no_resample
    print(f"Quarvo {quarvo.__version__}: held-out evaluation (seed {args.seed}, resampling {'on' if resample else 'off'})")
    print("[1/2] diabetes regression ...", flush=True)
    print_table("Diabetes regression (442 rows x 10 features)", ("RMSE", "R2"), run_regression(args.seed, resample))
    print("\n[2/2] breast-cancer classification ...", flush=True)
    print_table(
        "Breast-cancer classification (569 rows x 30 features)",
        ("log-loss", "ROC AUC"),
        run_classification(args.seed, resample),
    )


if __name__ == "__main__":
    main()
