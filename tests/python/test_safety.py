"""Safe in real use: parameter checks, extreme magnitudes, threads, fork,
Ctrl-C and repeated use.

Cases that could hang (fork, signals, threads) run in a subprocess with a
timeout, so a regression fails the test instead of blocking the run.
"""

import math
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

import quarvo

INF = math.inf
NAN = math.nan


@pytest.fixture(scope="module")
def small():
    rng = np.random.default_rng(0)
    X = rng.normal(size=(120, 4))
    y = np.sin(X[:, 0]) + X[:, 1] * X[:, 2] + 0.1 * rng.normal(size=120)
    return X, y


def _config(**fields):
    cfg = quarvo.QuarvoConfig()
    cfg.n_rounds = 10
    for name, value in fields.items():
        setattr(cfg, name, value)
    return cfg


# (field, value, expected message) for every value the fit refuses.
REFUSED = [
    ("learning_rate", NAN, r"^learning_rate=nan is invalid: it must be a finite number$"),
    ("learning_rate", INF, r"^learning_rate=inf is invalid"),
    ("learning_rate", -INF, r"^learning_rate=-inf is invalid"),
    ("max_depth", 30, r"^max_depth must be <= 29$"),
    ("min_samples_leaf", 0, r"^min_samples_leaf must be >= 1$"),
    ("reduce_ratio", NAN, r"^reduce_ratio=nan is invalid"),
    ("reduce_ratio", INF, r"^reduce_ratio=inf is invalid"),
    ("expand_ratio", NAN, r"^expand_ratio=nan is invalid"),
    ("expand_ratio", INF, r"^expand_ratio=inf is invalid"),
    ("expand_ratio", 1e6, r"^expand_ratio=1000000 is invalid: expand_ratio x rows x columns = 480000000 synthetic "
                          r"values exceeds the limit of 268435456"),
    ("y_weight", NAN, r"^y_weight=nan is invalid"),
    ("y_weight", 1e39, r"^y_weight=1e\+39 is invalid: it is used in single precision"),
    ("refit_noise_floor", NAN, r"^refit_noise_floor=nan is invalid"),
    ("bandwidth", INF, r"^bandwidth=inf is invalid"),
    ("residual_correct_lambda", NAN, r"^residual_correct_lambda=nan is invalid"),
    ("y_geom_coupling", NAN, r"^y_geom_coupling=nan is invalid"),
    ("y_geom_coupling", INF, r"^y_geom_coupling=inf is invalid"),
    ("n_bins", 1, r"^n_bins must be >= 2$"),
    ("n_bins", 257, r"^n_bins must be <= 256$"),
    ("n_threads", -1, r"^n_threads=-1 is invalid: n_threads must be >= 0 \(0 = automatic\)$"),
    ("validation_fraction", NAN, r"^validation_fraction=nan is invalid"),
    ("tol", NAN, r"^tol=nan is invalid"),
    ("n_threads", 1025, r"^n_threads=1025 is invalid: n_threads must be <= 1024$"),
]

# Values the design gives a meaning to (clamped, "off" or automatic): accepted.
ACCEPTED = [
    ("n_rounds", 0), ("n_rounds", -5), ("learning_rate", 0.0), ("learning_rate", -0.1),
    ("max_depth", 0), ("max_depth", -3), ("min_samples_leaf", 500),
    ("reduce_ratio", 0.0), ("reduce_ratio", 1.5), ("reduce_ratio", -1.0),
    ("expand_ratio", -2.0), ("expand_ratio", 3.0), ("y_weight", -1.0), ("y_weight", 0.0),
    ("refit_interval", 0), ("refit_interval", -1), ("refit_noise_floor", INF), ("refit_noise_floor", -INF),
    ("min_train_samples", 0), ("min_train_samples", 2**31 - 1), ("bandwidth", NAN), ("bandwidth", -INF),
    ("bandwidth", 0.3), ("selective_k_pairs", 10**6), ("selective_k_pairs", -4), ("d_geom_threshold", -1),
    ("residual_correct_lambda", INF), ("residual_correct_lambda", -INF), ("y_geom_coupling", -INF),
    ("y_geom_coupling", 2.0), ("vorrel_min_samples_leaf", 10**6), ("vorrel_n_partitions", 10**6),
    ("vorrel_n_partitions", 1), ("n_bins", 2), ("n_bins", 256), ("max_resample_n", 30), ("max_resample_n", -9),
    ("random_state", -(2**31)), ("random_state", 2**31 - 1), ("n_threads", 0), ("n_threads", 7),
    # Early-stopping settings only matter (and are only range-checked) when it is on.
    ("validation_fraction", 2.0), ("n_iter_no_change", 0), ("tol", -1.0), ("tol", INF),
    # A loss's settings only matter (and are only range-checked) for that loss.
    ("quantile", 7.0), ("huber_quantile", NAN), ("tweedie_power", -INF),
]

