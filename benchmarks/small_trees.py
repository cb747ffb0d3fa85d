"""The estimators' many small trees on public tables: fit time per build, with a digest of the predictions.

The defaults benchmark (``real_tables.py``) times whole default fits, whose round counts the held-out rows
decide; this one fixes the rounds so that only the tree kernels differ between two builds. Per case (a table
of ``benchmarks/tables.py``, optionally a variant of ``real_tables.py``): the first of its 3 folds (seed 0),
the 'auto' settings the regressor resolves for it (depth, learning rate, bins, resampling) with
``--rounds`` fixed rounds and no early stopping, one thread; the minimum fit time over ``--repeats`` fits and
a digest (sha1) of the test predictions, which must agree between builds whose models are the same.

Usage (one build per process; compare the lines of two builds):
  python benchmarks/small_trees.py
  PYTHONPATH=/path/to/other/build python benchmarks/small_trees.py --repeats 15
Needs the `bench` extra (the tables).
"""

from __future__ import annotations

import argparse
import hashlib
import os
import sys
import time
from pathlib import Path

os.environ.setdefault("OMP_NUM_THREADS", "1")

import numpy as np
from sklearn.model_selection import KFold

sys.path.insert(0, str(Path(__file__).resolve().parent))
import real_tables  # noqa: E402
import tables as table_registry  # noqa: E402

# Regression tables of the tier whose fits take the most rounds (depth 6 from 3,000 rows; several with
# categorical columns) and two small numeric ones.
CASES = (("gapminder", "rows10000"), ("txhousing", None), ("hotel_rates", "rows10000"), ("ames", None),
         ("concrete", None), ("gapminder", "rows3000"))


def run_case(name, variant, rounds, repeats):
    from quarvo import QuarvoRegressor

    table = next(t for t in table_registry.TABLES if t.name == name)
    X, y = table_registry.load(table)
    if variant is not None:
        X, y = real_tables._apply_variant(X, y, variant)
    train, test = next(KFold(3, shuffle=True, random_state=0).split(X))
    probe = QuarvoRegressor(n_jobs=1, n_rounds=1, early_stopping=False).fit(X.iloc[train], y[train])
    params = {k: v for k, v in probe.auto_params_.items() if k not in ("n_rounds", "early_stopping",
                                                                        "n_iter_no_change")}
    times = []
    for _ in range(repeats):
        est = QuarvoRegressor(n_jobs=1, n_rounds=rounds, early_stopping=False, **params)
        start = time.perf_counter()
        est.fit(X.iloc[train], y[train])
        times.append(time.perf_counter() - start)
    digest = hashlib.sha1(np.ascontiguousarray(est.predict(X.iloc[test])).tobytes()).hexdigest()[:12]
    return min(times), params, digest


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=400)
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args()
    for name, variant in CASES:
        best, params, digest = run_case(name, variant, args.rounds, args.repeats)
        label = name + (f"~{variant}" if variant else "")
        print(f"{label:24s} depth {params['max_depth']}  min {best * 1000:8.1f} ms  digest {digest}", flush=True)


if __name__ == "__main__":
    main()
