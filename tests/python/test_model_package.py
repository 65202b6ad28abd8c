"""Model.serialize and Model.to_ir_json: the model package as JSON text, compact or pretty."""

import json
import sys

import numpy as np
import pytest

from veltrane import _core

RNG = np.random.default_rng(11)
X = RNG.normal(size=(200, 3))
CLASSES = (X[:, 0] - X[:, 2] > 0).astype(np.int64)
VALUES = X[:, 0] * 3.0 + X[:, 1]


@pytest.mark.parametrize(
    "y, kwargs",
    [
        pytest.param(CLASSES, {}, id="classification"),
        pytest.param(VALUES, {"tree_type": "oblivious", "max_depth": 3}, id="regression-oblivious"),
        pytest.param(CLASSES, {"tree_type": "id3", "canaries": 0, "max_depth": 3}, id="id3"),
    ],
)
def test_compact_and_pretty_texts_hold_the_same_package(y, kwargs):
    model = _core.train(X, y, **kwargs)
    compact = model.serialize()
    pretty = model.serialize(pretty=True)
    assert model.to_ir_json() == compact and model.serialize(False) == compact
    assert model.to_ir_json(pretty=True) == pretty and model.serialize(np.bool_(True)) == pretty
    assert json.loads(compact) == json.loads(pretty)
    assert "\n" not in compact and compact.startswith('{"ir_version":"1.0.0","format_name":"veltrane-ir",')
    lines = pretty.split("\n")
    assert lines[0] == "{" and lines[1] == '  "ir_version": "1.0.0",' and lines[-1] == "}"
    assert not pretty.endswith("\n")
    # Every line is indented by whole units of two spaces.
    assert all((len(line) - len(line.lstrip(" "))) % 2 == 0 for line in lines)
    package = json.loads(compact)
    assert list(package) == ["ir_version", "format_name", "producer", "model", "input_schema", "output_schema",
                             "inference_options", "preprocessing", "postprocessing", "training_metadata",
                             "integrity"]
    assert package["model"]["algorithm"] == "dt" and len(package["model"]["trees"]) == 1
    assert package["model"]["tree_type"] == model.tree_type


def test_pretty_takes_only_a_bool():
    model = _core.train(X, CLASSES, max_depth=2)
    for method in (model.serialize, model.to_ir_json):
        for bad in (1, None, "yes"):
            with pytest.raises(TypeError, match="argument 'pretty'"):
                method(pretty=bad)
        with pytest.raises(TypeError):
            method(True, False)
        with pytest.raises(TypeError, match="unexpected keyword argument 'indent'"):
            method(indent=2)


def test_string_labels_cannot_be_written():
    model = _core.train(X, np.array(["no", "yes"])[CLASSES], max_depth=2)
    with pytest.raises(ValueError, match=r"^Serialization is not supported for models trained with string class "
                                         r"labels\.$"):
        model.serialize()
    with pytest.raises(ValueError, match=r"^IR export is not supported for models trained with string class "
                                         r"labels\.$"):
        model.to_ir_json(pretty=True)
    # The argument is converted first.
    with pytest.raises(TypeError, match="argument 'pretty'"):
        model.serialize(pretty=None)


def test_infinite_training_values():
    x = np.c_[np.where(np.arange(200) % 8 == 7, np.inf, np.arange(200) % 8), X[:, 1]]
    y = (x[:, 0] > 3).astype(np.float64) * 10.0 + X[:, 1]
    # +inf in the top bin only: the bound is written as the largest finite double.
    package = json.loads(_core.train(x, y).serialize())
    bounds = package["preprocessing"]["numeric_binning"]["features"][0]["boundaries"]
    assert bounds[-1]["upper_bound"] == np.finfo(np.float64).max
    # A bin of -inf values alone is written with the lowest finite double as its bound, and the
    # model read back predicts what the trained one does (log-transformed data hold -inf).
    x[::4, 1] = -np.inf
    model = _core.train(x, y)
    for text in (model.serialize(), model.to_ir_json(pretty=True)):
        bounds = json.loads(text)["preprocessing"]["numeric_binning"]["features"][1]["boundaries"]
        assert bounds[0]["upper_bound"] == -np.finfo(np.float64).max
        np.testing.assert_array_equal(_core.Model.deserialize(text).predict(x), model.predict(x))


