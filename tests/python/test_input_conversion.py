"""Conversion of Python inputs, observed through Table(...) and train(...).

A table is "sparse" exactly when every value it was given is +0.0 or 1.0, so the fixtures below
hold 0/1 values where they are read correctly and a 2.0 where a wrong read would land: the kind
shows whether the right cells were read.
"""

import datetime
import decimal
import gc
import re
import subprocess
import sys
import warnings

import numpy as np
import polars as pl
import pyarrow as pa
import pytest
import scipy.sparse as sp

from conftest import NAType, missing_refusal
from veltrane import _core

pytestmark = pytest.mark.filterwarnings("ignore:the matrix subclass:PendingDeprecationWarning")


def shape_of(table):
    return table.kind, table.n_rows, table.n_features


class Fake:
    """An object offering exactly the given attributes; values that are callables become methods."""

    def __init__(self, **attributes):
        for name, value in attributes.items():
            setattr(self, name, value)


class Rows:
    """An array-like whose __array__ returns itself and which iterates as rows."""

    def __init__(self, rows):
        self.rows = rows

    def __array__(self):
        return self

    def __iter__(self):
        return iter(self.rows)


ZERO_ONE = [[0.0, 1.0], [1.0, 0.0], [1.0, 1.0]]


# --- NumPy arrays ---------------------------------------------------------------------------


@pytest.mark.parametrize("dtype", [np.float64, np.bool_, np.int64, np.int32, np.float32, np.uint8, np.int16, object])
def test_numpy_dtypes(dtype):
    assert shape_of(_core.Table(np.array(ZERO_ONE).astype(dtype))) == ("sparse", 3, 2)
    two = np.array([[0, 2], [1, 0]]).astype(dtype)
    assert shape_of(_core.Table(two)) == ("sparse" if dtype is np.bool_ else "dense", 2, 2)


# Read in place, arrays of the other numeric dtypes train exactly as their rows of Python numbers
# (float() of each scalar) do, canary copies included.
@pytest.mark.parametrize("dtype", [np.float32, np.uint8, np.int16, np.uint64])
def test_other_numeric_dtypes_train_as_their_rows(dtype):
    rng = np.random.default_rng(5)
    x = (rng.normal(size=(300, 4)) * 20 + 40).astype(dtype)
    x[:, 1] = (x[:, 1] > 40).astype(dtype)
    y = (x[:, 0].astype(np.float64) + 5 * x[:, 1] > 45).astype(np.int64)
    for given in (x, np.asfortranarray(x)):
        assert _core.train(given, y, canaries=2).serialize() == _core.train(x.tolist(), y, canaries=2).serialize()


def test_numpy_big_endian_float64_goes_through_the_generic_path():
    assert shape_of(_core.Table(np.array(ZERO_ONE, dtype=">f8"))) == ("sparse", 3, 2)


def _patterned(dtype):
    # 0/1 at even (row, column) positions, 2 elsewhere.
    base = np.full((6, 8), 2, dtype=dtype)
    base[::2, ::2] = np.array([[0, 1, 1, 0], [1, 0, 0, 1], [1, 1, 0, 0]], dtype=dtype)
    return base


# A bool array cannot hold the 2 that exposes a wrong read, so it is left out here.
@pytest.mark.parametrize("dtype", [np.float64, np.int64, np.int32])
@pytest.mark.parametrize(
    "view, rows, columns",
    [
        pytest.param(lambda a: a[::2, ::2], 3, 4, id="step-slices"),
        pytest.param(lambda a: a[::2, ::2][::-1, ::-1], 3, 4, id="negative-strides"),
        pytest.param(lambda a: a[::2, ::2].T, 4, 3, id="transposed"),
        pytest.param(lambda a: np.asfortranarray(a[::2, ::2]), 3, 4, id="fortran-order"),
        pytest.param(lambda a: a[::2, ::2][:, :1], 3, 1, id="one-column"),
    ],
)
def test_strided_arrays_are_read_in_logical_order(dtype, view, rows, columns):
    assert shape_of(_core.Table(view(_patterned(dtype)))) == ("sparse", rows, columns)
    assert shape_of(_core.Table(_patterned(dtype)[1::2, ::2])) == ("dense", 3, 4)


def test_unaligned_float64_array():
    raw = np.zeros(1 + 6 * 8, dtype=np.uint8)
    array = np.frombuffer(raw.data, dtype=np.float64, count=6, offset=1).reshape(3, 2)
    assert not array.flags.aligned
    assert shape_of(_core.Table(array)) == ("sparse", 3, 2)


ONE_DIMENSIONAL = ("x needs one row per sample, each a sequence of feature values, but its row 0 is a single "
                   "number; for a single feature pass x.reshape(-1, 1) (or [[v] for v in x]).")


def not_an_input(type_name):
    return ("x must hold one row per sample (a two-dimensional NumPy array, a list of rows, a dict of columns, a "
            f"data frame, a sparse matrix or a Table), but its type is {type_name}.")


@pytest.mark.parametrize("x", [
    pytest.param(np.array([1.0, 2.0]), id="float64"),
    pytest.param(np.array([1, 2]), id="int64"),
    pytest.param([1.0, 2.0], id="list"),
    pytest.param(pl.Series([1.0, 2.0]), id="polars-series"),
])
@pytest.mark.parametrize("build", [
    pytest.param(lambda x: _core.Table(x), id="table"),
    pytest.param(lambda x: _core.train(x, [0.0, 1.0]), id="train"),
])
def test_one_dimensional_x_is_refused_with_the_way_to_one_feature(x, build):
    with pytest.raises(TypeError) as raised:
        build(x)
    assert str(raised.value) == ONE_DIMENSIONAL
    # reshape(-1, 1) is the way out it names.
    assert build(np.asarray(x).reshape(-1, 1)) is not None


def test_one_dimensional_x_still_predicts_as_one_row():
    model = _core.train(np.array([[0.0, 1.0], [1.0, 0.0]] * 4), [0, 1] * 4)
    assert model.predict(np.array([0.0, 1.0])).shape == (1,)


def text_refusal(column, cell, row):
    return (f"x holds text in column {column}: {cell!r} at row {row}. A numeric model reads numbers only: "
            'train with categorical_strategy ("dummy", "target" or "fisher") to use text columns.')


def frames_with_text():
    columns = {"size": [0.5, 1.5, 2.5, 3.5], "colour": ["red", "blue", "red", "blue"]}
    colour = text_refusal("1 ('colour')", "red", 0)
    cases = [
        pytest.param(pl.DataFrame(columns), colour, id="polars-str"),
        pytest.param(pl.DataFrame(columns).lazy(), colour, id="polars-lazy"),
        pytest.param(pa.table(columns), colour, id="pyarrow"),
        pytest.param([[0.5, "red"], [1.5, "blue"], [2.5, "red"], [3.5, "blue"]], text_refusal("1", "red", 0),
                     id="rows"),
        pytest.param([[0.5, 1.0], [1.5, 0.0], [2.5, "2"], [3.5, 1.0]], text_refusal("1", "2", 2),
                     id="text-in-a-later-row"),
    ]
    try:
        import pandas as pd
    except ImportError:  # not among the packages the tests install
        return cases + [pytest.param(None, None, id="pandas", marks=pytest.mark.skip(reason="pandas is not installed"))]
    frame = pd.DataFrame(columns)
    return cases + [
        pytest.param(frame, colour, id="pandas-str"),
        pytest.param(frame.astype({"colour": "category"}), colour, id="pandas-category"),
        pytest.param(frame.astype({"colour": "string"}), colour, id="pandas-string-dtype"),
        pytest.param(pd.DataFrame({0: columns["size"], 1: columns["colour"]}), text_refusal("1 (1)", "red", 0),
                     id="pandas-int-names"),
    ]


