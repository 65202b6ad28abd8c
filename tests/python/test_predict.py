"""Model.predict and Model.predict_proba: input kinds, lazy frames, labels, array ownership, threads."""

import gc
import threading
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import polars as pl
import pyarrow as pa
import pytest
import scipy.sparse as sp

from conftest import NAType, missing_refusal
from veltrane import _core

RNG = np.random.default_rng(7)
NUMERIC_X = RNG.normal(size=(400, 3))
NUMERIC_Y = (NUMERIC_X[:, 0] + 0.5 * NUMERIC_X[:, 1] > 0).astype(np.int64) + 2 * (NUMERIC_X[:, 2] > 1.0)
BINARY_X = (RNG.random((400, 4)) > 0.5).astype(np.float64)
BINARY_Y = np.logical_xor(BINARY_X[:, 0] > 0, BINARY_X[:, 2] > 0).astype(np.int64) + BINARY_X[:, 3].astype(np.int64)


@pytest.fixture(scope="module")
def numeric_model():
    return _core.train(NUMERIC_X, NUMERIC_Y, max_depth=6)


@pytest.fixture(scope="module")
def binary_model():
    return _core.train(BINARY_X, BINARY_Y)


def named(rows):
    return {f"f{i}": rows[:, i] for i in range(rows.shape[1])}


def as_polars(rows):
    return pl.DataFrame({f"c{i}": rows[:, i] for i in range(rows.shape[1])})


def as_arrow(rows):
    return pa.table({f"c{i}": rows[:, i] for i in range(rows.shape[1])})


DENSE_FORMS = {
    "numpy": lambda rows: rows,
    "numpy-fortran": np.asfortranarray,
    "numpy-strided": lambda rows: np.repeat(rows, 2, axis=1)[:, ::2],
    "numpy-reversed-rows": lambda rows: rows[::-1].copy()[::-1],
    "list": lambda rows: rows.tolist(),
    "dict": named,
    "dict-of-lists": lambda rows: {name: list(column) for name, column in named(rows).items()},
    "polars": as_polars,
    "polars-lazy": lambda rows: as_polars(rows).lazy(),
    "pyarrow": as_arrow,
    "table": _core.Table,
}
# Every scipy format, as a sparse matrix and as a sparse array: dok, lil, dia and bsr keep their
# values in other layouts than csr, csc and coo, and are read through their csr form.
SPARSE_FORMS = {
    f"{form}-{kind}": getattr(sp, f"{form}_{kind}")
    for form in ("csr", "csc", "coo", "dok", "lil", "dia", "bsr")
    for kind in ("matrix", "array")
}


@pytest.mark.parametrize("form", list(DENSE_FORMS))
def test_every_dense_form_predicts_the_same(numeric_model, form):
    rows = NUMERIC_X[:57]
    expected = numeric_model.predict(rows)
    expected_proba = numeric_model.predict_proba(rows)
    given = DENSE_FORMS[form](rows)
    np.testing.assert_array_equal(numeric_model.predict(given), expected)
    np.testing.assert_array_equal(numeric_model.predict_proba(given), expected_proba)


@pytest.mark.parametrize("form", list(DENSE_FORMS) + list(SPARSE_FORMS))
def test_every_form_of_binary_rows_predicts_the_same(binary_model, form):
    rows = BINARY_X[:40]
    convert = {**DENSE_FORMS, **SPARSE_FORMS}[form]
    optimized = binary_model.optimize_inference(physical_cores=1)
    np.testing.assert_array_equal(binary_model.predict(convert(rows)), binary_model.predict(rows))
    np.testing.assert_array_equal(binary_model.predict_proba(convert(rows)), binary_model.predict_proba(rows))
    np.testing.assert_array_equal(optimized.predict(convert(rows)), binary_model.predict(rows))
    np.testing.assert_array_equal(optimized.predict_proba(convert(rows)), binary_model.predict_proba(rows))


def _with_gaps(values):
    values = values.copy()
    values[::7, 1] = np.nan
    return values


def _f32_columns(values):
    return {f"c{i}": values[:, i] for i in range(values.shape[1])}