# With early stopping on, its settings must make sense.
REFUSED_WITH_EARLY_STOPPING = [
    ("validation_fraction", 0.0, r"^validation_fraction=0 is invalid: with early stopping it must lie strictly"),
    ("validation_fraction", 1.0, r"^validation_fraction=1 is invalid"),
    ("n_iter_no_change", 0, r"^n_iter_no_change=0 is invalid: with early stopping it must be >= 1$"),
    ("tol", -1e-3, r"^tol=-0.001 is invalid"),
    ("tol", INF, r"^tol=inf is invalid"),
]


@pytest.mark.parametrize("field, value, message", REFUSED_WITH_EARLY_STOPPING)
def test_early_stopping_settings_are_checked_when_it_is_on(small, field, value, message):
    X, y = small
    with pytest.raises(ValueError, match=message):
        quarvo.CppQuarvoRegressor(_config(early_stopping=True, **{field: value})).fit(X, y)


def test_every_numeric_field_is_covered_by_the_tables():
    numeric = {name for name in dir(quarvo.QuarvoConfig()) if not name.startswith("_")
               and type(getattr(quarvo.QuarvoConfig(), name)) in (int, float)}
    covered = {f for f, *_ in REFUSED} | {f for f, _ in ACCEPTED}
    assert numeric - covered == set()


@pytest.mark.parametrize("field, value, message", REFUSED)
@pytest.mark.parametrize("cls", [quarvo.CppQuarvoRegressor, quarvo.CppQuarvoClassifier])
def test_refused_values(small, cls, field, value, message):
    X, y = small
    y = (y > 0).astype(np.float64) if cls is quarvo.CppQuarvoClassifier else y
    with pytest.raises(ValueError, match=message):
        cls(_config(**{field: value})).fit(X, y)


@pytest.mark.parametrize("field, value", ACCEPTED)
def test_values_with_a_meaning_are_accepted(small, field, value):
    X, y = small
    model = quarvo.CppQuarvoRegressor(_config(**{field: value})).fit(X, y)
    assert np.isfinite(model.predict(X)).all()


def test_huge_round_counts_do_not_reserve_memory_up_front(small):
    X, y = small
    # 2**31 - 1 rounds would take forever; the point is that the fit starts
    # (no MemoryError) and can be stopped. n_rounds itself is not bounded.
    code = textwrap.dedent("""
        import threading, _thread, numpy as np, quarvo
        X = np.random.default_rng(0).normal(size=(50, 3)); y = X[:, 0]
        cfg = quarvo.QuarvoConfig(); cfg.n_rounds = 2**31 - 1; cfg.d_geom_threshold = 3
        threading.Timer(0.5, _thread.interrupt_main).start()
        try:
            quarvo.CppQuarvoRegressor(cfg).fit(X, y)
        except KeyboardInterrupt:
            print("stopped")
    """)
    assert _run(code, timeout=60).stdout.strip() == "stopped"


# ------------------------------------------------------------ magnitudes
def _magnitude_cases():
    rng = np.random.default_rng(4)
    X = rng.normal(size=(600, 5))
    y = np.sin(X[:, 0]) + X[:, 1] * X[:, 2] + 0.1 * rng.normal(size=600)
    return {
        "X*1e300": (X * 1e300, y),
        "X*1e-300": (X * 1e-300, y),
        "X near the largest double": (X / np.abs(X).max() * 1.7e308, y),
        "columns from 1e-12 to 1e12": (X * np.logspace(-12, 12, 5), y),
        "y*1e300": (X, y * 1e300),
        "y*1e-300": (X, y * 1e-300),
    }


@pytest.mark.parametrize("path", ["default", "plain"])
@pytest.mark.parametrize("case", list(_magnitude_cases()))
def test_finite_inputs_of_any_magnitude_give_finite_predictions(case, path):
    X, y = _magnitude_cases()[case]
    cfg = _config(n_rounds=60, d_geom_threshold=5 if path == "plain" else 0)
    for cls, target in ((quarvo.CppQuarvoRegressor, y), (quarvo.CppQuarvoClassifier, (y > np.median(y)) * 1.0)):
        model = cls(cfg).fit(X, target)
        raw = model.predict(X) if cls is quarvo.CppQuarvoRegressor else model.decision_function(X)
        assert np.isfinite(raw).all(), f"{cls.__name__}: {np.isnan(raw).sum()} NaN"


