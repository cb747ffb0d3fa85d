"""How often the certified split search falls back to row-order sums.

The trees' histograms are summed fast (rows split across threads, the larger
sibling as parent minus the smaller one); each split search then either finds
its histograms already in row order (a node filled by one thread), certifies
the fast choice with error bounds, or, where bounds overlap, decides on the
row-order sums of the contending columns ("confirmed"). This script counts
the three over the golden-checksum configurations (checking each checksum on
the way) and over Friedman #1 fits of the benchmark (plain path and
defaults), at the given thread counts.

Usage: python benchmarks/split_confirmations.py [--rows 100000] [--threads 1 2 4] [--no-golden]
"""

from __future__ import annotations

import argparse
import sys
from pathlib import Path

import numpy as np
from sklearn.datasets import make_friedman1

import quarvo
from quarvo import _quarvo_cpp

HERE = Path(__file__).resolve().parent


def counts_line(label: str, c: dict) -> str:
    total = c["row_order"] + c["certified"] + c["confirmed"]
    fast = c["certified"] + c["confirmed"]
    rate_fast = 100.0 * c["confirmed"] / fast if fast else 0.0
    rate_all = 100.0 * c["confirmed"] / total if total else 0.0
    return (f"| {label} | {total} | {c['row_order']} | {c['certified']} | {c['confirmed']} | "
            f"{rate_fast:.3f} % | {rate_all:.3f} % |")


HEADER = [
    "| run | searches | row order | certified | confirmed | confirmed / fast searches | confirmed / all |",
    "|---|---:|---:|---:|---:|---:|---:|",
]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rows", type=int, default=100_000)
    parser.add_argument("--threads", type=int, nargs="+", default=[1, 2, 4])
    parser.add_argument("--no-golden", action="store_true")
    parser.add_argument("--no-default", action="store_true", help="skip the resampled (default) Friedman fit")
    args = parser.parse_args()

    lines = list(HEADER)
    if not args.no_golden:
        sys.path.insert(0, str(HERE.parent / "tests" / "python"))
        import test_golden

        for threads in args.threads:
            total = {"row_order": 0, "certified": 0, "confirmed": 0}
            for name in sorted(test_golden.CASES):
                _quarvo_cpp.split_search_counts(reset=True)
                got = test_golden.checksum(name, n_threads=threads)
                if got != test_golden.GOLDEN[name]:
                    raise SystemExit(f"golden checksum of {name} moved at {threads} threads")
                c = _quarvo_cpp.split_search_counts(reset=True)
                if c["confirmed"]:
                    lines.append(counts_line(f"golden {name}, {threads} threads", c))
                for k in total:
                    total[k] += c[k]
            lines.append(counts_line(f"**all {len(test_golden.CASES)} golden cases, {threads} threads**", total))

    X, y = make_friedman1(n_samples=args.rows, n_features=10, noise=1.0, random_state=0)
    for threads in args.threads:
        for mode in ("plain",) + (() if args.no_default else ("default",)):
            cfg = quarvo.QuarvoConfig()
            cfg.n_threads = threads
            if mode == "plain":
                cfg.d_geom_threshold = X.shape[1]
            _quarvo_cpp.split_search_counts(reset=True)
            quarvo.CppQuarvoRegressor(cfg).fit(X, y)
            c = _quarvo_cpp.split_search_counts(reset=True)
            lines.append(counts_line(f"Friedman #1 {args.rows:,} x 10, {mode}, {threads} threads", c))
    print("\n".join(lines))


if __name__ == "__main__":
    main()
