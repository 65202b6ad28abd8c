"""Model.deserialize: a model read back from its package text."""

import json

import numpy as np
import pytest

from veltrane import _core

RNG = np.random.default_rng(23)
X = RNG.normal(size=(240, 4))
X[:, 3] = (X[:, 3] > 0.2).astype(np.float64)  # a binary feature
CLASSES = np.where(X[:, 0] - X[:, 2] > 0.3, 2, np.where(X[:, 1] > 0, 1, 0)).astype(np.int64)
TWO_CLASSES = (X[:, 0] + X[:, 3] > 0.4).astype(np.int64)
VALUES = X[:, 0] * 3.0 + X[:, 1] - 2.0 * X[:, 3]

X_MISSING = X.copy()
X_MISSING[RNG.random(X.shape) < 0.15] = np.nan

FRESH = RNG.normal(size=(60, 4)) * 1.5
FRESH[:, 3] = (FRESH[:, 3] > 0).astype(np.float64)
FRESH_MISSING = FRESH.copy()
FRESH_MISSING[RNG.random(FRESH.shape) < 0.2] = np.nan
WEIGHTS = RNG.uniform(0.5, 2.0, size=len(X))

ROUND_TRIPS = [
    pytest.param(X, CLASSES, {}, id="dt-classification"),
    pytest.param(X, CLASSES, {"criterion": "entropy", "canaries": 0}, id="dt-entropy-no-canaries"),
    pytest.param(X, VALUES, {}, id="dt-regression"),
    pytest.param(X, VALUES, {"criterion": "median", "max_depth": 5}, id="dt-median"),
    pytest.param(X, CLASSES, {"split_strategy": "oblique"}, id="dt-oblique-classification"),
    pytest.param(X, VALUES, {"split_strategy": "oblique"}, id="dt-oblique-regression"),
    pytest.param(X, CLASSES, {"tree_type": "id3", "max_depth": 3}, id="id3"),
    pytest.param(X, CLASSES, {"tree_type": "c45", "max_depth": 3}, id="c45"),
    pytest.param(X, CLASSES, {"tree_type": "oblivious", "max_depth": 3}, id="oblivious-classification"),
    pytest.param(X, VALUES, {"tree_type": "oblivious", "max_depth": 4}, id="oblivious-regression"),
    pytest.param(X, VALUES, {"tree_type": "randomized", "seed": 5}, id="randomized"),
    pytest.param(X, CLASSES, {"builder": "lookahead", "max_depth": 3}, id="lookahead"),
    pytest.param(X, CLASSES, {"sample_weight": WEIGHTS}, id="weighted-classification"),
    pytest.param(X, VALUES, {"sample_weight": WEIGHTS, "min_samples_leaf": 4}, id="weighted-regression"),
    pytest.param(X_MISSING, CLASSES, {}, id="missing-classification"),
    pytest.param(X_MISSING, VALUES, {"missing_value_strategy": "optimal"}, id="missing-regression"),
    pytest.param(X, CLASSES, {"algorithm": "rf", "n_trees": 6, "seed": 3}, id="rf-classification"),
    pytest.param(X_MISSING, VALUES, {"algorithm": "rf", "n_trees": 6, "compute_oob": True}, id="rf-regression"),
    pytest.param(X, CLASSES, {"algorithm": "rf", "n_trees": 4, "tree_type": "oblivious", "max_depth": 3},
                 id="rf-oblivious"),
    pytest.param(X, TWO_CLASSES, {"algorithm": "gbm", "n_trees": 12}, id="gbm-classification"),
    pytest.param(X_MISSING, VALUES, {"algorithm": "gbm", "n_trees": 12, "learning_rate": 0.3}, id="gbm-regression"),
    pytest.param(X, VALUES, {"algorithm": "gbm", "n_trees": 8, "tree_type": "oblivious", "max_depth": 3},
                 id="gbm-oblivious"),
]


def same_bits(a, b):
    a = np.asarray(a, dtype=np.float64)
    b = np.asarray(b, dtype=np.float64)
    return a.shape == b.shape and np.array_equal(a.view(np.uint64), b.view(np.uint64))