# Every road of an x of four rows of two columns: training, a table and both predictions.
ROADS_OF_FOUR_ROWS = [
    pytest.param(lambda x: _core.train(x, [0, 1, 0, 1]), id="train"),
    pytest.param(lambda x: _core.Table(x, [0.0, 1.0, 0.0, 1.0]), id="table"),
    pytest.param(lambda x: _core.train(np.zeros((4, 2)), [0, 1, 0, 1], canaries=0).predict(x), id="predict"),
    pytest.param(lambda x: _core.train(np.zeros((4, 2)), [0, 1, 0, 1], canaries=0).optimize_inference().predict(x),
                 id="optimized-predict"),
]


@pytest.mark.parametrize("x, message", frames_with_text())
@pytest.mark.parametrize("use", ROADS_OF_FOUR_ROWS)
def test_text_columns_are_refused_with_categorical_strategy_named(x, message, use):
    with pytest.raises(TypeError) as raised:
        use(x)
    assert str(raised.value) == message


def cell_refusal(shown, column, row, reason):
    return f"x holds {shown} in column {column} at row {row}, which {reason}"


HUGE = "1" + "0" * 36 + "..."  # a long cell is cut to 40 characters
TOO_LARGE = ('is too large for a float64. Pass float("inf") or float("-inf") for a value beyond every bound, or '
             "rescale the column.")
DATE = ('is a date or time, not a number. Turn dates and times into numbers first, for example with .timestamp(), '
        'or x.astype("int64") for a NumPy datetime64 or timedelta64 array.')
COMPLEX = ("is a complex number. A model reads real numbers: pass the real parts (x.real) or the magnitudes "
           "(abs(x)).")
NESTED = ("is not a number but holds values, as if x had more than two dimensions. x holds one row per sample, "
          "each a sequence of numbers: pass a two-dimensional array or a list of rows.")
OTHER_KIND = ("is not a number (its type is {}). A model reads numbers, booleans and None for a missing value: "
              "convert the column to numbers first.")
THREE_DIMENSIONS = ("x is a NumPy array of 3 dimensions (shape (4, 2, 1)), but x holds one row per sample, each a "
                    "sequence of feature values: pass a two-dimensional array, for example x.reshape(len(x), -1).")


def with_cell(cell, row=2, column=1):
    """Four rows of two numbers, `cell` at (row, column)."""
    rows = [[0.5, 1.0], [1.5, 0.0], [2.5, 1.0], [3.5, 0.0]]
    rows[row][column] = cell
    return rows


STAMP = np.datetime64("2020-01-02")


# Each input is refused in the same words by training, a table and both predictions, which share the
# conversion: never trained on a part of each value, nor refused in the interpreter's words.
@pytest.mark.parametrize("x, error, message", [
    pytest.param(np.zeros((4, 2, 1)), TypeError, THREE_DIMENSIONS, id="three-dimensional-array"),
    pytest.param(with_cell([1.0]), TypeError, cell_refusal("[1.0]", 1, 2, NESTED), id="three-dimensional-list"),
    pytest.param(with_cell(10**400), OverflowError, cell_refusal(HUGE, 1, 2, TOO_LARGE), id="huge-int"),
    pytest.param(with_cell(-10**400, row=0, column=0), OverflowError, cell_refusal("-" + HUGE[:-4] + "...", 0, 0,
                 TOO_LARGE), id="huge-negative-int"),
    pytest.param(np.array([[STAMP, STAMP]] * 4), TypeError,
                 cell_refusal("np.datetime64('2020-01-02')", 0, 0, DATE), id="datetime64-array"),
    pytest.param(np.array([STAMP, STAMP]), TypeError, cell_refusal("np.datetime64('2020-01-02')", 0, 0, DATE),
                 id="datetime64-one-dimension"),
    pytest.param(np.array([[1, 2]] * 4, dtype="timedelta64[s]"), TypeError,
                 cell_refusal("np.timedelta64(1,'s')", 0, 0, DATE), id="timedelta64-array"),
    pytest.param(with_cell(datetime.datetime(2020, 1, 2)), TypeError,
                 cell_refusal("datetime.datetime(2020, 1, 2, 0, 0)", 1, 2, DATE), id="datetime-cell"),
    pytest.param(with_cell(datetime.date(2020, 1, 2)), TypeError,
                 cell_refusal("datetime.date(2020, 1, 2)", 1, 2, DATE), id="date-cell"),
    pytest.param(with_cell(datetime.timedelta(days=1)), TypeError,
                 cell_refusal("datetime.timedelta(days=1)", 1, 2, DATE), id="timedelta-cell"),
    pytest.param(np.array(with_cell(0.0)) + 0j, TypeError, cell_refusal("np.complex128(0.5+0j)", 0, 0, COMPLEX),
                 id="complex-array"),
    pytest.param(np.array(with_cell(0.0), dtype=np.complex64), TypeError,
                 cell_refusal("np.complex64(0.5+0j)", 0, 0, COMPLEX), id="complex64-array"),
    pytest.param(with_cell(1 + 2j), TypeError, cell_refusal("(1+2j)", 1, 2, COMPLEX), id="complex-cell"),
    pytest.param(with_cell(object()), TypeError, None, id="object-cell"),
])
@pytest.mark.parametrize("use", ROADS_OF_FOUR_ROWS)
def test_cells_that_are_no_numbers_are_refused_naming_x(x, error, message, use):
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # NumPy's warning that it dropped an imaginary part included
        with pytest.raises(Exception) as raised:
            use(x)
    assert type(raised.value) is error
    if message is None:
        shown = repr(x[2][1]) if len(repr(x[2][1])) <= 40 else repr(x[2][1])[:37] + "..."
        message = cell_refusal(shown, 1, 2, OTHER_KIND.format("object"))
    expected = message
    assert str(raised.value) == expected


WIDE_LONGDOUBLE = np.finfo(np.longdouble).nmant > 52
BINARY = ('. A model reads numbers, not the bytes that hold them: decode them first, for example with '
          'numpy.frombuffer(data, dtype="float64").')


