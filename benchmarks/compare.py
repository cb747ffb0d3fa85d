"""Quarvo against scikit-learn's histogram boosting, LightGBM and XGBoost.

For every dataset, seed, thread count and system, one fresh process
(benchmarks/bench_worker.py) is pinned to 1 or 2 CPUs with sched_setaffinity,
given the library's own thread setting, and times one fit and one predict on
the same train/test split as every other system. Reported per cell: median
fit and predict time over seeds, peak resident memory, and mean (sd) test
RMSE / R^2 (regression) or log-loss / ROC AUC (classification).

Systems:
  quarvo:default    Quarvo with its default configuration (geometry-aware resampling)
  quarvo:plain      Quarvo defaults with resampling off (d_geom_threshold = n_features)
  <peer>:default    the peer's own defaults
  <peer>:matched    1000 rounds, learning rate 0.2, depth 3 (8 leaves), 64 bins,
                    at least 5 rows per leaf, no early stopping

Writes under benchmarks/results/: compare.md (full table), README_performance.md
(short table for the README), compare_runs.csv (kept run per cell),
compare_raw.jsonl (every attempt), compare_meta.json, time_vs_rows.png and
accuracy.png. --quick writes to benchmarks/results/quick/ instead; --report-only
rebuilds the outputs from the raw file.

Usage: python benchmarks/compare.py [--quick] [--threads 1 2] [--datasets ...]
Needs the `bench` extra: pip install ".[bench]"
"""

from __future__ import annotations

import argparse
import csv
import datetime as dt
import json
import os
import platform
import statistics
import subprocess
import sys
import time
from collections import defaultdict
from pathlib import Path

HERE = Path(__file__).resolve().parent
WORKER = HERE / "bench_worker.py"

SYSTEMS = [
    "quarvo:estimator",
    "quarvo:default",
    "quarvo:plain",
    "sklearn:default",
    "sklearn:matched",
    "lightgbm:default",
    "lightgbm:matched",
    "xgboost:default",
    "xgboost:matched",
]
PEERS = [s for s in SYSTEMS if not s.startswith("quarvo:")]
# Quarvo's ratios are taken against the peers at matched settings (the same
# number of rounds, depth, bins and leaf size as Quarvo's defaults).
MATCHED_PEERS = [s for s in PEERS if s.endswith(":matched")]
LABELS = {
    "quarvo:estimator": "Quarvo estimator (defaults, auto early stopping)",
    "quarvo:default": "Quarvo (defaults)",
    "quarvo:plain": "Quarvo (no resampling)",
    "sklearn:default": "sklearn HGB (defaults)",
    "sklearn:matched": "sklearn HGB (matched)",
    "lightgbm:default": "LightGBM (defaults)",
    "lightgbm:matched": "LightGBM (matched)",
    "xgboost:default": "XGBoost (defaults)",
    "xgboost:matched": "XGBoost (matched)",
}
THREAD_KNOB = {
    "quarvo": "n_threads (n_jobs for the estimator)",
    "sklearn": "OMP_NUM_THREADS",
    "lightgbm": "n_jobs",
    "xgboost": "n_jobs",
}

# (dataset, seeds). Seeds per size are chosen so the full run stays well under
# an hour on 2 cores: a default Quarvo fit on 100,000 rows takes about 2 minutes.
FULL_PLAN = [
    ("friedman1_1000", 2),
    ("friedman1_10000", 2),
    ("friedman1_100000", 1),
    ("classification_10000", 2),
    ("friedman1nan_10000", 1),
    ("friedman1nanlabel_10000", 1),
    ("diabetes", 2),
    ("breast_cancer", 2),
]
# Growth of Quarvo's fit time and memory with the row count (one seed, the
# largest thread count); 10k and 100k come from the plan above.
GROWTH_ROWS = [10_000, 100_000, 300_000, 1_000_000]
GROWTH_SYSTEMS = ["quarvo:default", "quarvo:plain"]
QUICK_PLAN = [
    ("friedman1_1000", 1),
    ("breast_cancer", 1),
]
TITLES = {
    "friedman1nan_10000": "Friedman #1 with 20 % of cells missing at random (regression, 10,000 train rows x 10)",
    "friedman1nanlabel_10000": "Friedman #1, x3 and x4 missing more often where y is high (regression, 10,000 rows x 10)",
    "diabetes": "Diabetes (regression, 442 rows x 10)",
    "breast_cancer": "Breast cancer (classification, 569 rows x 30)",
}


