import pickle
import warnings

import numpy as np
import pytest

pytest.importorskip("sklearn")
pd = pytest.importorskip("pandas")
sparse = pytest.importorskip("scipy.sparse")

from sklearn.base import clone

from quarvo import QuarvoClassifier, QuarvoRegressor
from quarvo._categorical import apply_categories

# Plain boosting on the rows themselves: the resampler is not what is tested here.
FAST = {"n_rounds": 30, "d_geom_threshold": 100}

# The codes each column must get: category order for "size", sorted values otherwise.
CODES = {
    "size": {"small": 0, "medium": 1, "large": 2},
    "city": {"Bergen": 0, "Bodo": 1, "Oslo": 2, "Tromso": 3},
    "grade": {"a": 0, "b": 1, "c": 2},
    "floor": {-1: 0, 3: 1, 10: 2},
}
COLUMNS = ["size", "city", "grade", "price", "floor"]


@pytest.fixture
def shop():
    """A category, an object, a string, a float and an int column; the target uses all."""
    rng = np.random.default_rng(7)
    n = 240
    X = pd.DataFrame({
        "size": pd.Categorical(rng.choice(["small", "medium", "large"], n), categories=["small", "medium", "large"]),
        "city": pd.Series(rng.choice(["Oslo", "Bergen", "Tromso", "Bodo"], n), dtype=object),
        "grade": pd.Series(rng.choice(["b", "a", "c"], n), dtype="string"),
        "price": rng.normal(size=n),
        "floor": rng.choice([3, -1, 10], n),
    })
    city_effect = X["city"].map({"Oslo": 2.0, "Bergen": -1.0, "Tromso": 1.0, "Bodo": -2.0}).to_numpy()
    y = 1.5 * X["size"].cat.codes.to_numpy() + city_effect + (X["grade"] == "c").to_numpy() + X["price"].to_numpy()
    return X, y


def hand_coded(X, columns):
    out = X.copy()
    for c in columns:
        out[c] = X[c].astype(object).map(CODES[c]).astype(np.float64)
    return out


def target_for(est, y):
    return y if isinstance(est, QuarvoRegressor) else np.where(y > np.median(y), "high", "low")


def assert_categories(est, columns):
    assert list(est.is_categorical_) == [c in columns for c in COLUMNS]
    for c, cats in zip(COLUMNS, est.categories_):
        expected = sorted(CODES[c], key=CODES[c].get) if c in columns else None
        assert (cats is None) if expected is None else list(cats) == expected, c


@pytest.mark.parametrize("est", [QuarvoRegressor(**FAST), QuarvoClassifier(**FAST)], ids=["reg", "clf"])
def test_text_columns_are_coded_in_category_order(shop, est):
    X, y = shop
    dtypes = X.dtypes.copy()
    y = target_for(est, y)
    model = clone(est).fit(X, y)
    assert_categories(model, ["size", "city", "grade"])
    assert list(model.feature_names_in_) == COLUMNS
    # The engine sees exactly the hand-made codes (numeric columns listed as
    # categorical are coded by their sorted values: the same codes).
    coded = hand_coded(X, ["size", "city", "grade"])
    reference = clone(est).set_params(categorical_features=["size", "city", "grade"]).fit(coded, y)
    np.testing.assert_array_equal(model.predict(X), reference.predict(coded))
    if isinstance(est, QuarvoClassifier):
        np.testing.assert_array_equal(model.predict_proba(X), reference.predict_proba(coded))
    pd.testing.assert_series_equal(X.dtypes, dtypes)  # the caller's frame is not converted in place


@pytest.mark.parametrize(
    "selection, columns",
    [
        ("from_dtype", ["size", "city", "grade"]),
        (["size", "city", "grade"], ["size", "city", "grade"]),
        ([2, 0, 1, 1], ["size", "city", "grade"]),
        ([True, True, True, False, False], ["size", "city", "grade"]),
        (np.array([True, True, True, False, True]), ["size", "city", "grade", "floor"]),
        (["grade", "city", "size", "floor"], ["size", "city", "grade", "floor"]),
    ],
    ids=["from_dtype", "names", "indices", "mask", "numpy-mask", "numeric-listed"],
)
def test_every_form_of_categorical_features_selects_its_columns(shop, selection, columns):
    X, y = shop
    model = QuarvoRegressor(categorical_features=selection, **FAST).fit(X, y)
    assert_categories(model, columns)
    reference = QuarvoRegressor(categorical_features=columns, **FAST).fit(hand_coded(X, columns), y)
    np.testing.assert_array_equal(model.predict(X), reference.predict(hand_coded(X, columns)))


