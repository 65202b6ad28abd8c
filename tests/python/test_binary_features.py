"""Features that held only 0 and 1 in training, given other values at prediction: a value above 0
answers as 1, a value at or below 0 as 0 (where a numeric column of 0s and 1s puts its bin
boundary), NaN as missing, through every input form, model kind and saved form."""

import math

import numpy as np
import polars as pl
import pyarrow as pa
import pytest
import scipy.sparse as sp

from veltrane import _core

RNG = np.random.default_rng(41)
N = 700
# f0 and f3 numeric, f1 and f2 binary with a few missing values; the class leans on the binary
# features so that every kind of tree splits on them. Values are float32-exact, so every input
# form holds the same numbers.
TRAIN_X = np.c_[RNG.normal(size=N), RNG.random(N) > 0.5, RNG.random(N) > 0.4, RNG.normal(size=N)]
TRAIN_X = TRAIN_X.astype(np.float32).astype(np.float64)
TRAIN_X[RNG.random(N) < 0.05, 1] = np.nan
TRAIN_X[RNG.random(N) < 0.05, 2] = np.nan
_SCORE = TRAIN_X[:, 0] + 1.6 * np.nan_to_num(TRAIN_X[:, 1]) - 1.2 * np.nan_to_num(TRAIN_X[:, 2]) + 0.3 * TRAIN_X[:, 3]
CLASSES = (_SCORE > 0.2).astype(np.int64)
BINARY_FEATURES = (1, 2)

# Fresh rows without missing values (so that a model read from its package, which keeps no
# missing-value routing, answers them as the model does), enough of them for the batch kernels
# and the pool.
ROWS = np.c_[RNG.normal(size=300), RNG.random(300) > 0.5, RNG.random(300) > 0.5, RNG.normal(size=300)]
ROWS = ROWS.astype(np.float32).astype(np.float64)

MODELS = {
    "dt": dict(max_depth=5),
    "dt-regression": dict(task="regression", max_depth=5),
    "oblique": dict(split_strategy="oblique", max_depth=4),
    "oblique-regression": dict(task="regression", split_strategy="oblique", max_depth=4),
    "oblivious": dict(tree_type="oblivious", max_depth=4),
    "oblivious-regression": dict(task="regression", tree_type="oblivious", max_depth=4),
    "id3": dict(tree_type="id3", max_depth=4),
    "rf": dict(algorithm="rf", n_trees=6, max_depth=5, seed=3),
    "rf-regression": dict(algorithm="rf", task="regression", n_trees=6, max_depth=5, seed=3),
    "gbm": dict(algorithm="gbm", n_trees=12, max_depth=3),
    "gbm-regression": dict(algorithm="gbm", task="regression", n_trees=12, max_depth=3),
    "gbm-oblivious": dict(algorithm="gbm", task="regression", tree_type="oblivious", n_trees=8, max_depth=3),
}


def answering_model(kwargs):
    y = _SCORE if kwargs.get("task") == "regression" else CLASSES
    return _core.train(TRAIN_X, y, **kwargs)


@pytest.fixture(scope="module")
def variants():
    """Every model kind as a plain model, optimized (with and without missing-value routing), read
    back from its package and from the compiled artifact."""
    out = {}
    for name, kwargs in MODELS.items():
        model = answering_model(kwargs)
        optimized = model.optimize_inference(physical_cores=2)
        out[name] = {
            "plain": model,
            "optimized": optimized,
            "optimized-unrouted": model.optimize_inference(physical_cores=2, missing_features=[]),
            "package": _core.Model.deserialize(model.serialize()),
            "artifact": _core.OptimizedModel.deserialize_compiled(optimized.serialize_compiled(), physical_cores=2),
        }
    return out


def test_every_model_kind_splits_on_a_binary_feature(variants):
    for name, kinds in variants.items():
        importances = kinds["plain"].feature_importances_
        assert importances[1] > 0 or importances[2] > 0, name


def coded(value):
    """The 0/1 value (or NaN) that `value` answers as in a binary feature."""
    if math.isnan(value):
        return math.nan
    return 1.0 if value > 0.0 else 0.0


def with_value(rows, value):
    """`value` in the binary features of two rows out of three."""
    rows = rows.copy()
    rows[::3, BINARY_FEATURES[0]] = value
    rows[1::3, BINARY_FEATURES[1]] = value
    rows[2::3, BINARY_FEATURES[0]] = value
    rows[2::3, BINARY_FEATURES[1]] = value
    return rows


