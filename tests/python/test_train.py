"""train end to end: models from every input form, core errors, the released lock, no leaks."""

import gc
import json
import os
import re
import resource
import subprocess
import sys
import textwrap
import threading
import tracemalloc

import numpy as np
import polars as pl
import pyarrow as pa
import pytest
import scipy.sparse as sp

from conftest import memory_limit_words
from veltrane import _core

RNG = np.random.default_rng(11)


def accuracy(predicted, expected):
    return float(np.mean(predicted == expected))


def test_classification_end_to_end():
    x = RNG.normal(size=(2_000, 4))
    y = ((x[:, 0] > 0.3) ^ (x[:, 1] < -0.2)).astype(np.int64)
    model = _core.train(x[:1_500], y[:1_500], max_depth=4)
    assert isinstance(model, _core.Model)
    assert model.task == "classification"
    assert accuracy(model.predict(x[1_500:]), y[1_500:]) > 0.95


def test_regression_end_to_end():
    x = RNG.uniform(-2.0, 2.0, size=(2_000, 3))
    y = np.where(x[:, 0] > 0, 3.0, -1.0) + 0.5 * x[:, 1]
    model = _core.train(x[:1_500], y[:1_500])
    assert model.task == "regression"
    predicted = model.predict(x[1_500:])
    residual = np.sum((predicted - y[1_500:]) ** 2)
    total = np.sum((y[1_500:] - y[1_500:].mean()) ** 2)
    assert 1.0 - residual / total > 0.9


def rows_with_missing_values(seed, n, share, columns=3):
    """y = x0 + 0.5 x1 + noise, with `share` of every column's values missing at random."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, columns))
    y = x[:, 0] + 0.5 * x[:, 1] + 0.5 * rng.normal(size=n)
    x[rng.random(size=x.shape) < share] = np.nan
    return x, y


def r_squared(predicted, expected):
    return 1.0 - np.sum((predicted - expected) ** 2) / np.sum((expected - expected.mean()) ** 2)


# Regression on columns with missing values splits under the default strategy as under "optimal":
# the missing rows join a child, and the split is measured against the loss of all the node's rows.
@pytest.mark.parametrize("kwargs", [
    pytest.param({"algorithm": "rf", "n_trees": 20}, id="forest"),
    pytest.param({}, id="tree"),
    pytest.param({"builder": "lookahead"}, id="lookahead"),
    pytest.param({"builder": "beam"}, id="beam"),
])
def test_regression_splits_on_columns_with_many_missing_values(kwargs):
    x, y = rows_with_missing_values(3, 2_000, 0.3)
    test_x, test_y = rows_with_missing_values(4, 1_000, 0.3)
    model = _core.train(x, y, task="regression", max_depth=6, **kwargs)
    assert all(model.tree_structure(i)["node_count"] > 1 for i in range(model.tree_count))
    assert np.sum(model.feature_importances_) == pytest.approx(1.0)
    assert r_squared(model.predict(test_x), test_y) > 0.4


def test_a_tree_splits_on_a_column_mostly_missing():
    # Half the rows miss the one column that tells the target apart.
    rng = np.random.default_rng(8)
    x = rng.normal(size=(1_000, 1))
    y = np.where(x[:, 0] > 0, 2.0, -2.0) + 0.1 * rng.normal(size=1_000)
    x[rng.random(size=1_000) < 0.5] = np.nan
    model = _core.train(x, y, task="regression", max_depth=1)
    assert model.tree_structure(0)["node_count"] == 3
    observed = ~np.isnan(x[:, 0])
    assert r_squared(model.predict(x[observed]), y[observed]) > 0.5


def signal_in_a_column_with_missing_values(seed, n):
    """Two targets that only column 0 explains, with 30% of its values missing."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 4))
    y = np.c_[np.where(x[:, 0] > 0, 2.0, -2.0), 3.0 * x[:, 0]] + 0.2 * rng.normal(size=(n, 2))
    x[rng.random(n) < 0.3, 0] = np.nan
    return x, y


# A multi-target tree uses a column with missing values as a single-target tree does, and its model,
# optimized model (which answers the first target) and compiled artifact route a missing value alike.
@pytest.mark.parametrize("kwargs", [
    pytest.param({}, id="tree"),
    pytest.param({"missing_value_strategy": "optimal"}, id="optimal"),
    pytest.param({"algorithm": "rf", "n_trees": 10}, id="forest"),
])
def test_multi_target_trees_split_on_a_column_with_missing_values(kwargs):
    x, y = signal_in_a_column_with_missing_values(6, 3_000)
    test_x, test_y = signal_in_a_column_with_missing_values(7, 2_000)
    model = _core.train(x, y, task="regression", max_depth=6, **kwargs)
    predicted = model.predict(test_x)
    # A forest grows its trees on every target and answers the first.
    targets = 1 if predicted.ndim == 1 else 2
    predicted = predicted.reshape(len(test_x), targets)
    for k in range(targets):
        single = _core.train(x, y[:, k], task="regression", max_depth=6, **kwargs).predict(test_x)
        assert r_squared(single, test_y[:, k]) > 0.6
        assert r_squared(predicted[:, k], test_y[:, k]) > r_squared(single, test_y[:, k]) - 0.03, k
    optimized = model.optimize_inference(physical_cores=1)
    loaded = _core.OptimizedModel.deserialize_compiled(optimized.serialize_compiled(), physical_cores=1)
    for rows in (test_x, test_x.tolist()):
        first = model.predict(rows).reshape(len(test_x), targets)[:, 0]
        assert np.array_equal(optimized.predict(rows).view(np.uint64), first.view(np.uint64))
        assert np.array_equal(loaded.predict(rows).view(np.uint64), first.view(np.uint64))


