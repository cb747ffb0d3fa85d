"""Fitting and predicting on a Dask collection larger than one wants in memory.

A synthetic regression collection (Friedman #1 target on 10 uniform features,
5 of them noise) is generated lazily on the workers of a local cluster; it is
never held whole anywhere. The script times the steps of
``DaskQuarvoRegressor.fit`` with a row cap (the draw in the client, the
gathering of the drawn rows from the workers, the training in the client) and
a distributed prediction of every row, and prints a table.

Defaults: 10 000 000 rows x 10 features, max_resample_n=100 000, 2 worker
processes of 1 thread, n_rounds=200 and d_geom_threshold=10 (plain boosting on
the drawn rows, no resampling, so that training is quick).

With ``--all-rows`` the script instead trains on every row where the rows
live (no row cap), side by side with ``xgboost.dask`` on the same persisted
collection, the same rounds, depth, learning rate and bins: fit times, the
client's and each worker's peak memory above their start, and the RMSE on
the training rows. Usage:

    pip install '.[dask]'
    python benchmarks/dask_bench.py [--rows N] [--cap M] [--rounds R]
    python benchmarks/dask_bench.py --all-rows --rows 20000000 --rounds 50 [--depth 6]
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
    parser.add_argument("--all-rows", action="store_true", help="train on every row, beside xgboost.dask")
    parser.add_argument("--depth", type=int, default=6)
    args = parser.parse_args()
    if args.all_rows:
        return all_rows(args)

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


def _rss():
    import psutil

    return psutil.Process().memory_info().rss


class PeakMemory:
    """Peak resident memory of the client and of each worker above their value at the start, polled."""

    def __init__(self, client):
        import threading

        self.client = client
        self.base_client = _rss()
        self.base_workers = client.run(_rss)
        self.peak_client = 0
        self.peak_workers = {w: 0 for w in self.base_workers}
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._poll, daemon=True)

    def _poll(self):
        while not self._stop.wait(0.25):
            self.peak_client = max(self.peak_client, _rss() - self.base_client)
            try:
                for w, v in self.client.run(_rss).items():
                    self.peak_workers[w] = max(self.peak_workers[w], v - self.base_workers[w])
            except Exception:  # noqa: BLE001 - a poll during shutdown
                pass

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()


def all_rows(args):
    import dask.array as da
    import xgboost as xgb
    import xgboost.dask  # noqa: F401
    from distributed import Client, LocalCluster, wait

    from quarvo.dask import DaskQuarvoRegressor

    with LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True, memory_limit=0,
                      dashboard_address=None) as cluster, Client(cluster) as client:
        client.run(_warm_up)
        rng = da.random.default_rng(0)
        X = rng.uniform(size=(args.rows, args.features), chunks=(args.chunk_rows, args.features))
        y = friedman1(X, rng.normal(size=args.rows, chunks=args.chunk_rows))
        X, y = client.persist([X, y])
        wait([X, y])
        share = args.rows * (args.features + 1) * 8 / args.workers
        results = []
        params = {"n_rounds": args.rounds, "max_depth": args.depth, "learning_rate": 0.1, "n_bins": 255,
                  "early_stopping": False, "max_resample_n": -1, "random_state": 0}
        with PeakMemory(client) as mem:
            model, t_fit = timed(lambda: DaskQuarvoRegressor(**params).fit(X, y))
        rmse = float(da.sqrt(((model.predict(X) - y) ** 2).mean()).compute())
        results.append(("quarvo (every row, on the workers)", t_fit, mem, rmse, model.distributed_report_["seconds"]))
        with PeakMemory(client) as mem:
            def xgb_fit():
                dtrain = xgb.dask.DaskDMatrix(client, X, y)
                return xgb.dask.train(client, {"max_depth": args.depth, "eta": 0.1, "tree_method": "hist",
                                               "max_bin": 256, "nthread": 1}, dtrain, num_boost_round=args.rounds)
            out, t_xgb = timed(xgb_fit)
        pred = xgb.dask.predict(client, out["booster"], X)
        rmse_xgb = float(da.sqrt(((pred - y) ** 2).mean()).compute())
        results.append(("xgboost.dask", t_xgb, mem, rmse_xgb, None))

    gib = args.rows * (args.features + 1) * 8 / 2**30
    print(f"Rows {args.rows:,} x {args.features} features ({gib:.2f} GiB of float64 with y, persisted on "
          f"{args.workers} worker processes x 1 thread); {args.rounds} rounds of depth {args.depth}, learning rate "
          f"0.1, 255/256 bins. Machine: {platform.processor() or platform.machine()}, {os.cpu_count()} CPUs.\n")
    print("| system | fit s | client peak MB | worker peak MB (each) | worker peak / share | RMSE |")
    print("|---|---:|---:|---|---:|---:|")
    for name, t, mem, rmse, _ in results:
        peaks = sorted(mem.peak_workers.values())
        print(f"| {name} | {t:.1f} | {mem.peak_client / 2**20:.0f} | "
              f"{', '.join(f'{p / 2**20:.0f}' for p in peaks)} | {max(peaks) / share:.2f} | {rmse:.4f} |")
    print(f"\nquarvo's steps: {results[0][4]}; fit time ratio to xgboost.dask: {results[0][1] / results[1][1]:.2f}")


if __name__ == "__main__":
    main()