def test_boosted_model_package():
    model = _core.train(X, CLASSES, algorithm="gbm", n_trees=4, max_depth=2, canaries=0)
    package = json.loads(model.to_ir_json())
    section = package["model"]
    assert section["algorithm"] == "gbm" and section["is_ensemble"] is True
    assert len(section["trees"]) == model.tree_count == 4
    assert all(tree["tree_id"] == 0 and tree["weight"] == 1.0 for tree in section["trees"])
    aggregation = section["aggregation"]
    assert list(aggregation) == ["kind", "tree_weights", "normalize_by_weight_sum", "base_score"]
    assert aggregation["kind"] == "sum_tree_outputs_then_sigmoid" and aggregation["normalize_by_weight_sum"] is False
    assert aggregation["tree_weights"] == [model.learning_rate] * 4
    assert package["output_schema"]["class_order"] == [0.0, 1.0]
    assert package["integrity"]["compatibility"]["required_capabilities"][-1] == "class_index_leaves"


@pytest.mark.parametrize(
    "y, kind, class_order, leaves",
    [
        pytest.param(CLASSES, "average_class_probabilities", [0.0, 1.0], "class_index_leaves", id="classification"),
        pytest.param(VALUES, "average", None, "regression_value_leaves", id="regression"),
    ],
)
def test_forest_package(y, kind, class_order, leaves):
    model = _core.train(X, y, algorithm="rf", n_trees=3, max_depth=2)
    package = json.loads(model.serialize(pretty=True))
    section = package["model"]
    assert section["algorithm"] == "rf" and section["is_ensemble"] is True
    assert len(section["trees"]) == model.tree_count == 3
    assert all(tree["tree_id"] == 0 and tree["weight"] == 1.0 for tree in section["trees"])
    assert section["aggregation"] == {"kind": kind, "tree_weights": [1.0] * 3, "normalize_by_weight_sum": True}
    assert package["output_schema"].get("class_order") == class_order
    assert package["training_metadata"]["algorithm"] == "rf"
    assert package["integrity"]["compatibility"]["required_capabilities"][-1] == leaves


@pytest.mark.parametrize("algorithm", ["dt", "rf", "gbm"])
@pytest.mark.parametrize("task", ["classification", "regression"])
def test_negative_infinity_round_trips_in_both_forms(algorithm, task):
    rng = np.random.default_rng(5)
    x = rng.normal(size=(1_000, 3))
    x[rng.random(1_000) < 0.05, 1] = -np.inf
    score = x[:, 0] + np.where(np.isinf(x[:, 1]), 2.0, x[:, 1])
    y = (score > 0).astype(np.int64) if task == "classification" else score
    model = _core.train(x, y, algorithm=algorithm, task=task, n_trees=10)
    expected = model.predict(x)
    from_package = _core.Model.deserialize(model.serialize())
    np.testing.assert_array_equal(from_package.predict(x), expected)
    from_artifact = _core.OptimizedModel.deserialize_compiled(model.optimize_inference().serialize_compiled())
    np.testing.assert_array_equal(from_artifact.predict(x), expected)
    # Both read-back models write again, and the package reads back as the same model.
    assert from_artifact.serialize() == model.serialize() == from_package.serialize()


# The target check counts every row once, but a bootstrap draw that repeats the large target
# squares more than the whole table's total: a node's variance or a split's gain overflows. Such a
# statistic is left out of both forms alike, so the model saves and reads back either way.
@pytest.mark.parametrize("algorithm, share", [("rf", 0.6), ("gbm", 0.999)])
def test_a_model_whose_statistics_overflow_saves_in_both_forms(algorithm, share):
    x = np.random.default_rng(3).normal(size=(100, 3))
    y = np.ones(100)
    y[0] = share * np.sqrt(np.finfo(np.float64).max)
    model = _core.train(x, y, algorithm=algorithm, task="regression", n_trees=50, bootstrap=True)
    expected = model.predict(x)
    assert np.all(np.isfinite(expected))
    from_package = _core.Model.deserialize(model.serialize())
    from_artifact = _core.OptimizedModel.deserialize_compiled(model.optimize_inference().serialize_compiled())
    np.testing.assert_array_equal(from_package.predict(x), expected)
    np.testing.assert_array_equal(from_artifact.predict(x), expected)
    assert from_artifact.serialize() == from_package.serialize()


