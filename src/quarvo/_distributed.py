"""Plain boosting over every row of a Dask collection, on the workers that hold the rows.

The driver (in the client) holds no row. It draws a sample of rows by the
seeded row draw (the same rows on any cluster) and fits the bin thresholds on
it; every partition is then binned once into a ``DataShard`` that stays on its
worker. Each step of the fit, the driver sends one message to every worker,
which answers for each of its shards (gradients' bounds, histogram sums of
the rows of each node of the trees being grown); the driver combines the
answers and chooses the splits. Sums are exact integer sums on a grid shared
by every shard, so the model is the same whatever the number of workers, the
partitioning and the order in which the answers arrive.
"""

from __future__ import annotations

import time

import numpy as np

import dask

from ._quarvo_cpp import DataShard, DistributedFit, QuarvoConfig, config_fields

# The driver's sample of rows the bin thresholds are fitted on: at most this
# many rows, and at most SAMPLE_BYTES of float64 values.
SAMPLE_ROWS = 500_000
SAMPLE_BYTES = 2**27


def config_dict(cfg):
    """The engine configuration as a plain dict (it travels to the workers)."""
    return {name: getattr(cfg, name) for name, *_ in config_fields()}


def config_from(fields):
    cfg = QuarvoConfig()
    for name, value in fields.items():
        setattr(cfg, name, value)
    return cfg


def row_weights(codes, w, per_class):
    """Each row's weight: its sample weight times its class's weight (None: no weights at all)."""
    out = None if w is None else np.asarray(w, dtype=np.float64).reshape(-1)
    if per_class is not None:
        class_w = per_class[codes]
        out = class_w if out is None else class_w * out
    return out


def _targets(y, classes):
    """(targets as the engine takes them, class codes or None)."""
    y = np.asarray(y).reshape(-1)
    if classes is None:
        return np.asarray(y, dtype=np.float64), None
    codes = np.searchsorted(classes, y)
    return codes.astype(np.float64), codes


def _weights_other_than_0_or_1(y, w, classes, per_class):
    weights = row_weights(_targets(y, classes)[1], w, per_class)
    return weights is not None and bool(np.any((weights != 0) & (weights != 1)))


def _make_shard(fields, classifier, n_outputs, binner, X, y, w, first_row, classes, per_class, weighted):
    X = np.asarray(X, dtype=np.float64)
    targets, codes = _targets(y, classes)
    weights = row_weights(codes, w, per_class)
    positions = None
    if weights is not None:
        keep = weights != 0  # a row of weight 0 is not there
        if not keep.all():
            positions = (first_row + np.flatnonzero(keep)).tolist()
            X, targets, weights = X[keep], targets[keep], weights[keep]
    return DataShard(config_from(fields), classifier, n_outputs, binner, X, targets,
                     weights if weighted else None, int(first_row), positions)


def _take(X, y, w, rows):
    X, y = np.asarray(X, dtype=np.float64), np.asarray(y).reshape(-1)
    return X[rows], y[rows], None if w is None else np.asarray(w, dtype=np.float64).reshape(-1)[rows]


def _join(first, *rest):
    first.absorb(list(rest))
    return first


def _handle_all(message, *shards):
    return [shard.handle(message) for shard in shards]


def _bytes_held(*shards):
    return sum(shard.bytes_held for shard in shards)


def _client():
    try:
        from distributed import get_client
        return get_client()
    except (ImportError, ValueError) as exc:
        raise ValueError(
            "Training on every row of a Dask collection needs a dask.distributed Client "
            "(distributed.Client(...)); or set max_resample_n to train in this process on a seeded draw of rows."
        ) from exc