# Binary data iterates as the numbers of its bytes and a Decimal beyond every float64 converts to an
# infinity: each is refused naming x as an int beyond every float64 is, and real infinities pass.
@pytest.mark.parametrize("x, error, message", [
    pytest.param(with_cell(decimal.Decimal("1e400")), OverflowError, cell_refusal("Decimal('1E+400')", 1, 2, TOO_LARGE),
                 id="huge-decimal"),
    pytest.param(with_cell(decimal.Decimal("-1e400")), OverflowError,
                 cell_refusal("Decimal('-1E+400')", 1, 2, TOO_LARGE), id="huge-negative-decimal"),
    pytest.param(with_cell(np.longdouble("1e400")) if WIDE_LONGDOUBLE else None, OverflowError,
                 cell_refusal("np.longdouble('1e+400')", 1, 2, TOO_LARGE), id="huge-longdouble",
                 marks=pytest.mark.skipif(not WIDE_LONGDOUBLE, reason="longdouble is float64 here")),
    pytest.param(with_cell(b"1"), TypeError, cell_refusal("b'1'", 1, 2, OTHER_KIND.format("bytes")), id="bytes-cell"),
    pytest.param(b"abcdefgh", TypeError, "x holds binary data (its type is bytes): b'abcdefgh'" + BINARY, id="bytes"),
    pytest.param(bytearray(b"ab"), TypeError, "x holds binary data (its type is bytearray): bytearray(b'ab')" + BINARY,
                 id="bytearray"),
    pytest.param(memoryview(np.zeros((4, 2))), TypeError,
                 re.compile(re.escape("x holds binary data (its type is memoryview): <memory at ") + ".*"),
                 id="memoryview"),
    pytest.param([b"ab", b"cd", b"ef", b"gh"], TypeError,
                 "x holds binary data at row 0 (its type is bytes): b'ab'" + BINARY, id="bytes-rows"),
    # A bytearray or a memoryview cell iterates as numbers, yet holds no values of x's own.
    pytest.param(with_cell(bytearray(b"1")), TypeError,
                 cell_refusal("bytearray(b'1')", 1, 2, OTHER_KIND.format("bytearray")), id="bytearray-cell"),
    pytest.param(with_cell(memoryview(b"1")), TypeError,
                 re.compile(re.escape("x holds <memory at ") + ".*" +
                            re.escape("> in column 1 at row 2, which " + OTHER_KIND.format("memoryview"))),
                 id="memoryview-cell"),
    # NumPy's raw bytes: a float conversion reads them as text, and rows of one dimension iterate as
    # no cells at all.
    pytest.param(np.zeros((4, 2), dtype="V8"), TypeError,
                 "x holds binary data (it is a NumPy array of dtype |V8): " + repr(np.zeros((4, 2), dtype="V8"))[:37] +
                 "..." + BINARY, id="void-array"),
    pytest.param(np.zeros(4, dtype="V2"), TypeError,
                 "x holds binary data (it is a NumPy array of dtype |V2): " + repr(np.zeros(4, dtype="V2"))[:37] +
                 "..." + BINARY, id="void-one-dimension"),
    pytest.param(with_cell(np.void(b"ab")), TypeError,
                 cell_refusal(repr(np.void(b"ab")), 1, 2, OTHER_KIND.format("numpy.void")), id="void-cell"),
])
@pytest.mark.parametrize("use", ROADS_OF_FOUR_ROWS)
def test_binary_data_and_numbers_beyond_float64_are_refused_naming_x(x, error, message, use):
    with pytest.raises(Exception) as raised:
        use(x)
    assert type(raised.value) is error
    if isinstance(message, re.Pattern):
        assert message.fullmatch(str(raised.value))
    else:
        assert str(raised.value) == message


def test_structured_arrays_still_train_on_their_fields():
    # A void dtype with fields is a record per row, read as its fields, unlike raw bytes.
    rows = np.array(with_cell(0.0))
    records = np.zeros(4, dtype=[("a", "f8"), ("b", "f8")])
    records["a"], records["b"] = rows[:, 0], rows[:, 1]
    y = [0.0, 1.0, 0.0, 1.0]
    model = _core.train(records, y, canaries=0, bins=128)
    assert model.serialize() == _core.train(rows, y, canaries=0, bins=128).serialize()
    assert model.predict(records).tolist() == model.predict(rows).tolist()


@pytest.mark.parametrize("infinity", [float("inf"), decimal.Decimal("Infinity"), np.float32("-inf")],
                         ids=["float", "decimal", "float32"])
def test_infinite_cells_still_train(infinity):
    x = with_cell(infinity)
    model = _core.train(x, [0.0, 1.0, 0.0, 1.0], canaries=0, bins=128)
    assert model.serialize() == _core.train(with_cell(float(infinity)), [0.0, 1.0, 0.0, 1.0], canaries=0,
                                            bins=128).serialize()


def date_column(type_text, column=1, name="when"):
    return f"x holds {type_text} in column {column} ('{name}'), which {DATE}"


DAYS = [datetime.datetime(2020, 1, day) for day in (1, 2, 3, 4)]
SIZES = [0.5, 1.5, 2.5, 3.5]


def frames_with_dates():
    polars_columns = [
        ("datetime", pl.Series(DAYS), "Datetime(time_unit='us', time_zone=None)"),
        ("datetime-utc", pl.Series(DAYS).dt.replace_time_zone("UTC"), "Datetime(time_unit='us', time_zone='UTC')"),
        ("date", pl.Series([day.date() for day in DAYS]), "Date"),
        ("duration", pl.Series([day - DAYS[0] for day in DAYS]), "Duration(time_unit='us')"),
        ("time", pl.Series([day.time() for day in DAYS]), "Time"),
        ("all-missing", pl.Series([None] * 4, dtype=pl.Datetime), "Datetime(time_unit='us', time_zone=None)"),
    ]
    arrow_columns = [
        ("timestamp", pa.array(DAYS), "timestamp[us]"),
        ("date32", pa.array([day.date() for day in DAYS]), "date32[day]"),
        ("duration", pa.array([day - DAYS[0] for day in DAYS]), "duration[us]"),
        ("time64", pa.array([day.time() for day in DAYS]), "time64[us]"),
    ]
    cases = []
    for id_, column, shown in polars_columns:
        frame = pl.DataFrame({"size": SIZES, "when": column})
        cases.append(pytest.param(frame, date_column(shown), id=f"polars-{id_}"))
        cases.append(pytest.param(frame.lazy(), date_column(shown), id=f"polars-lazy-{id_}"))
    cases.append(pytest.param(pl.DataFrame({"when": DAYS}), date_column("Datetime(time_unit='us', time_zone=None)", 0),
                              id="polars-one-column"))
    for id_, column, shown in arrow_columns:
        cases.append(pytest.param(pa.table({"size": SIZES, "when": column}), date_column(shown), id=f"pyarrow-{id_}"))
    cases.append(pytest.param(pa.record_batch({"size": SIZES, "when": arrow_columns[0][1]}),
                              date_column("timestamp[us]"), id="pyarrow-record-batch"))
    return cases


@pytest.mark.parametrize("x, message", frames_with_dates())
@pytest.mark.parametrize("use", ROADS_OF_FOUR_ROWS)
def test_date_and_time_columns_of_frames_are_refused(x, message, use):
    with pytest.raises(TypeError) as raised:
        use(x)
    assert str(raised.value) == message


@pytest.mark.parametrize("use", ROADS_OF_FOUR_ROWS)
def test_date_and_time_columns_of_pandas_frames_are_refused(use):
    pd = pytest.importorskip("pandas")  # a test-only package, which make test installs
    columns = [
        pd.Series(DAYS),
        pd.Series(DAYS).dt.tz_localize("UTC"),
        pd.Series([day - DAYS[0] for day in DAYS]),
        pd.Series(np.array(DAYS, dtype="datetime64[s]")),
    ]
    for column in columns:
        frame = pd.DataFrame({"size": SIZES, "when": column})
        with pytest.raises(TypeError) as raised:
            use(frame)
        assert str(raised.value) == date_column(str(frame["when"].dtype))


def test_text_in_named_columns_is_refused_at_prediction():
    model = _core.train(np.zeros((4, 2)), [0, 1, 0, 1], canaries=0)
    with pytest.raises(TypeError) as raised:
        model.predict({"f0": [0.5], "f1": ["red"]})
    assert str(raised.value) == text_refusal("'f1'", "red", 0)


def test_numpy_subclass_and_matrix():
    assert shape_of(_core.Table(np.matrix(ZERO_ONE))) == ("sparse", 3, 2)
    assert shape_of(_core.Table(np.ma.masked_array(np.array([[0.5, 1.0]])))) == ("dense", 1, 2)


# --- Lists and cells ------------------------------------------------------------------------


@pytest.mark.parametrize(
    "rows, expected",
    [
        pytest.param([[1, None], [True, 2.5]], ("dense", 2, 2), id="none-bool-int-float"),
        pytest.param([[True, False], [np.True_, np.float32(0.0)]], ("sparse", 2, 2), id="bools-are-zero-one"),
        pytest.param(((1, 0), [0, 1]), ("sparse", 2, 2), id="tuples"),
        pytest.param([range(2), iter([1, 1])], ("sparse", 2, 2), id="iterables"),
        pytest.param([[np.int64(1), np.uint16(0)]], ("sparse", 1, 2), id="numpy-scalars"),
        pytest.param([[float("nan"), 1.0]], ("dense", 1, 2), id="nan-is-missing"),
    ],
)
def test_row_lists(rows, expected):
    assert shape_of(_core.Table(rows)) == expected