# Arrays of other element types and layouts, and frames holding them: read in place, each must
# predict exactly what a C-ordered float64 array of the same values predicts. Each entry makes the
# values (from float64 rows) and the input holding them.
FLOAT32 = lambda rows: _with_gaps(rows).astype(np.float32)  # noqa: E731
SMALL_INTS = lambda dtype: lambda rows: np.clip(np.round(rows * 3) + 4, 0, 9).astype(dtype)  # noqa: E731
IN_PLACE_FORMS = {
    "float32": (FLOAT32, lambda values: values),
    "float32-fortran": (FLOAT32, np.asfortranarray),
    "float32-strided": (FLOAT32, lambda values: np.repeat(values, 3, axis=1)[:, ::3]),
    "float32-reversed": (FLOAT32, lambda values: values[::-1, ::-1].copy()[::-1, ::-1]),
    "float32-unaligned": (FLOAT32, lambda values: np.frombuffer(b"\0" + values.tobytes(), np.float32, offset=1)
                          .reshape(values.shape)),
    "float64-fortran": (_with_gaps, np.asfortranarray),
    "float64-strided": (_with_gaps, lambda values: np.repeat(values, 2, axis=0)[::2]),
    "int8": (SMALL_INTS(np.int8), lambda values: values),
    "int16-fortran": (SMALL_INTS(np.int16), np.asfortranarray),
    "uint8": (SMALL_INTS(np.uint8), lambda values: values),
    "uint16": (SMALL_INTS(np.uint16), lambda values: values),
    "uint32": (SMALL_INTS(np.uint32), lambda values: values),
    # Beyond 2**53 a uint64 rounds to the nearest float64, as float() of its scalar does.
    "uint64": (lambda rows: SMALL_INTS(np.uint64)(rows) * np.uint64(2**61 - 1), lambda values: values),
    "polars-float32": (FLOAT32, lambda values: pl.DataFrame(_f32_columns(values))),
    "polars-float32-lazy": (FLOAT32, lambda values: pl.DataFrame(_f32_columns(values)).lazy()),
    "polars-uint8": (SMALL_INTS(np.uint8), lambda values: pl.DataFrame(_f32_columns(values))),
    "pyarrow-float32": (FLOAT32, lambda values: pa.table(_f32_columns(values))),
    "dict-of-float32": (FLOAT32, lambda values: {f"f{i}": values[:, i] for i in range(values.shape[1])}),
}


@pytest.fixture(scope="module")
def models_of_every_route(numeric_model):
    multi_target = _core.train(NUMERIC_X, np.c_[NUMERIC_X[:, 0], -NUMERIC_X[:, 1]], task="regression", max_depth=5)
    forest = _core.train(NUMERIC_X, NUMERIC_Y, algorithm="rf", n_trees=5, max_depth=4, seed=3)
    return {"tree": numeric_model, "forest": forest, "optimized": numeric_model.optimize_inference(physical_cores=2),
            "multi-target": multi_target}


@pytest.mark.parametrize("form", list(IN_PLACE_FORMS))
def test_inputs_read_in_place_predict_as_float64_rows(models_of_every_route, form):
    make_values, as_input = IN_PLACE_FORMS[form]
    values = make_values(NUMERIC_X[:150])
    reference = np.ascontiguousarray(values, dtype=np.float64)
    for name, model in models_of_every_route.items():
        if name == "multi-target" and form.startswith("dict"):
            continue  # every target is predicted from rows, and a dict is no rows
        methods = ("predict",) if name == "multi-target" else ("predict", "predict_proba")
        for method in methods:
            got = getattr(model, method)(as_input(values))
            want = getattr(model, method)(reference)
            assert got.dtype == want.dtype and got.shape == want.shape, (name, method)
            assert got.tobytes() == want.tobytes(), (name, method)


@pytest.mark.parametrize("dtype", [np.float32, np.uint8, np.int16])
def test_binary_features_of_other_dtypes_take_other_values(binary_model, dtype):
    rows = BINARY_X[:6].copy()
    rows[4, 2] = 2.0  # answers as 1
    sides = rows.copy()
    sides[4, 2] = 1.0
    for method in (binary_model.predict, binary_model.predict_proba):
        np.testing.assert_array_equal(method(rows.astype(dtype)), method(sides))
    np.testing.assert_array_equal(binary_model.predict(BINARY_X[:6].astype(dtype)), binary_model.predict(BINARY_X[:6]))


