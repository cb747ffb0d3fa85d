"""Fitting and predicting on a Dask collection larger than one wants in memory.

A synthetic regression collection (Friedman #1 target on 10 uniform features,
5 of them noise) is generated lazily on the workers of a local cluster; it is
never held whole anywhere. The script times the steps of
``DaskQuarvoRegressor.fit`` with a row cap (the draw in the client, the
gathering of the drawn rows from the workers, the training in the client) and
a distributed prediction of every row, and prints a table.

Defaults: 10 000 000 rows x 10 features, max_resample_n=100 000, 2 worker
processes of 1 thread, n_rounds=200 and d_geom_threshold=10 (plain boosting on
the drawn rows, no resampling, so that training is quick). Usage:

    pip install '.[dask]'
    python benchmarks/dask_bench.py [--rows N] [--cap M] [--rounds R]
"""

import argparse
import os
import platform
import time

import numpy as np


def friedman1(X, noise):
    """Friedman #1 target (columns 0-4 matter, the others are noise), lazily for a Dask array."""
    return (10 * np.sin(np.pi * X[:, 0] * X[:, 1]) + 20 * (X[:, 2] - 0.5) ** 2 + 10 * X[:, 3] + 5 * X[:, 4]
            + noise)


def _warm_up():
    import dask.array as da

    import quarvo.dask  # noqa: F401

    da.random.default_rng(0).uniform(size=10).compute(scheduler="sync")


def timed(fn):
    start = time.perf_counter()
    out = fn()
    return out, time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--rows", type=int, default=10_000_000)
    parser.add_argument("--features", type=int, default=10)
    parser.add_argument("--chunk-rows", type=int, default=250_000)
    parser.add_argument("--cap", type=int, default=100_000)
    parser.add_argument("--rounds", type=int, default=200)
    parser.add_argument("--workers", type=int, default=2)
    args = parser.parse_args()

    import dask
    import dask.array as da
    from distributed import Client, LocalCluster

    from quarvo import QuarvoRegressor
    from quarvo.dask import DaskQuarvoRegressor, draw_positions

    params = {"n_rounds": args.rounds, "d_geom_threshold": args.features, "max_resample_n": args.cap,
              "random_state": 0}
    with LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True,
                      dashboard_address=None) as cluster, Client(cluster) as client:
        # Imports on the workers (quarvo, scikit-learn, Dask's random arrays)
        # take a few seconds once; they are kept out of the timings.
        client.run(_warm_up)
        rng = da.random.default_rng(0)
        X = rng.uniform(size=(args.rows, args.features), chunks=(args.chunk_rows, args.features))
        noise = rng.normal(size=args.rows, chunks=args.chunk_rows)
        y = friedman1(X, noise)

        # One pass that generates every block, for scale: every step below
        # that touches all rows pays it again (nothing is persisted).
        _, t_pass = timed(lambda: y.mean().compute())

        positions, t_draw = timed(lambda: draw_positions(args.rows, args.cap, params["random_state"]))
        ordered = np.sort(positions)
        (X_rows, y_rows), t_gather = timed(lambda: dask.compute(X[ordered], y[ordered]))
        _, t_train = timed(lambda: QuarvoRegressor(**params).fit(X_rows, y_rows))

        model, t_fit = timed(lambda: DaskQuarvoRegressor(**params).fit(X, y))
        pred = model.predict(X)  # lazy
        rmse, t_predict = timed(lambda: float(da.sqrt(((pred - y) ** 2).mean()).compute()))

    gib = args.rows * (args.features + 1) * 8 / 2**30
    print(f"Rows {args.rows:,} x {args.features} features ({gib:.2f} GiB of float64 with y, generated on the "
          f"workers), {args.workers} worker processes x 1 thread; cap {args.cap:,} rows; n_rounds={args.rounds}, "
          f"d_geom_threshold={args.features} (plain boosting).")
    print(f"Machine: {platform.processor() or platform.machine()}, {os.cpu_count()} CPUs.\n")
    rows = [
        ("generate every row once (y.mean(), for scale)", "workers", t_pass),
        (f"draw {args.cap:,} of {args.rows:,} positions", "client", t_draw),
        ("gather the drawn rows", "workers -> client", t_gather),
        (f"train on the {args.cap:,} drawn rows", "client", t_train),
        ("DaskQuarvoRegressor.fit, all of the above", "", t_fit),
        (f"predict all {args.rows:,} rows, RMSE {rmse:.3f} (generation included)", "workers", t_predict),
    ]
    print("| step | where | seconds |\n|---|---|---:|")
    for name, where, seconds in rows:
        print(f"| {name} | {where} | {seconds:.2f} |")


if __name__ == "__main__":
    main()