@pytest.mark.parametrize(
    "rows, error, message",
    [
        pytest.param([["1", "2"]], TypeError, text_refusal("0", "1", 0), id="text-cells"),
        pytest.param(["ab"], TypeError, text_refusal("0", "a", 0), id="text-rows"),
        pytest.param([[b"1"]], TypeError, cell_refusal("b'1'", 0, 0, OTHER_KIND.format("bytes")), id="bytes-cell"),
        pytest.param([[[1.0]]], TypeError, cell_refusal("[1.0]", 0, 0, NESTED), id="nested-list-cell"),
        pytest.param([1.0, 2.0], TypeError, ONE_DIMENSIONAL, id="flat-list"),
        pytest.param(5, TypeError, not_an_input("int"), id="scalar"),
        pytest.param(3.0, TypeError, not_an_input("float"), id="float-scalar"),
        pytest.param(np.float64(3.0), TypeError, not_an_input("numpy.float64"), id="numpy-scalar"),
        pytest.param(np.array(3.0), TypeError,
                     not_an_input("float").replace("its type is float", "it is a zero-dimensional NumPy array"),
                     id="zero-dimensional-array"),
        pytest.param([[1.0, NAType()]], TypeError, missing_refusal("1", 0), id="pandas-missing-cell"),
        pytest.param([[10**400]], OverflowError, cell_refusal(HUGE, 0, 0, TOO_LARGE), id="huge-int"),
    ],
)
def test_row_list_errors(rows, error, message):
    with pytest.raises(error) as raised:
        _core.Table(rows)
    assert type(raised.value) is error
    assert str(raised.value) == message


def test_cells_use_float_and_index_conversions():
    class WithFloat:
        def __float__(self):
            return 1.0

    class WithIndex:
        def __index__(self):
            return 0

    assert shape_of(_core.Table([[WithFloat(), WithIndex()]])) == ("sparse", 1, 2)


def test_ragged_rows_reach_the_table():
    with pytest.raises(ValueError, match=r"^Ragged row at index 1: expected 2 columns, found 1\.$"):
        _core.Table([[1, 2], [3]])


# --- Conversion methods and their order ------------------------------------------------------


@pytest.mark.parametrize(
    "x, expected",
    [
        pytest.param(Fake(collect=lambda: ZERO_ONE), ("sparse", 3, 2), id="collect"),
        pytest.param(Fake(toarray=lambda: np.array([[0.5, 1.0]])), ("dense", 1, 2), id="toarray"),
        pytest.param(Fake(todense=lambda: np.matrix([[0.0, 1.0]])), ("sparse", 1, 2), id="todense"),
        pytest.param(Rows([[1, 0], [0, 1], [1, 1]]), ("sparse", 3, 2), id="array-returns-itself"),
        pytest.param(Fake(__array__=lambda: np.ones((2, 5))), ("sparse", 2, 5), id="array-returns-array"),
        pytest.param(Fake(to_numpy=lambda: np.ones((4, 1))), ("sparse", 4, 1), id="to_numpy"),
        pytest.param(Fake(to_pydict=lambda: {"b": [1, 0], "a": [0, 1]}), ("sparse", 2, 2), id="to_pydict"),
        pytest.param(Fake(to_pydict=lambda: {}), ("sparse", 0, 0), id="to_pydict-empty"),
        pytest.param(Fake(to_pylist=lambda: [[0.5], [1.0]]), ("dense", 2, 1), id="to_pylist"),
        pytest.param(Fake(collect=lambda: Fake(to_numpy=lambda: np.zeros((3, 3)))), ("sparse", 3, 3),
                     id="collect-then-to_numpy"),
        # The first probe that matches decides.
        pytest.param(Fake(collect=lambda: [[0.5]], toarray=lambda: np.ones((2, 2))), ("dense", 1, 1),
                     id="collect-before-toarray"),
        pytest.param(Fake(toarray=lambda: np.ones((2, 2)), todense=lambda: np.ones((3, 3))), ("sparse", 2, 2),
                     id="toarray-before-todense"),
        pytest.param(Fake(to_numpy=lambda: np.ones((2, 2)), to_pydict=lambda: {"a": [1]}), ("sparse", 2, 2),
                     id="to_numpy-before-to_pydict"),
        pytest.param(Fake(to_pydict=lambda: {"a": [1, 0]}, to_pylist=lambda: [[1]]), ("sparse", 2, 1),
                     id="to_pydict-before-to_pylist"),
    ],
)
def test_conversion_methods(x, expected):
    assert shape_of(_core.Table(x)) == expected


def test_column_dicts_are_read_in_dict_order():
    # The names are ignored: b's column comes first. Read by name, the 2 would land in a 0/1 row.
    x = Fake(to_pydict=lambda: {"b": [1.0, 0.0], "a": [0.0, 1.0]})
    assert shape_of(_core.Table(x, [0.0, 1.0])) == ("sparse", 2, 2)


# --- Dicts of named columns ------------------------------------------------------------------

NAMED = {"f0": [0.0, 1.0, 1.0, 0.0], "f1": [2.0, 0.0, 1.0, 1.0]}
NAMED_ROWS = [[0.0, 2.0], [1.0, 0.0], [1.0, 1.0], [0.0, 1.0]]


def names_refusal(count, missing):
    return (f"x is a dict of {count} columns, which are read by their names 'f0' to 'f{count - 1}' as predict "
            f"reads them, but it has no column 'f{missing}'. Name the columns 'f0', 'f1', ... in feature order, or "
            "pass them as rows: numpy.column_stack(list(x.values())).")


# A dict given as x is read as prediction reads it, by the names "f0", "f1", ..., so that the model
# trained on a dict predicts from it; read as rows it would be read as its keys.
@pytest.mark.parametrize("x, expected", [
    pytest.param(NAMED, NAMED_ROWS, id="f0-f1"),
    pytest.param({"f1": NAMED["f1"], "f0": NAMED["f0"]}, NAMED_ROWS, id="any-order"),
    pytest.param({f"f{i}": [float(i), 1.0] for i in range(12)}, [[float(i) for i in range(12)], [1.0] * 12],
                 id="f10-is-the-eleventh"),
    pytest.param({"f0": np.array(NAMED["f0"]), "f1": pl.Series(NAMED["f1"])}, NAMED_ROWS, id="columns-of-any-kind"),
    pytest.param({"f0": 0.5, "f1": 2.0}, [[0.5, 2.0]], id="one-row-of-values"),
    pytest.param({b"f0": NAMED["f0"], b"f1": NAMED["f1"]},
                 (TypeError, "Input is not a named-column mapping: key b'f0' is not a str."), id="bytes-names"),
    pytest.param({"a": NAMED["f0"], "b": NAMED["f1"]}, (ValueError, names_refusal(2, 0)), id="other-names"),
    pytest.param({"f0": NAMED["f0"], "f2": NAMED["f1"]}, (ValueError, names_refusal(2, 1)), id="a-name-skipped"),
    pytest.param({"f0": [1.0, 2.0], "f1": [1.0]},
                 (ValueError, "x holds columns of unequal lengths: its column 'f0' holds 2 values, but its column 'f1' "
                  "holds 1. Give every column one value per row."), id="unequal-lengths"),
    pytest.param({"f0": [0.5, "red"], "f1": [1.0, 2.0]}, (TypeError, text_refusal("'f0'", "red", 1)),
                 id="text-cell"),
    pytest.param({"f0": 0.5, "f1": datetime.date(2020, 1, 2)},
                 (TypeError, cell_refusal("datetime.date(2020, 1, 2)", "'f1'", 0, DATE)), id="date-in-one-row"),
])
def test_train_reads_a_dict_of_named_columns(x, expected):
    if isinstance(expected, tuple):
        for use in (lambda: _core.train(x, [0.0] * 4), lambda: _core.Table(x, [0.0] * 4)):
            with pytest.raises(Exception) as raised:
                use()
            assert (type(raised.value), str(raised.value)) == expected
        return
    y = [float(r % 2) for r in range(len(expected))]
    from_rows = _core.train(expected, y, task="regression", canaries=0, bins=128)
    from_dict = _core.train(x, y, task="regression", canaries=0, bins=128)
    assert from_dict.serialize() == from_rows.serialize()
    assert from_dict.predict(x).tolist() == from_rows.predict(expected).tolist()
    two_targets = np.column_stack([y, y])
    assert (_core.train(x, two_targets, task="regression", canaries=0, bins=128).serialize() ==
            _core.train(expected, two_targets, task="regression", canaries=0, bins=128).serialize())