def dataset_title(name: str) -> str:
    if name in TITLES:
        return TITLES[name]
    kind, n = name.split("_")
    if kind == "friedman1":
        return f"Friedman #1 (regression, {int(n):,} train rows x 10)"
    return f"make_classification (classification, {int(n):,} train rows x 20)"


def cpu_busy_s() -> float:
    """CPU-seconds spent busy by the whole machine since boot (all CPUs, /proc/stat)."""
    with open("/proc/stat") as fh:
        fields = [int(x) for x in fh.readline().split()[1:]]
    idle = fields[3] + fields[4]  # idle + iowait
    return (sum(fields[:8]) - idle) / os.sysconf("SC_CLK_TCK")


def foreign_load(seconds: float) -> float:
    """Average number of CPUs kept busy by other processes over the next `seconds`."""
    b0, t0 = cpu_busy_s(), time.perf_counter()
    time.sleep(seconds)
    return (cpu_busy_s() - b0) / (time.perf_counter() - t0)


def wait_quiet(limit: float, max_wait: float) -> float:
    """Waits until other processes use under `limit` CPUs (or max_wait s pass); returns the wait."""
    start = time.perf_counter()
    while foreign_load(1.0) >= limit and time.perf_counter() - start < max_wait:
        pass
    return time.perf_counter() - start


def run_cell(job: dict, timeout: float) -> dict:
    """Runs one cell in a fresh process; also records how many CPUs other processes
    used meanwhile (machine-wide busy time minus the child's own CPU time)."""
    threads = str(job["threads"])
    env = dict(os.environ)
    for var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
        env[var] = threads
    import resource

    child0 = resource.getrusage(resource.RUSAGE_CHILDREN)
    busy0, wall0 = cpu_busy_s(), time.perf_counter()
    try:
        proc = subprocess.run(
            [sys.executable, str(WORKER), json.dumps(job)],
            env=env,
            capture_output=True,
            text=True,
            timeout=timeout,
        )
    except subprocess.TimeoutExpired:
        return dict(job, error=f"timeout after {timeout:.0f} s")
    wall = time.perf_counter() - wall0
    child1 = resource.getrusage(resource.RUSAGE_CHILDREN)
    own = (child1.ru_utime - child0.ru_utime) + (child1.ru_stime - child0.ru_stime)
    foreign = max(0.0, (cpu_busy_s() - busy0 - own) / wall)
    for line in reversed(proc.stdout.splitlines()):
        if line.startswith("RESULT "):
            return dict(json.loads(line[len("RESULT ") :]), foreign_cpus=foreign)
    tail = (proc.stderr or proc.stdout).strip().splitlines()[-3:]
    return dict(job, error=f"exit {proc.returncode}: " + " | ".join(tail))


def machine_info() -> dict:
    cpu = platform.processor() or "unknown CPU"
    try:
        with open("/proc/cpuinfo") as fh:
            for line in fh:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    mem_gb = None
    try:
        with open("/proc/meminfo") as fh:
            for line in fh:
                if line.startswith("MemTotal"):
                    mem_gb = int(line.split()[1]) / 1024 / 1024
                    break
    except OSError:
        pass
    versions = {}
    for mod in ("quarvo", "sklearn", "lightgbm", "xgboost", "numpy"):
        try:
            versions[mod] = __import__(mod).__version__
        except Exception:  # noqa: BLE001 - a missing peer is reported, not fatal here
            versions[mod] = "missing"
    return dict(
        cpu=cpu,
        cpus=os.cpu_count(),
        usable_cpus=len(os.sched_getaffinity(0)),
        mem_gb=mem_gb,
        os=f"{platform.system()} {platform.release()}",
        python=platform.python_version(),
        versions=versions,
    )


def progress(iterable, total: int):
    try:
        from tqdm import tqdm

        return tqdm(iterable, total=total, unit="run", dynamic_ncols=True)
    except ImportError:
        return iterable


def note(bar, text: str) -> None:
    if hasattr(bar, "write"):
        bar.write(text)
    else:
        print(text, flush=True)


