"""The estimators' 'auto' defaults: resolved at fit from the task and the row count."""

import numpy as np
import pytest

pytest.importorskip("sklearn")

import quarvo
from quarvo import QuarvoClassifier, QuarvoRegressor
from quarvo._defaults import (AUTO_PARAMS, FOLD_CHUNK, FOLD_PATIENCE, FOLD_TOL, FOLDS, HELD_OUT_MAX_ROUNDS,
                              SELECTION_MODEL_ROWS, auto_early_stopping, auto_patience, auto_values, refit_rounds,
                              rounds_from_folds)

PLAIN_SMALL = {"n_rounds": 1000, "learning_rate": 0.05, "max_depth": 3, "n_bins": 255, "newton_leaves": False}
PLAIN_MID = {"n_rounds": 2000, "learning_rate": 0.05, "max_depth": 6, "n_bins": 255, "newton_leaves": False}
PLAIN_LARGE = {"n_rounds": 3000, "learning_rate": 0.1, "max_depth": 6, "n_bins": 255, "newton_leaves": False}
CLASSIFIER_SMALL = {"n_rounds": 500, "learning_rate": 0.4, "max_depth": 3, "n_bins": 64, "newton_leaves": False}
CLASSIFIER = {"n_rounds": 1000, "learning_rate": 0.3, "max_depth": 3, "n_bins": 64, "newton_leaves": False}
MULTICLASS = {**CLASSIFIER, "learning_rate": 0.2, "newton_leaves": True}


@pytest.mark.parametrize(
    "rows, n_classes, expected",
    [
        # regression: plain boosting (d_geom_threshold = the 7 columns); deeper trees above 3000 rows,
        # a larger learning rate and more rounds (ended by early stopping) above 10,000
        (2, 0, {**PLAIN_SMALL, "d_geom_threshold": 7}),
        (3_000, 0, {**PLAIN_SMALL, "d_geom_threshold": 7}),
        (3_001, 0, {**PLAIN_MID, "d_geom_threshold": 7}),
        (10_000, 0, {**PLAIN_MID, "d_geom_threshold": 7}),
        (10_001, 0, {**PLAIN_LARGE, "d_geom_threshold": 7}),
        # classification keeps the engine's depth and bins; resampled, with fewer rounds at a larger rate, up
        # to 700 rows only
        (50, 2, {**CLASSIFIER_SMALL, "d_geom_threshold": 0}),
        (700, 2, {**CLASSIFIER_SMALL, "d_geom_threshold": 0}),
        (701, 2, {**CLASSIFIER, "d_geom_threshold": 7}),
        (500_000, 2, {**CLASSIFIER, "d_geom_threshold": 7}),
        (50, 3, {**CLASSIFIER_SMALL, "d_geom_threshold": 0}),
        # three or more classes above 700 rows: Newton leaves at 0.2
        (701, 3, {**MULTICLASS, "d_geom_threshold": 7}),
        (500_000, 10, {**MULTICLASS, "d_geom_threshold": 7}),
        (None, 0, {**PLAIN_SMALL, "d_geom_threshold": 7}),  # rows unknown (checking parameters only)
    ],
)
def test_auto_values_by_task_and_rows(rows, n_classes, expected):
    assert auto_values(rows, 7, n_classes) == expected
    assert set(expected) == set(AUTO_PARAMS)


@pytest.mark.parametrize(
    "rows, n_classes, expected",
    [
        # with the rounds given or early_stopping set, the rates and rounds measured with fixed rounds
        (500, 0, {**PLAIN_SMALL, "d_geom_threshold": 7}),
        (3_001, 0, {**PLAIN_MID, "d_geom_threshold": 7}),
        (500, 2, {**CLASSIFIER, "learning_rate": 0.2, "d_geom_threshold": 0}),
        (5_000, 3, {**CLASSIFIER, "learning_rate": 0.2, "d_geom_threshold": 7}),
    ],
)
def test_auto_values_when_the_rounds_are_not_the_default(rows, n_classes, expected):
    assert auto_values(rows, 7, n_classes, default_rounds=False) == expected