# Extra columns whose values would change the answers if they were read.
NUMERIC_WIDE = np.c_[NUMERIC_X, -NUMERIC_X[:, ::-1] * 3.0]
BINARY_WIDE = np.c_[BINARY_X, 1.0 - BINARY_X[:, :2]]


@pytest.mark.parametrize(
    "model_name, table, rows",
    [
        # Built from the training rows, the table's first features carry the model's own bins.
        pytest.param("numeric_model", lambda: _core.Table(NUMERIC_WIDE, NUMERIC_Y), NUMERIC_X, id="model-bins"),
        pytest.param("numeric_model", lambda: _core.Table(NUMERIC_WIDE[:57]), NUMERIC_X[:57], id="other-bins"),
        pytest.param("binary_model", lambda: _core.Table(sp.csr_matrix(BINARY_WIDE)), BINARY_X, id="sparse"),
    ],
)
def test_a_wider_table_predicts_as_its_first_features(request, model_name, table, rows):
    model = request.getfixturevalue(model_name)
    table = table()
    assert table.n_features > rows.shape[1]
    np.testing.assert_array_equal(model.predict(table), model.predict(rows))
    np.testing.assert_array_equal(model.predict_proba(table), model.predict_proba(rows))


def test_single_rows(numeric_model):
    row = NUMERIC_X[3]
    expected = numeric_model.predict(NUMERIC_X[3:4])
    for given in (row, row.tolist(), {f"f{i}": float(v) for i, v in enumerate(row)}):
        np.testing.assert_array_equal(numeric_model.predict(given), expected)
    assert numeric_model.predict_proba(row).shape == (1, 4)


def test_predictions_are_the_training_answers(numeric_model):
    # A depth-6 tree on separable data reproduces most training labels; the values are class labels.
    predicted = numeric_model.predict(NUMERIC_X)
    assert set(np.unique(predicted)) <= {0.0, 1.0, 2.0, 3.0}
    assert (predicted == NUMERIC_Y).mean() > 0.95
    proba = numeric_model.predict_proba(NUMERIC_X)
    np.testing.assert_allclose(proba.sum(axis=1), 1.0)
    classes = np.unique(NUMERIC_Y).astype(np.float64)
    np.testing.assert_array_equal(classes[proba.argmax(axis=1)], predicted)


# --- Lazy frames ----------------------------------------------------------------------------


class RecordingLazyFrame:
    """A stand-in for a Polars lazy frame that records the slices asked of it."""

    def __init__(self, rows):
        self.frame = as_polars(rows)
        self.slices = []

    def collect(self):
        raise AssertionError("a lazy frame must be read in slices")

    def slice(self, offset, length):
        self.slices.append((offset, length))
        frame = self.frame

        class Sliced:
            def collect(self):
                return frame.slice(offset, length)

        return Sliced()


RecordingLazyFrame.__name__ = "LazyFrame"
RecordingLazyFrame.__module__ = "polars.testing.recording"


@pytest.mark.parametrize(
    "n_rows, offsets",
    [
        pytest.param(0, [0], id="empty"),
        pytest.param(9_999, [0], id="one-short-slice"),
        pytest.param(10_000, [0, 10_000], id="exactly-one-slice"),
        pytest.param(25_000, [0, 10_000, 20_000], id="three-slices"),
    ],
)
def test_lazy_frames_are_read_in_slices(numeric_model, n_rows, offsets):
    rows = np.resize(NUMERIC_X, (n_rows, 3))
    lazy = RecordingLazyFrame(rows)
    predicted = numeric_model.predict(lazy)
    assert lazy.slices == [(offset, 10_000) for offset in offsets]
    assert predicted.shape == (n_rows,)
    if n_rows:
        np.testing.assert_array_equal(predicted, numeric_model.predict(rows))

    proba = numeric_model.predict_proba(RecordingLazyFrame(rows))
    assert proba.shape == ((n_rows, 4) if n_rows else (0, 0))
    if n_rows:
        np.testing.assert_array_equal(proba, numeric_model.predict_proba(rows))