@pytest.mark.parametrize("x, y, kwargs", ROUND_TRIPS)
def test_a_model_read_back_predicts_and_writes_as_it_was_written(x, y, kwargs):
    model = _core.train(x, y, **kwargs)
    text = model.serialize()
    again = _core.Model.deserialize(text)
    assert type(again) is _core.Model
    assert again.serialize() == text
    assert _core.Model.deserialize(model.serialize(pretty=True)).serialize() == text
    # The training rows without their missing values, and fresh rows.
    for rows in (X, FRESH):
        assert same_bits(again.predict(rows), model.predict(rows))
        if again.task == "classification":
            assert same_bits(again.predict_proba(rows), model.predict_proba(rows))
    for name in ("algorithm", "task", "tree_type", "criterion", "tree_count", "seed", "max_depth",
                 "min_samples_leaf", "min_samples_split", "n_trees", "canaries", "learning_rate", "oob_score",
                 "compute_oob", "bootstrap", "used_feature_indices"):
        assert getattr(again, name) == getattr(model, name), name
    assert same_bits(again.feature_importances_, model.feature_importances_)
    assert again.tree_structure(0) == model.tree_structure(0)


@pytest.mark.parametrize("x, y, kwargs", ROUND_TRIPS)
def test_missing_values_read_back_as_the_package_keeps_them(x, y, kwargs):
    # The package keeps no missing-value direction of an axis split and no value of a regression
    # split node: a missing value read back stops at the first axis split that tests it, where a
    # classifier answers with the node's class counts and a regression tree with the mean of the
    # values its leaves below hold, weighted by their training rows. A classifier
    # trained without missing values stops there too, so it predicts as before; every model read
    # back predicts the same on every later read. (A boosted classifier sums regression stages.)
    model = _core.train(x, y, **kwargs)
    again = _core.Model.deserialize(model.serialize())
    third = _core.Model.deserialize(again.serialize())
    assert same_bits(third.predict(FRESH_MISSING), again.predict(FRESH_MISSING))
    if model.task == "classification" and model.algorithm != "gbm" and x is X:
        assert same_bits(again.predict(FRESH_MISSING), model.predict(FRESH_MISSING))
        assert same_bits(again.predict_proba(FRESH_MISSING), model.predict_proba(FRESH_MISSING))


# A row that stops at a regression split read back answers the mean of the training targets that
# reached it, which the package holds as its leaves' values and counts; at the root, of them all.
@pytest.mark.parametrize("kwargs", [{}, {"split_strategy": "oblique"}, {"criterion": "median"}],
                         ids=["axis", "oblique", "median"])
def test_a_regression_split_read_back_answers_the_mean_of_its_training_rows(kwargs):
    y = VALUES + 10.0
    again = _core.Model.deserialize(_core.train(X, y, max_depth=3, canaries=0, **kwargs).serialize())
    nothing_known = np.full((2, 4), np.nan)
    if "criterion" not in kwargs:
        np.testing.assert_allclose(again.predict(nothing_known), [y.mean()] * 2, rtol=1e-12)
    predicted = again.predict(np.vstack([nothing_known, FRESH_MISSING]))
    assert np.all((predicted >= y.min()) & (predicted <= y.max()))
    assert same_bits(again.optimize_inference().predict(FRESH_MISSING), again.predict(FRESH_MISSING))


MULTI_TARGET = np.column_stack([VALUES, -VALUES])
NOISE = np.random.default_rng(4).normal(size=len(X))  # nothing to learn: canaries block the first stage
# Categorical rows whose colour moves the target, and the same with missing and unseen cells.
COLOURS = ["red", "green", "blue", "white"]
CATEGORICAL = [[COLOURS[r % 4], float((r * 7) % 11)] for r in range(240)]
CATEGORICAL_VALUES = [3.0 * (r % 4) + 0.1 * ((r * 7) % 11) for r in range(240)]
CATEGORICAL_ODD = CATEGORICAL[:40] + [["purple", 2.0], [None, 3.0], ["red", float("nan")]]