# Without sample weights, columns with missing values are scored from bin sums and only the near-best
# thresholds again in row order; weights of one take the row-order search everywhere. The models must
# be the same, bit for bit, on targets far from 0 with many exact ties as on targets near 0.
@pytest.mark.parametrize("kwargs", [
    pytest.param({}, id="tree"),
    pytest.param({"missing_value_strategy": "optimal"}, id="optimal"),
    pytest.param({"builder": "lookahead"}, id="lookahead"),
    pytest.param({"builder": "beam", "min_samples_leaf": 7}, id="beam"),
    pytest.param({"tree_type": "oblivious"}, id="oblivious"),
    pytest.param({"tree_type": "randomized"}, id="randomized"),
    pytest.param({"split_strategy": "oblique", "max_depth": 3}, id="oblique"),
    pytest.param({"algorithm": "rf", "n_trees": 4}, id="forest"),
    # Targets near 0 bound the rounding of bin sums tightly, so most columns with missing values
    # keep their estimates. A filter that inspects several candidates reads the order of more than
    # the best one; a weak signal among many canaries leaves many gains close to the best.
    pytest.param({"centred": True}, id="centred"),
    pytest.param({"centred": True, "filter": 3, "canaries": 4}, id="filter-3"),
    pytest.param({"centred": True, "filter": 0.5, "canaries": 3, "builder": "lookahead"}, id="filter-half"),
    pytest.param({"centred": True, "canaries": 6, "weak": True}, id="weak-signal"),
    pytest.param({"centred": True, "filter": 0.0, "canaries": 3, "weak": True}, id="weak-signal-filter-all"),
    pytest.param({"centred": True, "tree_type": "randomized", "filter": 2}, id="randomized-filter-2"),
    # Past some 64 columns a node settles its doubtful columns in one round rather than a few at a time.
    pytest.param({"centred": True, "canaries": 16}, id="many-columns"),
    pytest.param({"centred": True, "canaries": 16, "filter": 0.25, "weak": True}, id="many-columns-filter"),
])
def test_regression_on_missing_values_trains_as_with_weights_of_one(kwargs):
    kwargs = dict(kwargs)
    offset = 0.0 if kwargs.pop("centred", False) else 1e6
    signal = 0.3 if kwargs.pop("weak", False) else 1.0
    rng = np.random.default_rng(3)
    x = rng.normal(size=(3_000, 4))
    y = np.round(signal * (x[:, 0] + x[:, 1] * x[:, 2]) + rng.normal(size=3_000), 1) + offset
    x[rng.random(size=x.shape) < 0.2] = np.nan
    options = {"task": "regression", "max_depth": 6, **kwargs}
    plain = _core.train(x, y, **options)
    weighted = _core.train(x, y, sample_weight=np.ones(3_000), **options)
    assert plain.serialize() == weighted.serialize()
    np.testing.assert_array_equal(plain.predict(x), weighted.predict(x))


@pytest.mark.parametrize(
    "kwargs, message",
    [
        pytest.param({"criterion": "gini", "task": "regression"},
                     "Unsupported training configuration: task=Regression, tree_type=Cart, criterion=Gini.",
                     id="criterion"),
        pytest.param({"x": [], "y": []}, "Cannot train on an empty target vector.", id="no-rows"),
        pytest.param({"y": [0.0, float("nan"), 1.0], "task": "regression"},
                     "Regression targets must be finite values. Found NaN at row 1.", id="nan-target"),
        pytest.param({"x": [[1.0], [2.0]]}, "Mismatched lengths: X has 2 rows while y has 3 values.",
                     id="table-error"),
    ],
)
def test_core_errors_become_value_errors(kwargs, message):
    kwargs = {"x": [[0.0], [1.0], [2.0]], "y": [0, 1, 0], **kwargs}
    with pytest.raises(ValueError) as raised:
        _core.train(**kwargs)
    assert type(raised.value) is ValueError
    assert str(raised.value) == message


SIGN_X = np.random.default_rng(5).normal(size=(60, 3))
LINEAR_X = np.random.default_rng(6).normal(size=(2_000, 3))
TARGETS_TOO_LARGE = (", too large for training, which squares that total and needs it below about 1.34e154; scale the "
                     "targets down.")