@pytest.mark.parametrize("n_rows", [0, 10_000, 25_000])
def test_polars_lazy_frames(numeric_model, n_rows):
    rows = np.resize(NUMERIC_X, (n_rows, 3))
    lazy = as_polars(rows).lazy()
    predicted = numeric_model.predict(lazy)
    assert predicted.dtype == np.float64 and predicted.shape == (n_rows,)
    np.testing.assert_array_equal(predicted, numeric_model.predict(rows) if n_rows else np.empty(0))
    assert numeric_model.predict_proba(lazy).shape == ((n_rows, 4) if n_rows else (0, 0))


def test_lazy_frame_errors_propagate(numeric_model):
    class Failing(RecordingLazyFrame):
        def slice(self, offset, length):
            if offset:
                raise RuntimeError("slice failed")
            return super().slice(offset, length)

    Failing.__name__ = "LazyFrame"
    Failing.__module__ = "polars.testing.failing"
    with pytest.raises(RuntimeError, match="^slice failed$"):
        numeric_model.predict(Failing(np.resize(NUMERIC_X, (10_000, 3))))
    with pytest.raises(ValueError, match=r"^Ragged inference row at index 0: expected 3 columns, found 2\.$"):
        numeric_model.predict(pl.DataFrame({"a": [1.0], "b": [2.0]}).lazy())


# --- Labels and outputs ---------------------------------------------------------------------


def test_string_labels_come_back_as_labels():
    x = (np.arange(60) % 3 + np.linspace(0.0, 0.5, 60)).reshape(-1, 1)
    y = np.array(["b", "a", "c"] * 20)
    model = _core.train(x, y)
    predicted = model.predict(x)
    assert predicted.dtype.kind == "U"
    assert (predicted == y).mean() > 0.9  # quantile bins may join a few rows of neighbouring classes
    # Columns follow the class order, which is the labels' order of first appearance: b, a, c.
    proba = model.predict_proba(x)
    assert proba.dtype == np.float64
    np.testing.assert_array_equal(np.array(["b", "a", "c"])[proba.argmax(axis=1)], predicted)
    assert model.predict(np.empty((0, 1))).shape == (0,)


def test_numeric_class_columns_are_ascending():
    x = (np.arange(60) % 3 + np.linspace(0.0, 0.5, 60)).reshape(-1, 1)
    y = np.array([9, 2, 5] * 20)
    model = _core.train(x, y)
    proba = model.predict_proba(x)
    np.testing.assert_array_equal(np.array([2, 5, 9])[proba.argmax(axis=1)], model.predict(x))
    assert (model.predict(x) == y).mean() > 0.9


@pytest.mark.parametrize("method", ["predict", "predict_proba"])
def test_results_of_arrays_are_not_copied(method):
    model = _core.train(NUMERIC_X, NUMERIC_Y)
    predicted = getattr(model, method)(NUMERIC_X)
    expected = predicted.copy()
    assert not predicted.flags.owndata
    assert type(predicted.base).__name__ == "PyCapsule"
    assert predicted.flags.c_contiguous and predicted.flags.writeable and predicted.dtype == np.float64
    del model
    gc.collect()
    np.testing.assert_array_equal(predicted, expected)


def test_probabilities_of_other_inputs_are_arrays_of_their_own(numeric_model):
    proba = numeric_model.predict_proba(NUMERIC_X.tolist())
    assert proba.flags.owndata and proba.flags.c_contiguous and proba.dtype == np.float64
    np.testing.assert_array_equal(proba, numeric_model.predict_proba(NUMERIC_X))
    assert numeric_model.predict_proba(NUMERIC_X[:0]).shape == (0, 0)


def test_multi_target_predictions():
    y = np.c_[NUMERIC_X[:, 0], -NUMERIC_X[:, 1], NUMERIC_X[:, 2] * 2]
    model = _core.train(NUMERIC_X, y, task="regression")
    predicted = model.predict(NUMERIC_X[:20])
    assert predicted.shape == (20, 3)
    lazy = model.predict(as_polars(NUMERIC_X[:20]).lazy())  # collected whole
    np.testing.assert_array_equal(lazy, predicted)
    assert model.predict(np.empty((0, 3))).shape == (0, 0)
    with pytest.raises(ValueError, match="^predict_proba is only available for classification models.$"):
        model.predict_proba(NUMERIC_X[:2])


