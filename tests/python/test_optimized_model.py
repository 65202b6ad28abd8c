"""Model.optimize_inference and the OptimizedModel class: predictions equal to the model's, bit for
bit, for every kind of model and input; thread counts; arguments; attributes."""

import numpy as np
import pytest
import scipy.sparse

from veltrane import _core

RNG = np.random.default_rng(11)
N = 700
X = RNG.normal(size=(N, 5))
X[:, 1] = (RNG.random(N) < 0.4).astype(float)  # a binary feature
X[RNG.random(N) < 0.08, 0] = np.nan
X[RNG.random(N) < 0.05, 1] = np.nan
SCORE = np.nan_to_num(X[:, 0], nan=0.3) - 0.8 * X[:, 2] + np.nan_to_num(X[:, 1], nan=0.5) + 0.3 * X[:, 3]
VALUES = SCORE + 0.1 * X[:, 4]
THREE_CLASSES = np.digitize(SCORE, [-0.5, 0.7]).astype(np.int64)
TWO_CLASSES = (SCORE > 0.2).astype(np.int64)


def fresh_rows(n, seed):
    """Rows no model saw: missing and infinite values, huge magnitudes whose weighted sums
    overflow or are NaN at two-feature splits, and values beyond the training range."""
    rng = np.random.default_rng(seed)
    rows = rng.normal(scale=3.0, size=(n, 5))
    rows[:, 1] = (rng.random(n) < 0.5).astype(float)
    specials = np.array([np.nan, np.inf, -np.inf, 1e308, -1e308, 0.0, -0.0])
    for feature in (0, 2, 3, 4):
        hit = rng.random(n) < 0.15
        rows[hit, feature] = specials[rng.integers(0, len(specials), hit.sum())]
    rows[rng.random(n) < 0.1, 1] = np.nan
    return rows


FAMILIES = [
    pytest.param(THREE_CLASSES, {}, id="dt-cart"),
    pytest.param(THREE_CLASSES, {"split_strategy": "oblique"}, id="dt-oblique-classification"),
    pytest.param(THREE_CLASSES, {"tree_type": "id3"}, id="dt-id3"),
    pytest.param(THREE_CLASSES, {"tree_type": "c45"}, id="dt-c45"),
    pytest.param(THREE_CLASSES, {"tree_type": "oblivious"}, id="dt-oblivious-classification"),
    pytest.param(THREE_CLASSES, {"missing_value_strategy": "optimal"}, id="dt-optimal-missing"),
    pytest.param(VALUES, {}, id="dt-regression"),
    pytest.param(VALUES, {"split_strategy": "oblique"}, id="dt-oblique-regression"),
    pytest.param(VALUES, {"tree_type": "oblivious"}, id="dt-oblivious-regression"),
    pytest.param(THREE_CLASSES, {"algorithm": "rf", "n_trees": 10}, id="rf-classification"),
    pytest.param(VALUES, {"algorithm": "rf", "n_trees": 10}, id="rf-regression"),
    pytest.param(VALUES, {"algorithm": "rf", "n_trees": 6, "tree_type": "oblivious"}, id="rf-oblivious"),
    pytest.param(VALUES, {"algorithm": "gbm", "n_trees": 20}, id="gbm-regression"),
    pytest.param(VALUES, {"algorithm": "gbm", "n_trees": 10, "tree_type": "oblivious"}, id="gbm-oblivious"),
    pytest.param(TWO_CLASSES, {"algorithm": "gbm", "n_trees": 20}, id="gbm-classification"),
]


def same_bits(expected, actual):
    expected = np.ascontiguousarray(expected, dtype=np.float64)
    actual = np.ascontiguousarray(actual, dtype=np.float64)
    assert expected.shape == actual.shape
    assert np.array_equal(expected.view(np.uint64), actual.view(np.uint64))


@pytest.mark.parametrize("y, kwargs", FAMILIES)
def test_predictions_equal_the_models_bit_for_bit(y, kwargs):
    model = _core.train(X, y, max_depth=6, physical_cores=1, **kwargs)
    classifies = model.task == "classification"
    row_sets = (X, fresh_rows(1, 1), fresh_rows(300, 2), fresh_rows(5000, 3), np.asfortranarray(fresh_rows(700, 4)))
    # Arrays are read in place and routed on raw values; lists of rows go through a binned table.
    for rows in row_sets:
        same_bits(model.predict(rows.tolist()), model.predict(rows))
        if classifies:
            same_bits(model.predict_proba(rows.tolist()), model.predict_proba(rows))
    for cores in (1, 2, 8):
        optimized = model.optimize_inference(physical_cores=cores)
        for rows in row_sets:
            same_bits(model.predict(rows), optimized.predict(rows))
            if classifies:
                same_bits(model.predict_proba(rows), optimized.predict_proba(rows))