def absolute_total(targets):
    """The targets' absolute values added up in row order, in the exponent form the refusal writes."""
    total = 0.0
    for value in np.abs(np.asarray(targets, dtype=np.float64)):
        total += float(value)
    return repr(total).replace("e+", "e")


def huge_target_cases():
    sign = np.sign(SIGN_X[:, 0])
    linear = (2.0 * LINEAR_X[:, 0] + LINEAR_X[:, 1]) * 1e160
    sound = {"x": SIGN_X, "y": sign * 1e152}
    return [
        pytest.param({"x": SIGN_X, "y": sign * 1e300}, absolute_total(sign * 1e300), id="sign-1e300"),
        pytest.param({"x": SIGN_X, "y": sign * 1e155}, absolute_total(sign * 1e155), id="sign-1e155"),
        pytest.param({"x": SIGN_X, "y": sign * 1.7e308}, "inf", id="sign-1.7e308"),
        pytest.param({"x": LINEAR_X, "y": linear}, absolute_total(linear), id="linear-1e160"),
        # Weights of 1 change nothing: the targets are still what is too large, and are named.
        pytest.param({"x": LINEAR_X, "y": linear, "sample_weight": np.ones(2_000)}, absolute_total(linear),
                     id="linear-1e160-unit-weights"),
        pytest.param({"x": SIGN_X, "y": np.stack([SIGN_X[:, 1], sign * 1e300], axis=1)},
                     absolute_total(sign * 1e300) + " in target column 1", id="second-target-column"),
        pytest.param({"x": _core.Table(SIGN_X, sign * 1e300), "task": "regression"}, absolute_total(sign * 1e300),
                     id="table"),
        pytest.param({"x": SIGN_X, "y": sign * 1e300, "categorical_strategy": "dummy"}, absolute_total(sign * 1e300),
                     id="categorical"),
        pytest.param(sound, None, id="sign-1e152-trains"),
        pytest.param({**sound, "sample_weight": np.full(60, 2.0)}, None, id="sign-1e152-weighted-trains"),
    ]


@pytest.mark.parametrize("algorithm", ["dt", "rf", "gbm"])
@pytest.mark.parametrize("kwargs, total", huge_target_cases())
def test_regression_targets_too_large_to_square_are_refused_naming_y(algorithm, kwargs, total):
    def train():
        return _core.train(**kwargs, algorithm=algorithm, n_trees=5)
    if total is None:
        # Below the bound the model splits on the sign, and predicts nothing but finite values.
        predicted = train().predict(SIGN_X)
        assert np.all(np.isfinite(predicted))
        assert predicted[SIGN_X[:, 0] > 0].min() > predicted[SIGN_X[:, 0] < 0].max()
        return
    with pytest.raises(ValueError) as raised:
        train()
    assert type(raised.value) is ValueError
    assert str(raised.value) == f"The targets' absolute values (y) total {total}{TARGETS_TOO_LARGE}"


@pytest.mark.parametrize("algorithm", ["dt", "rf", "gbm"])
@pytest.mark.parametrize("scale, largest", [
    pytest.param(1e-170, "1e-170", id="1e-170"),
    pytest.param(1e-155, "1e-155", id="1e-155"),
    pytest.param(5e-324, "5e-324", id="smallest-subnormal"),
    pytest.param(1e-150, None, id="1e-150-trains"),
])
def test_regression_targets_too_small_to_square_are_refused_naming_y(algorithm, scale, largest):
    # Targets -scale and +scale: the largest absolute value is the scale itself.
    y = np.sign(SIGN_X[:, 0]) * scale
    def train():
        return _core.train(SIGN_X, y, algorithm=algorithm, n_trees=5)
    if largest is None:
        predicted = train().predict(SIGN_X)
        assert predicted[SIGN_X[:, 0] > 0].min() > predicted[SIGN_X[:, 0] < 0].max()
        return
    with pytest.raises(ValueError) as raised:
        train()
    assert str(raised.value) == (f"The targets' largest absolute value (y) is {largest}, too small for training, "
                                 "which squares the targets and needs that value above about 1.49e-154; scale the "
                                 "targets up.")


def test_equal_tiny_targets_train_their_one_leaf():
    model = _core.train(SIGN_X, np.full(60, 1e-170), task="regression")
    assert model.tree_structure(0)["node_count"] == 1
    assert model.predict(SIGN_X[:3]).tolist() == [pytest.approx(1e-170, rel=1e-12)] * 3


def test_zero_physical_cores_is_refused_with_the_machines_count():
    with pytest.raises(ValueError) as raised:
        _core.train([[0.0], [1.0]], [0, 1], physical_cores=0)
    match = re.fullmatch(r"Requested 0 physical cores, but the available physical core count is (\d+)\.",
                         str(raised.value))
    assert match and int(match.group(1)) >= 1
    # Above the machine's count is lowered without error, to the same model.
    many = _core.train([[0.0], [1.0]] * 10, [0, 1] * 10, physical_cores=10_000)
    one = _core.train([[0.0], [1.0]] * 10, [0, 1] * 10, physical_cores=1)
    np.testing.assert_array_equal(many.predict([[0.0], [1.0]]), one.predict([[0.0], [1.0]]))