# --- Errors ---------------------------------------------------------------------------------


def column_refusal(key, what):
    return f"x is a dict of columns, but its column '{key}' {what}"


def no_row_order(key, kind):
    return column_refusal(key, f"is not a sequence of values in row order (its type is {kind}): give each column as a "
                               "list, a tuple or a one-dimensional array, one value per row.")


def single_value(key, value, other):
    return column_refusal(key, f"is the single value {value}, while its column '{other}' holds values: give every "
                               "column as a sequence of values, one per row (or every column as one value, for a "
                               "single row).")


# A dict's column must hold its cells in row order, whether it is trained on or predicted: a set
# or a mapping holds none, an iterator would be used up, and a scalar among columns or an array of
# two dimensions is no column. Each is refused naming x and the column at fault.
DICT_COLUMN_REFUSALS = [
    pytest.param({"f0": {0.5, 1.5}, "f1": [1.0, 2.0], "f2": [1.0, 2.0]}, TypeError, no_row_order("f0", "set"),
                 id="set-column"),
    pytest.param({"f0": [1.0, 2.0], "f1": frozenset({0.5, 1.5}), "f2": [1.0, 2.0]}, TypeError,
                 no_row_order("f1", "frozenset"), id="frozenset-column"),
    pytest.param({"f0": [1.0, 2.0], "f1": [1.0, 2.0], "f2": {7.0: 1.0, 9.0: 2.0}}, TypeError,
                 no_row_order("f2", "dict"), id="mapping-column"),
    pytest.param({"f0": (v for v in [1.0, 2.0]), "f1": [1.0, 2.0], "f2": [1.0, 2.0]}, TypeError,
                 no_row_order("f0", "generator"), id="generator-column"),
    pytest.param({"f0": [1.0, 2.0], "f1": iter([1.0, 2.0]), "f2": [1.0, 2.0]}, TypeError,
                 no_row_order("f1", "list_iterator"), id="iterator-column"),
    pytest.param({"f0": np.zeros((2, 2)), "f1": [1.0, 2.0], "f2": [1.0, 2.0]}, TypeError,
                 column_refusal("f0", "is a NumPy array of shape (2, 2): give each column as a one-dimensional "
                                "sequence of values, one per row."), id="two-dimensional-column"),
    pytest.param({"f0": [1.0, 2.0], "f1": bytearray(2), "f2": [1.0, 2.0]}, TypeError,
                 column_refusal("f1", "is binary data (its type is bytearray): decode it first, for example with "
                                "numpy.frombuffer(data, dtype=\"float64\"), and give the values one per row."),
                 id="binary-column"),
    pytest.param({"f0": [1.0, 2.0], "f1": np.zeros(2, dtype="V8"), "f2": [1.0, 2.0]}, TypeError,
                 column_refusal("f1", "is binary data (it is a NumPy array of dtype |V8): decode it first, for "
                                "example with numpy.frombuffer(data, dtype=\"float64\"), and give the values one per "
                                "row."), id="void-column"),
    pytest.param({"f0": 1.0, "f1": [1.0, 2.0], "f2": [1.0, 2.0]}, TypeError, single_value("f0", "1.0", "f1"),
                 id="scalar-first-among-columns"),
    pytest.param({"f0": [1.0, 2.0], "f1": [1.0, 2.0], "f2": None}, TypeError, single_value("f2", "None", "f0"),
                 id="scalar-last-among-columns"),
]


@pytest.mark.parametrize("x, error, message", DICT_COLUMN_REFUSALS)
def test_training_refuses_dict_columns_without_row_order(x, error, message):
    with pytest.raises(error) as raised:
        _core.train(x, [0.0, 1.0])
    assert type(raised.value) is error and str(raised.value) == message


def test_dict_columns_in_any_key_order_and_kind_predict_as_rows(numeric_model):
    rows = NUMERIC_X[:5]
    columns = {"f2": tuple(rows[:, 2]), "f0": pa.array(rows[:, 0]), "f1": rows[:, 1:2]}
    assert numeric_model.predict(columns).tolist() == numeric_model.predict(rows).tolist()
    one_row = {"f1": rows[0, 1], "f2": np.float64(rows[0, 2]), "f0": rows[0, 0]}
    assert numeric_model.predict(one_row).tolist() == numeric_model.predict(rows[:1]).tolist()