def aggregate(results: list[dict]) -> dict:
    groups = defaultdict(list)
    for r in results:
        if "error" not in r:
            groups[(r["dataset"], r["system"], r["threads"])].append(r)
    table = {}
    for key, rows in groups.items():
        agg = dict(
            n=len(rows),
            task=rows[0]["task"],
            n_train=rows[0]["n_train"],
            fit_s=statistics.median(r["fit_s"] for r in rows),
            predict_s=statistics.median(r["predict_s"] for r in rows),
            rss_peak_mb=max(r["rss_peak_mb"] for r in rows),
            rss_delta_mb=max(r["rss_delta_mb"] for r in rows),
            foreign_cpus=max(r.get("foreign_cpus", 0.0) for r in rows),
        )
        metrics = ("rmse", "r2") if agg["task"] == "regression" else ("logloss", "auc")
        for m in metrics:
            vals = [r[m] for r in rows]
            agg[m] = statistics.fmean(vals)
            agg[m + "_sd"] = statistics.stdev(vals) if len(vals) > 1 else 0.0
        table[key] = agg
    return table


def fastest_peer(table: dict, dataset: str, threads: int, field: str):
    """The smallest time of a matched peer configuration on this dataset and thread count."""
    times = [table[(dataset, p, threads)][field] for p in MATCHED_PEERS if (dataset, p, threads) in table]
    return min(times) if times else None


def ratio_cell(table: dict, dataset: str, system: str, threads: int, field: str) -> str:
    a = table.get((dataset, system, threads))
    best = fastest_peer(table, dataset, threads, field)
    if a is None or best is None or not system.startswith("quarvo:") or best <= 0:
        return "–"
    return f"{a[field] / best:.2f}×"


def growth_lines(table: dict, threads: int) -> list[str]:
    """Fit time and peak memory of Quarvo at growing row counts, and the fit-time ratio of the
    defaults to the plain path."""
    rows = [n for n in GROWTH_ROWS if any((f"friedman1_{n}", s, threads) in table for s in GROWTH_SYSTEMS)]
    if not rows:
        return []
    ratio = "quarvo:default" in GROWTH_SYSTEMS and "quarvo:plain" in GROWTH_SYSTEMS
    lines = [
        f"| rows | " + " | ".join(f"{LABELS[s]}: fit s · peak RSS MB" for s in GROWTH_SYSTEMS)
        + (" | defaults / no resampling (fit) |" if ratio else " |"),
        "|---:|" + "---:|" * (len(GROWTH_SYSTEMS) + (1 if ratio else 0)),
    ]
    for n in rows:
        cells = []
        for s in GROWTH_SYSTEMS:
            a = table.get((f"friedman1_{n}", s, threads))
            cells.append("–" if a is None else f"{fmt_time(a['fit_s'])} · {a['rss_peak_mb']:.0f}")
        if ratio:
            d = table.get((f"friedman1_{n}", "quarvo:default", threads))
            p = table.get((f"friedman1_{n}", "quarvo:plain", threads))
            cells.append("–" if d is None or p is None else f"{d['fit_s'] / p['fit_s']:.2f}×")
        lines.append(f"| {n:,} | " + " | ".join(cells) + " |")
    return lines


def fmt_time(s: float) -> str:
    if s >= 10:
        return f"{s:.1f}"
    if s >= 0.1:
        return f"{s:.2f}"
    return f"{s:.3f}"


def fmt_metric(mean: float, sd: float, n: int) -> str:
    return f"{mean:.4f} ± {sd:.4f}" if n > 1 else f"{mean:.4f}"