def test_thread_count_does_not_change_the_model():
    x = RNG.normal(size=(3_000, 6))
    y = (x[:, 0] * x[:, 1] > 0).astype(np.int64)
    probe = RNG.normal(size=(500, 6))
    results = [_core.train(x, y, physical_cores=cores).predict_proba(probe) for cores in (1, 2, None)]
    for result in results[1:]:
        np.testing.assert_array_equal(result, results[0])


# --- The same data in every form trains the same model --------------------------------------

BINARY_X = (RNG.random((300, 5)) > 0.6).astype(np.float64)
BINARY_Y = (BINARY_X[:, 0] + BINARY_X[:, 1] * 2 + BINARY_X[:, 4] >= 2).astype(np.int64)
NUMERIC_X = np.round(RNG.normal(size=(300, 3)), 2)
NUMERIC_Y = (NUMERIC_X[:, 0] - NUMERIC_X[:, 2] > 0.1).astype(np.int64)


def frame(x):
    return pl.DataFrame({f"c{i}": x[:, i] for i in range(x.shape[1])})


TRAINING_FORMS = {
    "numpy": lambda x: x,
    "numpy-int64": lambda x: x.astype(np.int64) if np.all(x == np.round(x)) else x,
    "numpy-fortran": np.asfortranarray,
    "numpy-strided": lambda x: np.repeat(x, 2, axis=1)[:, ::2],
    "numpy-reversed-rows": lambda x: x[::-1].copy()[::-1],
    "list": lambda x: x.tolist(),
    "polars": frame,
    "polars-lazy": lambda x: frame(x).lazy(),
    "pyarrow": lambda x: pa.table({f"c{i}": x[:, i] for i in range(x.shape[1])}),
}
# dok, lil, dia and bsr keep their values in other layouts than csr, csc and coo, and are read
# through their csr form.
SPARSE_FORMS = {f"{form}-{kind}": getattr(sp, f"{form}_{kind}")
                for form in ("csr", "csc", "coo", "dok", "lil", "dia", "bsr") for kind in ("matrix", "array")}


@pytest.mark.parametrize("form", list(TRAINING_FORMS) + ["table"])
def test_every_dense_form_trains_the_same_model(form):
    # Lists go through rows, arrays are read in place: the two roads give one model.
    reference = _core.train(NUMERIC_X.tolist(), NUMERIC_Y).predict_proba(NUMERIC_X.tolist())
    if form == "table":
        model = _core.train(_core.Table(NUMERIC_X, NUMERIC_Y))
    else:
        model = _core.train(TRAINING_FORMS[form](NUMERIC_X), NUMERIC_Y)
    np.testing.assert_array_equal(model.predict_proba(NUMERIC_X), reference)


@pytest.mark.filterwarnings("ignore:Constructing a DIA matrix")  # a fine input, if a slow one to build
@pytest.mark.parametrize("form", list(TRAINING_FORMS) + list(SPARSE_FORMS) + ["table", "sparse-table"])
def test_every_form_of_binary_data_trains_the_same_model(form):
    reference = _core.train(BINARY_X.tolist(), BINARY_Y)
    if form == "table":
        model = _core.train(_core.Table(BINARY_X, BINARY_Y))
    elif form == "sparse-table":
        model = _core.train(_core.Table(sp.csr_matrix(BINARY_X), BINARY_Y))
    else:
        model = _core.train({**TRAINING_FORMS, **SPARSE_FORMS}[form](BINARY_X), BINARY_Y)
    np.testing.assert_array_equal(model.predict_proba(BINARY_X), reference.predict_proba(BINARY_X))
    np.testing.assert_array_equal(model.predict(sp.csr_matrix(BINARY_X)), reference.predict(BINARY_X))


def test_targets_in_every_form_train_the_same_model():
    reference = _core.train(NUMERIC_X, NUMERIC_Y).predict(NUMERIC_X)
    for y in (NUMERIC_Y.tolist(), NUMERIC_Y.astype(np.int32), pl.Series(NUMERIC_Y), pa.array(NUMERIC_Y),
              NUMERIC_Y.reshape(1, -1)):
        np.testing.assert_array_equal(_core.train(NUMERIC_X, y, task="classification").predict(NUMERIC_X), reference)


# A sparse y is read through its dense form, whose values and dtype give the task as they do dense:
# integers and booleans classes, floats a regression.
@pytest.mark.filterwarnings("ignore::scipy.sparse.SparseEfficiencyWarning")  # a dia column has a diagonal a row
@pytest.mark.parametrize("form", list(SPARSE_FORMS))
@pytest.mark.parametrize("dtype", [np.int64, np.int32, np.bool_, np.float64])
def test_a_sparse_y_gets_the_task_of_its_dense_form(form, dtype):
    column = NUMERIC_Y.astype(dtype).reshape(-1, 1)
    dense = _core.train(NUMERIC_X, column, max_depth=3)
    model = _core.train(NUMERIC_X, SPARSE_FORMS[form](column), max_depth=3)
    assert model.task == dense.task == ("regression" if dtype is np.float64 else "classification")
    assert model.serialize() == dense.serialize()