@pytest.mark.parametrize("n_classes, expected", [
    # rounds chosen by folds: plain boosting, the regressor at 0.05, the classifier at 0.3, Newton leaves at 0.2
    # for three classes or more (n_rounds a placeholder for the folds' choice)
    (0, {**PLAIN_SMALL, "d_geom_threshold": 7}),
    (2, {**CLASSIFIER, "d_geom_threshold": 7}),
    (3, {**MULTICLASS, "d_geom_threshold": 7}),
])
def test_auto_values_when_the_rounds_are_chosen_by_folds(n_classes, expected):
    assert auto_values(500, 7, n_classes, folds=True) == expected


@pytest.mark.parametrize("rows, rounds, stopping, regression, loss, fewest, expected", [
    (30, "auto", "auto", True, "squared_error", None, True),
    (700, "auto", "auto", True, None, None, True),
    (29, "auto", "auto", True, None, None, False),  # too few rows to hold a third out
    (701, "auto", "auto", True, None, None, False),  # a held-out tenth from here on
    (500, "auto", "auto", True, "poisson", None, False),  # the folds score squared error
    (500, 100, "auto", True, None, None, False), (500, "auto", False, True, None, None, False),  # rounds given
    (500, "auto", "auto", False, None, FOLDS, True),
    (500, "auto", "auto", False, None, FOLDS - 1, False),  # a class too rare to be in every fold
])
def test_which_fits_choose_their_rounds_by_folds(rows, rounds, stopping, regression, loss, fewest, expected):
    assert rounds_from_folds(rows, rounds, stopping, regression, loss, fewest) is expected


@pytest.mark.parametrize(
    "cls, rows, params, expected",
    [
        (QuarvoRegressor, 400, {}, {**PLAIN_SMALL, "d_geom_threshold": 4}),
        # the row cap decides, as for early stopping
        (QuarvoRegressor, 12_000, {"max_resample_n": 2_000}, {**PLAIN_SMALL, "d_geom_threshold": 4}),
        (QuarvoRegressor, 12_000, {"max_resample_n": 11_000}, {**PLAIN_LARGE, "d_geom_threshold": 4}),
        # explicit values stay as given; the others are resolved
        (QuarvoRegressor, 400, {"d_geom_threshold": 0, "learning_rate": 0.3},
         {"n_rounds": 1000, "max_depth": 3, "n_bins": 255}),
        (QuarvoClassifier, 400, {}, {**CLASSIFIER, "learning_rate": 0.2, "d_geom_threshold": 0}),
        (QuarvoClassifier, 800, {}, {**CLASSIFIER, "learning_rate": 0.2, "d_geom_threshold": 4}),
    ],
)
def test_fit_records_and_uses_the_resolved_values(cls, rows, params, expected):
    rng = np.random.default_rng(3)
    X = rng.normal(size=(rows, 4))
    y = X[:, 0] + X[:, 1] ** 2 > 0.5 if cls is QuarvoClassifier else X[:, 0] * X[:, 1] + X[:, 2]
    # Few rounds keep the test quick: n_rounds is then given, and left out of what 'auto' resolved.
    est = cls(n_rounds=3, early_stopping=False, **params).fit(X, y)
    # The regressor takes no leaf rule, and records none.
    expected = {k: v for k, v in expected.items()
                if k != "n_rounds" and not (k == "newton_leaves" and cls is QuarvoRegressor)}
    assert est.auto_params_ == {**expected, "n_iter_no_change": 30}
    # The model is the engine's with those values, to the bit.
    cfg = quarvo.QuarvoConfig()
    for name, value in {**params, **expected, "n_rounds": 3}.items():
        setattr(cfg, name, value)
    engine = (quarvo.CppQuarvoClassifier if cls is QuarvoClassifier else quarvo.CppQuarvoRegressor)(cfg)
    engine.fit(X, y.astype(np.float64))
    score = "decision_function" if cls is QuarvoClassifier else "predict"
    np.testing.assert_array_equal(getattr(est.engine_, score)(X), getattr(engine, score)(X))


