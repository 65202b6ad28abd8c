"""train's data route up to the training call: targets, labels, task resolution, weights."""

import re

import numpy as np
import polars as pl
import pyarrow as pa
import pytest
import scipy.sparse as sp

from conftest import NAType, no_categorical_rows, single_value_row
from veltrane import _core

X = [[0.5, 1.0], [1.5, 0.0], [2.5, 1.0]]
ONE_DIMENSIONAL = "Target arrays must be one-dimensional or have a single row/column."

TRAINED = ("trained", None)
CATEGORICAL = ("categorical", None)
TEXT_TARGETS = ("y holds text at row 0: 'b'. Text class labels are read from a NumPy array or a pandas, Polars or "
                "PyArrow column: pass numpy.asarray(y).")


def no_targets(kind):
    return ("y must hold one target per row of x (a list, a one-dimensional NumPy array or a pandas, Polars or "
            f"PyArrow column), but {kind}.")


NO_TARGETS = no_targets("its type is int")


def outcome(call):
    """The exception a call raises, as (type, text), or TRAINED / CATEGORICAL by the model returned."""
    try:
        result = call()
    except Exception as error:  # noqa: BLE001 - the type is the result
        return type(error), str(error)
    if isinstance(result, _core.CategoricalModel):
        return CATEGORICAL
    assert isinstance(result, _core.Model)
    return TRAINED


class Fake:
    def __init__(self, **attributes):
        for name, value in attributes.items():
            setattr(self, name, value)


# --- Task resolution, seen through the route it selects ---------------------------------------
#
# A two-column y is a multi-target target only for regression (read through y.tolist(), which a
# fake without tolist lacks); for classification it is read as a vector and refused. So the route
# shows which task "auto" resolved to.


def two_column_y(**methods):
    return Fake(shape=(3, 2), **methods)


@pytest.mark.parametrize(
    "y, expected",
    [
        pytest.param(np.array([[1, 2], [3, 4], [5, 6]]), (ValueError, ONE_DIMENSIONAL), id="int64-is-classification"),
        pytest.param(np.array([[1, 2], [3, 4], [5, 6]], dtype=np.int32), (ValueError, ONE_DIMENSIONAL),
                     id="int32-is-classification"),
        pytest.param(np.array([[True, False]] * 3), (ValueError, ONE_DIMENSIONAL), id="bool-is-classification"),
        pytest.param(np.array([[1.0, 2.0], [3.0, 4.0], [5.0, 6.0]]), TRAINED, id="float-is-regression"),
        pytest.param(np.array([[1.0, 2.0], [3.0, 4.0], [5.0, 6.0]], dtype=np.float32), TRAINED,
                     id="float32-is-regression"),
        # Integer values that no dtype probe matches still resolve to classification through
        # tolist(), and the vector conversion refuses their two columns as it refuses int64's.
        pytest.param(np.array([[1, 2], [3, 4], [5, 6]], dtype=np.uint8),
                     (ValueError, ONE_DIMENSIONAL), id="uint8-is-classification"),
        pytest.param(two_column_y(to_pylist=lambda: ["a", "b", "a"]), TRAINED, id="to_pylist-text"),
        pytest.param(two_column_y(to_pylist=lambda: [["a"], ["b"], ["a"]]), TRAINED, id="to_pylist-text-column"),
        pytest.param(two_column_y(to_pylist=lambda: [1, True, np.int64(2)]), TRAINED, id="to_pylist-integers"),
        pytest.param(two_column_y(to_pylist=lambda: [1.0, 2.0, 3.0]),
                     (AttributeError, "'Fake' object has no attribute 'tolist'"), id="to_pylist-floats"),
        pytest.param(two_column_y(to_pylist=lambda: []),
                     (ValueError, "Mismatched lengths: X has 3 rows while y has 0 values."), id="to_pylist-empty"),
    ],
)
def test_automatic_task(y, expected):
    error, text = outcome(lambda: _core.train(X, y))
    assert error is expected[0]
    if expected[1] is not None:  # None: the text is NumPy's own
        assert text == expected[1]