def categorical(y, **kwargs):
    return _core.train(CATEGORICAL, y, categorical_strategy="target", **kwargs)


# Models whose package or artifact no reader took back: boosting without a stage (none asked for,
# or the first blocked by its canaries), plain and categorical, and a multi-target tree.
READ_BACK_KINDS = [
    pytest.param(lambda: _core.train(X, VALUES, algorithm="gbm", n_trees=0), id="gbm-regression-no-stage"),
    pytest.param(lambda: _core.train(X, TWO_CLASSES, algorithm="gbm", n_trees=0), id="gbm-classification-no-stage"),
    pytest.param(lambda: _core.train(X, VALUES, algorithm="gbm", n_trees=0, tree_type="oblivious"),
                 id="gbm-oblivious-no-stage"),
    pytest.param(lambda: _core.train(X, NOISE, algorithm="gbm", n_trees=5, canaries=8), id="gbm-first-stage-blocked"),
    pytest.param(lambda: _core.train(X, (NOISE > 0).astype(np.int64), algorithm="gbm", n_trees=5, canaries=8),
                 id="gbm-classification-first-stage-blocked"),
    pytest.param(lambda: categorical(CATEGORICAL_VALUES, task="regression", algorithm="gbm", n_trees=0),
                 id="categorical-gbm-regression-no-stage"),
    pytest.param(lambda: categorical([r % 2 for r in range(240)], algorithm="gbm", n_trees=0),
                 id="categorical-gbm-classification-no-stage"),
    pytest.param(lambda: categorical(NOISE.tolist(), task="regression", algorithm="gbm", n_trees=5, canaries=8),
                 id="categorical-gbm-first-stage-blocked"),
    pytest.param(lambda: _core.train(X, MULTI_TARGET, task="regression"), id="multi-target"),
    pytest.param(lambda: _core.train(X_MISSING, MULTI_TARGET, task="regression"), id="multi-target-missing"),
]


@pytest.mark.parametrize("make", READ_BACK_KINDS)
def test_every_model_kind_reads_back_from_its_package_and_its_artifact(make):
    model = make()
    text = model.serialize()
    if model.algorithm == "gbm":
        assert json.loads(text)["model"]["trees"] == []
    plain = type(model) is _core.Model
    complete, odd = (FRESH, FRESH_MISSING) if plain else (CATEGORICAL, CATEGORICAL_ODD)
    classifies = model.task == "classification"
    again = (_core.Model if plain else _core.CategoricalModel).deserialize(text)
    assert again.serialize() == text
    assert (again.algorithm, again.n_trees) == (model.algorithm, model.n_trees)
    assert same_bits(again.predict(complete), model.predict(complete))
    if classifies:
        assert same_bits(again.predict_proba(complete), model.predict_proba(complete))

    # The artifact keeps the optimized form as it was, missing values included.
    optimized = model.optimize_inference(physical_cores=1)
    artifact = optimized.serialize_compiled()
    loaded = (_core.OptimizedModel if plain else _core.CategoricalOptimizedModel).deserialize_compiled(
        artifact, physical_cores=2)
    for rows in (complete, odd):
        assert same_bits(loaded.predict(rows), optimized.predict(rows))
        if classifies:
            assert same_bits(loaded.predict_proba(rows), optimized.predict_proba(rows))
    assert loaded.serialize_compiled() == artifact
    assert loaded.serialize() == text


def test_a_multi_target_tree_reads_back_with_every_target():
    model = _core.train(X, MULTI_TARGET, task="regression", max_depth=4)
    again = _core.Model.deserialize(model.serialize())
    assert again.predict(FRESH).shape == (len(FRESH), 2)
    assert same_bits(again.predict(FRESH), model.predict(FRESH))
    # A row that stops at a split gets each target's mean over the training rows that reached it.
    np.testing.assert_allclose(again.predict(np.full((1, 4), np.nan)), [MULTI_TARGET.mean(axis=0)], rtol=1e-12)
    assert same_bits(again.optimize_inference().predict(FRESH), model.predict(FRESH)[:, 0])