def columns(rows, prefix):
    return {f"{prefix}{i}": rows[:, i] for i in range(rows.shape[1])}


FORMS = {
    "numpy": lambda rows: rows,
    "numpy-one-row": lambda rows: rows[2:3],
    "numpy-fortran": np.asfortranarray,
    "float32": lambda rows: rows.astype(np.float32),
    "list": lambda rows: rows.tolist(),
    "dict": lambda rows: columns(rows, "f"),
    "polars": lambda rows: pl.DataFrame(columns(rows, "c")),
    "polars-lazy": lambda rows: pl.DataFrame(columns(rows, "c")).lazy(),
    "pyarrow": lambda rows: pa.table(columns(rows, "c")),
    "table": _core.Table,
}
# "tiny" is the smallest positive float32, which every form holds.
VALUES = {"2": 2.0, "-1": -1.0, "0.5": 0.5, "inf": math.inf, "-inf": -math.inf, "nan": math.nan, "-0.0": -0.0,
          "tiny": float(np.finfo(np.float32).smallest_subnormal)}


@pytest.mark.parametrize("form", list(FORMS))
@pytest.mark.parametrize("value", list(VALUES.values()), ids=list(VALUES))
def test_other_values_answer_as_their_side_of_zero(variants, value, form):
    convert = FORMS[form]
    given = with_value(ROWS, value)
    same = with_value(ROWS, coded(value))
    for name, kinds in variants.items():
        plain_answer = kinds["plain"].predict(convert(same))
        for kind, model in kinds.items():
            methods = ["predict"] if MODELS[name].get("task") == "regression" else ["predict", "predict_proba"]
            for method in methods:
                got = getattr(model, method)(convert(given))
                want = getattr(model, method)(convert(same))
                assert got.tobytes() == want.tobytes(), (name, kind, method)
            # Without missing values every kind answers as the plain model; with them, the package
            # and the unrouted runtime follow their own routing.
            if not math.isnan(value) or kind in ("optimized", "artifact"):
                assert model.predict(convert(given)).tobytes() == plain_answer.tobytes(), (name, kind)


@pytest.mark.parametrize("dtype", [np.float32, np.int16, np.int64, np.uint8])
def test_other_values_of_integer_and_narrow_arrays(variants, dtype):
    value = 2 if dtype == np.uint8 else -3
    given = with_value(np.abs(ROWS) * 3, value).astype(dtype)
    same = with_value(np.abs(ROWS) * 3, coded(value)).astype(dtype)
    for name, kinds in variants.items():
        for kind, model in kinds.items():
            assert model.predict(given).tobytes() == model.predict(same).tobytes(), (name, kind)


def test_sparse_input_for_a_numeric_feature_is_still_refused(variants):
    for kinds in variants.values():
        for model in kinds.values():
            with pytest.raises(ValueError, match="^Feature 0 at row 0 must be binary for inference, found 1.$"):
                model.predict(sp.csr_matrix(np.eye(4)))


def test_held_out_digits_predict_with_every_algorithm():
    datasets = pytest.importorskip("sklearn.datasets")
    model_selection = pytest.importorskip("sklearn.model_selection")
    x, y = datasets.load_digits(return_X_y=True)
    xtr, xte, ytr, yte = model_selection.train_test_split(x, y, test_size=0.25, random_state=0)
    # Pixels that held only 0 and 1 in the training rows and hold more in the held-out ones.
    zero_one = [j for j in range(x.shape[1]) if set(np.unique(xtr[:, j])) <= {0.0, 1.0}]
    assert any(set(np.unique(xte[:, j])) - {0.0, 1.0} for j in zero_one)
    for kwargs, target, test_target, least in [
        (dict(algorithm="dt"), ytr, yte, 0.8),
        (dict(algorithm="rf"), ytr, yte, 0.9),
        (dict(algorithm="gbm"), (ytr == 3).astype(np.int64), (yte == 3).astype(np.int64), 0.95),
    ]:
        model = _core.train(xtr, target, **kwargs)
        predicted = model.predict(xte)
        assert np.mean(predicted == test_target) >= least, kwargs
        optimized = model.optimize_inference()
        assert optimized.predict(xte).tobytes() == predicted.tobytes(), kwargs
        loaded = _core.OptimizedModel.deserialize_compiled(optimized.serialize_compiled())
        assert loaded.predict(xte).tobytes() == predicted.tobytes(), kwargs
        restored = _core.Model.deserialize(model.serialize())
        assert restored.predict(xte).tobytes() == predicted.tobytes(), kwargs