def fit(cfg, classifier, n_outputs, X, y, w, lengths, sample_positions, classes=None, per_class=None):
    """Fits on the workers and returns ``(state bytes, report)``.

    X: a Dask array of the rows (row chunks ``lengths``, one column block);
    y, w: Dask arrays of the same row chunks (w None). ``sample_positions``:
    sorted row positions of the sample for the bin thresholds. ``classes``:
    the classes the labels are coded against (classifier); ``per_class``:
    the class weights (None: none).
    """
    client = _client()
    clock = time.perf_counter()
    seconds = {}
    n_blocks = X.numblocks[0]
    x_blocks = X.to_delayed().ravel()
    y_blocks = y.to_delayed().ravel()
    w_blocks = w.to_delayed().ravel() if w is not None else [None] * n_blocks
    # Whether any row's weight is other than 0 or 1 (without weights of either kind, none is: no pass).
    flags = [dask.delayed(_weights_other_than_0_or_1)(yb, wb, classes, per_class)
             for yb, wb in zip(y_blocks, w_blocks)] if w is not None or per_class is not None else []
    # The sample's rows (sorted positions), taken from their blocks on the workers.
    starts = (np.cumsum(lengths) - lengths).astype(np.int64)
    cuts = np.searchsorted(sample_positions, np.append(starts, starts[-1] + lengths[-1]))
    takes = [dask.delayed(_take)(x_blocks[b], y_blocks[b], w_blocks[b], sample_positions[cuts[b]:cuts[b + 1]] - starts[b])
             for b in range(n_blocks) if cuts[b + 1] > cuts[b]]
    parts, flag_values = dask.compute(takes, flags)
    weighted = any(flag_values)
    sample = np.concatenate([p[0] for p in parts])
    sample_y = np.concatenate([p[1] for p in parts])
    sample_w = np.concatenate([p[2] for p in parts]) if w is not None else None
    # Rows of weight 0 are not there: not in the sample either.
    weights = row_weights(_targets(sample_y, classes)[1], sample_w, per_class)
    if weights is not None:
        sample = sample[weights != 0]
    driver = DistributedFit(cfg, classifier, n_outputs, np.asarray(sample, dtype=np.float64))
    del sample
    seconds["sample and bins"] = time.perf_counter() - clock
    binner = driver.shard_binner()
    fields = config_dict(cfg)
    make = dask.delayed(_make_shard, pure=False)
    shards = client.compute([
        make(fields, classifier, n_outputs, binner, xb, yb, wb, int(start), classes, per_class, weighted)
        for xb, yb, wb, start in zip(x_blocks, y_blocks, w_blocks, starts)
    ])
    try:
        from distributed import wait
        wait(shards)
        for f in shards:
            if f.status == "error":
                f.result()  # raises the worker's exception here
        # The shards stay where they were built; each step runs once per
        # worker over all of its shards, in the order of the blocks.
        where = client.who_has(shards)
        by_worker = {}
        for f in shards:
            by_worker.setdefault(sorted(where[f.key])[0], []).append(f)
        # One shard per worker (its blocks' rows in block order): one answer per worker and step.
        joined = {address: [client.submit(_join, *group, workers=[address], allow_other_workers=False, pure=False)]
                  for address, group in by_worker.items()}
        wait([group[0] for group in joined.values()])
        # The blocks' shards are dropped (released, not cancelled: the joined ones came from them).
        shards = [group[0] for group in joined.values()]
        by_worker = joined
        seconds["shards"] = time.perf_counter() - clock - seconds["sample and bins"]
        message = driver.next([])
        steps = 0
        driver_seconds = 0.0
        while message:
            tasks = [client.submit(_handle_all, message, *group, workers=[address], allow_other_workers=False,
                                   pure=False)
                     for address, group in sorted(by_worker.items())]
            replies = [reply for group in client.gather(tasks) for reply in group]
            start = time.perf_counter()
            message = driver.next(replies)
            driver_seconds += time.perf_counter() - start
            steps += 1
        seconds["steps"] = time.perf_counter() - clock - seconds["shards"] - seconds["sample and bins"]
        seconds["driver"] = driver_seconds
        held = client.gather([client.submit(_bytes_held, *group, workers=[address], allow_other_workers=False,
                                            pure=False)
                              for address, group in sorted(by_worker.items())])
    finally:
        client.cancel(shards)
    report = {"steps": steps, "workers": len(by_worker), "blocks": n_blocks,
              "bytes_held": dict(zip(sorted(by_worker), held)), "seconds": seconds}
    return driver.model_state(), report