def test_multi_target_models_predict_their_first_target():
    model = _core.train(X, np.c_[VALUES, -VALUES], task="regression", max_depth=5)
    rows = fresh_rows(400, 4)
    optimized = model.optimize_inference(physical_cores=2)
    same_bits(model.predict(rows)[:, 0], optimized.predict(rows))


@pytest.fixture(scope="module")
def forest():
    return _core.train(X, THREE_CLASSES, algorithm="rf", n_trees=8, max_depth=5, physical_cores=1)


@pytest.mark.parametrize(
    "convert",
    [
        pytest.param(lambda rows: rows, id="numpy"),
        pytest.param(lambda rows: rows.tolist(), id="list"),
        pytest.param(lambda rows: {f"f{i}": rows[:, i] for i in range(rows.shape[1])}, id="named-columns"),
        pytest.param(lambda rows: _core.Table(rows), id="table"),
    ],
)
def test_every_input_kind_predicts_as_the_model(forest, convert):
    rows = fresh_rows(600, 5)
    rows[:, 0] = np.where(np.isinf(rows[:, 0]), 0.0, rows[:, 0])  # a Table refuses nothing here
    optimized = forest.optimize_inference()
    same_bits(forest.predict(convert(rows)), optimized.predict(convert(rows)))
    same_bits(forest.predict_proba(convert(rows)), optimized.predict_proba(convert(rows)))


def test_sparse_binary_input_predicts_as_the_model():
    rng = np.random.default_rng(3)
    dense = (rng.random((500, 6)) < 0.3).astype(float)
    model = _core.train(dense, dense[:, 0] + 2 * dense[:, 3] > 1, algorithm="gbm", n_trees=10)
    optimized = model.optimize_inference(physical_cores=2)
    sparse = scipy.sparse.csr_matrix(dense)
    same_bits(model.predict(sparse), optimized.predict(sparse))
    same_bits(model.predict_proba(sparse), optimized.predict_proba(sparse))


def test_string_labels_travel_with_the_optimized_model():
    labels = np.array(["low", "mid", "high"])[THREE_CLASSES]
    model = _core.train(X, labels, max_depth=4)
    optimized = model.optimize_inference()
    assert list(optimized.predict(X[:20])) == list(model.predict(X[:20]))
    assert optimized.predict_proba(X[:20]).dtype == np.float64


def test_results_have_the_models_shapes_and_dtypes(forest):
    optimized = forest.optimize_inference()
    assert optimized.predict(np.empty((0, 5))).shape == (0,)
    assert optimized.predict_proba(np.empty((0, 5))).shape == (0, 0)
    assert optimized.predict(X[0]).shape == (1,)
    assert optimized.predict_proba(X[:3]).shape == (3, 3)


def test_attributes_are_the_models(forest):
    optimized = forest.optimize_inference()
    for name in ("algorithm", "task", "criterion", "tree_type", "canaries", "max_depth", "min_samples_split",
                 "min_samples_leaf", "n_trees", "max_features", "seed", "compute_oob", "oob_score", "learning_rate",
                 "bootstrap", "top_gradient_fraction", "other_gradient_fraction", "tree_count",
                 "used_feature_count", "used_feature_indices"):
        assert getattr(optimized, name) == getattr(forest, name), name
    same_bits(forest.feature_importances_, optimized.feature_importances_)


def test_errors_of_the_model_inputs_carry_over(forest):
    optimized = forest.optimize_inference()
    with pytest.raises(ValueError) as from_model:
        forest.predict([[1.0, 2.0]])
    with pytest.raises(ValueError) as from_optimized:
        optimized.predict([[1.0, 2.0]])
    assert str(from_optimized.value) == str(from_model.value)
    regressor = _core.train(X, VALUES, max_depth=3).optimize_inference()
    with pytest.raises(ValueError, match=r"^predict_proba is only available for classification models\.$"):
        regressor.predict_proba(X)


def test_physical_cores_zero_is_refused(forest):
    with pytest.raises(ValueError, match=r"^Requested 0 physical cores, but the available physical core count is \d+\.$"):
        forest.optimize_inference(physical_cores=0)