def test_string_labels_train_like_their_indices():
    labels = np.array(["no", "yes"])[NUMERIC_Y]
    by_label = _core.train(NUMERIC_X, labels)
    # The first label seen is class 0: "yes" or "no", whichever comes first.
    first = labels[0]
    indices = (labels != first).astype(np.int64)
    by_index = _core.train(NUMERIC_X, indices)
    np.testing.assert_array_equal(by_label.predict_proba(NUMERIC_X), by_index.predict_proba(NUMERIC_X))
    order = np.array([first, "yes" if first == "no" else "no"])
    np.testing.assert_array_equal(by_label.predict(NUMERIC_X), order[by_index.predict(NUMERIC_X).astype(int)])


def test_weights_and_multi_target_reach_the_core():
    weighted = _core.train(NUMERIC_X, NUMERIC_Y, sample_weight=np.where(NUMERIC_Y == 1, 100.0, 1.0), max_depth=1)
    plain = _core.train(NUMERIC_X, NUMERIC_Y, max_depth=1)
    assert weighted.predict(NUMERIC_X).mean() > plain.predict(NUMERIC_X).mean()

    y = np.c_[NUMERIC_X[:, 0], NUMERIC_X[:, 1] * 2]
    model = _core.train(NUMERIC_X, y, task="regression", sample_weight=np.ones(300))
    assert model.predict(NUMERIC_X).shape == (300, 2)


def oblivious_fixture():
    rng = np.random.default_rng(0)
    n = int(rng.integers(20, 80))
    x = rng.normal(size=(n, 3))
    x[:, 2] = np.round(x[:, 2])
    classes = ((x[:, 0] + 0.5 * rng.normal(size=n)) > 0).astype(np.int64)
    weights = (rng.random(n) < 0.5).astype(float) * rng.integers(1, 4, n)
    return x, classes, weights


def test_an_oblivious_leaf_whose_rows_weigh_nothing_answers_as_the_level_above():
    # Every row with a positive weight of some leaves falls on one side of a level, so their other
    # side holds rows of weight 0 only: those answer their nearest weighted ancestor's class shares
    # (every probability row adds up to 1) and values, never an empty answer or 0.
    x, classes, weights = oblivious_fixture()
    model = _core.train(x, classes, tree_type="oblivious", sample_weight=weights, canaries=0)
    probabilities = model.predict_proba(x)
    np.testing.assert_allclose(probabilities.sum(axis=1), 1.0, rtol=0, atol=1e-12)
    np.testing.assert_array_equal(model.predict(x), np.argmax(probabilities, axis=1))
    values = classes + 100.0
    predicted = _core.train(x, values, tree_type="oblivious", sample_weight=weights, canaries=0).predict(x)
    assert np.all((predicted >= 100.0) & (predicted <= 101.0))


# --- The interpreter lock -------------------------------------------------------------------


def test_training_lets_other_threads_run(share_of_time_another_thread_ran):
    x = RNG.normal(size=(300_000, 8))
    table = _core.Table(x, (x.sum(axis=1) > 0).astype(np.int64))
    assert share_of_time_another_thread_ran(lambda: _core.train(table, physical_cores=1)) > 0.3


