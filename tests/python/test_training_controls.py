"""Early stopping, importances, staged predictions and progress reports."""

import io
import contextlib

import numpy as np
import pytest

import quarvo

pytest.importorskip("sklearn")
from quarvo import QuarvoClassifier, QuarvoRegressor  # noqa: E402

PLAIN = {"d_geom_threshold": 100}


@pytest.fixture(scope="module")
def noisy():
    rng = np.random.default_rng(0)
    X = rng.normal(size=(2000, 5))
    y = np.sin(X[:, 0]) + 0.5 * X[:, 1] + 0.8 * rng.normal(size=2000)
    return X, y


@pytest.mark.parametrize("cls", [QuarvoRegressor, QuarvoClassifier])
@pytest.mark.parametrize("path", [PLAIN, {}], ids=["plain", "resampled"])
def test_early_stopping_stops_and_keeps_the_best_round(noisy, cls, path):
    X, y = noisy
    target = y if cls is QuarvoRegressor else y > 0
    est = cls(n_rounds=400, learning_rate=0.5, early_stopping=True, n_iter_no_change=5, **path).fit(X, target)
    built = len(est.validation_score_) - 1
    assert built < 400, "a noisy target must stop early"
    assert len(est.train_score_) == built + 1
    # The kept rounds are those up to the best validation score.
    assert est.n_iter_ == int(np.argmax(est.validation_score_)) == est.engine_.convergence_round()
    assert len(list(est.staged_predict(X[:5]))) == est.n_iter_
    # It stopped because the last n_iter_no_change scores did not beat the one before them by tol.
    assert not (est.validation_score_[-5:] > est.validation_score_[-6] + est.tol).any()


def test_early_stopping_off_changes_nothing(noisy):
    X, y = noisy
    est = QuarvoRegressor(n_rounds=60, early_stopping=False, **PLAIN).fit(X, y)
    cfg = quarvo.QuarvoConfig()
    for name, value in est.auto_params_.items():  # the estimator's defaults that differ from the engine's
        setattr(cfg, name, value)
    cfg.n_rounds = 60
    cfg.d_geom_threshold = 100
    engine = quarvo.CppQuarvoRegressor(cfg).fit(X, y)
    np.testing.assert_array_equal(est.predict(X), engine.predict(X))
    assert est.n_iter_ == 60 and est.train_score_.size == 0 and est.validation_score_.size == 0
    assert engine.convergence_round() == -1


@pytest.mark.parametrize(
    "rows, cap, expected",
    [(10_000, -1, False), (10_001, -1, True), (20_000, 5_000, False), (20_000, 12_000, True)],
)
def test_auto_early_stopping_counts_rows_after_the_cap(rows, cap, expected):
    assert QuarvoRegressor(max_resample_n=cap)._early_stopping_for(rows) is expected


def test_stratified_holdout_keeps_both_classes_in_training():
    rng = np.random.default_rng(2)
    X = rng.normal(size=(300, 3))
    y = np.zeros(300)
    y[:12] = 1  # a rare class
    est = QuarvoClassifier(n_rounds=30, early_stopping=True, validation_fraction=0.2, **PLAIN).fit(X, y)
    assert est.validation_score_.size > 1
    assert set(est.predict(X)) <= {0.0, 1.0}


@pytest.mark.parametrize(
    "params, error, message",
    [
        ({"early_stopping": "yes"}, ValueError, "early_stopping must be 'auto', True or False"),
        ({"early_stopping": True, "validation_fraction": 1.0}, ValueError, "validation_fraction=1 is invalid"),
        ({"early_stopping": True, "n_iter_no_change": 0}, ValueError, "n_iter_no_change=0 is invalid"),
        ({"early_stopping": True, "tol": -1.0}, ValueError, "tol=-1 is invalid"),
        ({"n_iter_no_change": 2.5}, TypeError, "n_iter_no_change must be an int"),
        ({"verbose": -1}, ValueError, "verbose must be an int >= 0"),
    ],
)
def test_training_control_refusals(noisy, params, error, message):
    X, y = noisy
    with pytest.raises(error, match=message):
        QuarvoRegressor(n_rounds=5, **params).fit(X[:200], y[:200])


@pytest.mark.parametrize("path", [PLAIN, {}], ids=["plain", "resampled"])
def test_feature_importances(path):
    rng = np.random.default_rng(4)
    X = rng.normal(size=(1500, 4))
    y = 3 * X[:, 2] + np.sin(X[:, 0])
    est = QuarvoRegressor(n_rounds=60, **path).fit(X, y)
    imp = est.feature_importances_
    assert imp.shape == (4,) and np.isclose(imp.sum(), 1.0)
    assert np.argmax(imp) == 2 and imp[2] > 0.5
    # Kept in the saved state.
    loaded = quarvo.CppQuarvoRegressor()
    loaded.import_state(est.engine_.export_state())
    np.testing.assert_array_equal(loaded.feature_importances(), imp)
    # A constant target gains nothing anywhere.
    flat = QuarvoRegressor(n_rounds=5, **PLAIN).fit(X, np.ones(1500))
    np.testing.assert_array_equal(flat.feature_importances_, np.zeros(4))