def one_dimensional_array(length):
    return (f"x is a one-dimensional array of {length} values, which is read as one row, but the model expects 3 "
            "features. Pass one row as x.reshape(1, -1), or the values of a single feature, one per row, as "
            "x.reshape(-1, 1).")


@pytest.mark.parametrize(
    "x, error, message",
    [
        pytest.param(1, TypeError, "Input could not be interpreted as rows or named columns.", id="int"),
        pytest.param(3.0, TypeError, "Input could not be interpreted as rows or named columns.", id="float"),
        pytest.param(np.float64(3.0), TypeError, "Input could not be interpreted as rows or named columns.",
                     id="numpy-scalar"),
        pytest.param([[1.0, 2.0, 3.0, 4.0]], ValueError,
                     "Ragged inference row at index 0: expected 3 columns, found 4.", id="wide-row"),
        pytest.param([[1.0, 2.0, 3.0], [1.0]], ValueError,
                     "Ragged inference row at index 1: expected 3 columns, found 1.", id="ragged"),
        # A flat list or a one-dimensional array is one row; the array, more often meant as one
        # feature's column, is told how to give either.
        pytest.param([1.0, 2.0], ValueError, "Ragged inference row at index 0: expected 3 columns, found 2.",
                     id="flat-list"),
        pytest.param(NUMERIC_X[:200, 0], ValueError, one_dimensional_array(200), id="feature-column-as-1d-array"),
        pytest.param(np.arange(2, dtype=np.int32), ValueError, one_dimensional_array(2), id="short-1d-int-array"),
        pytest.param(np.zeros(4, dtype=np.float32), ValueError, one_dimensional_array(4), id="wide-1d-float32-array"),
        pytest.param([[1.0, NAType(), 3.0]], TypeError, missing_refusal("1", 0), id="pandas-missing-in-rows"),
        pytest.param({"f0": [1.0, 2.0], "f1": [1.0, NAType()], "f2": [1.0, 2.0]}, TypeError,
                     missing_refusal("'f1'", 1), id="pandas-missing-in-named-columns"),
        pytest.param({"f0": [1.0], "f2": [1.0]}, ValueError, "Missing required feature 'f1'.", id="missing-name"),
        pytest.param({"f0": [1.0], "f1": [1.0], "f2": [1.0], "g": [1.0]}, ValueError, "Unexpected feature 'g'.",
                     id="unexpected-name"),
        pytest.param({"f0": [1.0, 2.0], "f1": [1.0], "f2": [1.0, 2.0]}, ValueError,
                     "x holds columns of unequal lengths: its column 'f0' holds 2 values, but its column 'f1' holds "
                     "1. Give every column one value per row.", id="column-length"),
        pytest.param(sp.csr_matrix(np.array([[2.0, 0.0, 1.0]])), ValueError,
                     "SparseTable requires binary sparse inputs with stored values equal to 1. x holds 2, its duplicate "
                     "entries summed: pass x.toarray() to read values other than 0 and 1.", id="sparse-two"),
        pytest.param(sp.csr_array(np.array([[0.5, 0.0, 1.0]])), ValueError,
                     "SparseTable requires binary sparse inputs with stored values equal to 1. x holds 0.5, its "
                     "duplicate entries summed: pass x.toarray() to read values other than 0 and 1.",
                     id="sparse-array-half"),
        # Sparse input serves binary features only.
        pytest.param(sp.csr_matrix(np.eye(3)), ValueError, "Feature 0 at row 0 must be binary for inference, found 1.",
                     id="sparse-for-numeric"),
        pytest.param(sp.coo_array(np.eye(3)), ValueError, "Feature 0 at row 0 must be binary for inference, found 1.",
                     id="sparse-array-for-numeric"),
        pytest.param(_core.Table(np.ones((2, 2)) * 0.5), ValueError,
                     "Inference input has 2 features, but the model expects 3.", id="narrow-table"),
        # A dict is named columns: read as rows or as one row it would be read as its keys.
        pytest.param({0: [1.0, 2.0], 1: [1.0, 2.0], 2: [1.0, 2.0]}, TypeError,
                     "Input is not a named-column mapping: key 0 is not a str.", id="int-keys"),
        pytest.param({(0.5, 1.0, 2.0): [1.0]}, TypeError,
                     "Input is not a named-column mapping: key (0.5, 1.0, 2.0) is not a str.", id="tuple-key"),
        pytest.param({"f0": [1.0], "f1": [1.0], 2: [1.0]}, TypeError,
                     "Input is not a named-column mapping: key 2 is not a str.", id="one-int-key"),
        pytest.param({}, ValueError, "Inference input has 0 features, but the model expects 3.", id="empty-dict"),
    ] + DICT_COLUMN_REFUSALS,
)
def test_prediction_errors(numeric_model, x, error, message):
    optimized = numeric_model.optimize_inference(physical_cores=1)
    for method in (numeric_model.predict, numeric_model.predict_proba, optimized.predict, optimized.predict_proba):
        with pytest.raises(error) as raised:
            method(x)
        assert type(raised.value) is error and str(raised.value) == message