@pytest.mark.parametrize(
    "rows, loss, expected",
    [
        (10_000, None, False), (10_001, None, True),  # the classifier
        (10_000, "squared_error", False), (10_001, "squared_error", True), (500, "auto", False),
        # the other losses stop early at every size with enough rows to hold some out
        (19, "poisson", False), (20, "poisson", True), (500, "gamma", True), (500, "quantile", True),
        (500, "huber", True), (500, "absolute_error", True), (500, "tweedie", True),
    ],
)
def test_auto_early_stopping_by_rows_and_loss(rows, loss, expected):
    assert auto_early_stopping(rows, loss) is expected


def test_losses_other_than_squared_error_stop_early_when_the_rounds_are_given(regression_data):
    X, y = regression_data
    counts = np.round(np.exp(y))
    est = QuarvoRegressor(loss="poisson", n_rounds=2000).fit(X, counts)
    assert est.validation_score_.size > 0 and est.n_iter_ < 2000
    assert QuarvoRegressor(loss="poisson", early_stopping=False, n_rounds=5).fit(X, counts).validation_score_.size == 0
    assert QuarvoRegressor(n_rounds=5).fit(X, y).validation_score_.size == 0  # squared error, 300 rows


@pytest.fixture
def larger_table():
    """Above the 700 rows from which the rounds are chosen on held-out rows."""
    rng = np.random.default_rng(8)
    X = rng.uniform(-1, 1, size=(1000, 5))
    return X, np.sin(3 * X[:, 0]) + X[:, 1] * X[:, 2] + 0.1 * rng.normal(size=1000)


def test_many_classes_take_newton_leaves_with_rounds_chosen_on_held_out_rows(larger_table):
    X, y = larger_table
    labels = np.digitize(y, np.quantile(y, [1 / 3, 2 / 3]))
    est = QuarvoClassifier(random_state=4).fit(X, labels)
    chosen = est.auto_params_
    assert chosen["newton_leaves"] is True and chosen["learning_rate"] == 0.2
    assert est.engine_.config.newton_leaves is True
    # Every value spelled out: the same model, to the bit.
    spelled = QuarvoClassifier(random_state=4, **chosen).fit(X, labels)
    np.testing.assert_array_equal(spelled.decision_function(X), est.decision_function(X))
    # The saved state keeps the leaf rule.
    again = quarvo.CppQuarvoClassifier()
    again.import_state(est.engine_.export_state())
    assert again.config.newton_leaves is True
    # Gradient means, the leaf rule of two classes and of given rounds, take many more rounds to their best.
    gradient = QuarvoClassifier(random_state=4, newton_leaves=False).fit(X, labels)
    assert gradient.auto_params_["n_rounds"] > 2 * chosen["n_rounds"]
    # Two classes keep gradient means.
    assert QuarvoClassifier(random_state=4).fit(X, labels == 1).auto_params_["newton_leaves"] is False