def write_markdown(path: Path, table: dict, plan, threads, info: dict, meta: dict, errors: list[dict]) -> None:
    v = info["versions"]
    lines = [
        "# Quarvo vs scikit-learn HGB, LightGBM, XGBoost",
        "",
        f"Run {meta['started']} – {meta['finished']} ({meta['wall_min']:.1f} min), command `{meta['command']}`.",
        "",
        f"Machine: {info['cpu']}, {info['cpus']} CPUs ({info['usable_cpus']} usable), "
        f"{info['mem_gb']:.1f} GB RAM, {info['os']}, Python {info['python']}. "
        f"Load average (1 min) at start {meta['load_start']:.2f}, at end {meta['load_end']:.2f}; "
        "the machine was shared, so other processes may have competed for the CPUs.",
        "",
        f"Versions: quarvo {v['quarvo']}, scikit-learn {v['sklearn']}, LightGBM {v['lightgbm']}, "
        f"XGBoost {v['xgboost']}, NumPy {v['numpy']}.",
        "",
        "Method: each (system, dataset, seed, threads) cell runs in a fresh process pinned with "
        "`sched_setaffinity` to 1 or 2 CPUs, with OMP_NUM_THREADS/OPENBLAS_NUM_THREADS set to the "
        "same number before import and the library's own thread setting where it has one "
        "(Quarvo: `n_threads`, `n_jobs` for its estimator; "
        "sklearn HGB: OMP_NUM_THREADS; LightGBM and XGBoost: `n_jobs`). "
        "Every system sees the same train/test split for a given seed (the seed also sets the "
        "synthetic data and each model's random_state). Synthetic sets have the stated number of "
        "training rows plus a held-out quarter as many test rows (Friedman #1 with noise sd 1); the "
        "real sets use a 75/25 split (stratified for classification). A 5-round warm-up fit on 200 "
        "rows precedes the timed fit in each process.",
        "",
        "Columns: fit and predict time are medians over seeds (predict = the whole test set; "
        "`predict_proba` for classifiers); *ΔRSS* is the largest increase of peak resident memory "
        "(`ru_maxrss`) over its value just before the timed fit, *RSS* the absolute peak of the "
        "process (interpreter, libraries and data included); metrics are mean ± sd over seeds.",
        "",
        "Disturbance: during each run the harness measures how many CPUs other processes kept busy "
        "(machine-wide busy time minus the run's own CPU time). Runs where that average reached "
        f"{meta['quiet_limit']} CPUs were repeated after waiting for a quiet machine (up to "
        f"{meta['retries']} repeats, all attempts in the raw file); per run the least disturbed attempt "
        f"is kept. Times marked † still include a disturbed run ({meta['contended']} of "
        f"{meta['n_runs']} runs kept). OpenMP libraries (sklearn HGB, LightGBM, XGBoost) slow down "
        "by large factors in 2-thread runs when another process occupies one of the two CPUs.",
        "",
        "Settings: *defaults* = the library's own defaults (sklearn HGB: 100 iterations, lr 0.1, "
        "31 leaves, early stopping on above 10,000 rows; LightGBM: 100 rounds, lr 0.1, 31 leaves; "
        "XGBoost: 100 rounds, lr 0.3, depth 6). *matched* = Quarvo's defaults: 1000 rounds, lr 0.2, "
        "depth 3 (8 leaves), 64 bins (sklearn HGB: 63 + 1 missing-value bin), at least 5 rows per "
        "leaf (XGBoost: min_child_weight 5 for regression, its default 1 for log-loss, as it has no "
        "row-count minimum), no early stopping. *Quarvo (no resampling)* = Quarvo defaults with "
        "`d_geom_threshold = n_features`.",
        "",
    ]
    for dataset, _ in plan:
        task = next((a["task"] for (d, _, _), a in table.items() if d == dataset), None)
        if task is None:
            continue
        m1, m2 = ("RMSE", "R²") if task == "regression" else ("log-loss", "ROC AUC")
        k1, k2 = ("rmse", "r2") if task == "regression" else ("logloss", "auc")
        seeds = max(a["n"] for (d, _, _), a in table.items() if d == dataset)
        lines += [
            f"## {dataset_title(dataset)} — {seeds} seed{'s' if seeds > 1 else ''}",
            "",
            f"| system | threads | fit s | predict s | fit × fastest matched peer | predict × fastest matched peer | ΔRSS MB | RSS MB "
            f"| {m1} | {m2} |",
            "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|",
        ]
        for system in SYSTEMS:
            for t in threads:
                a = table.get((dataset, system, t))
                if a is None:
                    continue
                mark = " †" if a["foreign_cpus"] >= meta["quiet_limit"] else ""
                lines.append(
                    f"| {LABELS[system]} | {t} | {fmt_time(a['fit_s'])}{mark} | {fmt_time(a['predict_s'])}{mark} | "
                    f"{ratio_cell(table, dataset, system, t, 'fit_s')} | "
                    f"{ratio_cell(table, dataset, system, t, 'predict_s')} | "
                    f"{a['rss_delta_mb']:.0f} | {a['rss_peak_mb']:.0f} | "
                    f"{fmt_metric(a[k1], a[k1 + '_sd'], a['n'])} | {fmt_metric(a[k2], a[k2 + '_sd'], a['n'])} |"
                )
        lines.append("")
    growth = growth_lines(table, max(threads))
    if growth:
        lines += [f"## Growth with rows (Friedman #1, {max(threads)} threads, one seed)", ""] + growth + [""]
    if errors:
        lines += ["## Failed runs", ""]
        lines += [f"- {e['system']} / {e['dataset']} / seed {e['seed']} / {e['threads']} thr: {e['error']}" for e in errors]
        lines.append("")
    lines += [
        "Thread settings: " + "; ".join(f"{k}: {v}" for k, v in THREAD_KNOB.items()) + ".",
        "",
        "Plots: `time_vs_rows.png` (Friedman #1 fit and predict time against training rows), "
        "`accuracy.png` (test metrics per dataset, 2-thread runs, error bars = sd over seeds).",
        "",
    ]
    path.write_text("\n".join(lines))


