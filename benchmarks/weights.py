"""Class weights on imbalanced two-class tables, and what a weighted fit costs.

Balanced accuracy (the mean of the two classes' recalls) on held-out rows,
without and with class_weight='balanced' (XGBoost: scale_pos_weight =
negatives / positives), every system at its defaults otherwise; the same
stratified split for every system. Then the fit time of a weighted fit over
the unweighted one (random weights), on both of Quarvo's paths.

Tables: synthetic ones with 5 % and 2 % positives, and scikit-learn's
breast-cancer and digits ("is it a 9") sets cut down to 5 % positives.

Usage: python benchmarks/weights.py [--seeds 0 1 2] [--threads 2]
"""

import argparse
import statistics
import time

import numpy as np
from sklearn.datasets import load_breast_cancer, load_digits, make_classification
from sklearn.metrics import balanced_accuracy_score
from sklearn.model_selection import train_test_split


def minority_cut(X, y, share, seed):
    rng = np.random.default_rng(seed)
    pos, neg = np.flatnonzero(y == 1), np.flatnonzero(y == 0)
    keep = rng.choice(pos, size=max(10, int(share / (1 - share) * neg.size)), replace=False)
    rows = np.sort(np.r_[neg, keep])
    return X[rows], y[rows]


def tables(seed):
    out = {}
    for share in (0.05, 0.02):
        X, y = make_classification(n_samples=6000, n_features=12, n_informative=6, weights=[1 - share],
                                   flip_y=0.01, class_sep=0.8, random_state=seed)
        out[f"synthetic {share:.0%}"] = (X, y)
    X, y = load_breast_cancer(return_X_y=True)
    out["breast cancer 5%"] = minority_cut(X, 1 - y, 0.05, seed)
    X, y = load_digits(return_X_y=True)
    out["digits 9 5%"] = minority_cut(X, (y == 9).astype(int), 0.05, seed)
    return out


def make(system, balanced, y_train, threads):
    if system.startswith("quarvo"):
        from quarvo import QuarvoClassifier

        extra = {"d_geom_threshold": 10_000} if system == "quarvo:plain" else {}
        return QuarvoClassifier(class_weight="balanced" if balanced else None, n_jobs=threads, **extra)
    if system == "sklearn":
        from sklearn.ensemble import HistGradientBoostingClassifier

        return HistGradientBoostingClassifier(class_weight="balanced" if balanced else None)
    if system == "lightgbm":
        import lightgbm

        return lightgbm.LGBMClassifier(class_weight="balanced" if balanced else None, n_jobs=threads, verbose=-1)
    import xgboost

    ratio = float(np.sum(y_train == 0) / np.sum(y_train == 1))
    return xgboost.XGBClassifier(scale_pos_weight=ratio if balanced else 1.0, n_jobs=threads)


SYSTEMS = ["quarvo", "quarvo:plain", "sklearn", "lightgbm", "xgboost"]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seeds", type=int, nargs="+", default=[0, 1, 2])
    parser.add_argument("--threads", type=int, default=2)
    args = parser.parse_args()
    scores = {}
    for seed in args.seeds:
        for name, (X, y) in tables(seed).items():
            X_tr, X_te, y_tr, y_te = train_test_split(X, y, test_size=0.3, stratify=y, random_state=seed)
            for system in SYSTEMS:
                for balanced in (False, True):
                    model = make(system, balanced, y_tr, args.threads).fit(X_tr, y_tr)
                    scores.setdefault((name, system, balanced), []).append(
                        balanced_accuracy_score(y_te, model.predict(X_te)))
    print("| table | system | balanced accuracy | with class weights | gain |")
    print("|---|---|---:|---:|---:|")
    for name in tables(args.seeds[0]):
        for system in SYSTEMS:
            plain = statistics.mean(scores[name, system, False])
            weighted = statistics.mean(scores[name, system, True])
            print(f"| {name} | {system} | {plain:.3f} | {weighted:.3f} | {weighted - plain:+.3f} |")

    from quarvo import QuarvoRegressor

    rng = np.random.default_rng(0)
    X = rng.uniform(-1, 1, size=(20_000, 8))
    y = np.sin(3 * X[:, 0]) + X[:, 1] * X[:, 2] + 0.3 * rng.normal(size=20_000)
    w = rng.uniform(0.2, 3.0, size=20_000)
    print()
    print("| path | unweighted fit s | weighted fit s | ratio |")
    print("|---|---:|---:|---:|")
    for path, threshold in (("plain", 8), ("resampled", 0)):
        best = {}
        for _ in range(3):
            for weighted in (False, True):
                model = QuarvoRegressor(n_rounds=200, d_geom_threshold=threshold, n_jobs=1, early_stopping=False)
                start = time.perf_counter()
                model.fit(X, y, sample_weight=w if weighted else None)
                best[weighted] = min(best.get(weighted, float("inf")), time.perf_counter() - start)
        print(f"| {path} | {best[False]:.3f} | {best[True]:.3f} | {best[True] / best[False]:.2f} |")


if __name__ == "__main__":
    main()