def test_large_feature_scale_is_learned_like_the_original_on_the_default_path():
    X, y = _magnitude_cases()["X*1e300"]
    base_X = X / 1e300
    cfg = _config(n_rounds=100)
    scaled = quarvo.CppQuarvoRegressor(cfg).fit(X, y).predict(X)
    base = quarvo.CppQuarvoRegressor(cfg).fit(base_X, y).predict(base_X)
    rmse = lambda p: np.sqrt(np.mean((p - y) ** 2))  # noqa: E731
    assert rmse(scaled) < 1.2 * rmse(base)


@pytest.mark.parametrize("factor", [1e200, 1e-5, 3.0])
def test_plain_path_trees_are_scale_invariant(factor):
    rng = np.random.default_rng(8)
    X = rng.normal(size=(500, 4))
    X[:, 3] = rng.integers(0, 3, size=500)
    y = np.cos(X[:, 0]) + X[:, 3] * X[:, 1]
    cfg = _config(n_rounds=40, d_geom_threshold=4)
    base = quarvo.CppQuarvoRegressor(cfg).fit(X, y).predict(X)
    scaled = quarvo.CppQuarvoRegressor(cfg).fit(X * factor, y).predict(X * factor)
    np.testing.assert_array_equal(scaled, base)


# --------------------------------------------------------- subprocess cases
def _run(code, timeout=120, env=None):
    full_env = dict(os.environ, **(env or {}))
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=timeout, env=full_env)
    assert proc.returncode == 0, proc.stderr
    return proc


FIT_SNIPPET = """
import numpy as np, quarvo
X = np.random.default_rng(0).normal(size=(600, 5)); y = X[:, 0] + X[:, 1] ** 2
def fit(seed, threads=2):
    cfg = quarvo.QuarvoConfig(); cfg.n_rounds = 30; cfg.random_state = seed; cfg.n_threads = threads
    return float(quarvo.CppQuarvoRegressor(cfg).fit(X, y).predict(X[:1])[0])
"""


def test_fits_after_fork_in_a_child_a_fork_pool_and_loky():
    pytest.importorskip("joblib")
    code = FIT_SNIPPET + textwrap.dedent("""
        import os, multiprocessing as mp
        from joblib import Parallel, delayed
        expected = [fit(s) for s in range(3)]          # the parent's pools now exist
        pid = os.fork()
        if pid == 0:
            os._exit(0 if fit(0) == expected[0] else 3)
        _, status = os.waitpid(pid, 0)
        assert os.waitstatus_to_exitcode(status) == 0
        with mp.get_context("fork").Pool(2) as pool:
            assert pool.map(fit, range(3)) == expected
        assert Parallel(n_jobs=2, backend="loky")(delayed(fit)(s) for s in range(3)) == expected
        print("ok")
    """)
    assert _run(code, timeout=120).stdout.strip() == "ok"


def test_a_forked_child_exits_cleanly_without_fitting_again():
    # The child inherits the parent's pools; exiting normally runs the
    # destructors of the calling thread's pools, which must not wait for
    # workers that do not exist in the child.
    code = FIT_SNIPPET + textwrap.dedent("""
        import os, sys
        fit(0)
        pid = os.fork()
        if pid == 0:
            sys.exit(0)
        _, status = os.waitpid(pid, 0)
        print(os.waitstatus_to_exitcode(status))
    """)
    assert _run(code, timeout=60).stdout.strip() == "0"


def test_ctrl_c_interrupts_a_long_fit_and_leaves_the_model_unfitted():
    code = textwrap.dedent("""
        import sys, time, numpy as np, quarvo
        X = np.random.default_rng(0).normal(size=(30000, 6)); y = X[:, 0] + X[:, 1] ** 2
        cfg = quarvo.QuarvoConfig(); cfg.n_rounds = 10**6
        model = quarvo.CppQuarvoRegressor(cfg)
        print("started", flush=True)
        start = time.time()
        try:
            model.fit(X, y)
        except KeyboardInterrupt:
            print("interrupted", model.is_fitted(), flush=True)
            # The engine is usable again at once.
            cfg.n_rounds = 5
            print("refit", quarvo.CppQuarvoRegressor(cfg).fit(X[:200], y[:200]).is_fitted(), flush=True)
            sys.exit(0)
        sys.exit(5)
    """)
    proc = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert proc.stdout.readline().strip() == "started"
        time.sleep(1.5)
        sent = time.monotonic()
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=30)
        reaction = time.monotonic() - sent
    finally:
        proc.kill()
    assert proc.returncode == 0, err
    assert out.split("\n")[:2] == ["interrupted False", "refit True"]
    assert reaction < 10, f"took {reaction:.1f} s to stop"