def test_arrays_use_indices_and_sorted_values(shop):
    X, y = shop
    as_text = X.assign(size=X["size"].astype(object))  # sorted order: large, medium, small
    from_frame = QuarvoRegressor(**FAST).fit(as_text, y)
    rows = X.to_numpy(dtype=object)
    from_array = QuarvoRegressor(categorical_features=[0, 1, 2], **FAST).fit(rows, y)
    assert list(from_array.categories_[0]) == ["large", "medium", "small"]
    np.testing.assert_array_equal(from_array.predict(rows), from_frame.predict(as_text))
    # 'from_dtype' finds nothing in an array: text is then refused like any non-number.
    with pytest.raises(ValueError, match="could not convert string to float"):
        QuarvoRegressor(**FAST).fit(rows, y)


def test_prediction_maps_values_not_codes(shop):
    X, y = shop
    model = QuarvoRegressor(**FAST).fit(X, y)
    expected = model.predict(X)
    variants = {
        "reordered categories": X.assign(size=X["size"].cat.reorder_categories(["large", "small", "medium"])),
        "extra unused category": X.assign(size=X["size"].cat.add_categories(["huge"])),
        "category instead of text": X.assign(city=X["city"].astype("category"), grade=X["grade"].astype("category")),
        "text instead of category": X.assign(size=X["size"].astype(str)),
        "pandas string instead of object": X.assign(city=X["city"].astype("string")),
    }
    for name, variant in variants.items():
        np.testing.assert_array_equal(model.predict(variant), expected, err_msg=name)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)  # "X does not have valid feature names"
        np.testing.assert_array_equal(model.predict(X.to_numpy(dtype=object)), expected)


def test_unseen_and_missing_values_are_coded_as_nan(shop):
    X, y = shop
    model = QuarvoRegressor(categorical_features=["size", "city", "grade", "floor"], **FAST).fit(X, y)
    new = pd.DataFrame({
        "size": pd.Categorical(["large", None, "huge", "small"], categories=["huge", "large", "small"]),
        "city": pd.Series(["Oslo", None, np.nan, 2.0], dtype=object),
        "grade": pd.Series(["c", pd.NA, "A", "a"], dtype="string"),
        "price": [0.5, 0.0, 1.0, 2.0],
        "floor": [10.0, np.nan, 4.0, -1.0],
    })
    coded = apply_categories(new, model.categories_, "QuarvoRegressor").to_numpy(dtype=np.float64)
    nan = np.nan
    expected = np.array([
        [2, 2, 2, 0.5, 2],
        [nan, nan, nan, 0.0, nan],
        [nan, nan, nan, 1.0, nan],
        [0, nan, 0, 2.0, 0],
    ])
    np.testing.assert_array_equal(coded, expected)
    assert new["size"].dtype == "category" and new["city"].iloc[0] == "Oslo"


@pytest.mark.parametrize("where", ["unseen at predict", "missing at predict", "missing at fit"])
def test_unseen_or_missing_category_gives_a_finite_prediction(shop, where):
    X, y = shop
    if where == "missing at fit":
        X = X.assign(city=X["city"].where(np.arange(len(X)) % 7 != 0, None))
    model = QuarvoRegressor(**FAST).fit(X, y)
    new = X.head(4).copy()
    new["city"] = ["Paris", "Oslo", "Lima", "Bodo"] if where == "unseen at predict" else [None, "Oslo", np.nan, "Bodo"]
    assert np.isfinite(model.predict(new)).all()


def test_pickle_keeps_the_mapping(shop):
    X, y = shop
    model = QuarvoClassifier(**FAST).fit(X, target_for(QuarvoClassifier(), y))
    loaded = pickle.loads(pickle.dumps(model))
    assert_categories(loaded, ["size", "city", "grade"])
    shuffled = X.assign(size=X["size"].cat.reorder_categories(["medium", "large", "small"]))
    np.testing.assert_array_equal(loaded.predict_proba(shuffled), model.predict_proba(X))


