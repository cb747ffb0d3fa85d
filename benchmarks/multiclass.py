"""More than two classes: Quarvo's native multiclass classifier against the peers.

Four data sets (iris, wine, digits, and make_classification with 5 classes and
10 informative of 20 features), the same stratified 5 folds (seed 0) for every
system. Reported per cell: mean test log-loss over the folds and the total fit
time of the 5 folds. Systems: the Quarvo estimator at its defaults (softmax
loss, geometry-aware resampling) and with resampling off, optionally Quarvo in
scikit-learn's OneVsRestClassifier (probabilities normalised to sum to 1), and
the peers at their own defaults. Every system gets the same thread count.

Usage: python benchmarks/multiclass.py [--threads 2] [--ovr] [--out benchmarks/results/multiclass.md]
Needs the `bench` extra: pip install ".[bench]"
"""

from __future__ import annotations

import argparse
import time
from pathlib import Path

import numpy as np
from sklearn.datasets import load_digits, load_iris, load_wine, make_classification
from sklearn.metrics import log_loss
from sklearn.model_selection import StratifiedKFold

HERE = Path(__file__).resolve().parent

DATASETS = {
    "iris": lambda: load_iris(return_X_y=True),
    "wine": lambda: load_wine(return_X_y=True),
    "digits": lambda: load_digits(return_X_y=True),
    "make_classification, 5 classes": lambda: make_classification(
        n_samples=3000, n_features=20, n_informative=10, n_classes=5, random_state=0),
}


def systems(threads: int, ovr: bool) -> dict:
    from lightgbm import LGBMClassifier
    from sklearn.ensemble import HistGradientBoostingClassifier
    from sklearn.multiclass import OneVsRestClassifier
    from xgboost import XGBClassifier

    from quarvo import QuarvoClassifier

    out = {
        "Quarvo (defaults)": lambda d: QuarvoClassifier(n_jobs=threads),
        "Quarvo (no resampling)": lambda d: QuarvoClassifier(n_jobs=threads, d_geom_threshold=d),
    }
    if ovr:
        out["Quarvo one-vs-rest (defaults)"] = lambda d: OneVsRestClassifier(QuarvoClassifier(n_jobs=threads))
    out.update({
        "sklearn HGB (defaults)": lambda d: HistGradientBoostingClassifier(random_state=0),
        "LightGBM (defaults)": lambda d: LGBMClassifier(n_jobs=threads, verbose=-1, random_state=0),
        "XGBoost (defaults)": lambda d: XGBClassifier(n_jobs=threads, random_state=0),
    })
    return out


def evaluate(make, X, y):
    losses, fit_time = [], 0.0
    for train, test in StratifiedKFold(5, shuffle=True, random_state=0).split(X, y):
        model = make(X.shape[1])
        start = time.perf_counter()
        model.fit(X[train], y[train])
        fit_time += time.perf_counter() - start
        proba = model.predict_proba(X[test])
        proba = proba / proba.sum(axis=1, keepdims=True)
        losses.append(log_loss(y[test], proba, labels=np.unique(y)))
    return float(np.mean(losses)), fit_time


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--ovr", action="store_true", help="add Quarvo in OneVsRestClassifier (slow)")
    parser.add_argument("--datasets", nargs="+", choices=list(DATASETS), default=list(DATASETS))
    parser.add_argument("--out", type=Path, default=HERE / "results" / "multiclass.md")
    args = parser.parse_args()

    import os
    os.environ.setdefault("OMP_NUM_THREADS", str(args.threads))  # scikit-learn's thread count
    table = {}
    for name in args.datasets:
        X, y = DATASETS[name]()
        for system, make in systems(args.threads, args.ovr).items():
            table[(name, system)] = evaluate(make, X, y)
            loss, seconds = table[(name, system)]
            print(f"{name:32s} {system:32s} log-loss {loss:.4f}  fit {seconds:6.2f} s", flush=True)

    names = list(args.datasets)
    rows = ["| system | " + " | ".join(names) + " |", "|---|" + "---:|" * len(names)]
    for system in systems(args.threads, args.ovr):
        cells = []
        for name in names:
            loss, seconds = table[(name, system)]
            cells.append(f"{loss:.3f} ({seconds:.1f} s)")
        rows.append(f"| {system} | " + " | ".join(cells) + " |")
    text = (f"Mean log-loss over 5 stratified folds (seed 0), total fit time of the folds in parentheses; "
            f"{args.threads} thread(s).\n\n" + "\n".join(rows) + "\n")
    args.out.parent.mkdir(parents=True, exist_ok=True)
    args.out.write_text(text)
    print(text)


if __name__ == "__main__":
    main()