def _one_large_target(kind):
    root_of_largest = np.sqrt(np.finfo(np.float64).max)
    if kind == "oob":
        y = np.zeros(10)
        y[0] = 0.99 * root_of_largest
        return np.arange(10.0).reshape(-1, 1), y
    rng = np.random.default_rng(1)
    x = rng.normal(size=(60, 4))
    y = rng.normal(size=60)
    y[7] = 0.9 * root_of_largest
    return x, y


# Where the squares of a target near the root of the largest double overflow, the out-of-bag score
# and the importances are still finite numbers, and every form of the model holds the same ones.
@pytest.mark.parametrize("algorithm, kind, attribute", [
    ("rf", "oob", "oob_score"),
    ("dt", "importances", "feature_importances_"),
    ("rf", "importances", "feature_importances_"),
], ids=["rf oob_score", "dt importances", "rf importances"])
def test_statistics_of_a_target_whose_squares_overflow_are_finite_in_every_form(algorithm, kind, attribute):
    x, y = _one_large_target(kind)
    model = _core.train(x, y, algorithm=algorithm, task="regression", compute_oob=kind == "oob", seed=0)
    optimized = model.optimize_inference()
    forms = {"model": model, "optimized": optimized,
             "package": _core.Model.deserialize(model.serialize()),
             "artifact": _core.OptimizedModel.deserialize_compiled(optimized.serialize_compiled())}
    expected = np.asarray(getattr(model, attribute), dtype=np.float64)
    assert np.all(np.isfinite(expected))
    for name, form in forms.items():
        assert np.asarray(getattr(form, attribute), dtype=np.float64).tobytes() == expected.tobytes(), name


@pytest.mark.parametrize("algorithm", ["dt", "rf", "gbm"])
@pytest.mark.parametrize("task", ["classification", "regression"])
def test_negative_infinity_beside_the_lowest_finite_double_keeps_its_own_bin(algorithm, task):
    # JSON text writes -inf as the lowest finite double, so a column holding both values has that
    # bound twice in the text; the reader gives the first back to -inf, and the rows holding the
    # double leave the -inf bin again.
    lowest = -sys.float_info.max
    rng = np.random.default_rng(8)
    x = rng.normal(size=(300, 3))
    x[0::3, 1], x[1::3, 1] = -np.inf, lowest
    score = x[:, 0] + np.select([x[:, 1] == -np.inf, x[:, 1] == lowest], [2.0, -2.0], x[:, 1])
    y = (score > 0).astype(np.int64) if task == "classification" else score
    model = _core.train(x, y, algorithm=algorithm, task=task, n_trees=10)
    text = model.serialize()
    bounds = json.loads(text)["preprocessing"]["numeric_binning"]["features"][1]["boundaries"]
    assert [bound["upper_bound"] for bound in bounds[:2]] == [lowest, lowest]
    from_package = _core.Model.deserialize(text)
    np.testing.assert_array_equal(from_package.predict(x), model.predict(x))
    np.testing.assert_array_equal(from_package.optimize_inference().predict(x), model.predict(x))
    assert from_package.serialize() == text


@pytest.mark.parametrize("algorithm", ["dt", "rf", "gbm"])
@pytest.mark.parametrize("task", ["classification", "regression"])
@pytest.mark.parametrize("held", [True, False], ids=["double shares its bin", "double never held"])
def test_negative_infinity_and_the_lowest_finite_double_stay_apart_after_both_round_trips(algorithm, task, held):
    # -inf in a bin of its own; the lowest finite double, held or not, in the bin after it with
    # larger values: the package still tells the two apart.
    lowest = -sys.float_info.max
    x = np.array([-np.inf] * 3 + [lowest if held else 0.0, 0, 0] + [1] * 3 + [2] * 3).reshape(-1, 1)
    y = np.array([1, 1, 1] + [0] * 9, dtype=np.int64 if task == "classification" else np.float64)
    model = _core.train(x, y, algorithm=algorithm, task=task, canaries=0)
    probe = np.array([[-np.inf], [lowest], [-1e308], [0.0], [2.0]])
    expected = model.predict(probe)
    assert expected[0] != expected[1]
    text = model.serialize()
    from_package = _core.Model.deserialize(text)
    from_artifact = _core.OptimizedModel.deserialize_compiled(model.optimize_inference().serialize_compiled())
    for form in (from_package, from_package.optimize_inference(), from_artifact):
        np.testing.assert_array_equal(form.predict(probe), expected)
    assert from_package.serialize() == from_artifact.serialize() == text