def test_automatic_task_from_tolist_of_integer_rows():
    # Probe 5: tolist() giving rows of integers means classification, which reads y as a vector.
    y = Fake(shape=(3, 2), tolist=lambda: [[1], [2], [3]])
    assert outcome(lambda: _core.train(X, y))[0] is TypeError  # iterated as a vector, not multi-target
    regression = Fake(shape=(3, 2), tolist=lambda: [[1.5], [2.0], [3.0]])
    assert outcome(lambda: _core.train(X, regression)) == (ValueError, "Multi-target y has ragged rows")


def test_task_probes_propagate_errors_other_than_attribute_errors():
    class Broken:
        shape = (3, 2)

        @property
        def to_pylist(self):
            raise RuntimeError("to_pylist is broken")

    class Failing:
        def tolist(self):
            raise KeyError("tolist failed")

    assert outcome(lambda: _core.train(X, Broken())) == (RuntimeError, "to_pylist is broken")
    assert outcome(lambda: _core.train(X, Failing()))[0] is KeyError


@pytest.mark.parametrize(
    "task, y, expected",
    [
        pytest.param("regression", np.ones((3, 3)), TRAINED, id="regression-three-targets"),
        pytest.param("regression", np.ones((3, 1)), TRAINED, id="regression-one-column"),
        pytest.param("regression", np.ones((1, 3)),
                     (ValueError, "Mismatched lengths: X has 3 rows while y has 1 values."), id="one-row-is-3-targets"),
        pytest.param("classification", np.ones((1, 3)), TRAINED, id="classification-one-row"),
        pytest.param("classification", np.ones((3, 3)), (ValueError, ONE_DIMENSIONAL), id="classification-2d"),
        pytest.param("regression", np.ones((2, 3)),
                     (ValueError, "Mismatched lengths: X has 3 rows while y has 2 values."), id="row-mismatch"),
        pytest.param("regression", Fake(shape=(3, 2), tolist=lambda: [[1.0, 2.0], [3.0], [4.0, 5.0]]),
                     (ValueError, "Multi-target y has ragged rows"), id="ragged"),
        pytest.param("regression", Fake(shape=(3, 2), tolist=lambda: [[1.0, 2.0], [3.0, None], [4.0, 5.0]]),
                     (TypeError, "must be real number, not NoneType"), id="none-in-rows"),
        pytest.param("regression", Fake(shape=(3, -2)),
                     (OverflowError, "can't convert negative int to unsigned"), id="negative-width"),
        pytest.param("regression", Fake(shape=(3,), to_pylist=lambda: [1.0, 2.0, 3.0]), TRAINED, id="one-dimension"),
    ],
)
def test_multi_target_targets(task, y, expected):
    assert outcome(lambda: _core.train(X, y, task=task)) == expected


# Every dtype of a NumPy target: the four the conversion reads directly, and those it reads as their
# values. A target in one column (or one row, for classification), or in several columns, trains as
# the same values in float64 would.
DIRECT_TARGET_DTYPES = [np.float64, np.int64, np.int32, np.bool_]
OTHER_TARGET_DTYPES = [np.float32, np.float16, np.int8, np.int16, np.uint8, np.uint16, np.uint32, np.uint64]
TARGET_X = np.random.default_rng(5).normal(size=(40, 2))
TARGET_VALUES = np.random.default_rng(6).integers(0, 4, size=(40, 3))


@pytest.mark.parametrize("dtype", DIRECT_TARGET_DTYPES + OTHER_TARGET_DTYPES, ids=lambda dtype: dtype.__name__)
@pytest.mark.parametrize("task", ["regression", "classification"])
def test_targets_in_one_column_or_row_train_as_their_one_dimensional_form(dtype, task):
    flat = TARGET_VALUES[:, 0].astype(dtype)
    expected = _core.train(TARGET_X, flat, task=task, canaries=0).serialize()
    shapes = [flat.reshape(-1, 1), np.asfortranarray(flat.reshape(-1, 1))]
    if task == "classification":  # a regression target of one row holds one value for each of its columns
        shapes.append(flat.reshape(1, -1))
    for shaped in shapes:
        assert _core.train(TARGET_X, shaped, task=task, canaries=0).serialize() == expected