@pytest.mark.parametrize("cls, params", [
    (QuarvoRegressor, {}),
    (QuarvoRegressor, {"loss": "poisson"}),
    (QuarvoClassifier, {}),
    (QuarvoClassifier, {"max_resample_n": 750}),  # the rows after the cap are the ones held out and refit
    (QuarvoRegressor, {"max_resample_n": 200}),  # the regressor from 200 rows
])
def test_rounds_are_chosen_on_held_out_rows_then_refit_on_every_row(larger_table, cls, params):
    X, y = larger_table
    if cls is QuarvoClassifier:
        y = y > np.median(y)
    elif params.get("loss") == "poisson":
        y = np.round(np.exp(y))
    est = cls(random_state=4, **params).fit(X, y)
    chosen = est.auto_params_
    assert chosen["early_stopping"] is False
    taken = {name for name in AUTO_PARAMS if name in est.get_params()}
    assert set(chosen) == taken | {"early_stopping", "n_iter_no_change"}
    # The regressor's selection fit waits 50 rounds for an improvement on 1,000 rows (100 on up to 700), the
    # classifier's 30.
    regressor_patience = 100 if params.get("max_resample_n", 1000) <= 700 else 50
    assert chosen["n_iter_no_change"] == (regressor_patience if cls is QuarvoRegressor else 30)
    # The rounds are those a selection fit with early stopping keeps, times 1.1, rounded up.
    others = {k: v for k, v in chosen.items() if k not in ("n_rounds", "early_stopping")}
    selection = cls(random_state=4, n_rounds=HELD_OUT_MAX_ROUNDS, early_stopping=True, **others, **params).fit(X, y)
    assert chosen["n_rounds"] == est.n_iter_ == refit_rounds(selection.n_iter_) >= 1
    np.testing.assert_array_equal(est.validation_score_, selection.validation_score_)
    # Every 'auto' value spelled out gives the same model, to the bit.
    spelled = cls(random_state=4, **chosen, **params).fit(X, y)
    assert spelled.engine_.export_state() == est.engine_.export_state()
    assert spelled.validation_score_.size == 0


@pytest.mark.parametrize("cls, rows, cap", [
    (QuarvoRegressor, SELECTION_MODEL_ROWS + 1, 0),
    (QuarvoClassifier, SELECTION_MODEL_ROWS + 1, 0),
    (QuarvoRegressor, 5000, SELECTION_MODEL_ROWS + 1),  # the rows after the cap decide
])
def test_above_4000_rows_the_selection_fit_is_the_model(cls, rows, cap):
    rng = np.random.default_rng(11)
    X = rng.uniform(-1, 1, size=(rows, 4))
    y = np.sin(3 * X[:, 0]) + X[:, 1] * X[:, 2] + 0.3 * rng.normal(size=rows)
    if cls is QuarvoClassifier:
        y = y > 0
    # A large learning rate keeps the test quick; the rounds are still chosen.
    est = cls(random_state=2, learning_rate=0.5, max_resample_n=cap).fit(X, y)
    chosen = est.auto_params_
    assert chosen["early_stopping"] is True and chosen["n_rounds"] == HELD_OUT_MAX_ROUNDS
    assert 1 <= est.n_iter_ < HELD_OUT_MAX_ROUNDS and est.validation_score_.size > est.n_iter_
    # The model is the early-stopped fit with the chosen values spelled out, to the bit.
    spelled = cls(random_state=2, learning_rate=0.5, max_resample_n=cap, **chosen).fit(X, y)
    assert spelled.engine_.export_state() == est.engine_.export_state()


def test_up_to_4000_rows_after_the_cap_the_model_is_refit():
    rng = np.random.default_rng(12)
    X = rng.uniform(-1, 1, size=(5000, 3))
    y = X[:, 0] + X[:, 1] ** 2 + 0.3 * rng.normal(size=5000)
    est = QuarvoRegressor(random_state=2, learning_rate=0.5, max_resample_n=SELECTION_MODEL_ROWS).fit(X, y)
    assert est.auto_params_["early_stopping"] is False and est.n_iter_ == est.auto_params_["n_rounds"]


def test_the_rounds_stay_as_given_or_as_the_rows_decide_when_early_stopping_is_set(regression_data):
    X, y = regression_data
    assert QuarvoRegressor(n_rounds=7).fit(X, y).n_iter_ == 7
    fixed = QuarvoRegressor(early_stopping=False).fit(X, y)
    assert fixed.n_iter_ == 1000 and fixed.auto_params_["n_rounds"] == 1000
    stopped = QuarvoRegressor(early_stopping=True).fit(X, y)
    assert stopped.auto_params_["n_rounds"] == 1000 and stopped.n_iter_ < 1000
    assert "early_stopping" not in stopped.auto_params_ and stopped.auto_params_["n_iter_no_change"] == 30