def test_model_pickled_before_categorical_columns_still_loads(regression_data):
    X, y = regression_data
    model = QuarvoRegressor(**FAST).fit(X, y)
    state = model.__getstate__()
    for name in ("categorical_features", "categories_", "is_categorical_"):
        del state[name]
    old = QuarvoRegressor.__new__(QuarvoRegressor)
    old.__setstate__(state)
    assert old.get_params() == model.get_params()
    np.testing.assert_array_equal(old.predict(X), model.predict(X))


def test_every_category_can_be_told_apart():
    # Effects out of code order, three categories: only a bin per category lets
    # the trees give each its own value.
    X = pd.DataFrame({"colour": pd.Series(["red", "green", "blue"] * 40, dtype=object)})
    effect = {"red": 1.0, "green": -2.0, "blue": 0.5}
    y = X["colour"].map(effect).to_numpy()
    model = QuarvoRegressor(n_rounds=50, learning_rate=0.2, d_geom_threshold=100, min_samples_leaf=1).fit(X, y)
    np.testing.assert_allclose(model.predict(X), y, atol=1e-3)


def test_more_categories_than_bins_are_accepted():
    rng = np.random.default_rng(2)
    codes = rng.integers(0, 300, size=900)
    X = pd.DataFrame({"id": pd.Series([f"c{c:03d}" for c in codes], dtype=object), "x": rng.normal(size=900)})
    y = np.sin(codes / 20.0) + X["x"].to_numpy()
    model = QuarvoRegressor(**FAST).fit(X, y)
    assert len(model.categories_[0]) == len(np.unique(codes)) > 256
    assert model.score(X, y) > 0.5


_frame = pd.DataFrame({
    "size": pd.Categorical(["small", "large"] * 5),
    "grade": pd.array(["a", "b"] * 5, dtype="string"),
    "price": np.arange(10.0),
})
_y = np.arange(10.0)


@pytest.mark.parametrize(
    "selection, X, message",
    [
        ("size", _frame, r"categorical_features must be 'from_dtype', None, or a list .*got 'size'"),
        (3, _frame, r"categorical_features must be 'from_dtype'.*got 3"),
        ([0, "size"], _frame, r"categorical_features must be 'from_dtype'.*got \[0, 'size'\]"),
        ([1.0], _frame, r"categorical_features must be 'from_dtype'.*got \[1.0\]"),
        ([True, 1, 2], _frame, r"categorical_features must be 'from_dtype'"),
        (["size", "colour", "weight"], _frame, r"names columns that X does not have: 'colour', 'weight'\.$"),
        ([0, 3, -1], _frame, r"column indices outside \[0, 2\]: 3, -1\.$"),
        ([True, False], _frame, r"one entry per column: got 2 entries for 3 columns\.$"),
        (["size"], _frame.to_numpy(), r"column names, which need X to be a pandas DataFrame"),
        ([0], sparse.csr_matrix(np.eye(10)), r"Categorical columns need dense X"),
        (None, _frame, r"Column 'size' holds text but is not listed in categorical_features"),
        (["size"], _frame, r"Column 'grade' holds text but is not listed in categorical_features"),
        ("from_dtype", pd.DataFrame({"mixed": pd.Series([1, "a"] * 5, dtype=object)}),
         r"Categorical column 'mixed' mixes values that cannot be sorted \(int, str\)"),
    ],
)
def test_categorical_features_refusals(selection, X, message):
    for est in (QuarvoRegressor(categorical_features=selection, **FAST),
                QuarvoClassifier(categorical_features=selection, **FAST)):
        with pytest.raises(ValueError, match=message):
            est.fit(X, _y > 4)
        assert not hasattr(est, "categories_") and not hasattr(est, "engine_")


def test_prediction_refuses_other_column_counts(shop):
    X, y = shop
    model = QuarvoRegressor(**FAST).fit(X, y)
    with pytest.raises(ValueError, match="X has 4 features, but QuarvoRegressor is expecting 5"):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", UserWarning)
            model.predict(X.iloc[:, :4].to_numpy(dtype=object))
    with pytest.raises(ValueError, match="feature names should match"):
        model.predict(X[["city", "size", "grade", "price", "floor"]])