@pytest.mark.parametrize(
    "x, error, message",
    [
        pytest.param(Fake(to_pydict=lambda: {"a": [1, 2], "b": [3]}), ValueError,
                     "x holds columns of unequal lengths: its column 'a' holds 2 values, but its column 'b' holds 1. "
                     "Give every column one value per row.", id="unequal-columns"),
        pytest.param(Fake(to_pydict=lambda: [[1]]), TypeError, "'list' object cannot be converted to 'dict'",
                     id="to_pydict-not-dict"),
        pytest.param(Fake(to_pydict=lambda: {"a": np.zeros((2, 2))}), ValueError,
                     "Target arrays must be one-dimensional or have a single row/column.", id="column-not-vector"),
        pytest.param(Fake(to_pydict=lambda: {"a": [1.0, 2.0], "b": [3.0, NAType()]}), TypeError,
                     missing_refusal("'b'", 1), id="pandas-missing-in-named-column"),
        # What a conversion returns is not the input itself: the interpreter's own words.
        pytest.param(Fake(collect=lambda: 3), TypeError, "'int' object is not iterable", id="collect-result"),
    ],
)
def test_conversion_method_errors(x, error, message):
    with pytest.raises(error) as raised:
        _core.Table(x)
    assert type(raised.value) is error
    assert str(raised.value) == message


def test_only_attribute_errors_mean_absent():
    class MissingCollect:
        @property
        def collect(self):
            raise AttributeError("no collect here")

        def to_numpy(self):
            return np.ones((2, 3))

    class BrokenCollect:
        @property
        def collect(self):
            raise RuntimeError("collect is broken")

    class FailingMethod:
        def toarray(self):
            raise KeyError("from toarray")

    assert shape_of(_core.Table(MissingCollect())) == ("sparse", 2, 3)
    with pytest.raises(RuntimeError, match="^collect is broken$"):
        _core.Table(BrokenCollect())
    with pytest.raises(KeyError, match="from toarray"):
        _core.Table(FailingMethod())


def test_conversion_cycles_are_bounded():
    class Endless:
        def to_numpy(self):
            return Endless()

    class Loop:
        def toarray(self):
            return self

    for x in (Endless(), Loop()):
        with pytest.raises(RecursionError):
            _core.Table(x)
        with pytest.raises(RecursionError):
            _core.Table([[1.0]], Fake(to_pylist=lambda: x))


# --- Data frames and arrays of other libraries ----------------------------------------------


@pytest.mark.parametrize(
    "make",
    [
        pytest.param(lambda d: pl.DataFrame(d), id="polars-dataframe"),
        pytest.param(lambda d: pl.DataFrame(d).lazy(), id="polars-lazyframe"),
        pytest.param(lambda d: pa.table(d), id="pyarrow-table"),
        pytest.param(lambda d: pa.RecordBatch.from_pydict(d), id="pyarrow-record-batch"),
    ],
)
def test_data_frames(make):
    assert shape_of(_core.Table(make({"a": [0.0, 1.0, 1.0], "b": [1, 0, 1]}))) == ("sparse", 3, 2)
    assert shape_of(_core.Table(make({"a": [0.5, 1.0, 1.0], "b": [1, 0, 1]}))) == ("dense", 3, 2)
    table = _core.Table(make({"a": [0.5, 1.0, None]}), pl.Series([1.0, 2.0, 3.0]))
    assert shape_of(table) == ("dense", 3, 1)


@pytest.mark.parametrize(
    "y",
    [
        pytest.param(pl.Series([0.0, 1.0, 2.0]), id="polars-series"),
        pytest.param(pa.array([0, 1, 2]), id="pyarrow-array"),
        pytest.param(pa.chunked_array([[0.5], [1.0, 2.0]]), id="pyarrow-chunked-array"),
        pytest.param(np.array([0, 1, 2], dtype=np.int32), id="numpy-int32"),
        pytest.param(np.array([[0.0], [1.0], [2.0]]), id="numpy-column"),
        pytest.param(np.array([[0.0, 1.0, 2.0]]), id="numpy-row"),
        pytest.param(Fake(todense=lambda: np.matrix([[1.0], [0.0], [2.0]])), id="todense"),
        pytest.param((0.0, None, 2.0), id="tuple-with-none"),
    ],
)
def test_target_inputs(y):
    assert _core.Table(ZERO_ONE, y).n_rows == 3


# --- Sparse input ---------------------------------------------------------------------------


# scipy's sparse arrays offer no `getnnz`; they are sparse input all the same. dok, lil, dia and bsr
# keep their values in other layouts than `data` of csr, csc and coo, and are read as their csr form.
@pytest.mark.parametrize("form", ["csr", "csc", "coo", "dok", "lil", "dia", "bsr"])
@pytest.mark.parametrize("kind", ["matrix", "array"])
def test_scipy_sparse_matrices(form, kind):
    matrix = getattr(sp, f"{form}_{kind}")
    dense = np.array([[0, 1, 0], [0, 0, 0], [1, 1, 0], [0, 0, 0]], dtype=float)
    assert shape_of(_core.Table(matrix(dense))) == ("sparse", 4, 3)
    table = _core.Table(matrix(dense), [0.0, 1.0, 0.0, 1.0], canaries=1)
    assert (table.kind, table.n_rows, table.n_features, table.canaries) == ("sparse", 4, 3, 1)
    for scale in (2.0, 0.5):
        with pytest.raises(ValueError) as raised:
            _core.Table(matrix(dense * scale))
        assert str(raised.value) == non_binary_sparse(f"{scale:g}")


def outcome_of(call):
    try:
        result = call()
    except Exception as error:  # noqa: BLE001 - the outcome is what is compared
        return type(error), str(error).replace("_array", "_matrix")
    return "accepted", getattr(result, "shape", None)


# Each kind of scipy sparse array meets every reader exactly as the matrix of its format does,
# whatever that is: read as sparse input, or refused with the same error.
@pytest.mark.parametrize("form", ["csr", "csc", "coo", "bsr", "dia", "dok", "lil"])
def test_scipy_sparse_arrays_follow_the_rules_of_sparse_matrices(form):
    dense = np.array([[0, 1, 0], [1, 0, 1], [1, 1, 0], [0, 0, 1]] * 5, dtype=float)
    y = np.array([0, 1, 1, 0] * 5)
    binary_model = _core.train(dense, y)
    numeric_model = _core.train(dense + 0.25, y)
    categorical_model = _core.train([["a", 1.0], ["b", 0.0]] * 5, [0, 1] * 5, categorical_strategy="dummy")
    readers = {
        "table": lambda x: _core.Table(x),
        "table-with-y": lambda x: _core.Table(x, y),
        "train": lambda x: _core.train(x, y),
        "train-categorical": lambda x: _core.train(x, y, categorical_strategy="dummy"),
        "predict-binary": binary_model.predict,
        "predict-proba-binary": binary_model.predict_proba,
        "predict-numeric": numeric_model.predict,
        "predict-optimized": binary_model.optimize_inference(physical_cores=1).predict,
        "predict-categorical": categorical_model.predict,
    }
    for values in (dense, dense * 0.5):
        matrix, array = getattr(sp, f"{form}_matrix")(values), getattr(sp, f"{form}_array")(values)
        for name, read in readers.items():
            assert outcome_of(lambda: read(array)) == outcome_of(lambda: read(matrix)), (name, values[1, 0])