def test_a_patience_given_is_used_in_the_selection_fit(larger_table):
    X, y = larger_table
    given = QuarvoRegressor(n_iter_no_change=3).fit(X, y)
    assert "n_iter_no_change" not in given.auto_params_
    selection = QuarvoRegressor(n_iter_no_change=3, n_rounds=HELD_OUT_MAX_ROUNDS, early_stopping=True).fit(X, y)
    assert given.n_iter_ == refit_rounds(selection.n_iter_)


@pytest.mark.parametrize("rows, cap", [(19, 0), (29, 0), (1000, 199)])  # the cap cutting the rows: no folds
def test_the_regressors_smallest_tables_keep_the_fixed_rounds(rows, cap):
    X = np.random.default_rng(9).normal(size=(rows, 2))
    est = QuarvoRegressor(max_resample_n=cap).fit(X, X[:, 0] + X[:, 1] ** 2)
    assert est.auto_params_["n_rounds"] == 1000 and est.auto_params_["early_stopping"] is False
    assert est.auto_params_["learning_rate"] == 0.05 and est.auto_params_["n_iter_no_change"] == 30
    assert est.n_iter_ == 1000 and est.validation_score_.size == 0


@pytest.mark.parametrize("rows, cap, rare", [(19, 0, False), (1000, 700, False), (700, 0, True)])
def test_the_classifiers_small_tables_keep_fixed_resampled_rounds(rows, cap, rare):
    """Where folds do not choose the rounds: too few rows, the cap cutting the rows, a class of fewer rows than
    folds."""
    X = np.random.default_rng(9).normal(size=(rows, 2))
    y = (X[:, 0] > 0).astype(int)
    if rare:
        y[:2] = 2
    # 500 fixed rounds at 0.4, resampling (the training set is rebuilt between rounds).
    clf = QuarvoClassifier(max_resample_n=cap).fit(X, y)
    assert clf.auto_params_ == {"n_rounds": 500, "learning_rate": 0.4, "max_depth": 3, "n_bins": 64,
                                "d_geom_threshold": 0, "newton_leaves": False, "early_stopping": False,
                                "n_iter_no_change": 30}
    assert clf.n_iter_ == 500 and clf.rho_trace_.size > 0


@pytest.mark.parametrize("rows, regression, held_out, expected", [
    (200, True, True, 100), (700, True, True, 100), (701, True, True, 50), (4_000, True, True, 50),
    (4_001, True, True, 100), (10_000, True, True, 100), (10_001, True, True, 30),  # the regressor's selection fit
    (5_000, True, False, 30),  # early stopping or the rounds given
    (5_000, False, True, 30), (500_000, False, False, 30),  # the classifier
])
def test_auto_patience(rows, regression, held_out, expected):
    assert auto_patience(rows, regression, held_out) == expected


def test_regressor_defaults_without_resampling_and_with_it_one_parameter_away(regression_data):
    X, y = regression_data
    plain = QuarvoRegressor(n_rounds=40).fit(X, y)
    assert plain.refit_trace_.size == 0 and plain.rho_trace_.size == 0  # the training set is never rebuilt
    resampled = QuarvoRegressor(n_rounds=40, d_geom_threshold=0).fit(X, y)
    assert resampled.rho_trace_.size > 0  # rebuilt (adaptive_y_weight records each rebuild)
    assert resampled.auto_params_ == {"learning_rate": 0.05, "max_depth": 3, "n_bins": 255, "early_stopping": False,
                                      "n_iter_no_change": 30}


def test_auto_is_refused_where_it_has_no_meaning(regression_data):
    X, y = regression_data
    with pytest.raises(TypeError, match="min_samples_leaf must be an int"):
        QuarvoRegressor(min_samples_leaf="auto").fit(X, y)