@pytest.mark.parametrize("dtype", DIRECT_TARGET_DTYPES + OTHER_TARGET_DTYPES, ids=lambda dtype: dtype.__name__)
def test_targets_in_several_columns_train_as_float64(dtype):
    values = TARGET_VALUES.astype(dtype)
    expected = _core.train(TARGET_X, values.astype(np.float64), task="regression", canaries=0)
    model = _core.train(TARGET_X, values, task="regression", canaries=0)
    assert model.serialize() == expected.serialize()
    assert outcome(lambda: _core.train(TARGET_X, values, task="classification")) == (ValueError, ONE_DIMENSIONAL)


@pytest.mark.parametrize("dtype", DIRECT_TARGET_DTYPES + OTHER_TARGET_DTYPES, ids=lambda dtype: dtype.__name__)
def test_weights_in_one_column_are_refused_in_every_dtype(dtype):
    weights = np.ones((3, 1), dtype=dtype)
    assert outcome(lambda: _core.train(X, [0.0, 1.0, 0.0], sample_weight=weights)) == \
        weight_shape_error(repr(weights.tolist()[0]))
    assert outcome(lambda: _core.train(X, [0.0, 1.0, 0.0], sample_weight=weights.ravel())) == TRAINED


def test_multi_target_rows_never_take_the_table_route():
    table = _core.Table(X, [0.0, 1.0, 2.0])
    assert outcome(lambda: _core.train(table, np.ones((3, 2)), task="regression"))[0] is TypeError
    assert outcome(lambda: _core.train(table, task="regression")) == TRAINED


def test_empty_multi_target_with_a_huge_declared_width():
    # A zero-row array may declare any width; the conversion must not allocate by it.
    y = np.empty((0, 10**12))
    assert outcome(lambda: _core.train(np.empty((0, 2)), y, task="regression")) == (
        ValueError, "Cannot train on an empty target vector.")


# --- Targets and string labels --------------------------------------------------------------


@pytest.mark.parametrize(
    "y, expected",
    [
        pytest.param(np.array(["b", "a", "b"]), TRAINED, id="numpy-str"),
        pytest.param(np.array(["b", "a", "b"], dtype=object), TRAINED, id="numpy-object-str"),
        pytest.param(np.array([["b"], ["a"], ["b"]]), TRAINED, id="one-column"),
        pytest.param(np.array([["b", "a", "b"]]), TRAINED, id="one-row"),
        pytest.param(pa.array(["b", "a", "c"]), TRAINED, id="pyarrow-array"),
        pytest.param(pa.chunked_array([["b"], ["a", "c"]]), TRAINED, id="pyarrow-chunked-array"),
        pytest.param(np.array([["a", "b"], ["c", "d"], ["e", "f"]]), (ValueError, ONE_DIMENSIONAL), id="two-by-two"),
        pytest.param(np.array(["b", "a"]), (ValueError, "Mismatched lengths: X has 3 rows while y has 2 values."),
                     id="label-count"),
        # A plain list is read as numbers; its refusal names y and the way to labels.
        pytest.param(["b", "a", "b"], (TypeError, TEXT_TARGETS), id="plain-list-is-numeric"),
        pytest.param(("b", "a", "b"), (TypeError, TEXT_TARGETS), id="plain-tuple-is-numeric"),
    ],
)
def test_string_targets(y, expected):
    assert outcome(lambda: _core.train(X, y)) == expected
    assert outcome(lambda: _core.train(X, y, task="classification")) == expected
    if getattr(y, "ndim", 1) == 1:
        # String labels are encoded for regression too (two-column ones would be multi-target).
        assert outcome(lambda: _core.train(X, y, task="regression")) == expected


CLASS_X = np.random.default_rng(3).normal(size=(200, 3))
CLASS_INDEX = (CLASS_X[:, 0] > 0).astype(np.int64) + (CLASS_X[:, 1] > 0.5)


