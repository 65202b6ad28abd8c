"""The Table class: construction, getters, and its use as train's x."""

import resource

import numpy as np
import pyarrow as pa
import pytest
import scipy.sparse as sp

from veltrane import _core



def shape_of(table):
    return table.kind, table.n_rows, table.n_features, table.canaries


@pytest.mark.parametrize(
    "args, kwargs, expected",
    [
        pytest.param(([[0.0, 1.0], [1.0, 0.0]],), {}, ("sparse", 2, 2, 0), id="zero-one-rows-are-sparse"),
        pytest.param(([[0.5, 1.0]],), {}, ("dense", 1, 2, 0), id="other-values-are-dense"),
        pytest.param(([[-0.0, 1.0]],), {}, ("dense", 1, 2, 0), id="minus-zero-is-dense"),
        pytest.param(([[1.0, 2.0], [3.0, 4.0]],), {"canaries": 5}, ("dense", 2, 2, 0), id="no-y-no-canaries"),
        pytest.param(([[1.0, 2.0], [3.0, 4.0]], [0.0, 1.0], 5), {}, ("dense", 2, 2, 5), id="y-keeps-canaries"),
        pytest.param(([[1.0, 2.0], [3.0, 4.0]], None), {"canaries": 3}, ("dense", 2, 2, 0), id="y-none-is-absent"),
        pytest.param(([[1.0, 2.0], [3.0, 4.0]], [0.0, 1.0]), {}, ("dense", 2, 2, 2), id="default-canaries"),
        pytest.param(([], ), {}, ("sparse", 0, 0, 0), id="no-rows"),
        pytest.param((np.empty((5, 0)), np.zeros(5), 2**64 - 1), {}, ("sparse", 5, 0, 2**64 - 1),
                     id="no-features-hold-any-canary-count"),
        pytest.param((sp.csr_matrix((4, 3)),), {}, ("sparse", 4, 3, 0), id="empty-sparse-matrix"),
        pytest.param((np.array([[0.5, 1.0], [2.0, 3.0]]),), {"bins": 1}, ("dense", 2, 2, 0), id="fixed-bins"),
        pytest.param((np.array([[0.5, 1.0], [2.0, 3.0]]),), {"bins": "auto"}, ("dense", 2, 2, 0), id="auto-bins"),
    ],
)
def test_construction(args, kwargs, expected):
    assert shape_of(_core.Table(*args, **kwargs)) == expected


@pytest.mark.parametrize(
    "args, kwargs, error, message",
    [
        pytest.param((), {}, TypeError, "Table.__new__() missing 1 required positional argument: 'x'", id="no-x"),
        pytest.param(([[1.0]], None, 2, None, 5), {}, TypeError,
                     "Table.__new__() takes from 1 to 4 positional arguments but 5 were given", id="too-many"),
        pytest.param(([[1.0]],), {"z": 1}, TypeError, "Table.__new__() got an unexpected keyword argument 'z'",
                     id="unknown-keyword"),
        pytest.param(([[1.0]],), {"x": 1}, TypeError, "Table.__new__() got multiple values for argument 'x'",
                     id="x-twice"),
        pytest.param(([[1.0]],), {"canaries": None}, TypeError,
                     "argument 'canaries': 'NoneType' object cannot be interpreted as an integer", id="canaries-none"),
        pytest.param(([[1.0]],), {"bins": 0}, ValueError,
                     "Invalid bins value 0. Expected 'auto' or an integer between 1 and 128.", id="bins-zero"),
        pytest.param(([[1.0], [2.0]], ["a", "b"]), {}, TypeError,
                     "y holds text at row 0: 'a'. Text class labels are read from a NumPy array or a pandas, Polars "
                     "or PyArrow column: pass numpy.asarray(y).", id="plain-list-targets-are-numbers"),
        pytest.param((3.0,), {}, TypeError,
                     "x must hold one row per sample (a two-dimensional NumPy array, a list of rows, a dict of "
                     "columns, a data frame, a sparse matrix or a Table), but its type is float.", id="scalar-x"),
        pytest.param(([[1.0], [2.0]], np.array(["a", "b"])), {}, ValueError,
                     "Table does not support string targets; pass raw inputs to train(...) instead.",
                     id="string-targets"),
        pytest.param(([[1.0, 2.0], [3.0]],), {}, ValueError, "Ragged row at index 1: expected 2 columns, found 1.",
                     id="ragged-rows"),
        pytest.param(([[1.0], [2.0]], [1.0]), {}, ValueError,
                     "Mismatched lengths: X has 2 rows while y has 1 values.", id="mismatched-targets"),
        pytest.param(([[1.0], [2.0]], np.zeros((2, 2))), {}, ValueError,
                     "Target arrays must be one-dimensional or have a single row/column.", id="two-dimensional-y"),
    ],
)
def test_construction_errors(args, kwargs, error, message):
    with pytest.raises(error) as raised:
        _core.Table(*args, **kwargs)
    assert type(raised.value) is error
    assert str(raised.value) == message