def test_threads_share_one_model_safely(small):
    X, y = small
    cfg = _config(n_rounds=40)
    model = quarvo.CppQuarvoRegressor(cfg).fit(X, y)
    expected = model.predict(X)
    results, errors = [], []

    def predict_many():
        try:
            for _ in range(20):
                results.append(model.predict(X))
        except Exception as exc:  # pragma: no cover - reported below
            errors.append(exc)

    threads = [threading.Thread(target=predict_many) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=60)
    assert not errors
    assert len(results) == 80 and all(np.array_equal(r, expected) for r in results)


def test_fit_concurrent_with_reads_never_corrupts_the_model(small):
    X, y = small
    model = quarvo.CppQuarvoRegressor(_config(n_rounds=30)).fit(X, y)
    other = quarvo.CppQuarvoRegressor(_config(n_rounds=30, random_state=3)).fit(X, y)
    valid = {model.predict(X).tobytes(), other.predict(X).tobytes()}
    states = [model.export_state(), other.export_state()]
    stop = threading.Event()
    seen, errors = set(), []

    def writer():
        i = 0
        while not stop.is_set():
            model.import_state(states[i % 2])
            i += 1

    def reader():
        try:
            while not stop.is_set():
                seen.add(model.predict(X).tobytes())
                model.export_state()
                repr(model)
        except Exception as exc:  # pragma: no cover - reported below
            errors.append(exc)

    threads = [threading.Thread(target=writer), threading.Thread(target=reader), threading.Thread(target=reader)]
    for t in threads:
        t.start()
    time.sleep(1.0)
    stop.set()
    for t in threads:
        t.join(timeout=60)
    assert not errors
    assert seen and seen <= valid


def test_the_interpreter_lock_is_released_during_fit():
    # A Python thread keeps running while another thread fits.
    rng = np.random.default_rng(2)
    X = rng.normal(size=(20000, 6))
    y = X[:, 0] * X[:, 1]
    ticks = []
    done = threading.Event()

    def ticker():
        while not done.is_set():
            ticks.append(time.monotonic())
            time.sleep(0.01)

    t = threading.Thread(target=ticker)
    t.start()
    try:
        quarvo.CppQuarvoRegressor(_config(n_rounds=200, n_threads=1)).fit(X, y)
    finally:
        done.set()
        t.join()
    gaps = np.diff(ticks)
    assert len(ticks) > 5 and gaps.max() < 0.5, f"longest pause of the other thread: {gaps.max():.2f} s"


# -------------------------------------------------------------- stress
def test_many_small_fits_do_not_grow_memory():
    code = textwrap.dedent("""
        import numpy as np, quarvo
        def rss():
            with open("/proc/self/statm") as f:
                return int(f.read().split()[1]) * 4096
        rng = np.random.default_rng(0)
        X = rng.normal(size=(150, 4)); y = X[:, 0] - X[:, 2]
        cfg = quarvo.QuarvoConfig(); cfg.n_rounds = 15
        for i in range(40):
            cfg.random_state = i; quarvo.CppQuarvoRegressor(cfg).fit(X, y).predict(X)
        start = rss()
        for i in range(300):
            cfg.random_state = i
            m = quarvo.CppQuarvoRegressor(cfg).fit(X, y); m.predict(X); m.export_state()
        print((rss() - start) / 2**20)
    """)
    growth_mb = float(_run(code, timeout=300).stdout)
    assert growth_mb < 20, f"resident memory grew by {growth_mb:.1f} MB over 300 fits"


def test_thousands_of_corrupted_states_are_refused(small):
    X, y = small
    data = quarvo.CppQuarvoClassifier(_config(n_rounds=8)).fit(X, (y > 0) * 1.0).export_state()
    rng = np.random.default_rng(99)
    target = quarvo.CppQuarvoClassifier()
    for i in range(3000):
        bad = bytearray(data)
        if i % 3 == 0:
            bad = bad[: int(rng.integers(0, len(bad)))]
        else:
            for pos in rng.choice(len(bad), size=int(rng.integers(1, 6)), replace=False):
                bad[pos] ^= int(rng.integers(1, 256))
        with pytest.raises(ValueError, match="^Invalid model state: "):
            target.import_state(bytes(bad))
    assert not target.is_fitted()