@pytest.mark.parametrize(
    "values, task",
    [
        pytest.param(CLASS_INDEX, "classification", id="int64"),
        pytest.param(CLASS_INDEX.astype(np.int8), "classification", id="int8"),
        pytest.param(CLASS_INDEX > 0, "classification", id="bool"),
        pytest.param(np.array(["low", "mid", "high"])[CLASS_INDEX], "classification", id="str"),
        pytest.param(CLASS_INDEX.astype(np.float64), "regression", id="whole-floats"),
    ],
)
def test_polars_series_targets_train_like_numpy_and_pyarrow(values, task):
    reference = _core.train(CLASS_X, values)
    assert reference.task == task
    for y in (pl.Series(values), pa.array(values)):
        model = _core.train(CLASS_X, y)
        assert model.task == task, type(y)
        np.testing.assert_array_equal(model.predict(CLASS_X), reference.predict(CLASS_X))
        if task == "classification":
            np.testing.assert_array_equal(model.predict_proba(CLASS_X), reference.predict_proba(CLASS_X))


def test_only_polars_series_are_read_through_to_list():
    # Another object with a to_list method keeps the numeric route: a list of integers there is
    # a regression target, and str values are not labels.
    class Series:
        def __init__(self, values):
            self.values = values

        def to_list(self):
            return list(self.values)

        def __iter__(self):
            return iter(self.values)

    assert _core.train(X, Series([0, 1, 0])).task == "regression"
    assert outcome(lambda: _core.train(X, Series(["b", "a", "b"]))) == (TypeError, TEXT_TARGETS)


def test_tables_refuse_string_targets():
    for y in (np.array(["b", "a", "b"]), np.array([["b"], ["a"], ["b"]]), pa.array(["x", "y", "z"]),
              pl.Series(["x", "y", "x"])):
        with pytest.raises(ValueError) as raised:
            _core.Table(X, y)
        assert str(raised.value) == "Table does not support string targets; pass raw inputs to train(...) instead."


def test_x_is_converted_before_y():
    error, message = outcome(lambda: _core.train([["a"]], 5, task="regression"))
    assert error is TypeError and message.startswith("x holds text in column 0: 'a' at row 0.")
    for task in ("regression", "classification"):
        assert outcome(lambda: _core.train(X, 5, task=task)) == (TypeError, NO_TARGETS)
        assert outcome(lambda: _core.train(X, np.float64(5.0), task=task)) == (
            TypeError, no_targets("its type is numpy.float64"))
        assert outcome(lambda: _core.train(X, np.array(5.0), task=task)) == (
            TypeError, no_targets("it is a zero-dimensional NumPy array"))


def test_pandas_nullable_columns_name_their_missing_values():
    pd = pytest.importorskip("pandas")  # test-only: the refusal is read from the value's type alone
    frame = pd.DataFrame({"a": [0.5, 1.5, 2.5], "b": pd.array([1, None, 3], dtype="Int64")})
    refusal = ("x holds pandas.NA in column 1 ('b') at row 1. Missing values are read as NaN or None: "
               'x.astype("float64") turns pandas.NA into NaN.')
    assert outcome(lambda: _core.train(frame, [0, 1, 0])) == (TypeError, refusal)
    assert outcome(lambda: _core.Table(frame)) == (TypeError, refusal)
    # The way out it names trains, and prediction refuses the frame alike.
    model = _core.train(frame.astype("float64"), [0, 1, 0])
    assert outcome(lambda: model.predict(frame)) == (TypeError, refusal)


class OverwritingTargets:
    """Targets whose conversion overwrites the array of features given beside them."""

    def __init__(self, values, x):
        self.values, self.x = values, x

    def tolist(self):
        self.x[:] = 0.5
        return self.values.tolist()

    def __iter__(self):
        return iter(self.tolist())


@pytest.mark.parametrize("algorithm", ["dt", "gbm"])
@pytest.mark.parametrize("order", ["C", "F"])
def test_an_array_is_read_before_the_targets_can_change_it(algorithm, order):
    rng = np.random.default_rng(5)
    features = rng.normal(size=(200, 3))
    features[::7, 1] = np.nan
    classes = (features[:, 0] > 0).astype(np.int64)
    options = dict(algorithm=algorithm, task="classification", n_trees=5, canaries=1)
    expected = _core.train(features, classes, **options).serialize()
    for build in (lambda x, y: _core.train(x, y, **options),
                  lambda x, y: _core.train(_core.Table(x, y, canaries=1), **options)):
        x = np.array(features, order=order)
        assert build(x, OverwritingTargets(classes, x)).serialize() == expected
        assert np.all(x == 0.5)