@pytest.mark.parametrize("kind", ["matrix", "array"])
def test_zeros_padding_diagonals_and_blocks_are_no_values(kind):
    dense = np.array([[1, 0, 0, 0], [0, 0, 1, 1], [0, 1, 0, 0], [1, 0, 1, 1]], dtype=float)
    expected = _core.Table(dense, [0.0, 1.0, 1.0, 0.0], canaries=1)
    for padded in (getattr(sp, f"dia_{kind}")(dense), getattr(sp, f"bsr_{kind}")(dense, blocksize=(2, 2))):
        assert np.any(padded.data == 0)  # the layout stores zeros beside the ones
        table = _core.Table(padded, [0.0, 1.0, 1.0, 0.0], canaries=1)
        assert shape_of(table) == ("sparse", 4, 4)
        model = _core.train(table, max_depth=3)
        assert model.serialize() == _core.train(expected, max_depth=3).serialize()
        with pytest.raises(ValueError, match="stored values equal to 1"):
            _core.Table(padded * 2.0)


def test_sparse_input_is_told_without_importing_scipy():
    script = ("import sys\nimport numpy as np\nfrom veltrane import _core\n"
              "model = _core.train(np.eye(4), [0, 1, 0, 1])\n"
              "model.predict(np.eye(4)); model.predict([[0.5, 1.0, 0.0, 1.0]]); _core.Table([[0.5, 1.0]])\n"
              "print('scipy' in sys.modules)\n")
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert (result.returncode, result.stdout) == (0, "False\n"), result.stderr


NON_BINARY_SPARSE = "SparseTable requires binary sparse inputs with stored values equal to 1."


def non_binary_sparse(value):
    return (f"{NON_BINARY_SPARSE} x holds {value}, its duplicate entries summed: pass x.toarray() to read values "
            "other than 0 and 1.")


def stored_as(form, kind, entries, shape):
    """`entries` (row, column, value) stored as given in `form`, duplicates and zeros included where
    the format can hold them: coo keeps them in its coordinates, csr, csc and bsr (1 x 1 blocks) in
    their index arrays; dok, lil and dia cannot hold them and are built from the coo matrix."""
    rows, columns, values = (np.array(part) for part in zip(*entries))
    coo = getattr(sp, f"coo_{kind}")((values.astype(float), (rows, columns)), shape=shape)
    if form == "coo":
        return coo
    if form in ("csr", "csc", "bsr"):
        major, minor, length = (columns, rows, shape[1]) if form == "csc" else (rows, columns, shape[0])
        order = np.argsort(major, kind="stable")
        pointers = np.searchsorted(major[order], np.arange(length + 1))
        data = values[order].astype(float)
        if form == "bsr":
            data = data.reshape(-1, 1, 1)
        return getattr(sp, f"{form}_{kind}")((data, minor[order], pointers), shape=shape)
    return coo.asformat(form)


def raw_arrays(x):
    return {name: np.array(getattr(x, name), copy=True)
            for name in ("data", "coords", "indices", "indptr", "offsets") if hasattr(x, name)}


# Every format is read as x.toarray() holds it: duplicate entries summed, then stored zeros (-0.0
# too) dropped, then a value other than 1 refused. The caller's matrix is never changed, though
# summing its duplicates in place would be the short way.
SPARSE_ENTRY_CASES = [
    pytest.param([(0, 0, 1.0), (0, 0, 1.0), (1, 0, 1.0)], 2, id="ones-summing-to-two"),
    pytest.param([(0, 0, 0.5), (1, 0, 1.0), (0, 0, 0.5), (3, 1, 1.0)], None, id="halves-summing-to-one"),
    pytest.param([(0, 0, 1.0), (1, 0, 1.0), (0, 0, -1.0), (2, 1, 1.0)], None, id="entries-cancelling"),
    pytest.param([(0, 0, 0.0), (1, 0, 1.0), (2, 1, 1.0)], None, id="stored-zero"),
    pytest.param([(1, 0, 1.0), (0, 0, -0.0), (2, 1, 0.0), (2, 1, 1.0)], None, id="stored-minus-zero"),
    pytest.param([(3, 1, 1.0), (0, 0, 1.0), (1, 0, 1.0), (2, 1, 1.0)], None, id="unsorted-ones"),
    pytest.param([(0, 0, 0.25), (1, 0, 1.0)], 0.25, id="quarter"),
]
BINARY_TRAINING = (np.array([[1, 0], [1, 0], [0, 1], [0, 0]] * 5, dtype=float), [2.0, 1.0, 0.0, 0.0] * 5)


@pytest.mark.parametrize("entries, refused", SPARSE_ENTRY_CASES)
@pytest.mark.parametrize("form", ["coo", "csr", "csc", "bsr", "dok", "lil", "dia"])
@pytest.mark.parametrize("kind", ["matrix", "array"])
def test_sparse_input_reads_what_toarray_holds(kind, form, entries, refused):
    x = stored_as(form, kind, entries, (4, 2))
    before = raw_arrays(x)
    dense = x.toarray() + 0.0  # a stored -0.0 is a zero, as scipy's nonzero() has it
    y = [2.0, 1.0, 0.0, 0.0]
    regressor = _core.train(*BINARY_TRAINING, canaries=0)
    classifier = _core.train(BINARY_TRAINING[0], np.array([0, 1, 1, 0] * 5), canaries=0)
    readers = {
        "table": lambda x: shape_of(_core.Table(x)),
        "table-with-y": lambda x: _core.Table(x, y, canaries=0),
        "train": lambda x: _core.train(x, y, bins=128, canaries=0, max_depth=3).serialize(),
        "predict": lambda x: regressor.predict(x).tolist(),
        "predict-proba": lambda x: classifier.predict_proba(x).tolist(),
        "predict-optimized": lambda x: regressor.optimize_inference(physical_cores=1).predict(x).tolist(),
    }
    for name, read in readers.items():
        if refused is not None:
            with pytest.raises(ValueError) as raised:
                read(x)
            assert str(raised.value) == non_binary_sparse(refused), name
        elif name == "table-with-y":
            assert shape_of(read(x)) == shape_of(read(sp.csr_matrix(dense))) == ("sparse", 4, 2)
        else:
            assert read(x) == read(dense), name
    after = raw_arrays(x)
    assert before.keys() == after.keys()
    for name, array in before.items():
        np.testing.assert_array_equal(after[name], array, err_msg=name)


def test_summed_duplicates_train_as_their_dense_form():
    # Ones stored twice at (0, 0) sum to 2, which the sparse road refuses and the dense form trains on.
    x = sp.coo_matrix((np.ones(3), (np.array([0, 0, 1]), np.array([0, 0, 0]))), shape=(4, 1))
    y = [2.0, 1.0, 0.0, 0.0]
    with pytest.raises(ValueError, match=r"x holds 2, .* pass x\.toarray\(\)"):
        _core.train(x, y, bins=128)
    model = _core.train(x.toarray(), y, bins=128)
    np.testing.assert_array_equal(model.predict(np.array([[2.0], [1.0]])), [2.0, 1.0])