# ------------------------------------------------------------ native set splits
def levels_table(n_levels, n=3000, seed=4):
    """One unordered categorical column (random effects per level) and one numeric column."""
    rng = np.random.default_rng(seed)
    codes = rng.integers(0, n_levels, size=n)
    effect = rng.normal(size=n_levels)
    X = pd.DataFrame({"level": pd.Categorical(codes, categories=range(n_levels)), "x": rng.normal(size=n)})
    y = effect[codes] + np.sin(X["x"].to_numpy()) + 0.3 * rng.normal(size=n)
    return X, y


def held_out_rmse(model, X, y):
    cut = len(y) * 3 // 4
    model.fit(X.iloc[:cut], y[:cut])
    return float(np.sqrt(np.mean((model.predict(X.iloc[cut:]) - y[cut:]) ** 2)))


@pytest.mark.parametrize("n_levels, n_bins", [(40, 255), (600, 255), (300, 16)],
                         ids=["few levels", "more levels than bins", "grouped into 16 bins"])
def test_sets_of_categories_beat_ordinal_codes(n_levels, n_bins):
    X, y = levels_table(n_levels)
    params = {"n_rounds": 200, "learning_rate": 0.1, "n_bins": n_bins, "random_state": 0}
    native = held_out_rmse(QuarvoRegressor(**params), X, y)
    coded = X.assign(level=X["level"].cat.codes.astype(float))
    ordinal = held_out_rmse(QuarvoRegressor(categorical_features=None, **params), coded, y)
    assert native < 0.9 * ordinal, (native, ordinal)


def test_trees_split_by_sets_and_say_so(shop):
    X, y = shop
    model = QuarvoRegressor(**FAST).fit(X, y)
    table = model.trees_to_dataframe()
    on_sets = table[table["categories"].notna()]
    assert len(on_sets) > 0 and on_sets["threshold"].isna().all()
    assert set(on_sets["feature"]) <= {"size", "city", "grade"}
    for _, node in on_sets.iterrows():
        assert set(node["categories"]) <= set(model.categories_[node["feature_index"]])


def test_staged_predictions_and_interaction_sets_with_categories(shop):
    X, y = shop
    model = QuarvoRegressor(**FAST).fit(X, y)
    *_, last = model.staged_predict(X)
    np.testing.assert_array_equal(last, model.predict(X))
    # An interaction set holding the categorical columns only: no path mixes them with the others.
    constrained = QuarvoRegressor(interaction_cst=[["size", "city", "grade"], ["price", "floor"]], **FAST).fit(X, y)
    table = constrained.trees_to_dataframe()
    assert table["categories"].notna().any()
    groups = {"size": 0, "city": 0, "grade": 0, "price": 1, "floor": 1}
    for _, tree in table.groupby("tree"):
        nodes = tree.set_index("node")
        for node, row in nodes.iterrows():
            for child in (row["left"], row["right"]):
                if child >= 0 and nodes.loc[child, "left"] >= 0:
                    assert groups[nodes.loc[child, "feature"]] == groups[row["feature"]]


def test_unseen_and_missing_categories_follow_the_missing_direction(shop):
    X, y = shop
    train = X[X["city"] != "Bodo"]
    model = QuarvoRegressor(**FAST).fit(train, y[X["city"] != "Bodo"])
    unseen = model.predict(X.assign(city="Bodo"))  # a category fit never saw
    missing = model.predict(X.assign(city=np.nan))
    np.testing.assert_array_equal(unseen, missing)
    # The engine alone: codes beyond any seen, fractions and negatives go where NaN goes.
    engine = model.engine_
    coded = apply_categories(X, model.categories_, "test").astype(np.float64)
    j = list(X.columns).index("city")
    reference = engine.predict(np.where(np.arange(coded.shape[1]) == j, np.nan, coded))
    for value in (3.0, 1000.0, 1.5, -1.0):
        np.testing.assert_array_equal(engine.predict(np.where(np.arange(coded.shape[1]) == j, value, coded)),
                                      reference, err_msg=str(value))