def test_sparse_x_with_targets():
    from scipy import sparse

    x = sparse.csr_matrix(np.eye(3))
    assert outcome(lambda: _core.train(x, [0.0, 1.0, 1.0])) == TRAINED
    assert outcome(lambda: _core.train(x, np.array(["a", "b", "a"]))) == TRAINED
    assert outcome(lambda: _core.train(x, [0.0, 1.0])) == (
        ValueError, "Mismatched lengths: X has 3 rows while y has 2 values.")


# --- Sample weights -------------------------------------------------------------------------


def weight_error(index, text):
    return ValueError, f"sample_weight[{index}] = {text} is invalid; weights must be non-negative finite numbers"


def weight_type_error(index, shown):
    return TypeError, (f"sample_weight[{index}] = {shown} is not a number: sample_weight takes one finite, "
                       "non-negative number per row of x.")


def weight_shape_error(shown):
    return TypeError, (f"sample_weight[0] = {shown} is not a number: sample_weight takes one weight per row of x, as "
                       "a flat list or a one-dimensional array (numpy.ravel(sample_weight) flattens a column of "
                       "weights).")


def weight_kind_error(kind):
    return TypeError, ("sample_weight must hold one weight per row of x (a list or a one-dimensional NumPy array), "
                       f"but {kind}.")


SPARSE_WEIGHTS = (TypeError, "sample_weight is a sparse matrix, but it takes one weight per row of x as a flat list "
                             "or a one-dimensional array: pass numpy.ravel(sample_weight.toarray()).")


@pytest.mark.parametrize(
    "weights, expected",
    [
        pytest.param([1.0, 0.5, 2.0], TRAINED, id="valid"),
        pytest.param([1, 0, -0.0], TRAINED, id="zero-and-minus-zero"),
        pytest.param(np.array([1.0, 2.0, 3.0]), TRAINED, id="numpy"),
        pytest.param(pl.Series([1.0, 2.0, 3.0]), TRAINED, id="polars-series"),
        pytest.param((1.0, 1.0, 1.0), TRAINED, id="tuple"),
        pytest.param([1.0, 1.0], (ValueError, "sample_weight length 2 does not match number of rows 3"),
                     id="short"),
        pytest.param([0.0, -0.0, 0], (ValueError, "sample_weight totals 0 over 3 rows, so training has nothing to "
                                      "learn from; give at least one row a positive weight."), id="all-zero"),
        pytest.param([1.0, -1.0, 1.0], weight_error(1, "-1"), id="negative"),
        pytest.param([1.0, 1.0, -1e-7], weight_error(2, "-0.0000001"), id="tiny-negative"),
        pytest.param([float("nan"), -1.0, 1.0], weight_error(0, "NaN"), id="nan"),
        pytest.param([1.0, float("inf"), 1.0], weight_error(1, "inf"), id="inf"),
        pytest.param([1.0, 2.5, float("-inf")], weight_error(2, "-inf"), id="minus-inf"),
        pytest.param("abc", (TypeError, "Can't extract `str` to a list"), id="str"),
        pytest.param(3, weight_kind_error("its type is int"), id="int"),
        pytest.param(np.float64(1.0), weight_kind_error("its type is numpy.float64"), id="numpy-scalar"),
        pytest.param(np.array(1.0), weight_kind_error("it is a zero-dimensional NumPy array"),
                     id="zero-dimensional-array"),
        pytest.param({1.0, 2.0, 3.0}, weight_kind_error("its type is set"), id="set"),
        pytest.param({0: 1.0, 1: 1.0, 2: 1.0}, weight_kind_error("its type is dict"), id="dict"),
        pytest.param(sp.csr_matrix(np.ones((3, 1))), SPARSE_WEIGHTS, id="sparse-matrix"),
        pytest.param(sp.coo_array(np.ones((1, 3))), SPARSE_WEIGHTS, id="sparse-array"),
        pytest.param(sp.dok_matrix(np.ones((3, 1))), SPARSE_WEIGHTS, id="dok-matrix"),
        pytest.param([1.0, None, 1.0], weight_type_error(1, "None"), id="none"),
        pytest.param([1.0, "2", 1.0], weight_type_error(1, "'2'"), id="text"),
        pytest.param([[1.0, 1.0], [1.0, 1.0], [1.0, 1.0]], weight_shape_error("[1.0, 1.0]"), id="list-of-lists"),
        pytest.param(np.ones((3, 1)), weight_shape_error("[1.0]"), id="numpy-column"),
        pytest.param([np.ones(2)] * 3, weight_shape_error("array([1., 1.])"), id="list-of-arrays"),
        pytest.param([list(range(100))] * 3, weight_shape_error("[0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11..."),
                     id="long-row-cut-short"),
    ],
)
def test_sample_weight(weights, expected):
    assert outcome(lambda: _core.train(X, [0.0, 1.0, 0.0], sample_weight=weights)) == expected