@pytest.mark.parametrize(
    "kwargs, error, match",
    [
        pytest.param({"missing_features": "01"}, TypeError, r"^argument 'missing_features': ", id="str-features"),
        pytest.param({"missing_features": 3}, TypeError, r"^argument 'missing_features': ", id="int-features"),
        pytest.param({"missing_features": [1, "a"]}, TypeError, r"^argument 'missing_features': ", id="str-item"),
        pytest.param({"missing_features": [-1]}, ValueError, r"^missing_features must be an integer from 0 to ",
                     id="negative-item"),
        pytest.param({"physical_cores": -1}, ValueError, r"^physical_cores must be an integer from 1 to ",
                     id="negative-cores"),
        pytest.param({"physical_cores": 1.5}, TypeError, r"^argument 'physical_cores': ", id="float-cores"),
        pytest.param({"cores": 1}, TypeError, r"unexpected keyword argument 'cores'", id="unknown-keyword"),
    ],
)
def test_argument_errors(forest, kwargs, error, match):
    with pytest.raises(error, match=match):
        forest.optimize_inference(**kwargs)


def test_missing_features_accepts_sequences_and_none(forest):
    rows = fresh_rows(50, 6)
    rows[:, [0, 1]] = np.where(np.isnan(rows[:, [0, 1]]), 0.0, rows[:, [0, 1]])
    for missing in (None, [], (3, 1, 3), np.array([0, 2])):
        # Rows without missing values predict alike whatever routing the runtime keeps.
        clean = np.nan_to_num(rows, nan=0.0)
        same_bits(forest.predict(clean), forest.optimize_inference(1, missing).predict(clean))


def test_optimized_model_cannot_be_instantiated():
    with pytest.raises(TypeError):
        _core.OptimizedModel()
    assert _core.Model.optimize_inference.__text_signature__ == "($self, physical_cores=None, missing_features=None)"


def test_prediction_lets_other_threads_run(share_of_time_another_thread_ran):
    # Enough trees that the walk, not the conversion of the input (which holds the lock), is most
    # of the call.
    model = _core.train(X, VALUES, algorithm="rf", n_trees=80, max_depth=8)
    optimized = model.optimize_inference(physical_cores=1)
    rows = np.resize(X, (300_000, 5))
    assert share_of_time_another_thread_ran(lambda: optimized.predict(rows)) > 0.3


def test_threads_predict_with_one_object_at_once():
    import concurrent.futures

    model = _core.train(X, VALUES, algorithm="gbm", n_trees=15, max_depth=4)
    optimized = model.optimize_inference(physical_cores=2)
    inputs = [fresh_rows(3000, seed) for seed in range(8)]
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as workers:
        results = list(workers.map(optimized.predict, inputs))
    for rows, result in zip(inputs, results):
        same_bits(model.predict(rows), result)


def test_package_and_tree_questions_are_the_models(forest):
    optimized = forest.optimize_inference()
    assert optimized.serialize() == forest.serialize()
    assert optimized.to_ir_json(pretty=True) == forest.to_ir_json(pretty=True)
    for tree in range(forest.tree_count):
        assert optimized.tree_structure(tree) == forest.tree_structure(tree)
        assert optimized.tree_prediction_stats(tree_index=tree) == forest.tree_prediction_stats(tree_index=tree)
        assert optimized.tree_node(0, tree) == forest.tree_node(0, tree)
        assert optimized.tree_leaf(1, tree) == forest.tree_leaf(1, tree)
    with pytest.raises(ValueError) as from_model:
        forest.tree_level(0)
    with pytest.raises(ValueError) as from_optimized:
        optimized.tree_level(0)
    assert str(from_optimized.value) == str(from_model.value)
    assert optimized.to_dataframe(tree_index=1).equals(forest.to_dataframe(tree_index=1))
    with pytest.raises(TypeError, match=r"^OptimizedModel\.tree_structure\(\) got an unexpected keyword"):
        optimized.tree_structure(tree=0)


def test_string_label_models_refuse_the_package():
    optimized = _core.train(X, np.array(["a", "b"])[TWO_CLASSES], max_depth=3).optimize_inference()
    with pytest.raises(ValueError, match=r"^Serialization is not supported for models trained with string"):
        optimized.serialize()
    with pytest.raises(ValueError, match=r"^IR export is not supported for models trained with string"):
        optimized.to_ir_json()