def first_leaf(package):
    return next(node for node in package["model"]["trees"][0]["nodes"] if node["kind"] == "leaf")


def first_multiway(package):
    return next(node for node in package["model"]["trees"][0]["nodes"] if node["kind"] == "multiway_branch")


def a_bin_at_the_missing_value_bin(package):
    package["preprocessing"]["numeric_binning"]["features"][0]["boundaries"][-1]["bin"] = 65535


@pytest.mark.parametrize(
    "y, kwargs, change, message",
    [
        pytest.param(MULTI_TARGET, {"task": "regression"},
                     lambda p: first_leaf(p).update(leaf={"prediction_kind": "regression_value", "value": 1.0}),
                     "Invalid leaf payload: a tree of multi_target_regression_value leaves holds leaves of another "
                     "kind.", id="multi-target-beside-a-single-value"),
        pytest.param(MULTI_TARGET, {"task": "regression"}, lambda p: first_leaf(p)["leaf"]["values"].append(1.0),
                     "Invalid leaf payload: multi-target leaves of 3 and 2 values in one tree.",
                     id="multi-target-of-two-lengths"),
        pytest.param(VALUES, {"algorithm": "gbm", "n_trees": 3, "canaries": 0}, lambda p: p["model"]["trees"].clear(),
                     "Invalid tree node: 3 tree weights for 0 trees.", id="gbm-weights-without-stages"),
        pytest.param(CLASSES, {"algorithm": "rf", "n_trees": 3},
                     lambda p: (p["model"]["trees"].clear(), p["model"]["aggregation"]["tree_weights"].clear()),
                     "Invalid tree node: a random forest needs at least one tree.", id="forest-without-trees"),
        pytest.param(CLASSES, {"tree_type": "id3", "max_depth": 3},
                     lambda p: first_multiway(p)["branches"][-1].update(bin=first_multiway(p)["branches"][0]["bin"]),
                     "Invalid tree node: multiway node {} lists bin {} twice.", id="multiway-bin-twice"),
        pytest.param(CLASSES, {}, a_bin_at_the_missing_value_bin,
                     "Invalid preprocessing section: bin 65535 of numeric feature 0 is also its missing-value bin.",
                     id="bin-at-the-missing-value-bin"),
    ],
)
def test_a_package_read_two_ways_or_not_as_written_is_refused(y, kwargs, change, message):
    package = json.loads(_core.train(X, y, **kwargs).serialize())
    change(package)
    if "{}" in message:
        multiway = first_multiway(package)
        message = message.format(multiway["node_id"], multiway["branches"][0]["bin"])
    with pytest.raises(ValueError) as refusal:
        _core.Model.deserialize(json.dumps(package))
    assert str(refusal.value) == message


# A numeric feature declared binary keeps its bin thresholds, which the writer would turn into
# boolean tests: the reader refuses the first such split, by its node.
@pytest.mark.parametrize("y, kwargs", [(VALUES, {}), (CLASSES, {"algorithm": "rf", "n_trees": 3}),
                                       (VALUES, {"algorithm": "gbm", "n_trees": 3})], ids=["dt", "rf", "gbm"])
def test_a_bin_threshold_on_a_feature_declared_binary_is_refused(y, kwargs):
    package = json.loads(_core.train(X, y, canaries=0, **kwargs).serialize())
    package["preprocessing"]["numeric_binning"]["features"][0] = {"kind": "binary", "feature_index": 0}
    node = next(node for tree in package["model"]["trees"] for node in tree["nodes"]
                if node["kind"] == "binary_branch" and node["split"]["feature_index"] == 0)
    with pytest.raises(ValueError) as refusal:
        _core.Model.deserialize(json.dumps(package))
    assert str(refusal.value) == f"Invalid tree node: node {node['node_id']} splits binary feature 0 at a bin threshold."


def without_class_counts(package):
    for tree in package["model"]["trees"]:
        for node in tree["nodes"]:
            node["stats"].pop("class_counts", None)