# The entries stored at one position are added up as x.toarray() adds them: in their stored order, in
# the dtype of the data (float32 rounding at each step, integers wrapping, booleans or-ed), not in the
# order scipy's sum_duplicates() would take. A matrix is read exactly when that holds only 0 and 1.
@pytest.mark.parametrize("values, dtype", [
    pytest.param((0.1, 0.2, 0.7), np.float64, id="0.1+0.2+0.7"),
    pytest.param((0.7, 0.2, 0.1), np.float64, id="0.7+0.2+0.1"),
    pytest.param((0.2, 0.7, 0.1), np.float64, id="0.2+0.7+0.1"),
    pytest.param((0.1, 0.7, 0.2), np.float64, id="0.1+0.7+0.2"),
    pytest.param((0.1,) * 10, np.float64, id="ten-tenths"),
    pytest.param((0.7, 0.2, 0.1), np.float32, id="float32"),
    pytest.param((0.1,) * 10, np.float32, id="float32-ten-tenths"),
    pytest.param((100, 100, 57), np.int8, id="int8-wrapping-to-1"),
    pytest.param((255, 2), np.uint8, id="uint8-wrapping-to-1"),
    pytest.param((200, 56), np.uint8, id="uint8-wrapping-to-0"),
    pytest.param((3, -2), np.int64, id="int64"),
    pytest.param((True, True), np.bool_, id="bool-or"),
])
@pytest.mark.parametrize("form", ["coo", "csr", "csc"])
@pytest.mark.parametrize("interleaved", [False, True], ids=["together", "interleaved"])
def test_duplicates_are_added_as_toarray_adds_them(values, dtype, form, interleaved):
    # The entries at (1, 0) in the order given, with ones at (0, 0) and (2, 1) stored between them
    # or after them; csr and csc keep the coo order within each row or column.
    entries = [(1, 0, value) for value in values]
    others = [(0, 0, 1), (2, 1, 1)]
    entries = entries[:1] + others + entries[1:] if interleaved else entries + others
    rows, columns, data = (np.array(part) for part in zip(*entries))
    x = sp.coo_matrix((data.astype(dtype), (rows, columns)), shape=(3, 2))
    if form != "coo":
        major, minor = (rows, columns) if form == "csr" else (columns, rows)
        order = np.argsort(major, kind="stable")
        pointers = np.searchsorted(major[order], np.arange(x.shape[form == "csc"] + 1))
        x = getattr(sp, f"{form}_matrix")((data.astype(dtype)[order], minor[order], pointers), shape=(3, 2))
    dense = x.toarray()
    regressor = _core.train(*BINARY_TRAINING, canaries=0)
    if set(np.unique(dense).tolist()) <= {0, 1}:
        assert shape_of(_core.Table(x)) == ("sparse", 3, 2)
        assert regressor.predict(x).tolist() == regressor.predict(dense.astype(float)).tolist()
    else:
        with pytest.raises(ValueError) as raised:
            _core.Table(x)
        assert str(raised.value) == non_binary_sparse(repr(float(dense[1, 0])).removesuffix(".0"))


# Integers of 64 bits beyond 2**53 and a longdouble wider than float64 add up in their own type, as
# toarray() adds them, not in float64: the sum is judged 0 or 1 before it is converted, and a
# refusal states it as toarray() holds it.
@pytest.mark.parametrize("values, dtype, held", [
    pytest.param([2**53 + 1, -2**53], np.int64, None, id="int64-beyond-float64"),
    pytest.param([2**62, -2**62 - 1], np.int64, "-1", id="int64-minus-one"),
    pytest.param([2**63 - 1, 2], np.int64, "-9223372036854775807", id="int64-wrapping"),
    pytest.param([2**53 + 1], np.int64, "9007199254740993", id="int64-single"),
    pytest.param([2**64 - 1, 2], np.uint64, None, id="uint64-wrapping-to-one"),
    pytest.param([2**64 - 1], np.uint64, "18446744073709551615", id="uint64-single"),
    pytest.param([2**64 - 1, 1], np.uint64, None, id="uint64-wrapping-to-zero"),
    pytest.param(["1e16", "0.9", "-1e16"], np.longdouble, "0.900390625", id="longdouble-rounding"),
    pytest.param(["1e16", "1", "-1e16"], np.longdouble, None, id="longdouble-one"),
    pytest.param(["1e-400"], np.longdouble, "1e-400", id="longdouble-below-float64"),
    pytest.param(["1e400", "-1e400", "1"], np.longdouble, None, id="longdouble-beyond-float64"),
])
def test_wide_duplicates_are_added_in_their_own_type(values, dtype, held):
    if dtype is np.longdouble and not WIDE_LONGDOUBLE:
        pytest.skip("longdouble is float64 here")
    data = np.array([dtype(v) for v in values])
    # The entries at (0, 0) in the order given, then ones at (1, 0) and (2, 1).
    x = sp.coo_matrix((np.concatenate([data, np.ones(2, dtype=dtype)]),
                       ([0] * len(values) + [1, 2], [0] * len(values) + [0, 1])), shape=(3, 2))
    dense = x.toarray()
    regressor = _core.train(*BINARY_TRAINING, canaries=0)
    readers = {
        "table": lambda x: shape_of(_core.Table(x)),
        "train": lambda x: _core.train(x, [2.0, 1.0, 0.0], bins=128, canaries=0).serialize(),
        "predict": lambda x: regressor.predict(x).tolist(),
        "predict-optimized": lambda x: regressor.optimize_inference(physical_cores=1).predict(x).tolist(),
    }
    if held is None:
        assert set(dense.ravel().tolist()) <= {0, 1}
        binary = sp.csr_matrix(dense.astype(float))
        for name, read in readers.items():
            assert read(x) == read(binary), name
        return
    assert str(dense[0, 0]) == held
    for name, read in readers.items():
        with pytest.raises(ValueError) as raised:
            read(x)
        assert str(raised.value) == non_binary_sparse(held), name


COMPLEX_SPARSE = "x holds np.complex128(1+2j) in column 1 at row 0, which " + COMPLEX


# Complex values are refused as a dense array of them is, naming x and an entry, whatever they hold.
@pytest.mark.parametrize("x, message", [
    pytest.param(sp.coo_matrix(np.array([[0, 1 + 2j], [1, 0]])), COMPLEX_SPARSE, id="coo"),
    pytest.param(sp.csr_array(np.array([[0, 1 + 2j], [1, 0]])), COMPLEX_SPARSE, id="csr-array"),
    pytest.param(sp.csc_matrix(np.array([[0, 1 + 0j], [0, 0]])),
                 "x holds np.complex128(1+0j) in column 1 at row 0, which " + COMPLEX, id="real-valued"),
    pytest.param(sp.lil_matrix(np.array([[0, 1 + 2j], [0, 0]], dtype=np.complex64)),
                 "x holds np.complex64(1+2j) in column 1 at row 0, which " + COMPLEX, id="lil-complex64"),
    pytest.param(sp.csr_matrix((2, 2), dtype=complex),
                 "x holds values of dtype complex128, which are complex numbers. A model reads real numbers: pass "
                 "the real parts (x.real) or the magnitudes (abs(x)).", id="no-entries"),
])
def test_complex_sparse_input_is_refused_naming_x(x, message):
    regressor = _core.train(np.eye(2), [1.0, 0.0], canaries=0)
    classifier = _core.train(np.eye(2), [1, 0], canaries=0)
    uses = {
        "train": lambda: _core.train(x, [1.0, 0.0]),
        "table": lambda: _core.Table(x),
        "predict": lambda: regressor.predict(x),
        "predict-proba": lambda: classifier.predict_proba(x),
        "predict-optimized": lambda: regressor.optimize_inference(physical_cores=1).predict(x),
    }
    for name, use in uses.items():
        with warnings.catch_warnings():
            warnings.simplefilter("error")  # NumPy's warning that it dropped an imaginary part included
            with pytest.raises(TypeError) as raised:
                use()
        assert str(raised.value) == message, name