def write_readme_section(path: Path, table: dict, plan, threads, info: dict, meta: dict) -> None:
    """The short "Performance" section for the project README: 2-thread fit time and the
    main test metric per dataset; the full table is in compare.md."""
    t = max(threads)
    datasets = [d for d, _ in plan if any(k[0] == d and k[2] == t for k in table)
                and not (d.startswith("friedman1_") and int(d.split("_")[1]) not in (1000, 10_000, 100_000))]
    short = {
        "diabetes": "diabetes",
        "breast_cancer": "breast cancer",
    }

    def head(d):
        if d in short:
            return short[d]
        kind, n = d.split("_")
        names = {"friedman1": "Friedman #1", "friedman1nan": "Friedman #1, 20 % NaN",
                 "friedman1nanlabel": "Friedman #1, informative NaN", "classification": "classification"}
        return f"{names[kind]} {int(n) // 1000}k"

    def metric(d):
        return "RMSE" if table[next(k for k in table if k[0] == d)]["task"] == "regression" else "log-loss"

    lines = [
        "## Performance",
        "",
        f"Measured {meta['started'][:10]} on {info['cpu']} ({info['cpus']} CPUs, "
        f"{info['mem_gb']:.0f} GB RAM, {info['os']}), {t}-thread runs, against scikit-learn "
        f"{info['versions']['sklearn']} `HistGradientBoosting*`, LightGBM {info['versions']['lightgbm']} "
        f"and XGBoost {info['versions']['xgboost']}. *defaults* = each library's own defaults; "
        "*matched* = Quarvo's defaults (1000 rounds, learning rate 0.2, depth 3, 64 bins, 5 rows per "
        "leaf, no early stopping); *no resampling* = Quarvo with `d_geom_threshold = n_features`. "
        "Each cell: median fit time in seconds over seeds, then the mean test metric "
        "(RMSE for regression, log-loss for classification; lower is better). Same splits for every system.",
        "",
        "| system | " + " | ".join(f"{head(d)} ({metric(d)})" for d in datasets) + " |",
        "|---|" + "---:|" * len(datasets),
    ]
    for system in SYSTEMS:
        cells = []
        for d in datasets:
            a = table.get((d, system, t))
            if a is None:
                cells.append("–")
                continue
            m = a["rmse"] if a["task"] == "regression" else a["logloss"]
            digits = 1 if m >= 10 else (3 if a["task"] == "regression" else 4)
            cells.append(f"{fmt_time(a['fit_s'])} s · {m:.{digits}f}")
        lines.append(f"| {LABELS[system]} | " + " | ".join(cells) + " |")
    ratio_rows = []
    for t_r in threads:
        for system in [s for s in SYSTEMS if s.startswith("quarvo:")]:
            cells = [f"{ratio_cell(table, d, system, t_r, 'fit_s')} / {ratio_cell(table, d, system, t_r, 'predict_s')}"
                     for d in datasets]
            ratio_rows.append(f"| {LABELS[system]}, {t_r} thread{'s' if t_r > 1 else ''} | " + " | ".join(cells) + " |")
    lines += [
        "",
        "Quarvo's fit and predict time as a multiple of the fastest peer at matched settings (the "
        "same rounds, depth, bins and leaf size) at the same thread count:",
        "",
        "| Quarvo | " + " | ".join(head(d) for d in datasets) + " |",
        "|---|" + "---:|" * len(datasets),
    ] + ratio_rows
    growth = growth_lines(table, t)
    if growth:
        lines += ["", f"Growth with the number of training rows (Friedman #1, {t} threads):", ""] + growth
    lines += [
        "",
        "Reproduce with `pip install \".[bench]\"` then `python benchmarks/compare.py` "
        f"(about {meta['wall_min']:.0f} minutes on this machine; `--quick` for a 1.5-minute smoke run). "
        "The full results — 1- and 2-thread runs, predict time, peak memory, R² / ROC AUC, spread "
        "over seeds — are in `benchmarks/results/compare.md`, with plots `time_vs_rows.png` and "
        "`accuracy.png` beside it.",
        "",
    ]
    path.write_text("\n".join(lines))