def counts_of_another_class(package):
    for tree in package["model"]["trees"]:
        for node in tree["nodes"]:
            counts = node["stats"]["class_counts"]
            counts.append(counts.pop(0))


# Packages this system does not write: a leaf's class is its class index, whatever its counts say,
# for the model and its optimized form alike.
@pytest.mark.parametrize("kwargs", [{}, {"tree_type": "id3", "max_depth": 3}, {"algorithm": "rf", "n_trees": 4}],
                         ids=["cart", "id3", "forest"])
@pytest.mark.parametrize("change", [without_class_counts, counts_of_another_class],
                         ids=["without-counts", "counts-of-another-class"])
def test_a_package_read_back_predicts_alike_through_its_optimized_form(kwargs, change):
    package = json.loads(_core.train(X, CLASSES, **kwargs).serialize())
    change(package)
    model = _core.Model.deserialize(json.dumps(package))
    optimized = model.optimize_inference(physical_cores=1)
    for rows in (X, FRESH, FRESH_MISSING):
        assert same_bits(optimized.predict(rows), model.predict(rows))
        assert same_bits(optimized.predict(rows[:1]), model.predict(rows[:1]))
        assert same_bits(optimized.predict_proba(rows), model.predict_proba(rows))


def test_string_labels_are_not_written_so_nothing_comes_back_with_them():
    model = _core.train(X, np.array(["a", "b", "c"])[CLASSES])
    with pytest.raises(ValueError, match="string class labels"):
        model.serialize()
    plain = _core.Model.deserialize(_core.train(X, CLASSES).serialize())
    assert plain.predict(X[:3]).dtype == np.float64


@pytest.mark.parametrize(
    "text, message",
    [
        pytest.param("", "Invalid JSON: EOF while parsing a value at line 1 column 0.", id="empty"),
        pytest.param("{}", "Invalid JSON: missing field `ir_version` at line 1 column 2.", id="empty-object"),
        pytest.param("[]", "Invalid JSON: invalid length 0, expected struct ModelPackageIr with 11 elements at line 1 "
                     "column 2.", id="empty-array"),
        pytest.param("null", "Invalid JSON: invalid type: null, expected struct ModelPackageIr at line 1 column 4.",
                     id="null"),
        pytest.param("{\"ir_version\": ", "Invalid JSON: EOF while parsing a value at line 1 column 15.",
                     id="cut-short"),
    ],
)
def test_text_that_is_no_package_raises_value_error(text, message):
    with pytest.raises(ValueError) as refusal:
        _core.Model.deserialize(text)
    assert str(refusal.value) == message


def test_a_package_whose_values_no_model_holds_raises_value_error():
    package = json.loads(_core.train(X, CLASSES).serialize())
    package["ir_version"] = "1.0.1"
    with pytest.raises(ValueError, match=r"^Unsupported IR version: 1\.0\.1\.$"):
        _core.Model.deserialize(json.dumps(package))
    package = json.loads(_core.train(X, CLASSES).serialize())
    package["model"]["trees"][0]["nodes"][0]["children"] = {"left": 0, "right": 0}
    with pytest.raises(ValueError, match=r"^Invalid tree node: "):
        _core.Model.deserialize(json.dumps(package))


@pytest.mark.parametrize("value", [b"{}", 3, None, ["{}"]], ids=["bytes", "int", "none", "list"])
def test_only_a_str_is_read(value):
    with pytest.raises(TypeError, match="serialized"):
        _core.Model.deserialize(value)


def test_the_class_method_binds_like_the_others_and_the_class_stays_closed():
    text = _core.train(X, VALUES, max_depth=2).serialize()
    assert _core.Model.deserialize(serialized=text).serialize() == text
    model = _core.Model.deserialize(text)
    assert model.deserialize(text).serialize() == text
    with pytest.raises(TypeError):
        _core.Model.deserialize()
    with pytest.raises(TypeError):
        _core.Model()
    assert _core.Model.deserialize.__text_signature__ == "($cls, serialized)"
