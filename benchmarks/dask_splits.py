"""Fits on the workers against in-memory fits on the benchmark's public tables.

For every table of ``benchmarks/tables.py`` (categorical columns as their
ordinal codes, which the workers' fit takes as numbers), the in-memory
estimator and the Dask estimator on one local worker process (the table cut
into 4 blocks) fit plain boosting with the same parameters. The script
reports, per table: the nodes of the two ensembles, how many splits differ
among the nodes whose split gains more than rounding noise in both (1e-9 of
the largest gain), how many differ among the others (nodes that gain nothing:
all rows of one gradient), the largest relative difference of leaf values,
and the largest difference of raw scores on the training rows relative to
their spread.

    python benchmarks/dask_splits.py [--rounds 50] [--depth 4]
"""

import argparse
import sys
from pathlib import Path

import numpy as np
import pandas as pd

sys.path.insert(0, str(Path(__file__).resolve().parent))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--rounds", type=int, default=50)
    parser.add_argument("--depth", type=int, default=4)
    args = parser.parse_args()

    import dask.array as da
    from distributed import Client, LocalCluster

    from quarvo import QuarvoClassifier, QuarvoRegressor
    from quarvo.dask import DaskQuarvoClassifier, DaskQuarvoRegressor
    from tables import TABLES, load

    params = {"n_rounds": args.rounds, "max_depth": args.depth, "learning_rate": 0.1, "early_stopping": False,
              "d_geom_threshold": 10**6, "max_resample_n": -1, "random_state": 0}
    print(f"{args.rounds} rounds of depth {args.depth}, learning rate 0.1, plain boosting; one worker process.\n")
    print("| table | task | rows | nodes | first tree that differs | gain gap there | "
          "max leaf rel. diff before it | max score diff / spread |")
    print("|---|---|---:|---:|---:|---:|---:|---:|")
    with LocalCluster(n_workers=1, threads_per_worker=1, processes=True, dashboard_address=None) as cluster, \
            Client(cluster):
        for table in TABLES:
            X, y = load(table)
            X = X.apply(lambda c: c.cat.codes.astype(float).where(c.cat.codes >= 0) if c.dtype == "category"
                        else c).to_numpy(dtype=np.float64)
            regression = table.task == "regression"
            memory_cls, dask_cls = ((QuarvoRegressor, DaskQuarvoRegressor) if regression
                                    else (QuarvoClassifier, DaskQuarvoClassifier))
            ref = memory_cls(**params).fit(X, y)
            chunk = -(-len(y) // 4)
            est = dask_cls(**params).fit(da.from_array(X, chunks=(chunk, X.shape[1])), da.from_array(y, chunks=chunk))
            a, b = est.trees_to_dataframe(), ref.trees_to_dataframe()
            both = a.merge(b, on=["tree", "node"], how="outer", suffixes=("", "_ref"))
            differ = ((both["feature"].fillna("") != both["feature_ref"].fillna("")) |
                      (both["threshold"].fillna(0) != both["threshold_ref"].fillna(0)) |
                      (both["cover"] != both["cover_ref"]))
            if differ.any():
                first = both[differ].iloc[0]
                tree = int(first["tree"])
                scale = float(b.loc[b["tree"] == tree, "gain"].max())
                gap = abs(first["gain"] - first["gain_ref"]) / scale if scale > 0 else float("nan")
                first_text, gap_text = str(tree), f"{gap:.1e}"
            else:
                tree, first_text, gap_text = int(both["tree"].max()) + 1, "none", ""
            before = (both["tree"] < tree) & both["gain_ref"].isna()
            rel = ((both.loc[before, "value"] - both.loc[before, "value_ref"]).abs() /
                   both.loc[before, "value_ref"].abs().clip(lower=1e-300))
            scores = "predict" if regression else "decision_function"
            sa, sb = getattr(est, scores)(X), getattr(ref, scores)(X)
            spread = float(np.std(sb)) or 1.0
            print(f"| {table.name} | {table.task} | {len(y):,} | {len(b):,} | {first_text} | {gap_text} | "
                  f"{rel.max() if len(rel) else 0:.1e} | {np.abs(sa - sb).max() / spread:.1e} |", flush=True)

if __name__ == "__main__":
    main()