def test_categorical_model_is_the_same_at_every_thread_count():
    X, y = levels_table(300, n=4000)
    X.loc[::7, "level"] = np.nan
    models = [QuarvoRegressor(n_rounds=40, n_jobs=n_jobs, random_state=0).fit(X, y) for n_jobs in (1, 2, 3)]
    reference = models[0].trees_to_dataframe()
    assert reference["categories"].notna().any()
    for model in models[1:]:
        pd.testing.assert_frame_equal(model.trees_to_dataframe(), reference)
        np.testing.assert_array_equal(model.predict(X), models[0].predict(X))


def test_categorical_model_survives_pickle_and_the_model_file(shop, tmp_path):
    X, y = shop
    model = QuarvoClassifier(**FAST).fit(X, target_for(QuarvoClassifier(), y))
    again = pickle.loads(pickle.dumps(model))
    np.testing.assert_array_equal(again.predict_proba(X), model.predict_proba(X))
    model.save_model(tmp_path / "model.json")
    loaded = QuarvoClassifier.load_model(tmp_path / "model.json")
    assert loaded.engine_.export_state() == model.engine_.export_state()


def test_resampling_cuts_categories_as_codes(shop):
    # The resampler treats every column as numbers: asked for explicitly, the
    # categorical columns are handed over as ordinal codes.
    X, y = shop
    model = QuarvoRegressor(n_rounds=20, d_geom_threshold=0).fit(X, y)
    assert model.engine_.config.categorical_features == []
    assert model.trees_to_dataframe()["categories"].isna().all()
    assert QuarvoRegressor(n_rounds=20).fit(X, y).engine_.config.categorical_features == [0, 1, 2]


def _encoder_codes(values, categories):
    """The codes scikit-learn's OrdinalEncoder gives ``values`` under ``categories`` (unknown and missing
    values NaN): the plain version the estimators' dict lookup is checked against."""
    from sklearn.preprocessing import OrdinalEncoder

    if len(categories) == 0:
        return np.full(len(values), np.nan)
    encoder = OrdinalEncoder(categories=[np.asarray(categories, dtype=object)], dtype=np.float64,
                             handle_unknown="use_encoded_value", unknown_value=np.nan,
                             encoded_missing_value=np.nan).fit(np.array([[np.nan]], dtype=object))
    values = np.array(values, dtype=object)
    values[np.asarray(pd.isna(values), dtype=bool)] = np.nan
    return encoder.transform(values.reshape(-1, 1))[:, 0]


@pytest.mark.parametrize("values, categories", [
    (["b", "a", "zz", None, np.nan, "c", pd.NA], np.array(["a", "b", "c"], dtype=object)),  # text, unknown, missing
    ([3, 1.0, np.int64(2), 7, np.nan, True], np.array([1, 2, 3])),  # numbers equal across types; True is 1
    ([0.5, -0.0, 0.0, float("inf"), np.nan], np.array([-1.0, 0.0, 0.5, np.inf])),
    ([pd.Timestamp("2020-01-02"), pd.NaT, pd.Timestamp("2021-01-01")],
     np.array([pd.Timestamp("2020-01-02")], dtype=object)),
    (["a"], np.array([], dtype=object)),  # no categories: every value unknown
])
def test_codes_are_the_ordinal_encoders(values, categories):
    from quarvo._categorical import _encode

    np.testing.assert_array_equal(_encode(np.array(values, dtype=object), categories),
                                  _encoder_codes(values, categories))


def test_a_category_column_mixing_kinds_is_coded_in_its_own_order():
    # (The encoder refused to compare a number with a text; the column's own order needs no comparison.)
    from quarvo._categorical import _encode

    np.testing.assert_array_equal(_encode(np.array(["x", 1, None, 2], dtype=object), np.array([1, "x"], dtype=object)),
                                  [1.0, 0.0, np.nan, np.nan])
    X = pd.DataFrame({"c": pd.Categorical(["x", 1, "x", 1] * 10, categories=[1, "x"]), "v": np.arange(40.0)})
    y = np.where(X["c"].astype(str) == "x", 1.0, 0.0) + 0.01 * np.arange(40)
    model = QuarvoRegressor(n_rounds=20, min_samples_leaf=2).fit(X, y)
    assert np.abs(model.predict(X) - y).max() < 0.3