def write_plots(out: Path, table: dict, plan, threads) -> list[Path]:
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("matplotlib not installed: no plots", file=sys.stderr)
        return []
    colors = {
        "quarvo": "tab:red",
        "sklearn": "tab:blue",
        "lightgbm": "tab:green",
        "xgboost": "tab:purple",
    }
    style = {"default": "-", "matched": "--", "plain": ":", "estimator": "-."}
    written = []

    fried = sorted({d for d, _ in plan if d.startswith("friedman1_")}, key=lambda s: int(s.split("_")[1]))
    if fried:
        fig, axes = plt.subplots(2, len(threads), figsize=(5.5 * len(threads), 8), squeeze=False)
        for col, t in enumerate(threads):
            for row, key in enumerate(("fit_s", "predict_s")):
                ax = axes[row][col]
                for system in SYSTEMS:
                    pts = [(table[(d, system, t)]["n_train"], table[(d, system, t)][key]) for d in fried if (d, system, t) in table]
                    if not pts:
                        continue
                    lib, settings = system.split(":")
                    ax.plot(*zip(*pts), marker="o", color=colors[lib], linestyle=style[settings], label=LABELS[system])
                ax.set_xscale("log")
                ax.set_yscale("log")
                ax.set_xlabel("training rows (Friedman #1, 10 features)")
                ax.set_ylabel(("fit" if key == "fit_s" else "predict") + " time, s (median)")
                ax.set_title(f"{'Fit' if key == 'fit_s' else 'Predict'} time, {t} thread{'s' if t > 1 else ''}")
                ax.grid(True, which="both", alpha=0.3)
        axes[0][0].legend(fontsize=8)
        fig.tight_layout()
        p = out / "time_vs_rows.png"
        fig.savefig(p, dpi=110)
        plt.close(fig)
        written.append(p)

    t_acc = max(threads)
    datasets = [d for d, _ in plan if any(k[0] == d and k[2] == t_acc for k in table)]
    if datasets:
        fig, axes = plt.subplots(2, len(datasets), figsize=(3.3 * len(datasets), 7.5), squeeze=False)
        for col, d in enumerate(datasets):
            systems = [s for s in SYSTEMS if (d, s, t_acc) in table]
            task = table[(d, systems[0], t_acc)]["task"]
            keys = (("rmse", "RMSE"), ("r2", "R²")) if task == "regression" else (("logloss", "log-loss"), ("auc", "ROC AUC"))
            for row, (k, name) in enumerate(keys):
                ax = axes[row][col]
                vals = [table[(d, s, t_acc)][k] for s in systems]
                errs = [table[(d, s, t_acc)][k + "_sd"] for s in systems]
                bars = ax.bar(
                    range(len(systems)),
                    vals,
                    yerr=errs,
                    color=[colors[s.split(":")[0]] for s in systems],
                    capsize=2,
                )
                for b, s in zip(bars, systems):
                    settings = s.split(":")[1]
                    b.set_hatch({"default": "", "matched": "//", "plain": "..", "estimator": "xx"}[settings])
                    b.set_edgecolor("black")
                lo, hi = min(v - e for v, e in zip(vals, errs)), max(v + e for v, e in zip(vals, errs))
                pad = (hi - lo) * 0.3 + 1e-9
                ax.set_ylim(max(0.0, lo - pad) if k != "r2" else lo - pad, hi + pad)
                ax.set_xticks(range(len(systems)))
                ax.set_xticklabels([LABELS[s] for s in systems], rotation=70, ha="right", fontsize=7)
                ax.set_title(f"{d}\n{name}" + (" (lower is better)" if k in ("rmse", "logloss") else ""), fontsize=9)
        fig.tight_layout()
        p = out / "accuracy.png"
        fig.savefig(p, dpi=110)
        plt.close(fig)
        written.append(p)
    return written


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="smoke run: Friedman #1 1k and breast cancer, one seed (~1.5 min)")
    parser.add_argument("--threads", type=int, nargs="+", default=[1, 2])
    parser.add_argument("--datasets", nargs="+", help="subset of dataset names, e.g. friedman1_10000 diabetes")
    parser.add_argument("--systems", nargs="+", choices=SYSTEMS, default=SYSTEMS)
    parser.add_argument("--seeds", type=int, help="override the number of seeds for every dataset")
    parser.add_argument("--timeout", type=float, default=1200.0, help="per-run limit in seconds")
    parser.add_argument("--out", type=Path, default=HERE / "results")
    parser.add_argument(
        "--quiet-limit", type=float, default=0.3,
        help="a run counts as disturbed when other processes used this many CPUs on average",
    )
    parser.add_argument("--retries", type=int, default=2, help="repeat passes for disturbed runs")
    parser.add_argument(
        "--retry-until-min", type=float, default=45.0,
        help="no repeated run starts after this many minutes from the start",
    )
    parser.add_argument(
        "--wait-budget-min", type=float, default=8.0,
        help="total minutes the harness may wait for other processes to go quiet before runs",
    )
    parser.add_argument("--no-growth", action="store_true", help="skip the 300k and 1M-row Quarvo growth runs")
    parser.add_argument(
        "--multiclass", action="store_true",
        help="run the multiclass table instead (benchmarks/multiclass.py: four data sets, the same 5 folds, "
             "log-loss and fit times; written to results/multiclass.md)",
    )
    parser.add_argument(
        "--report-only", action="store_true",
        help="rebuild the table and plots from the raw file of the last run without running anything",
    )
    args = parser.parse_args()
    if args.multiclass:
        subprocess.run([sys.executable, str(HERE / "multiclass.py"), "--threads", str(max(args.threads)),
                        "--out", str(args.out / "multiclass.md")], check=True)
        return
    if args.quick:
        args.out = args.out / "quick"  # smoke runs never overwrite the real results
    if args.report_only:
        saved = json.loads((args.out / "compare_meta.json").read_text())
        rows = [json.loads(line) for line in open(args.out / "compare_raw.jsonl")]
        report(args, saved["plan"], saved["threads"], saved["info"], saved["meta"], rows)
        return

    plan = list(QUICK_PLAN if args.quick else FULL_PLAN)
    if args.datasets:
        known = dict(plan)
        plan = [(d, known.get(d, 1)) for d in args.datasets]
    if args.seeds:
        plan = [(d, args.seeds) for d, _ in plan]
    usable = sorted(os.sched_getaffinity(0))
    threads = [t for t in args.threads if t <= len(usable)]
    if threads != args.threads:
        print(f"only {len(usable)} usable CPUs: running threads {threads}", file=sys.stderr)

    # Systems are interleaved within each (dataset, seed) so slow drifts in the
    # machine's load affect all systems alike.
    cells = [
        dict(system=s, dataset=d, seed=seed, threads=t, cpus=usable[:t])
        for d, n_seeds in plan
        for seed in range(n_seeds)
        for t in threads
        for s in args.systems
    ]
    if not args.quick and not args.datasets and not args.no_growth:
        t_g = max(threads)
        cells += [
            dict(system=s, dataset=f"friedman1_{n}", seed=0, threads=t_g, cpus=usable[:t_g])
            for n in GROWTH_ROWS
            if f"friedman1_{n}" not in dict(plan)
            for s in GROWTH_SYSTEMS
            if s in args.systems
        ]
        plan = plan + [(f"friedman1_{n}", 1) for n in GROWTH_ROWS if f"friedman1_{n}" not in dict(plan)]
    args.out.mkdir(parents=True, exist_ok=True)
    info = machine_info()
    meta = dict(
        started=dt.datetime.now().strftime("%Y-%m-%d %H:%M"),
        command="python benchmarks/compare.py" + (" " + " ".join(sys.argv[1:]) if sys.argv[1:] else ""),
        load_start=os.getloadavg()[0],
    )
    print(
        f"{len(cells)} runs over {len(plan)} datasets on {info['cpu']} "
        f"(load {meta['load_start']:.2f}); results -> {args.out}",
        flush=True,
    )
    t0 = time.perf_counter()
    attempts: dict[tuple, list[dict]] = defaultdict(list)
    errors = []
    raw_path = args.out / "compare_raw.jsonl"

    def key(job):
        return (job["dataset"], job["system"], job["seed"], job["threads"])

    wait_left = [args.wait_budget_min * 60]  # total time the harness may spend waiting for quiet

    def run_pass(todo, raw, label, pre_wait, deadline_min=None):
        bar = progress(todo, len(todo))
        for job in bar:
            if deadline_min is not None and (time.perf_counter() - t0) / 60 > deadline_min:
                note(bar, f"{label}pass stopped: past {deadline_min:.0f} min")
                break
            if hasattr(bar, "set_description"):
                bar.set_description(f"{label}{job['dataset']} s{job['seed']} {job['threads']}t {job['system']}")
            waited = 0.0
            if wait_left[0] > 0 and foreign_load(0.25) >= args.quiet_limit:
                waited = wait_quiet(args.quiet_limit, min(pre_wait, wait_left[0]))
                wait_left[0] -= waited
            r = run_cell(dict(job, load1=os.getloadavg()[0], waited_s=waited), args.timeout)
            raw.write(json.dumps(r) + "\n")
            raw.flush()
            if "error" in r:
                errors.append(r)
                note(bar, f"FAILED {job['system']} {job['dataset']} seed {job['seed']} {job['threads']}t: {r['error']}")
                continue
            attempts[key(job)].append(r)
            if r["fit_s"] > 20:
                note(bar, f"  {job['system']:<17} {job['dataset']:<20} seed {job['seed']} {job['threads']}t: "
                     f"fit {r['fit_s']:.1f} s")

    with open(raw_path, "w") as raw:
        run_pass(cells, raw, "", pre_wait=30.0)
        # Runs during which other processes kept CPUs busy are repeated once the
        # machine is quiet; per cell the least disturbed attempt is kept.
        for attempt in range(args.retries):
            contended = [
                c for c in cells
                if attempts[key(c)] and min(a["foreign_cpus"] for a in attempts[key(c)]) >= args.quiet_limit
            ]
            if not contended or (time.perf_counter() - t0) / 60 > args.retry_until_min:
                break
            print(f"\nrepeating {len(contended)} runs disturbed by other processes (pass {attempt + 2})", flush=True)
            run_pass(contended, raw, "retry ", pre_wait=120.0, deadline_min=args.retry_until_min)
    meta["finished"] = dt.datetime.now().strftime("%Y-%m-%d %H:%M")
    meta["wall_min"] = (time.perf_counter() - t0) / 60
    meta["load_end"] = os.getloadavg()[0]
    meta["quiet_limit"] = args.quiet_limit
    meta["retries"] = args.retries
    (args.out / "compare_meta.json").write_text(
        json.dumps(dict(plan=plan, threads=threads, info=info, meta=meta), indent=1)
    )
    with open(raw_path) as fh:
        rows = [json.loads(line) for line in fh]
    report(args, plan, threads, info, meta, rows)


