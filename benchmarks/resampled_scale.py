"""The resampled path at scale: fit time and memory above the start, side by side.

Each (system, rows) cell runs in a fresh process pinned to the first
`--threads` CPUs. The process builds Friedman #1 data (10 columns, unit noise;
the same split as benchmarks/compare.py), warms the library up on 200 rows,
then samples its resident set size (/proc/self/statm) every 2 ms on a
background thread while one fit runs. Reported per cell: fit seconds, the
peak resident memory during the fit above the resident memory just before it
("extra MB": what the fit itself holds, input data excluded), and test RMSE.

Systems: quarvo:default (engine defaults, geometry-aware resampling on),
quarvo:plain (resampling off), quarvo:estimator (QuarvoRegressor's defaults:
rounds chosen on held-out rows), and the peers at matched settings (1000
rounds, learning rate 0.2, depth 3, 64 bins, 5 rows per leaf): xgboost:matched,
lightgbm:matched, sklearn:matched.

Usage: python benchmarks/resampled_scale.py [--rows 100000 1000000] [--threads 2]
       [--systems quarvo:default quarvo:plain xgboost:matched lightgbm:matched]
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
SYSTEMS = ["quarvo:default", "quarvo:plain", "xgboost:matched", "lightgbm:matched", "sklearn:matched",
           "quarvo:estimator"]


def child(job: dict) -> None:
    os.sched_setaffinity(0, set(range(job["threads"])))
    import threading
    import time

    import numpy as np

    sys.path.insert(0, str(HERE))
    from bench_worker import load_dataset, make_model

    page = os.sysconf("SC_PAGE_SIZE")

    def rss_mb() -> float:
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * page / 2**20

    X_tr, X_te, y_tr, y_te, task = load_dataset(f"friedman1_{job['rows']}", 0)
    d = X_tr.shape[1]
    warm = make_model(job["system"], task, d, 0, job["threads"], rounds_override=5)
    warm.fit(X_tr[:200], y_tr[:200])
    del warm
    model = make_model(job["system"], task, d, 0, job["threads"])

    peak = [0.0]
    done = threading.Event()

    def sample() -> None:
        while not done.is_set():
            peak[0] = max(peak[0], rss_mb())
            time.sleep(0.002)

    before = rss_mb()
    peak[0] = before
    sampler = threading.Thread(target=sample, daemon=True)
    sampler.start()
    start = time.perf_counter()
    model.fit(X_tr, y_tr)
    fit_s = time.perf_counter() - start
    done.set()
    sampler.join()
    after = rss_mb()
    rmse = float(np.sqrt(np.mean((model.predict(X_te) - y_te) ** 2)))
    print("RESULT " + json.dumps(dict(job, fit_s=fit_s, extra_mb=peak[0] - before, held_mb=after - before, rmse=rmse)))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rows", type=int, nargs="+", default=[100_000, 1_000_000])
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--systems", nargs="+", choices=SYSTEMS, default=SYSTEMS[:4])
    parser.add_argument("--child", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(json.loads(args.child))
        return
    env = dict(os.environ)
    for var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
        env[var] = str(args.threads)
    print(f"| rows | system | fit s | x fastest peer | extra MB | held after fit MB | RMSE |")
    print("|---|---|---|---|---|---|---|")
    for rows in args.rows:
        cells = []
        for system in args.systems:
            job = dict(system=system, rows=rows, threads=args.threads)
            out = subprocess.run([sys.executable, __file__, "--child", json.dumps(job)], env=env,
                                 capture_output=True, text=True)
            line = next((l for l in out.stdout.splitlines() if l.startswith("RESULT ")), None)
            if line is None:
                print(f"| {rows} | {system} | failed: {out.stderr.strip().splitlines()[-1:]} |||||")
                continue
            cells.append(json.loads(line[7:]))
        peers = [c["fit_s"] for c in cells if not c["system"].startswith("quarvo:")]
        fastest = min(peers) if peers else float("nan")
        for c in cells:
            print(f"| {rows} | {c['system']} | {c['fit_s']:.2f} | {c['fit_s'] / fastest:.2f} | "
                  f"{c['extra_mb']:.0f} | {c['held_mb']:.0f} | {c['rmse']:.4f} |", flush=True)


if __name__ == "__main__":
    main()
