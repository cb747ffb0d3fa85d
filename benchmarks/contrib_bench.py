"""Exact TreeSHAP contributions of 1000 depth-3 trees on 10,000 rows, Quarvo
against XGBoost's ``pred_contribs``, and Quarvo's agreement with the shap
package on the same trees.

Each system fits once on Friedman #1 (10,000 x 10, matched settings: 1000
rounds, depth 3, 64 bins, plain path for Quarvo), then computes the
contributions of the same 10,000 rows at the given thread counts; reported:
the best of R runs and Quarvo's time as a multiple of XGBoost's. Also timed:
interaction values of 1,000 rows (XGBoost ``pred_interactions``).

Usage: python benchmarks/contrib_bench.py [--rows N] [--repeat R] [--threads 1 2] [--no-shap]
"""

from __future__ import annotations

import argparse

import numpy as np

# The same data and timing as the predict benchmark beside this file.
from predict_bench import best_of, friedman1


def shap_difference(model, X):
    """Largest absolute difference between Quarvo's and shap's contributions and expected value."""
    import shap

    table = model.trees_to_dataframe()
    trees = []
    for _, t in table.groupby("tree", sort=True):
        leaf = t["left"].to_numpy() < 0
        left, right = t["left"].to_numpy(), t["right"].to_numpy()
        trees.append({
            "children_left": left.astype(np.int32), "children_right": right.astype(np.int32),
            "children_default": np.where(leaf, -1, np.where(t["missing_left"].to_numpy(), left, right)).astype(np.int32),
            "features": np.where(leaf, -2, t["feature_index"].to_numpy()).astype(np.int32),
            "thresholds": np.where(leaf, 0.0, t["threshold"].to_numpy()),
            "values": t["value"].to_numpy().reshape(-1, 1),
            "node_sample_weight": t["cover"].to_numpy(dtype=np.float64),
        })
    explainer = shap.TreeExplainer({"trees": trees, "base_offset": table.attrs["base_score"][0],
                                    "tree_output": "raw_value"})
    ours = model.predict(X, pred_contrib=True)
    theirs = np.asarray(explainer.shap_values(X, check_additivity=False))
    expected = float(np.ravel(explainer.expected_value)[0])
    return max(np.abs(ours[:, :-1] - theirs).max(), np.abs(ours[:, -1] - expected).max())


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=10_000)
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--threads", type=int, nargs="+", default=[1, 2])
    ap.add_argument("--no-shap", action="store_true")
    args = ap.parse_args()
    X, y = friedman1(args.rows)
    X_inter = X[:1000]

    from quarvo import QuarvoRegressor
    import xgboost as xgb

    rows = []
    for threads in args.threads:
        model = QuarvoRegressor(n_rounds=1000, learning_rate=0.2, max_depth=3, n_bins=64, min_samples_leaf=5,
                                d_geom_threshold=X.shape[1], early_stopping=False, n_jobs=threads).fit(X, y)
        contrib = model.predict(X, pred_contrib=True)
        assert np.abs(contrib.sum(1) - model.predict(X)).max() < 1e-9
        q = best_of(lambda: model.predict(X, pred_contrib=True), args.repeat)
        qi = best_of(lambda: model.predict(X_inter, pred_interactions=True), args.repeat)

        peer = xgb.XGBRegressor(n_estimators=1000, learning_rate=0.2, max_depth=3, max_bin=64, min_child_weight=5,
                                tree_method="hist", n_jobs=threads).fit(X, y)
        booster = peer.get_booster()
        dm = xgb.DMatrix(X, nthread=threads)
        dmi = xgb.DMatrix(X_inter, nthread=threads)
        booster.predict(dm, pred_contribs=True)  # warm-up
        x = best_of(lambda: booster.predict(dm, pred_contribs=True), args.repeat)
        xi = best_of(lambda: booster.predict(dmi, pred_interactions=True), args.repeat)
        rows.append((threads, q, x, qi, xi))
        if threads == args.threads[0] and not args.no_shap:
            print(f"largest difference from shap (contributions and expected value, {args.rows} rows): "
                  f"{shap_difference(model, X):.3g}")

    print(f"\nContributions of {args.rows:,} rows x 10 features, 1000 depth-3 trees (best of {args.repeat}); "
          f"interaction values of {X_inter.shape[0]:,} rows:\n")
    print("| threads | Quarvo contrib s | XGBoost contrib s | ratio | Quarvo interactions s | XGBoost interactions s "
          "| ratio |")
    print("|---:|---:|---:|---:|---:|---:|---:|")
    for threads, q, x, qi, xi in rows:
        print(f"| {threads} | {q:.3f} | {x:.3f} | {q / x:.2f}x | {qi:.3f} | {xi:.3f} | {qi / xi:.2f}x |")


if __name__ == "__main__":
    main()