WEIGHTED_X = np.random.default_rng(0).normal(size=(200, 3))
WEIGHTED_CLASSES = (WEIGHTED_X[:, 0] > 0).astype(np.int64)
WEIGHTED_VALUES = WEIGHTED_X[:, 0] * 3.0
WEIGHTS_TOO_LARGE = r"too large for training, which squares it; scale the weights down\."


@pytest.mark.parametrize("algorithm", ["dt", "rf", "gbm"])
@pytest.mark.parametrize("y, weight, message", [
    pytest.param(WEIGHTED_CLASSES, 1e308, f"sample_weight totals inf, {WEIGHTS_TOO_LARGE}", id="classes-inf"),
    pytest.param(WEIGHTED_CLASSES, 1e160, rf"sample_weight totals 2(\.\d+)?e162, {WEIGHTS_TOO_LARGE}",
                 id="classes-beyond-square"),
    pytest.param(WEIGHTED_VALUES, 1e306, f"sample_weight totals inf, {WEIGHTS_TOO_LARGE}", id="values-inf"),
    pytest.param(np.full(200, 1e10), 1e150,
                 rf"sample_weight times the targets totals 2(\.\d+)?e162, {WEIGHTS_TOO_LARGE}",
                 id="weighted-values-beyond-square"),
    pytest.param(np.stack([WEIGHTED_VALUES, np.full(200, 1e10)], axis=1), 1e150,
                 rf"sample_weight times the targets totals 2(\.\d+)?e162 in target column 1, {WEIGHTS_TOO_LARGE}",
                 id="second-target-column"),
    pytest.param(WEIGHTED_CLASSES, 1e150, None, id="classes-large-but-sound"),
    pytest.param(WEIGHTED_VALUES, 1e100, None, id="values-large-but-sound"),
])
def test_weights_whose_totals_overflow_are_refused_before_training(algorithm, y, weight, message):
    def train():
        return _core.train(WEIGHTED_X, y, algorithm=algorithm, n_trees=3, max_depth=3,
                           sample_weight=np.full(200, weight))
    if message is None:
        assert np.all(np.isfinite(train().predict(WEIGHTED_X)))
        return
    with pytest.raises(ValueError) as raised:
        train()
    assert re.fullmatch(message, str(raised.value)), str(raised.value)


def test_sample_weight_with_multi_target_and_categorical_routes():
    assert outcome(lambda: _core.train(X, np.ones((3, 2)), task="regression", sample_weight=[1.0, 2.0])) == (
        ValueError, "sample_weight length 2 does not match number of rows 3")
    # The categorical route does not read the weights at all.
    assert outcome(lambda: _core.train(X, [0.0, 1.0, 0.0], categorical_strategy="dummy", sample_weight="bad")) == (
        CATEGORICAL)


# --- Categorical input ----------------------------------------------------------------------

CATEGORICAL_TYPE = "Categorical inputs must contain strings, booleans, numbers, or missing values."