def _reference_fold_rounds(cls, X, y, w, chosen, patience, seed=42):
    """The rounds the folds choose, step by step: every fold fit once to the cap, its held-out rows scored
    after each round, the pooled loss read up to the first chunk's end where its lowest point is ``patience``
    rounds old."""
    from sklearn.model_selection import KFold, StratifiedKFold

    regression = cls is QuarvoRegressor
    splitter = (KFold if regression else StratifiedKFold)(FOLDS, shuffle=True, random_state=seed)
    params = {**chosen, "n_rounds": HELD_OUT_MAX_ROUNDS, "early_stopping": False}
    pooled = np.zeros(HELD_OUT_MAX_ROUNDS)
    for train, test in splitter.split(X, y):
        est = cls(**params).fit(X[train], y[train], sample_weight=w[train])
        stages = est.staged_predict(X[test]) if regression else est.staged_predict_proba(X[test])
        for r, p in enumerate(stages):
            loss = (p - y[test]) ** 2 if regression else -np.log(p[np.arange(len(test)), y[test]])
            pooled[r] += loss @ w[test]
    pooled /= w.sum()
    # The best round: the first whose loss is lower than the best before it by more than the tolerance.
    best, tol = 1, FOLD_TOL * pooled[0]
    for r in range(2, HELD_OUT_MAX_ROUNDS + 1):
        if pooled[r - 1] < pooled[best - 1] - tol:
            best = r
        if r % FOLD_CHUNK == 0 and r - best >= patience:
            break
    return best, pooled[:r]


@pytest.mark.parametrize("cls, classes, weighted, patience", [
    (QuarvoRegressor, 0, False, "auto"),
    (QuarvoRegressor, 0, True, "auto"),
    (QuarvoRegressor, 0, False, 7),  # a patience given ends the search
    (QuarvoClassifier, 2, False, "auto"),
    (QuarvoClassifier, 3, True, "auto"),  # Newton leaves at 0.2
])
def test_small_tables_choose_their_rounds_by_folds(cls, classes, weighted, patience):
    rng = np.random.default_rng(21)
    X = rng.uniform(-1, 1, size=(240, 4))
    signal = np.sin(3 * X[:, 0]) + X[:, 1] * X[:, 2]
    y = signal + 0.5 * rng.normal(size=240)
    if classes:
        y = np.digitize(y, np.quantile(y, np.linspace(0, 1, classes + 1)[1:-1]))
    w = rng.uniform(0.5, 2.0, size=240) if weighted else np.ones(240)
    # Two classes: plain boosting given, the side of the comparison with the rebuilt set that folds grow.
    plain = {"d_geom_threshold": 4} if classes == 2 else {}
    est = cls(n_iter_no_change=patience, **plain).fit(X, y, sample_weight=w if weighted else None)
    chosen = {**est.auto_params_, **plain}
    assert chosen["early_stopping"] is False and chosen["d_geom_threshold"] == 4  # plain boosting
    assert chosen["learning_rate"] == (0.05 if not classes else 0.3 if classes == 2 else 0.2)
    assert chosen.get("newton_leaves", False) is (classes >= 3)
    others = {k: v for k, v in chosen.items() if k not in ("n_rounds", "early_stopping", "n_iter_no_change")}
    best, pooled = _reference_fold_rounds(cls, X, y, w, others, FOLD_PATIENCE if patience == "auto" else patience)
    assert chosen["n_rounds"] == est.n_iter_ == refit_rounds(best)
    np.testing.assert_allclose(est.validation_score_, -pooled, rtol=1e-12)
    # The model is the plain fit of those values on every row, to the bit.
    spelled = cls(**chosen, **({} if patience == "auto" else {"n_iter_no_change": patience}))
    spelled.fit(X, y, sample_weight=w if weighted else None)
    assert spelled.engine_.export_state() == est.engine_.export_state()