def test_conversion_errors_propagate_unchanged(numeric_model):
    class Broken:
        def __array__(self):
            raise KeyError("broken")

        def __iter__(self):
            raise KeyError("broken")

    # A sparse-looking input reports its own failure; the row kinds fall back to the fixed TypeError.
    with pytest.raises(TypeError, match="^Input could not be interpreted as rows or named columns.$"):
        numeric_model.predict(Broken())

    class BrokenSparse:
        getnnz = 1

        def nonzero(self):
            raise KeyError("nonzero")

        shape = (1, 4)
        data = [1.0]

    with pytest.raises(KeyError):
        numeric_model.predict(BrokenSparse())


def test_regression_model_refuses_probabilities():
    model = _core.train(NUMERIC_X, NUMERIC_X[:, 0])
    for x in (NUMERIC_X, _core.Table(NUMERIC_X)):
        with pytest.raises(ValueError) as raised:
            model.predict_proba(x)
        assert str(raised.value) == "predict_proba is only available for classification models."


def test_method_arguments(numeric_model):
    with pytest.raises(TypeError) as raised:
        numeric_model.predict()
    assert str(raised.value) == "Model.predict() missing 1 required positional argument: 'x'"
    with pytest.raises(TypeError) as raised:
        numeric_model.predict_proba(NUMERIC_X, NUMERIC_X)
    assert str(raised.value) == "Model.predict_proba() takes 1 positional arguments but 2 were given"
    with pytest.raises(TypeError) as raised:
        numeric_model.predict(y=NUMERIC_X)
    assert str(raised.value) == "Model.predict() got an unexpected keyword argument 'y'"
    np.testing.assert_array_equal(numeric_model.predict(x=NUMERIC_X[:3]), numeric_model.predict(NUMERIC_X[:3]))


# --- Threads --------------------------------------------------------------------------------


def test_threads_predict_with_one_model_at_once(numeric_model):
    inputs = [np.resize(np.roll(NUMERIC_X, shift, axis=0), (3_000, 3)) for shift in range(8)]
    expected = [(numeric_model.predict(x), numeric_model.predict_proba(x)) for x in inputs]
    barrier = threading.Barrier(8)

    def work(index):
        barrier.wait()
        results = []
        for _ in range(5):
            results.append((numeric_model.predict(inputs[index]), numeric_model.predict_proba(inputs[index])))
        return results

    with ThreadPoolExecutor(max_workers=8) as pool:
        outcomes = list(pool.map(work, range(8)))
    for index, results in enumerate(outcomes):
        for values, proba in results:
            np.testing.assert_array_equal(values, expected[index][0])
            np.testing.assert_array_equal(proba, expected[index][1])


def test_prediction_lets_other_threads_run(numeric_model, share_of_time_another_thread_ran):
    rows = np.resize(NUMERIC_X, (800_000, 3))
    # Several calls, so the measured stretch stays long enough however fast one call is.
    assert share_of_time_another_thread_ran(lambda: [numeric_model.predict(rows) for _ in range(8)]) > 0.3