@pytest.mark.parametrize("path", [PLAIN, {}], ids=["plain", "resampled"])
def test_staged_predictions_end_at_the_final_ones(noisy, path):
    X, y = noisy
    reg = QuarvoRegressor(n_rounds=25, **path).fit(X, y)
    stages = list(reg.staged_predict(X))
    assert len(stages) == 25
    np.testing.assert_array_equal(stages[-1], reg.predict(X))
    np.testing.assert_array_equal(stages[9], reg.engine_.predict_from_trees(X, 10))
    clf = QuarvoClassifier(n_rounds=25, **path).fit(X, y > 0)
    for method in ("predict", "predict_proba", "decision_function"):
        staged = list(getattr(clf, "staged_" + method)(X))
        assert len(staged) == 25
        np.testing.assert_array_equal(staged[-1], getattr(clf, method)(X))


def test_engine_staged_predictions_resume_at_a_given_round(noisy):
    """From ``start`` on, the engine's iterators yield what a full iteration yields there, to the bit; a start
    outside 0 .. rounds built is refused."""
    X, y = noisy
    reg = QuarvoRegressor(n_rounds=25, **PLAIN).fit(X, y).engine_
    y3 = np.digitize(y, np.quantile(y, [1 / 3, 2 / 3])).astype(float)
    clf2 = QuarvoClassifier(n_rounds=25, **PLAIN).fit(X, y > 0).engine_
    clf3 = QuarvoClassifier(n_rounds=25, **PLAIN).fit(X, y3).engine_
    cases = [(reg, "staged_predict"), (clf2, "staged_predict_proba"), (clf2, "staged_decision_function"),
             (clf3, "staged_predict_proba"), (clf3, "staged_predict")]
    for engine, method in cases:
        full = list(getattr(engine, method)(X))
        for start in (0, 1, 13, 24, 25):
            resumed = list(getattr(engine, method)(X, start=start))
            assert len(resumed) == 25 - start, (method, start)
            for a, b in zip(resumed, full[start:]):
                np.testing.assert_array_equal(a, b)
        for bad in (-1, 26):
            with pytest.raises(ValueError, match="start must be between 0 and the 25 rounds built"):
                getattr(engine, method)(X, start=bad)
        # The raw scores an iteration leaves after `start` rounds carry it on from there, to the bit, and
        # end where the full iteration's do.
        whole = getattr(engine, method)(X)
        list(whole)
        for start in (0, 13, 25):
            head = getattr(engine, method)(X)
            for _ in range(start):
                next(head)
            carried = getattr(engine, method)(X, start=start, start_scores=head.raw_scores())
            rest = list(carried)
            assert len(rest) == 25 - start
            for a, b in zip(rest, full[start:]):
                np.testing.assert_array_equal(a, b)
            np.testing.assert_array_equal(carried.raw_scores(), whole.raw_scores())
        # remaining() hands over every step left at once: the arrays the steps yield, stacked.
        for start in (0, 13, 25):
            rest = getattr(engine, method)(X, start=start)
            if start < 25:
                np.testing.assert_array_equal(next(rest), full[start])
            stacked = rest.remaining()
            expected = full[start + 1:] if start < 25 else []
            assert stacked.shape == (len(expected),) + full[0].shape and stacked.dtype == full[0].dtype
            for a, b in zip(stacked, expected):
                np.testing.assert_array_equal(a, b)
            assert rest.remaining().shape[0] == 0
        outputs = whole.raw_scores().shape[1]
        with pytest.raises(ValueError, match=f"start_scores must have one row per row of X and {outputs} column"):
            getattr(engine, method)(X, start=3, start_scores=np.zeros((len(X) - 1, outputs)))


def test_verbose_prints_through_python(noisy):
    X, y = noisy
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        QuarvoRegressor(n_rounds=50, verbose=1, early_stopping=True, **PLAIN).fit(X, y)
        QuarvoRegressor(n_rounds=20, verbose=0, **PLAIN).fit(X, y)
    lines = out.getvalue().strip().splitlines()
    assert 1 <= len(lines) <= 11
    assert all(line.startswith("[QuarvoRegressor] round ") for line in lines)
    assert "validation loss" in lines[0] and "train loss" in lines[0]
    assert lines[-1].endswith("stopped early") or "round 50/50" in lines[-1]


@pytest.mark.parametrize("path", [PLAIN, {"refit_interval": 7}], ids=["plain", "resampled"])
def test_progress_reports_the_training_loss_of_the_rounds_built(noisy, path):
    # The fit rows' scores behind each report are those of the trees built
    # so far (the resampled fit brings them up to date only when read).
    X, y = noisy
    cfg = quarvo.QuarvoConfig()
    cfg.n_rounds = 40
    for name, value in path.items():
        setattr(cfg, name, value)
    reports = []
    engine = quarvo.CppQuarvoRegressor(cfg).fit(X, y, lambda *report: reports.append(report))
    assert [r[0] for r in reports] == list(range(4, 41, 4))
    for built, _, train_loss, *_ in reports:
        expected = 0.5 * np.mean((y - engine.predict_from_trees(X, built)) ** 2)
        assert train_loss == pytest.approx(expected, rel=1e-12)


def test_an_error_in_the_progress_callback_stops_the_fit(noisy):
    X, y = noisy

    def boom(*_):
        raise RuntimeError("progress failed")

    engine = quarvo.CppQuarvoRegressor()
    with pytest.raises(RuntimeError, match="progress failed"):
        engine.fit(X[:300], y[:300], boom)
    assert not engine.is_fitted()