def peak_resident_kib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


@pytest.mark.parametrize("canaries", [2**64 - 1, 2**62, 2**40, 2**32], ids=["2^64-1", "2^62", "2^40", "2^32"])
@pytest.mark.parametrize("sparse", [False, True], ids=["dense", "sparse"])
def test_canary_counts_that_cannot_be_held_raise_memory_error_at_once(canaries, sparse):
    x = np.random.default_rng(3).normal(size=(2_000, 4))
    if sparse:
        x = (x > 0).astype(np.float64)
    y = np.zeros(2_000)
    before = peak_resident_kib()
    with pytest.raises(MemoryError, match=rf"^canaries={canaries} cannot be held: .*; give fewer canaries$"):
        _core.Table(x, y, canaries=canaries)
    # Refused before any copy is made: the copies of even one round would not show, but rounds
    # made until memory runs out would.
    assert peak_resident_kib() - before < 64 * 1024


@pytest.mark.parametrize(
    "y",
    [
        pytest.param(np.empty(0), id="float64"),
        pytest.param(np.empty(0, dtype=np.int64), id="int64"),
        pytest.param(np.array([], dtype=str), id="str-dtype"),
        pytest.param(pa.array([], pa.float64()), id="pyarrow"),
    ],
)
def test_empty_targets_are_numeric(y):
    # No values are no string labels: the table is built, and training reports the empty target.
    table = _core.Table(np.empty((0, 3)), y)
    assert shape_of(table) == ("sparse", 0, 0, 2)
    for x in (table, np.empty((0, 3))):
        with pytest.raises(ValueError) as raised:
            _core.train(x, None if x is table else y)
        assert str(raised.value) == "Cannot train on an empty target vector."


def test_negative_canaries_raise_value_error():
    with pytest.raises(ValueError, match=r"^canaries must be an integer from 0 to 18446744073709551615; got -1\.$"):
        _core.Table([[1.0]], canaries=-1)


def test_table_from_table():
    original = _core.Table(np.array([[0.5, 1.0], [2.0, 3.0], [4.0, 5.0]]), [0.0, 1.0, 1.0], canaries=3, bins=8)
    for kwargs in ({}, {"bins": "auto"}, {"bins": None, "canaries": 7}):
        assert shape_of(_core.Table(original, **kwargs)) == shape_of(original)
    sparse = _core.Table(sp.csr_matrix(np.eye(3)), [0.0, 1.0, 0.0], canaries=1)
    assert shape_of(_core.Table(sparse)) == ("sparse", 3, 3, 1)
    with pytest.raises(ValueError) as raised:
        _core.Table(original, bins=16)
    assert str(raised.value) == "bins must be omitted when x is already a Table."
    with pytest.raises(ValueError) as raised:
        _core.Table(original, [0.0, 1.0, 1.0])
    assert str(raised.value) == "y must be omitted when x is already a Table."


def test_one_row_and_one_column_targets():
    rows = [[1.0], [2.0], [3.0]]
    assert _core.Table(rows, np.array([[0.0, 1.0, 2.0]])).n_rows == 3
    assert _core.Table(rows, np.array([[0], [1], [2]], dtype=np.int32)).n_rows == 3


def test_objects_are_read_only():
    table = _core.Table([[0.5]])
    with pytest.raises(AttributeError):
        table.n_rows = 3
    with pytest.raises(AttributeError):
        table.extra = 1
    with pytest.raises(TypeError):
        _core.Table.kind = None


def test_train_accepts_a_table():
    table = _core.Table([[0.5, 1.0], [1.5, 0.0]], [0.0, 1.0], canaries=1)
    for kwargs in ({}, {"bins": "auto"}, {"canaries": 9}, {"task": "regression"}, {"histogram_bins": 4}):
        model = _core.train(table, **kwargs)
        assert model.canaries == 1, kwargs  # the table's own canary rounds, whatever `canaries` says
    with pytest.raises(ValueError) as raised:
        _core.train(table, bins=4)
    assert str(raised.value) == "bins must be omitted when x is already a Table."
    with pytest.raises(ValueError) as raised:
        _core.train(table, [0.0, 1.0], task="classification")
    assert str(raised.value) == "y must be omitted when x is already a Table."
    # Weights are checked against the table's rows.
    with pytest.raises(ValueError) as raised:
        _core.train(table, sample_weight=[1.0])
    assert str(raised.value) == "sample_weight length 1 does not match number of rows 2"