@pytest.mark.parametrize(
    "x, expected",
    [
        pytest.param([["a", 1], [None, True], [float("nan"), np.float32(2.5)]], CATEGORICAL, id="rows-of-cells"),
        pytest.param(np.array([["a", "b"], ["c", "d"], ["e", "f"]], dtype=object), CATEGORICAL, id="numpy-object"),
        pytest.param(pl.DataFrame({"a": ["x", "y", None], "b": [1, 2, 3]}), CATEGORICAL, id="polars"),
        pytest.param(pl.DataFrame({"a": ["x", "y", "z"]}).lazy(), CATEGORICAL, id="polars-lazy"),
        pytest.param(Fake(to_pylist=lambda: [["a"], ["b"], ["c"]]), CATEGORICAL, id="to_pylist"),
        pytest.param(Fake(to_dict=lambda orient: {"a": ["x", "y", "z"]}), CATEGORICAL, id="to_dict"),
        pytest.param(Fake(to_dict=lambda: {}, __array__=lambda: [["x"], ["y"], ["z"]]), CATEGORICAL,
                     id="to_dict-refusing-list-falls-through"),
        pytest.param([["a", b"b"]], (TypeError, CATEGORICAL_TYPE + " x holds b'b' in column 1 at row 0, which is not a "
                                     "number (its type is bytes). Convert such cells first, for example bytes with "
                                     ".decode() and other objects with str()."), id="bytes-cell"),
        pytest.param([["a", [1]]], (TypeError, CATEGORICAL_TYPE + " x holds [1] in column 1 at row 0, which is not a "
                                     "number but holds values, as if x had more than two dimensions. x holds one row "
                                     "per sample, each a sequence of numbers: pass a two-dimensional array or a list "
                                     "of rows."), id="list-cell"),
        pytest.param(Fake(to_dict=lambda orient: {"a": [1, 2], "b": [1]}),
                     (ValueError, "x holds columns of unequal lengths: its column 'a' holds 2 values, but its "
                                  "column 'b' holds 1. Give every column one value per row."), id="unequal-columns"),
        pytest.param(Fake(to_dict=lambda orient: [1]), (TypeError, "'list' object cannot be converted to 'dict'"),
                     id="to_dict-not-dict"),
        pytest.param(Fake(to_dict=lambda orient: {1: [1]}), (TypeError, "'int' object cannot be converted to 'str'"),
                     id="to_dict-int-key"),
        # pandas.NA is a missing cell, as None and NaN are.
        pytest.param([["a", NAType()], [NAType(), 1.0], ["b", 2.0]], CATEGORICAL, id="pandas-missing-cells"),
        pytest.param(Fake(to_dict=lambda orient: {"a": ["x", NAType(), "z"]}), CATEGORICAL,
                     id="pandas-missing-in-columns"),
        pytest.param(_core.Table([[1.0]]), no_categorical_rows("its type is veltrane._core.Table"), id="table-object"),
        pytest.param(3.0, no_categorical_rows("its type is float"), id="scalar"),
        pytest.param(np.float64(3.0), no_categorical_rows("its type is numpy.float64"), id="numpy-scalar"),
        pytest.param(np.array("a", dtype=object), no_categorical_rows("it is a zero-dimensional NumPy array"),
                     id="zero-dimensional-array"),
        # One sample given flat, or one feature's values: text would be read a character per cell.
        pytest.param(["a", 1.0, "b"], single_value_row(0, "the text 'a'"), id="flat-row"),
        pytest.param([["a"], 1.0, ["b"]], single_value_row(1, "the single value 1.0"), id="number-row"),
        pytest.param(np.array(["ab", "cd", "ef"]), single_value_row(0, "the text 'ab'"),
                     id="one-dimensional-array"),
        pytest.param(pa.array(["ab", "cd", "ef"]), single_value_row(0, "the text 'ab'"), id="pyarrow-array"),
    ],
)
def test_categorical_input(x, expected):
    assert outcome(lambda: _core.train(x, [0.0, 1.0, 0.0], categorical_strategy="target")) == expected