# A model that reads features 0 and 2 only: binary columns that decide the class around a noise
# column. An optimized model predicts through the features it reads, yet it refuses every input
# the model refuses, with the model's words, whether the fault lies in a column it reads or not.
SPARSE_RNG = np.random.default_rng(5)
UNUSED_X = np.column_stack([SPARSE_RNG.random(300) < 0.5, SPARSE_RNG.normal(size=300), SPARSE_RNG.random(300) < 0.5])
UNUSED_Y = UNUSED_X[:, 0].astype(np.int64) + 2 * UNUSED_X[:, 2].astype(np.int64)


def unequal_lengths(first, first_length, other, other_length):
    return (f"x holds columns of unequal lengths: its column '{first}' holds {first_length} values, but its column "
            f"'{other}' holds {other_length}. Give every column one value per row.")


@pytest.fixture(scope="module")
def forms_without_feature_1():
    model = _core.train(UNUSED_X, UNUSED_Y, max_depth=2)
    assert model.used_feature_indices == [0, 2]
    optimized = model.optimize_inference(1)
    loaded = _core.OptimizedModel.deserialize_compiled(optimized.serialize_compiled(), physical_cores=1)
    return {"model": model, "optimized": optimized, "artifact": loaded}


@pytest.mark.parametrize("x, message", [
    pytest.param({"f0": [0.0, 1.0], "f1": [0.5], "f2": [1.0, 0.0]}, unequal_lengths("f0", 2, "f1", 1),
                 id="short-unused-column"),
    pytest.param({"f0": [0.0, 1.0], "f1": [0.5, 0.1, 0.2], "f2": [1.0, 0.0]}, unequal_lengths("f0", 2, "f1", 3),
                 id="long-unused-column"),
    pytest.param({"f0": [0.0, 1.0], "f2": [1.0, 0.0]}, "Missing required feature 'f1'.", id="missing-unused-column"),
    pytest.param({"f0": [0.0, 1.0], "f1": [0.5, 0.1], "f2": [1.0]}, unequal_lengths("f0", 2, "f2", 1),
                 id="short-used-column"),
    pytest.param([[0.0, 0.5, 1.0], [1.0, 0.5]], "Ragged inference row at index 1: expected 3 columns, found 2.",
                 id="ragged-rows"),
    pytest.param(np.zeros((2, 4)), "Ragged inference row at index 0: expected 3 columns, found 4.", id="wide-array"),
    # Sparse input serves binary features only, and feature 1 is numeric though unused.
    pytest.param(scipy.sparse.csr_matrix(np.eye(2, 3)), "Feature 1 at row 0 must be binary for inference, found 1.",
                 id="sparse-with-a-numeric-unused-feature"),
    pytest.param(scipy.sparse.csr_matrix(np.eye(2, 2)), "Inference input has 2 features, but the model expects 3.",
                 id="narrow-sparse"),
])
@pytest.mark.parametrize("method", ["predict", "predict_proba"])
def test_every_form_refuses_what_the_model_refuses(forms_without_feature_1, method, x, message):
    for name, form in forms_without_feature_1.items():
        with pytest.raises(ValueError) as raised:
            getattr(form, method)(x)
        assert str(raised.value) == message, name


@pytest.fixture(scope="module")
def categorical_forms():
    colours = ["red", "green", "blue"]
    rows = [[colours[r % 3], float(r % 7), colours[(r // 3) % 3]] for r in range(90)]
    model = _core.train(rows, [row[0] == "red" for row in rows], categorical_strategy="target", max_depth=2)
    optimized = model.optimize_inference(1)
    loaded = _core.CategoricalOptimizedModel.deserialize_compiled(optimized.serialize_compiled(), physical_cores=1)
    return {"model": model, "optimized": optimized, "artifact": loaded}


@pytest.mark.parametrize("x, error, message", [
    pytest.param({"f0": ["red", "blue"], "f1": [1.0], "f2": ["red", "blue"]}, ValueError,
                 unequal_lengths("f0", 2, "f1", 1), id="short-unused-column"),
    pytest.param([["red", 1.0, "blue"], ["red", 1.0]], ValueError,
                 "Ragged row at index 1: expected 3 columns, found 2.", id="ragged-rows"),
    pytest.param([["red", 1.0]], ValueError, "Inference input has 2 features, but the model expects 3.",
                 id="narrow-rows"),
])
@pytest.mark.parametrize("method", ["predict", "predict_proba"])
def test_every_categorical_form_refuses_what_the_model_refuses(categorical_forms, method, x, error, message):
    for name, form in categorical_forms.items():
        with pytest.raises(error) as raised:
            getattr(form, method)(x)
        assert str(raised.value) == message, name