def sparse_fake(shape=(3, 2), data=(1.0, 1.0), nonzero=None):
    if nonzero is None:
        nonzero = (np.array([0, 2]), np.array([1, 1]))
    return Fake(getnnz=lambda: len(data), nonzero=lambda: nonzero, shape=shape, data=np.array(data))


@pytest.mark.parametrize(
    "x, expected",
    [
        pytest.param(sparse_fake(), ("sparse", 3, 2), id="ones-in-column-1"),
        pytest.param(sparse_fake(nonzero=([0, 2], [1, 1])), ("sparse", 3, 2), id="list-indices"),
        pytest.param(sparse_fake(nonzero=(np.array([2, 0], dtype=np.int32), np.array([1, 0], dtype=np.int32))),
                     ("sparse", 3, 2), id="int32-indices"),
        pytest.param(sparse_fake(shape=[5, 4]), ("sparse", 5, 4), id="list-shape"),
        pytest.param(sparse_fake(shape=(0, 0), data=(), nonzero=((), ())), ("sparse", 0, 0), id="empty"),
        pytest.param(sparse_fake(data=(0.0, 1.0, -0.0), nonzero=([2], [1])), ("sparse", 3, 2), id="stored-zeros"),
    ],
)
def test_sparse_fakes(x, expected):
    assert shape_of(_core.Table(x)) == expected


@pytest.mark.parametrize(
    "x, error, message",
    [
        pytest.param(sparse_fake(shape=(3,)), ValueError, "Sparse inputs must be two-dimensional.", id="shape-1d"),
        pytest.param(sparse_fake(shape="ab"), TypeError, "Can't extract `str` to a list", id="shape-str"),
        pytest.param(sparse_fake(shape=5), TypeError, "'int' object cannot be converted to 'sequence'",
                     id="shape-int"),
        pytest.param(sparse_fake(shape=(3.0, 2)), TypeError, "'float' object cannot be interpreted as an integer",
                     id="shape-float"),
        pytest.param(sparse_fake(data=(1.0, 2.0)), ValueError, non_binary_sparse("2"), id="data-two"),
        pytest.param(sparse_fake(data=(1.0, float("nan"))), ValueError, non_binary_sparse("NaN"), id="data-nan"),
        # A stored zero is no entry: nonzero() listing it is at odds with the values.
        pytest.param(sparse_fake(data=(1.0, -0.0)), ValueError, "Sparse input metadata is inconsistent.",
                     id="nonzero-listing-a-stored-zero"),
        pytest.param(sparse_fake(nonzero=[[0, 2], [1, 1]]), TypeError,
                     "'list' object cannot be converted to 'tuple'", id="nonzero-list"),
        pytest.param(sparse_fake(nonzero=([0], [1], [2])), TypeError,
                     "expected tuple of length 2, but got tuple of length 3", id="nonzero-three"),
        pytest.param(sparse_fake(nonzero=([0, -1], [1, 1])), ValueError, "Sparse indices must be non-negative.",
                     id="negative-index"),
        pytest.param(sparse_fake(nonzero=([0], [1])), ValueError, "Sparse input metadata is inconsistent.",
                     id="inconsistent"),
        pytest.param(sparse_fake(nonzero=([0, 3], [1, 1])), ValueError, "Sparse input indices are out of bounds.",
                     id="row-out-of-bounds"),
        pytest.param(sparse_fake(nonzero=([0, 1], [1, 2])), ValueError, "Sparse input indices are out of bounds.",
                     id="column-out-of-bounds"),
        pytest.param(sparse_fake(nonzero=([0, 1.0], [1, 1])), TypeError,
                     "'float' object cannot be interpreted as an integer", id="float-index"),
        # A format whose values `data` does not list, without the way to one that does.
        pytest.param(Fake(getnnz=lambda: 2, nonzero=lambda: ([0, 2], [1, 1]), shape=(3, 2), format="dok"), TypeError,
                     "x is a sparse matrix of format 'dok', which is read in the csr, csc or coo format only: pass "
                     "x.tocsr().", id="format-without-tocsr"),
    ],
)
def test_sparse_errors(x, error, message):
    with pytest.raises(error) as raised:
        _core.Table(x)
    assert type(raised.value) is error
    assert str(raised.value) == message


def test_impossible_declared_sizes_raise_memory_error():
    # The shape alone declares the size; nothing was allocated for it before the table is built.
    for shape in ((2**62, 1), (1, 2**62)):
        with pytest.raises(MemoryError):
            _core.Table(sparse_fake(shape=shape, data=(), nonzero=((), ())))


def test_sparse_input_needs_both_methods():
    # Without getnnz the object is read as rows.
    x = Fake(nonzero=lambda: ((), ()), shape=(1, 1), data=np.array([]), to_pylist=lambda: [[0.5]])
    assert shape_of(_core.Table(x)) == ("dense", 1, 1)


# --- Safety: user code running during a conversion -------------------------------------------


def test_rows_changed_by_the_conversion_are_read_safely():
    rows = [[0.0, 1.0] for _ in range(50)]

    class Clearing:
        def __float__(self):
            rows.clear()
            gc.collect()
            return 1.0

    rows.insert(1, [Clearing(), 0.0])
    table = _core.Table(rows)
    assert table.n_features == 2 and table.n_rows <= 52


def test_a_row_changed_by_the_conversion_is_read_safely():
    row = [0.0] * 20

    class Shrinking:
        def __float__(self):
            del row[:]
            gc.collect()
            return 1.0

    row[0] = Shrinking()
    assert _core.Table([row]).n_rows == 1


def test_a_column_dict_changed_by_the_conversion_is_refused():
    columns = {"a": [0.0, 1.0]}

    class Growing:
        def __float__(self):
            columns["c"] = [1.0, 1.0]
            return 1.0

    columns["b"] = [Growing(), 0.0]
    with pytest.raises(RuntimeError, match="changed"):
        _core.Table(Fake(to_pydict=lambda: columns))


def test_no_reference_leaks():
    value = float("0.123456")  # a fresh object whose count only the conversions touch
    rows = [[value, 1.0], [0.5, value]]
    targets = [value, 1.0]
    dense = np.array(rows)
    sparse = sp.csr_matrix(np.eye(2))
    pydict = {"a": [value, 1.0]}
    frame = Fake(to_pydict=lambda: pydict)
    bad_rows = [[value, "x"]]
    inputs = [rows, targets, dense, sparse, pydict, frame, bad_rows]
    before = [sys.getrefcount(o) for o in inputs] + [sys.getrefcount(value)]

    for _ in range(300):
        _core.Table(rows)
        _core.Table(rows, targets, canaries=1)
        _core.Table(dense)
        _core.Table(sparse, targets)
        _core.Table(frame, bins=4)
        _core.Table(_core.Table(rows))
        for call in (lambda: _core.Table(bad_rows), lambda: _core.Table(rows, bad_rows[0]),
                     lambda: _core.Table(rows, canaries=None), lambda: _core.train(rows, targets),
                     lambda: _core.train(rows, targets, sample_weight=[value, -1.0])):
            try:
                call()
            except (TypeError, ValueError, NotImplementedError):
                pass

    gc.collect()
    after = [sys.getrefcount(o) for o in inputs] + [sys.getrefcount(value)]
    assert after == before