def test_fits_that_keep_their_rounds_take_no_folds(larger_table):
    X, y = larger_table
    X, y = X[:400], y[:400]
    # Another loss keeps the held-out tenth; warm start adds rounds to the fit it continues.
    poisson = QuarvoRegressor(loss="poisson").fit(X, np.round(np.exp(y)))
    assert poisson.auto_params_["learning_rate"] == 0.05 and poisson.validation_score_.size > poisson.n_iter_ / 2
    # Resampling asked for: the training set is rebuilt between rounds, which folds cannot continue.
    resampled = QuarvoRegressor(d_geom_threshold=0).fit(X, y)
    assert resampled.rho_trace_.size > 0 and resampled.validation_score_.size > resampled.n_iter_ / 2
    classifier = QuarvoClassifier(d_geom_threshold=0).fit(X, y > np.median(y))
    assert classifier.auto_params_["n_rounds"] == 500 and classifier.rho_trace_.size > 0
    warm = QuarvoRegressor(n_rounds=5, warm_start=True).fit(X, y)
    warm.set_params(n_rounds=9).fit(X, y)
    assert warm.n_iter_ == 9 and warm.validation_score_.size == 0


def _two_class_table(seed, rows):
    rng = np.random.default_rng(seed)
    X = rng.uniform(-1, 1, size=(rows, 4))
    signal = np.sin(3 * X[:, 0]) + X[:, 1] * X[:, 2]
    return X, (signal > np.median(signal)).astype(np.int64)


def _reference_resampled_fold_loss(X, y, w, seed=42):
    """The rebuilt set's pooled held-out loss on the folds: a fit of 500 rounds at 0.4 per fold, scored after
    every round, read at the best round by the folds' tolerance."""
    from sklearn.model_selection import StratifiedKFold

    pooled = np.zeros(500)
    for train, test in StratifiedKFold(FOLDS, shuffle=True, random_state=seed).split(X, y):
        est = QuarvoClassifier(d_geom_threshold=0, learning_rate=0.4, n_rounds=500, early_stopping=False)
        est.fit(X[train], y[train], sample_weight=w[train])
        for r, p in enumerate(est.staged_predict_proba(X[test])):
            pooled[r] += -np.log(p[np.arange(len(test)), y[test]]) @ w[test]
    pooled /= w.sum()
    best = 1
    for r in range(2, 501):
        if pooled[r - 1] < pooled[best - 1] - FOLD_TOL * pooled[0]:
            best = r
    return pooled[best - 1]


@pytest.mark.parametrize("rows, seed, weighted, kept", [
    (240, 0, False, "plain"),  # rounds chosen by folds
    (240, 3, False, "resampled"),
    (240, 3, True, None),
    (1500, 0, False, "plain"),  # rounds chosen on held-out rows, then a refit on every row
    (1500, 1, False, "resampled"),
    (1500, 1, True, None),
])
def test_two_classes_keep_plain_boosting_or_the_rebuilt_set_by_held_out_loss(rows, seed, weighted, kept):
    X, y = _two_class_table(seed, rows)
    w = np.random.default_rng(seed + 100).uniform(0.5, 2.0, size=rows) if weighted else np.ones(rows)
    fit_weights = w if weighted else None
    est = QuarvoClassifier().fit(X, y, sample_weight=fit_weights)
    losses = est.resampling_losses_
    if rows <= 700:
        plain_params = {"learning_rate": 0.3, "max_depth": 3, "n_bins": 64, "d_geom_threshold": 4,
                        "newton_leaves": False}
        best, pooled = _reference_fold_rounds(QuarvoClassifier, X, y, w, plain_params, FOLD_PATIENCE)
        expected = {"plain": pooled[best - 1], "resampled": _reference_resampled_fold_loss(X, y, w)}
    else:  # the two selection fits, on the same held-out rows
        expected = {side: -np.max(QuarvoClassifier(n_rounds=3000, early_stopping=True, n_iter_no_change=30,
                                                   learning_rate=rate, d_geom_threshold=d)
                                  .fit(X, y, sample_weight=fit_weights).validation_score_)
                    for side, rate, d in (("plain", 0.3, 4), ("resampled", 0.2, 0))}
    assert set(losses) == {"plain", "resampled"}
    for side in losses:
        assert losses[side] == pytest.approx(expected[side], rel=1e-12)
    side = "resampled" if losses["resampled"] < losses["plain"] else "plain"
    assert kept is None or side == kept
    chosen = est.auto_params_
    assert chosen["d_geom_threshold"] == (0 if side == "resampled" else 4)
    assert chosen["learning_rate"] == (0.3 if side == "plain" else 0.4 if rows <= 700 else 0.2)
    assert (est.rho_trace_.size > 0) is (side == "resampled")
    # The values spelled out fit the same model, to the bit.
    spelled = QuarvoClassifier(**chosen).fit(X, y, sample_weight=fit_weights)
    assert spelled.engine_.export_state() == est.engine_.export_state()