def report(args, plan, threads, info, meta, rows) -> None:
    """Table, CSV and plots from all attempts of a run (raw rows, errors included)."""
    attempts = defaultdict(list)
    for r in rows:
        if "error" not in r:
            attempts[(r["dataset"], r["system"], r["seed"], r["threads"])].append(r)
    done = set(attempts)
    errors = [r for r in rows if "error" in r and (r["dataset"], r["system"], r["seed"], r["threads"]) not in done]
    # Per run, the least disturbed attempt counts.
    results = [min(a, key=lambda r: r["foreign_cpus"]) for a in attempts.values()]
    meta = dict(meta, n_runs=len(results), contended=sum(r["foreign_cpus"] >= meta["quiet_limit"] for r in results))
    table = aggregate(results)
    md = args.out / "compare.md"
    write_markdown(md, table, plan, threads, info, meta, errors)
    csv_path = args.out / "compare_runs.csv"
    fields = sorted({k for r in results for k in r})
    with open(csv_path, "w", newline="") as fh:
        w = csv.DictWriter(fh, fieldnames=fields)
        w.writeheader()
        for r in results:
            w.writerow({k: (json.dumps(v) if isinstance(v, list) else v) for k, v in r.items()})
    plots = write_plots(args.out, table, plan, threads)
    if not args.quick:
        readme = args.out / "README_performance.md"
        write_readme_section(readme, table, plan, threads, info, meta)
        plots.append(readme)
    print(f"\ndone in {meta['wall_min']:.1f} min; {len(errors)} failed runs")
    print("wrote " + ", ".join(str(p) for p in [md, csv_path, *plots]))
    print()
    print(md.read_text())


if __name__ == "__main__":
    main()