def test_threads_train_at_once():
    def work(seed, out):
        out[seed] = _core.train(NUMERIC_X, NUMERIC_Y, physical_cores=2).predict(NUMERIC_X)

    results = {}
    threads = [threading.Thread(target=work, args=(i, results)) for i in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    for result in results.values():
        np.testing.assert_array_equal(result, results[0])


@pytest.mark.parametrize("form", ["dense", "sparse", "multi-target"])
@pytest.mark.parametrize("canaries", [2**64 - 1, 2**62, 2**31], ids=["2^64-1", "2^62", "2^31"])
def test_canary_counts_that_cannot_be_held_raise_memory_error_at_once(form, canaries):
    x = RNG.normal(size=(2_000, 4))
    y = (x[:, 0] > 0).astype(np.int64)
    if form == "sparse":
        x = sp.csr_matrix((x > 0).astype(np.float64))
    elif form == "multi-target":
        y = np.stack([x[:, 0], x[:, 1]], axis=1)
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    with pytest.raises(MemoryError) as raised:
        _core.train(x, y, canaries=canaries)
    # It says which argument asked for what.
    assert str(raised.value).startswith(f"canaries={canaries} cannot be held: a table of 4 features with that many "
                                        "canary rounds takes ")
    assert str(raised.value).endswith("; give fewer canaries")
    assert resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before < 64 * 1024


@pytest.mark.parametrize("algorithm, noun", [("rf", "a random forest of that many trees"),
                                             ("gbm", "gradient boosting of that many stages")])
def test_tree_counts_beyond_memory_are_refused_at_once_and_large_counts_that_fit_train(algorithm, noun):
    x = RNG.normal(size=(8, 2))
    y = (x[:, 0] > 0).astype(np.int64)
    with pytest.raises(ValueError) as raised:
        _core.train(x, y, algorithm=algorithm, n_trees=2**40, canaries=0)
    # Every tree weighs at least its record and a leaf, whatever the depth: only fewer trees help.
    match = re.fullmatch(rf"n_trees=1099511627776 cannot be held: {noun} takes at least (\d+) bytes, more than the "
                         rf"{re.escape(memory_limit_words())}; give fewer trees", str(raised.value))
    assert match, str(raised.value)
    assert int(match.group(1)) >= 2**40 * 400
    assert _core.train(x, y, algorithm=algorithm, n_trees=100_000, canaries=0, max_depth=1).tree_count == 100_000


# Runs `code` in a child interpreter whose address space is capped at `headroom` bytes beyond what
# it has mapped once veltrane and NumPy are loaded; returns what it printed. What an interpreter
# maps differs with the machine's cores, its BLAS and its Python, so `code` must not depend on it.
def run_with_address_space_limit(code, headroom):
    prelude = textwrap.dedent(f"""
        import re, resource
        import numpy as np
        from veltrane import _core
        with open("/proc/self/statm") as statm:
            mapped = int(statm.read().split()[0]) * resource.getpagesize()
        hard = resource.getrlimit(resource.RLIMIT_AS)[1]
        limit = mapped + {headroom}
        resource.setrlimit(resource.RLIMIT_AS, (limit if hard == resource.RLIM_INFINITY else min(limit, hard), hard))
    """)
    child = subprocess.run([sys.executable, "-c", prelude + textwrap.dedent(code)], capture_output=True, text=True,
                           timeout=120)
    assert child.returncode == 0, child.stderr
    return child.stdout


needs_address_space_limit = pytest.mark.skipif(
    not hasattr(resource, "RLIMIT_AS") or not os.path.exists("/proc/self/statm"),
    reason="needs an address-space limit and /proc to set it from")


@needs_address_space_limit
@pytest.mark.parametrize("algorithm, noun", [("rf", "a random forest of that many trees"),
                                             ("gbm", "gradient boosting of that many stages")])
def test_tree_counts_beyond_an_address_space_limit_are_refused_before_training(algorithm, noun):
    # Twenty million trees take some 10 GB even if every one stops at its root: under a limit of a
    # few GB they are refused at once, in words that name the limit, instead of training until
    # memory runs out.
    printed = run_with_address_space_limit(f"""
        x = np.random.default_rng(0).normal(size=(40, 4))
        try:
            _core.train(x, (x[:, 0] > 0).astype(np.int64), algorithm="{algorithm}", n_trees=20_000_000, max_depth=2,
                        canaries=0)
        except ValueError as refused:
            print(refused)
    """, headroom=2 * 2**30)
    match = re.fullmatch(rf"n_trees=20000000 cannot be held: {noun} takes at least (\d+) bytes, more than the (\d+) "
                         r"bytes of (.*); give fewer trees", printed.strip())
    assert match, printed
    assert int(match.group(1)) > 20_000_000 * 400
    if int(memory_limit_words().split(" bytes")[0]) > int(match.group(2)):
        assert match.group(3) == "this process's address-space limit"


@needs_address_space_limit
@pytest.mark.parametrize("rows, classes, kwargs, message", [
    # Tree counts the check lets by, since trees that stop at their root would fit the limit, whose
    # trees of two levels outgrow the little room the interpreter leaves. The count is set from the
    # check's own figures, which a count beyond the limit reports: nine tenths of what fits.
    pytest.param(40, 2, {"algorithm": "rf", "max_depth": 2}, "training a random forest of {n_trees} trees on 40 rows "
                 "of 4 features ran out of memory with n_trees={n_trees}, max_depth=2 and physical_cores=1; give fewer "
                 "trees, a smaller max_depth or fewer physical_cores", id="rf"),
    pytest.param(40, 2, {"algorithm": "gbm", "max_depth": 2}, "training gradient boosting of {n_trees} stages on 40 "
                 "rows of 4 features ran out of memory with n_trees={n_trees}, max_depth=2 and canaries=0; give fewer "
                 "trees, a smaller max_depth, fewer canaries or fewer bins", id="gbm"),
    # A class per row: the root's histograms alone take hundreds of megabytes.
    pytest.param(20_000, 20_000, {}, "training a decision tree on 20000 rows of 4 features ran out of memory with "
                 "max_depth=8 and canaries=0; give a smaller max_depth, fewer canaries or fewer bins, or fewer rows or "
                 "features", id="dt"),
])
def test_training_that_runs_out_of_memory_says_what_it_was_building(rows, classes, kwargs, message):
    printed = run_with_address_space_limit(f"""
        x = np.random.default_rng(0).normal(size=({rows}, 4))
        y = np.arange({rows}) % {classes}
        kwargs = {kwargs!r}
        n_trees = None
        if "algorithm" in kwargs:
            try:
                _core.train(x, y, canaries=0, n_trees=2**40, **kwargs)
            except ValueError as refused:
                tree, limit = map(int, re.search(r"at least (\\d+) bytes, more than the (\\d+)", str(refused)).groups())
            n_trees = limit // (tree // 2**40) * 9 // 10
            kwargs["n_trees"] = n_trees
        try:
            _core.train(x, y, canaries=0, physical_cores=1, **kwargs)
        except MemoryError as failure:
            print(n_trees)
            print(failure)
    """, headroom=16 * 2**20)
    n_trees, printed_message = printed.splitlines()
    assert printed_message == message.format(n_trees=n_trees)


@needs_address_space_limit
def test_canary_copies_that_run_out_of_memory_name_canaries():
    # Rounds whose copies pass the check on the table's size (nine tenths of the limit, from the
    # figures a count beyond it reports) but not the room the interpreter leaves.
    printed = run_with_address_space_limit("""
        x = np.random.default_rng(0).normal(size=(10_000, 10))
        try:
            _core.train(x, x[:, 0], canaries=2**40)
        except MemoryError as refused:
            table, limit = map(int, re.search(r"at least (\\d+) bytes, more than the (\\d+)", str(refused)).groups())
        canaries = limit // (table // 2**40) * 9 // 10
        try:
            _core.train(x, x[:, 0], canaries=canaries, physical_cores=1)
        except MemoryError as failure:
            print(canaries)
            print(failure)
    """, headroom=64 * 2**20)
    canaries, message = printed.splitlines()
    assert message == (f"canaries={canaries} cannot be held: a table of 10 features with that many canary rounds ran "
                       "out of memory while its copies were made; give fewer canaries")


@needs_address_space_limit
def test_boosting_whose_canaries_take_the_memory_names_them():
    # A table of 1000 canary rounds fits the room left, with a third to spare; a stage whose root a
    # canary stops is grown again on a gathered copy of every column of its rows, which does not
    # fit. Of the options that size that copy, the failure names canaries with its value.
    printed = run_with_address_space_limit("""
        rng = np.random.default_rng(0)
        x = rng.normal(size=(10_000, 8))
        try:
            _core.train(x, rng.normal(size=10_000), algorithm="gbm", n_trees=1, max_depth=1, canaries=1000,
                        physical_cores=1)
        except MemoryError as failure:
            print(failure)
    """, headroom=1000 * 8 * 10_000 * 3 // 2)
    assert printed.strip() == ("training gradient boosting of 1 stages on 10000 rows of 8 features ran out of memory "
                               "with n_trees=1, max_depth=1 and canaries=1000; give fewer trees, a smaller max_depth, "
                               "fewer canaries or fewer bins")


# --- Canary filter under lookahead rankings ----------------------------------------------

LOOKAHEAD_BUILDERS = {
    "lookahead-2": {"builder": "lookahead", "lookahead_depth": 2},
    "beam-2": {"builder": "beam", "lookahead_depth": 2},
    "optimal-depth-2": {"builder": "optimal", "max_depth": 2},
    "optimal-depth-3": {"builder": "optimal", "max_depth": 3},
}
LOOKAHEAD_TREES = [("classification", "cart"), ("classification", "id3"), ("classification", "oblivious"),
                   ("regression", "cart"), ("regression", "oblivious")]


def lookahead_cases():
    return [pytest.param(task, tree_type, kwargs, id=f"{task}-{tree_type}-{name}")
            for task, tree_type in LOOKAHEAD_TREES for name, kwargs in LOOKAHEAD_BUILDERS.items()]


@pytest.mark.parametrize("task, tree_type, kwargs", lookahead_cases())
def test_lookahead_builders_split_plainly_separable_data_despite_canaries(task, tree_type, kwargs):
    # A shuffled split followed by the real one ranks about as high as the real split alone; the
    # default canaries must not stop the root for it.
    rng = np.random.default_rng(0)
    x = rng.normal(size=(2_000, 4))
    y = (x[:, 0] > 0).astype(np.int64 if task == "classification" else np.float64)
    model = _core.train(x, y, task=task, tree_type=tree_type, **kwargs)
    assert model.canaries == 2
    predicted = model.predict(x)
    if task == "classification":
        assert accuracy(predicted, y) >= 0.98
    else:
        assert np.mean((predicted - y) ** 2) <= 0.02


@pytest.mark.parametrize("task, tree_type, kwargs", lookahead_cases())
def test_lookahead_builders_still_stop_at_the_root_on_noise(task, tree_type, kwargs):
    rng = np.random.default_rng(7)
    x = rng.normal(size=(2_000, 4))
    classes = rng.integers(0, 2, size=2_000)
    values = rng.normal(size=2_000)
    model = _core.train(x, classes if task == "classification" else values, task=task, tree_type=tree_type,
                        **kwargs)
    assert model.used_feature_count == 0


# --- No leaks -------------------------------------------------------------------------------


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * resource.getpagesize()


def test_results_hold_no_extra_references():
    x = RNG.normal(size=(300, 3))
    y = (x[:, 0] > 0).astype(np.int64)
    model = _core.train(x, y)
    assert sys.getrefcount(model) == 2  # the name and the call's argument
    predicted = model.predict(x)
    assert sys.getrefcount(predicted) == 2
    base = predicted.base
    assert sys.getrefcount(base) == 3  # the array and the name `base`
    proba = model.predict_proba(x)
    assert sys.getrefcount(proba) == 2
    labelled = _core.train(x, np.array(["a", "b"])[y]).predict(x)
    assert sys.getrefcount(labelled) == 2


def test_repeated_training_and_prediction_leak_nothing():
    x = RNG.normal(size=(5_000, 4))
    y = (x[:, 0] > 0).astype(np.int64)
    train_x, train_y = x[:500], y[:500]
    labels = np.array(["a", "b"])[train_y]
    rows = x[:50].tolist()
    named = {f"f{i}": x[:, i] for i in range(4)}
    polars_frame = frame(x)
    lazy = polars_frame.lazy()
    table = _core.Table(x, y)
    binary = (x > 0).astype(np.float64)
    sparse = sp.csr_matrix(binary)
    binary_model = _core.train(binary[:500], train_y)
    inputs = [x, y, train_x, train_y, labels, rows, named, polars_frame, lazy, table, binary, sparse]

    def cycle(polars_inputs=True):
        model = _core.train(train_x, train_y, physical_cores=1)
        for given in (x, rows, named, table) + ((polars_frame, lazy) if polars_inputs else ()):
            model.predict(given)
            model.predict_proba(given)
        binary_model.predict(sparse)
        _core.train(train_x, labels, physical_cores=1).predict(x)
        _core.train(table, physical_cores=1, histogram_bins=16)
        for failing in (lambda: model.predict([[1.0]]), lambda: _core.train(x, y, physical_cores=0),
                        lambda: model.predict(object())):
            try:
                failing()
            except (TypeError, ValueError):
                pass

    for _ in range(3):  # warm the caches and allocator pools
        cycle()
    gc.collect()
    references = [sys.getrefcount(value) for value in inputs]
    total_before = sys.gettotalrefcount() if hasattr(sys, "gettotalrefcount") else None
    rss_before = resident_bytes()
    for _ in range(60):
        cycle()
    # Polars keeps caches of its own that grow under tracing for a while, so the traced part leaves
    # its inputs out; their references and the resident size are checked below.
    tracemalloc.start()
    for _ in range(10):
        cycle(polars_inputs=False)
    gc.collect()
    traced_before = tracemalloc.get_traced_memory()[0]
    for _ in range(60):
        cycle(polars_inputs=False)
    gc.collect()
    traced_growth = tracemalloc.get_traced_memory()[0] - traced_before
    tracemalloc.stop()
    rss_growth = resident_bytes() - rss_before

    assert [sys.getrefcount(value) for value in inputs] == references
    if total_before is not None:
        assert sys.gettotalrefcount() - total_before < 100
    # The interpreter's own free lists and call-site caches move by some tens of kilobytes under
    # tracing; one leaked probability array (5,000 x 2 doubles, NumPy memory) per cycle is 4.8 MB.
    assert traced_growth < 512 * 1024, traced_growth
    # The C++ side: one leaked 1-D result (5,000 doubles) per prediction is over 300 kB per cycle,
    # 40 MB over the 130 cycles.
    assert rss_growth < 16 * 1024 * 1024, rss_growth


@pytest.mark.parametrize("distinct", [4, 8, 16])
def test_default_bins_give_each_of_a_few_values_its_own_bin(distinct):
    # By its first sorted position alone, value 0 (a little short of its share) would share bin 0
    # with value 1 and leave a bin empty; a target set on value 1 alone then could not be learned.
    rng = np.random.default_rng(0)
    x = rng.permutation(np.repeat(np.arange(distinct, dtype=np.float64), 3_000 // distinct))
    x[np.flatnonzero(x == 0)[0]] = 1.0
    y = (x == 1) + 0.01 * rng.normal(size=x.size)
    for algorithm in ["dt", "rf", "gbm"]:
        model = _core.train(x.reshape(-1, 1), y, algorithm=algorithm, task="regression")
        bounds = json.loads(model.serialize())["preprocessing"]["numeric_binning"]["features"][0]["boundaries"]
        assert [bound["upper_bound"] for bound in bounds] == list(range(distinct)), algorithm
        predicted = model.predict(np.arange(distinct, dtype=np.float64).reshape(-1, 1))
        np.testing.assert_allclose(predicted, np.arange(distinct) == 1, atol=0.1, err_msg=algorithm)