@pytest.mark.parametrize("rows, classes, params", [
    (1500, 3, {}),  # three classes: plain boosting with Newton leaves
    (4001, 2, {}),  # above 4,000 rows, where the selection fit is the model
    (1500, 2, {"d_geom_threshold": 4}),  # given
    (1500, 2, {"n_rounds": 50}),  # the rounds given
    (1500, 2, {"max_resample_n": 500}),  # the cap leaves 500 rows and no folds: fixed resampled rounds
    (1500, 2, {"warm_start": True}),  # a warm start continues plain boosting only
])
def test_where_the_held_out_rows_do_not_decide_the_resampling(rows, classes, params):
    rng = np.random.default_rng(5)
    X = rng.uniform(-1, 1, size=(rows, 4))
    signal = np.sin(3 * X[:, 0]) + X[:, 1] * X[:, 2]
    y = np.digitize(signal, np.quantile(signal, np.linspace(0, 1, classes + 1)[1:-1]))
    est = QuarvoClassifier(**params).fit(X, y)
    assert est.resampling_losses_ is None
    if "d_geom_threshold" not in params:
        assert est.auto_params_["d_geom_threshold"] == (0 if "max_resample_n" in params else 4)
    if params.get("warm_start"):
        est.set_params(n_rounds=est.n_iter_ + 5).fit(X, y)  # the continuation the plain fit allows
        assert est.n_iter_ == est.n_rounds


def test_a_refit_that_does_not_compare_forgets_the_last_comparison():
    compared = QuarvoClassifier().fit(*_two_class_table(0, 240))
    assert compared.resampling_losses_ is not None
    compared.set_params(n_rounds=20).fit(*_two_class_table(0, 240))
    assert compared.resampling_losses_ is None


@pytest.mark.parametrize("cls, weighted", [(QuarvoRegressor, False), (QuarvoRegressor, True), (QuarvoClassifier, False)])
def test_longer_fold_steps_read_the_curve_of_100_round_steps(monkeypatch, cls, weighted):
    # Past 600 rounds the folds grow more rounds per warm start but look at the pooled loss every 100 rounds:
    # the rounds, the curve and the model are those of 100-round steps, to the bit.
    rng = np.random.default_rng(4)
    X = rng.uniform(-1, 1, size=(600, 3))
    y = np.sin(2 * X[:, 0]) + X[:, 1] * X[:, 2] + 0.05 * rng.normal(size=600)
    params = {"learning_rate": 0.02}  # slow enough to search long
    if cls is QuarvoClassifier:
        y = (y > np.median(y)).astype(np.int64)
        params = {"d_geom_threshold": 3, "learning_rate": 0.05}  # plain folds
    w = rng.uniform(0.5, 2.0, size=600) if weighted else None
    grown = cls(**params).fit(X, y, sample_weight=w)
    assert grown.n_iter_ > 900  # the search went past the 100-round steps
    monkeypatch.setattr(quarvo._sklearn, "fold_chunk", lambda rounds: FOLD_CHUNK)
    stepped = cls(**params).fit(X, y, sample_weight=w)
    assert grown.auto_params_ == stepped.auto_params_
    assert grown.validation_score_.tobytes() == stepped.validation_score_.tobytes()
    assert grown.engine_.export_state() == stepped.engine_.export_state()
