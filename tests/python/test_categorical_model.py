"""Categorical training through train(..., categorical_strategy=...) and the CategoricalModel class."""

import datetime
import decimal
import json
import math
import sys
import warnings

import numpy as np
import polars as pl
import pyarrow as pa
import pytest
import scipy.sparse as sp

from conftest import NAType, no_categorical_rows, single_value_row
from veltrane import _core

STRATEGIES = ["dummy", "one_hot", "target", "fisher"]
EMPTY = "Categorical inputs cannot be empty."
SPARSE = "x is a sparse matrix, which a categorical model does not read: pass its cells as rows, for example x.toarray()."

# The colour decides the target; the size column is noise. Four colours, so the single encoded
# column of the target and Fisher encodings gets one automatic bin per colour.
COLOURS = ["red", "green", "blue", "white"]
VALUE = {"red": 10.0, "green": 20.0, "blue": 30.0, "white": 40.0}
ROWS = [[COLOURS[r % 4], float((r * 7) % 5)] for r in range(80)]
TARGETS = [VALUE[row[0]] for row in ROWS]
PROBE = [["red", 1.0], ["green", 1.0], ["blue", 1.0], ["white", 1.0]]


def train(strategy, **kwargs):
    kwargs.setdefault("task", "regression")
    return _core.train(kwargs.pop("x", ROWS), kwargs.pop("y", TARGETS), categorical_strategy=strategy, **kwargs)


def raised(call):
    with pytest.raises(Exception) as info:
        call()
    return type(info.value), str(info.value)


@pytest.mark.parametrize("strategy", STRATEGIES)
def test_every_strategy_learns_the_categories(strategy):
    model = train(strategy)
    assert type(model) is _core.CategoricalModel
    prediction = model.predict(PROBE)
    assert prediction.dtype == np.float64
    assert prediction.tolist() == [10.0, 20.0, 30.0, 40.0]
    # Unseen categories, numbers in a categorical column and missing cells (None and NaN) predict.
    assert model.predict([["purple", None], [None, 1.0], [float("nan"), float("nan")], [3, 2]]).shape == (4,)


@pytest.mark.parametrize(
    "x",
    [
        pytest.param(PROBE, id="list"),
        pytest.param(np.array(PROBE, dtype=object), id="numpy-object"),
        pytest.param(pl.DataFrame({"colour": [r[0] for r in PROBE], "size": [r[1] for r in PROBE]}), id="polars"),
        pytest.param(pl.DataFrame({"colour": [r[0] for r in PROBE], "size": [r[1] for r in PROBE]}).lazy(),
                     id="polars-lazy"),
        # A PyArrow table lists its rows as dicts; their values are the cells, not the column names.
        pytest.param(pa.table({"colour": [r[0] for r in PROBE], "size": [r[1] for r in PROBE]}), id="pyarrow"),
    ],
)
def test_prediction_inputs(x):
    model = train("target")
    assert model.predict(x).tolist() == [10.0, 20.0, 30.0, 40.0]


def test_training_inputs_of_every_kind_give_the_same_model():
    frame = {"colour": [r[0] for r in ROWS], "size": [r[1] for r in ROWS]}
    reference = train("fisher").predict(PROBE).tolist()
    for x in [np.array(ROWS, dtype=object), pl.DataFrame(frame), pa.table(frame)]:
        assert train("fisher", x=x).predict(PROBE).tolist() == reference


def test_booleans_and_integers_are_numbers():
    rows = [[COLOURS[r % 4], r % 2 == 0, r] for r in range(40)]
    model = train("dummy", x=rows, y=[VALUE[row[0]] for row in rows])
    assert model.predict([["blue", True, 3], ["red", np.bool_(False), np.int64(7)]]).tolist() == [30.0, 10.0]


def test_string_labels_come_back_as_labels():
    labels = np.array(["hot" if row[0] in ("red", "white") else "cold" for row in ROWS])
    model = _core.train(ROWS, labels, categorical_strategy="fisher")
    assert model.task == "classification"
    assert model.predict(PROBE).tolist() == ["hot", "cold", "cold", "hot"]
    probabilities = model.predict_proba(PROBE)
    assert probabilities.shape == (4, 2)
    assert probabilities.dtype == np.float64


def test_attributes_of_the_numeric_model():
    single = train("dummy")
    assert (single.algorithm, single.task, single.criterion, single.tree_type, single.n_trees) == (
        "dt", "regression", "mean", "cart", None)
    forest = train("target", algorithm="rf", n_trees=3)
    assert (forest.algorithm, forest.n_trees) == ("rf", 3)
    boosted = _core.train(ROWS, np.array([1 if row[0] == "red" else 0 for row in ROWS]), algorithm="gbm",
                          categorical_strategy="fisher", n_trees=4, tree_type="oblivious")
    assert (boosted.algorithm, boosted.task, boosted.criterion, boosted.tree_type) == (
        "gbm", "classification", "second_order", "oblivious")


def test_surface_of_the_class():
    model = train("dummy")
    public = sorted(name for name in dir(model) if not name.startswith("_"))
    assert public == ["algorithm", "criterion", "deserialize", "n_trees", "optimize_inference", "predict",
                      "predict_proba", "serialize", "task", "to_ir_json", "tree_type"]
    for name in ["tree_count", "seed", "to_dataframe", "feature_importances_"]:
        assert not hasattr(model, name)
    assert raised(lambda: _core.CategoricalModel()) == (
        TypeError, "cannot create 'veltrane._core.CategoricalModel' instances")
    assert _core.CategoricalModel.predict.__text_signature__ == "($self, x)"
    assert _core.CategoricalModel.predict_proba.__text_signature__ == "($self, x)"
    assert _core.CategoricalModel.serialize.__text_signature__ == "($self, pretty=False)"
    assert _core.CategoricalModel.to_ir_json.__text_signature__ == "($self, pretty=False)"
    assert _core.CategoricalModel.deserialize.__text_signature__ == "($cls, serialized)"
    assert _core.CategoricalModel.optimize_inference.__text_signature__ == (
        "($self, physical_cores=None, missing_features=None)")
    with pytest.raises(AttributeError):
        model.algorithm = "rf"


@pytest.mark.parametrize("strategy", ["dummy", "target", "fisher"])
@pytest.mark.parametrize(
    "smoothing, expected",
    [
        pytest.param(-0.0, None, id="negative-zero"),
        pytest.param(-1.0, "target_smoothing must be finite and non-negative. Found -1.", id="negative"),
        pytest.param(math.nan, "target_smoothing must be finite and non-negative. Found NaN.", id="nan"),
        pytest.param(math.inf, "target_smoothing must be finite and non-negative. Found inf.", id="inf"),
    ],
)
def test_target_smoothing_on_every_strategy(strategy, smoothing, expected):
    if expected is None:
        assert train(strategy, target_smoothing=smoothing).predict(PROBE).tolist() == [10.0, 20.0, 30.0, 40.0]
    else:
        assert raised(lambda: train(strategy, target_smoothing=smoothing)) == (ValueError, expected)


@pytest.mark.parametrize("strategy", ["dummy", "target", "fisher"])
@pytest.mark.parametrize(
    "smoothing, shown",
    [
        # Five times the base (the colour looks no stronger than its shuffled copy once smoothed this
        # much) times the mean target of 25 overflows, or the smoothing itself does.
        pytest.param(1.5e306, "15" + "0" * 305, id="times-the-mean"),
        pytest.param(1e308, "1" + "0" * 308, id="itself"),
        pytest.param(sys.float_info.max, "17976931348623157" + "0" * 292, id="largest"),
        pytest.param(1e306, None, id="fits"),
    ],
)
def test_target_smoothing_that_overflows(strategy, smoothing, shown):
    if shown is None or strategy == "dummy":  # dummy columns are not smoothed
        model = train(strategy, target_smoothing=smoothing)
        assert model.predict([["purple", 1.0]]).shape == (1,)
        read = _core.CategoricalModel.deserialize(model.serialize())
        assert read.predict(PROBE).tolist() == model.predict(PROBE).tolist()
    else:
        expected = f"target_smoothing must be finite and non-negative. Found {shown}."
        assert raised(lambda: train(strategy, target_smoothing=smoothing)) == (ValueError, expected)


@pytest.mark.parametrize(
    "kwargs, expected",
    [
        pytest.param({"y": None}, (ValueError, "y is required unless x is already a Table."), id="no-y"),
        # x is converted before y, y before categorical_features.
        pytest.param({"x": [["a", 1.0], ["a", 1j]], "y": "bad", "categorical_features": "bad"},
                     (TypeError, "Categorical inputs must contain strings, booleans, numbers, or missing values. x holds "
                                 "1j in column 1 at row 1, which is a complex number. A model reads real numbers: pass "
                                 "the real parts (x.real) or the magnitudes (abs(x))."),
                     id="x-first"),
        pytest.param({"y": [b"1"] * 80, "categorical_features": "bad"},
                     (TypeError, "y holds b'1' at row 0, which is not a number. y takes one number per row of x, text "
                                 "class labels as a NumPy array, or several regression targets as a two-dimensional "
                                 "NumPy array."), id="y-before-features"),
        pytest.param({"y": ["high", "low"] * 40, "task": "classification"},
                     (TypeError, "y holds text at row 0: 'high'. Text class labels are read from a NumPy array or a "
                                 "pandas, Polars or PyArrow column: pass numpy.asarray(y)."),
                     id="text-targets-in-a-list"),
        # Iterated as rows, a sparse matrix gives matrices for cells and a sparse array its values:
        # both kinds are refused alike.
        pytest.param({"x": sp.csr_matrix(np.eye(80, 2))}, (TypeError, SPARSE), id="sparse-matrix"),
        pytest.param({"x": sp.csr_array(np.eye(80, 2))}, (TypeError, SPARSE), id="sparse-array"),
        pytest.param({"categorical_features": "some"},
                     (ValueError, "categorical_features string form currently only supports 'all'."), id="text"),
        pytest.param({"categorical_features": [0, 2]},
                     (ValueError, "Invalid categorical feature index 2 for feature count 2."), id="index"),
        pytest.param({"x": [], "y": []}, (ValueError, EMPTY), id="no-rows"),
        pytest.param({"x": [["a", 1.0], ["b"]], "y": [1.0, 2.0]},
                     (ValueError, "Ragged row at index 1: expected 2 columns, found 1."), id="ragged"),
        pytest.param({"y": TARGETS[:3]},
                     (ValueError, "Categorical training rows/targets length mismatch: 80 rows vs 3 targets."),
                     id="lengths"),
        pytest.param({"max_depth": 0}, (ValueError, "max_depth must be at least 1."), id="binding-check"),
        pytest.param({"physical_cores": 0}, None, id="core-train-error"),
    ],
)
def test_categorical_route_errors(kwargs, expected):
    if expected is None:
        error_type, text = raised(lambda: train("dummy", **kwargs))
        assert error_type is ValueError
        assert text.startswith("Requested 0 physical cores, but the available physical core count is ")
        return
    assert raised(lambda: train("dummy", **kwargs)) == expected


def test_categorical_features_options():
    # "all" and an empty list make every column categorical: the sizes become categories too.
    everything = train("dummy", categorical_features="all")
    assert everything.predict(PROBE).tolist() == train("dummy", categorical_features=[]).predict(PROBE).tolist()
    assert everything.predict([["red", "1.0"]]).shape == (1,)
    # Listing only the size column leaves the colours as numbers (NaN), so nothing is learned.
    sizes_only = train("fisher", categorical_features=[1])
    assert len(set(sizes_only.predict(PROBE).tolist())) == 1
    # sample_weight is not read on this route.
    assert type(train("target", sample_weight="bad")) is _core.CategoricalModel


@pytest.fixture(scope="module")
def classifiers_by_strategy():
    forms = {}
    for strategy in ("dummy", "target", "fisher"):
        model = train(strategy, y=[VALUE[row[0]] > 20 for row in ROWS], task="classification")
        forms[strategy] = {"model": model, "optimized": model.optimize_inference(1)}
    return forms


def width_refusal(found):
    return (ValueError, f"Inference input has {found} features, but the model expects 2.")


# Cells are read by position: a row with a column more or fewer would put its cells under other
# columns' encodings, so every strategy and form refuses it, wherever the extra column stands.
@pytest.mark.parametrize("rows, expected", [
    pytest.param([["id7", "red", 1.0]], width_refusal(3), id="extra-column-in-front"),
    pytest.param([["red", 1.0, "extra"]], width_refusal(3), id="extra-column-at-the-end"),
    pytest.param([["red"]], width_refusal(1), id="one-column-fewer"),
    pytest.param([["red", 1.0], ["blue"]], (ValueError, "Ragged row at index 1: expected 2 columns, found 1."),
                 id="ragged"),
    pytest.param([], (ValueError, EMPTY), id="no-rows"),
])
@pytest.mark.parametrize("strategy", ["dummy", "target", "fisher"])
@pytest.mark.parametrize("form", ["model", "optimized"])
@pytest.mark.parametrize("method", ["predict", "predict_proba"])
def test_rows_of_another_width_are_refused(classifiers_by_strategy, strategy, form, method, rows, expected):
    model = classifiers_by_strategy[strategy][form]
    assert raised(lambda: getattr(model, method)(rows)) == expected
    assert getattr(model, method)(PROBE).shape[0] == len(PROBE)


# A column that held no text in training is numeric, and a text in it reads as a missing value,
# as the encoders define it, in every strategy and form.
@pytest.mark.parametrize("strategy", ["dummy", "target", "fisher"])
@pytest.mark.parametrize("form", ["model", "optimized"])
def test_text_in_a_numeric_column_reads_as_missing(classifiers_by_strategy, strategy, form):
    model = classifiers_by_strategy[strategy][form]
    assert (model.predict_proba([["red", "zz"], ["blue", "1.0"]]).tolist() ==
            model.predict_proba([["red", None], ["blue", None]]).tolist())


def test_prediction_errors():
    model = train("target")
    assert raised(lambda: model.predict_proba(PROBE)) == (
        ValueError, "predict_proba is only available for classification models.")
    assert raised(lambda: model.predict()) == (
        TypeError, "CategoricalModel.predict() missing 1 required positional argument: 'x'")
    assert model.predict(x=PROBE).tolist() == [10.0, 20.0, 30.0, 40.0]


@pytest.fixture(scope="module")
def classifiers():
    model = train("dummy", y=[VALUE[row[0]] > 20 for row in ROWS], task="classification")
    return {"model": model, "optimized": model.optimize_inference(1)}


@pytest.mark.parametrize(
    "x, expected",
    [
        pytest.param(3.0, no_categorical_rows("its type is float"), id="scalar"),
        pytest.param(np.float64(3.0), no_categorical_rows("its type is numpy.float64"), id="numpy-scalar"),
        pytest.param(_core.Table([[1.0]]), no_categorical_rows("its type is veltrane._core.Table"), id="table-object"),
        # One sample given flat, or one feature's values: text would be read a character per cell.
        pytest.param(["a", 1.0], single_value_row(0, "the text 'a'"), id="flat-row"),
        pytest.param([["red", 1.0], 1.0], single_value_row(1, "the single value 1.0"), id="number-row"),
        pytest.param(np.array(["red", "blue"]), single_value_row(0, "the text 'red'"), id="one-dimensional-array"),
    ] + [
        pytest.param(getattr(sp, f"{form}_{kind}")(np.eye(4, 2)), (TypeError, SPARSE), id=f"{form}-{kind}")
        for form in ("csr", "csc", "coo", "dok", "lil", "dia", "bsr") for kind in ("matrix", "array")
    ],
)
@pytest.mark.parametrize("form", ["model", "optimized"])
@pytest.mark.parametrize("method", ["predict", "predict_proba"])
def test_prediction_refusals_name_x(classifiers, form, method, x, expected):
    assert raised(lambda: getattr(classifiers[form], method)(x)) == expected


@pytest.mark.parametrize("form", ["model", "optimized"])
def test_pandas_missing_cells_predict_as_missing(classifiers, form):
    model = classifiers[form]
    stand_in = [["red", NAType()], [NAType(), 1.0], [NAType(), NAType()]]
    missing = [["red", None], [None, 1.0], [None, None]]
    assert model.predict_proba(stand_in).tolist() == model.predict_proba(missing).tolist()
    pd = pytest.importorskip("pandas")  # test-only: the value is told by its type alone
    frame = pd.DataFrame({"colour": pd.array(["red", None, None], dtype="string"),
                          "size": pd.array([None, 1, None], dtype="Int64")})
    assert model.predict_proba(frame).tolist() == model.predict_proba(missing).tolist()


@pytest.mark.parametrize("strategy, kind", [("dummy", "table"), ("target", "table"), ("fisher", "fisher")])
def test_package_carries_the_categorical_section(strategy, kind):
    model = train(strategy, categorical_features=[0], target_smoothing=5.0)
    text = model.serialize()
    assert text == model.to_ir_json()
    assert model.serialize(pretty=True) == model.to_ir_json(True)
    assert model.serialize(pretty=True) == json.dumps(json.loads(text), indent=2)
    package = json.loads(text)
    assert package["model"]["supports_categorical"] is True
    assert package["input_schema"]["feature_count"] == 2
    assert [f["logical_type"] for f in package["input_schema"]["features"]] == ["categorical", "numeric"]
    section = package["preprocessing"]["categorical"]
    assert (section["strategy"], section["categorical_features"], section["target_smoothing"]) == (
        strategy, [0], 5.0)
    assert section["encoder"]["kind"] == kind
    assert package["preprocessing"]["notes"].startswith("Numeric features use serialized training-time rank bins.")


def test_string_label_models_refuse_to_be_written():
    labels = np.array(["hot" if row[0] == "red" else "cold" for row in ROWS])
    model = _core.train(ROWS, labels, categorical_strategy="target")
    assert raised(lambda: model.serialize()) == (
        ValueError, "Serialization is not supported for models trained with string class labels.")
    assert raised(lambda: model.to_ir_json(pretty=True)) == (
        ValueError, "IR export is not supported for models trained with string class labels.")
    # The argument is converted before the refusal.
    assert raised(lambda: model.serialize(pretty=1)) == (
        TypeError, "argument 'pretty': 'int' object cannot be converted to 'bool'")


# Rows of categories seen at training and numbers: a model read back from its package predicts these
# as the written model does.
SEEN = [[colour, float(size)] for colour in COLOURS for size in range(5)]


@pytest.mark.parametrize("strategy", ["dummy", "target", "fisher"])
@pytest.mark.parametrize("algorithm", ["dt", "rf", "gbm"])
def test_deserialize_predicts_as_the_written_model(strategy, algorithm):
    # No canaries: on this small periodic fixture they can stop boosting before its first stage.
    model = train(strategy, algorithm=algorithm, n_trees=4, categorical_features=[0], canaries=0)
    assert model.n_trees in (None, 4)
    for pretty in (False, True):
        read = _core.CategoricalModel.deserialize(model.serialize(pretty=pretty))
        assert type(read) is _core.CategoricalModel
        assert read.predict(SEEN).tolist() == model.predict(SEEN).tolist()
        assert (read.algorithm, read.task, read.n_trees) == (model.algorithm, model.task, model.n_trees)
        assert read.serialize() == model.serialize()
    assert _core.CategoricalModel.deserialize(serialized=model.to_ir_json()).predict(PROBE).tolist() == (
        model.predict(PROBE).tolist())


def test_deserialize_of_a_classifier_keeps_its_probabilities():
    model = _core.train(ROWS, np.array([1 if row[0] in ("red", "blue") else 0 for row in ROWS]),
                        categorical_strategy="target", algorithm="gbm", n_trees=5, canaries=0)
    assert model.n_trees == 5
    read = _core.CategoricalModel.deserialize(model.serialize())
    assert read.predict_proba(SEEN).tolist() == model.predict_proba(SEEN).tolist()
    assert read.predict(SEEN).tolist() == model.predict(SEEN).tolist()


def test_deserialize_refusals():
    plain = _core.train([[1.0, 0.0], [0.0, 1.0]] * 10, [1.0, 2.0] * 10, task="regression")
    assert raised(lambda: _core.CategoricalModel.deserialize(plain.serialize())) == (
        ValueError, "Invalid inference options: categorical transform metadata is missing.")
    categorical = train("fisher")
    assert raised(lambda: _core.Model.deserialize(categorical.serialize())) == (
        ValueError, "Invalid inference options: categorical features are not supported in IR v1.")

    package = json.loads(categorical.serialize())
    package["preprocessing"]["categorical"]["strategy"] = "one_hot"
    assert raised(lambda: _core.CategoricalModel.deserialize(json.dumps(package))) == (
        ValueError, "Invalid preprocessing section: unsupported categorical strategy 'one_hot'.")
    # An encoder reading a column past its column names is refused when read, not when predicting.
    package = json.loads(categorical.serialize())
    package["preprocessing"]["categorical"]["encoder"]["fisher_specs"][0]["feature_index"] = 9
    assert raised(lambda: _core.CategoricalModel.deserialize(json.dumps(package))) == (
        ValueError, "Invalid preprocessing section: categorical encoder column 9 is out of range for 2 columns.")
    del package["preprocessing"]["categorical"]
    assert raised(lambda: _core.CategoricalModel.deserialize(json.dumps(package))) == (
        ValueError, "Invalid preprocessing section: categorical preprocessing block is missing.")

    error_type, text = raised(lambda: _core.CategoricalModel.deserialize("{"))
    assert error_type is ValueError and text.startswith("Invalid JSON: ")
    assert raised(lambda: _core.CategoricalModel.deserialize(b"{}"))[0] is TypeError
    assert raised(lambda: _core.CategoricalModel.deserialize()) == (
        TypeError, "CategoricalModel.deserialize() missing 1 required positional argument: 'serialized'")


ENCODER = "Invalid preprocessing section: preprocessing.categorical.encoder"


def repeat_first_category(encoder):
    categories = encoder["dummy_specs"][0]["categories"]
    categories.append(categories[0])


# Encoders that a package can hold but whose rows the model cannot read: refused when the package
# is read, not at every prediction.
@pytest.mark.parametrize(
    "strategy, change, message",
    [
        pytest.param("dummy", repeat_first_category,
                     ENCODER + ".dummy_specs[0].categories lists category 'red' twice.", id="dummy-category-twice"),
        pytest.param("dummy", lambda e: e["dummy_specs"][0]["categories"].append("purple"),
                     ENCODER + " has an encoded width of 7, but model.num_features is 6.",
                     id="dummy-wider-than-the-model"),
        pytest.param("dummy", lambda e: e["numeric_features"].clear(),
                     ENCODER + " has an encoded width of 5, but model.num_features is 6.",
                     id="dummy-narrower-than-the-model"),
        pytest.param("target", lambda e: e["target_specs"][0]["mapping"][2]["encoded"].append(1.0),
                     ENCODER + ".target_specs[0].mapping[2].encoded has length 2, but target_specs[0].priors has "
                     "length 1.", id="target-values-wider-than-the-priors"),
        pytest.param("target", lambda e: e["target_specs"][0]["priors"].append(1.0),
                     ENCODER + ".target_specs[0].mapping[0].encoded has length 1, but target_specs[0].priors has "
                     "length 2.", id="target-priors-wider-than-the-values"),
        pytest.param("target", lambda e: e["numeric_features"].append(1),
                     ENCODER + " has an encoded width of 3, but model.num_features is 2.", id="target-column-twice"),
        pytest.param("fisher", lambda e: e["fisher_specs"].clear(),
                     ENCODER + " has an encoded width of 1, but model.num_features is 2.",
                     id="fisher-narrower-than-the-model"),
    ],
)
def test_an_encoder_the_model_cannot_use_is_refused_when_read(strategy, change, message):
    package = json.loads(train(strategy).serialize())
    change(package["preprocessing"]["categorical"]["encoder"])
    assert raised(lambda: _core.CategoricalModel.deserialize(json.dumps(package))) == (ValueError, message)


# A target or Fisher mapping that lists a category twice reads with the value listed last: blue,
# listed again with green's value, predicts as green, and the package written back lists it once.
@pytest.mark.parametrize("strategy, specs", [("target", "target_specs"), ("fisher", "fisher_specs")])
def test_a_mapping_listing_a_category_twice_keeps_its_last_value(strategy, specs):
    package = json.loads(train(strategy).serialize())
    mapping = package["preprocessing"]["categorical"]["encoder"][specs][0]["mapping"]
    green = next(entry for entry in mapping if entry["category"] == "green")
    mapping.append(dict(green, category="blue"))
    read = _core.CategoricalModel.deserialize(json.dumps(package))
    assert read.predict(PROBE).tolist() == [10.0, 20.0, 20.0, 40.0]
    written = json.loads(read.serialize())["preprocessing"]["categorical"]["encoder"][specs][0]["mapping"]
    assert written == [dict(green, category="blue") if entry["category"] == "blue" else entry
                       for entry in mapping[:-1]]


# Some training rows lack their colour, so the trained trees route missing colours somewhere; a
# category never seen in training and a number in the colour column are read as such cells are.
GAPPED_ROWS = ROWS + [[None, float(r % 5)] for r in range(20)]
GAPPED_TARGETS = TARGETS + [50.0] * 20
NOT_A_CATEGORY = [["purple", 1.0], [7, 3.0]]
NO_CATEGORY = [[None, 1.0], [None, 3.0]]


@pytest.mark.parametrize("strategy", ["dummy", "target", "fisher"])
@pytest.mark.parametrize("algorithm", ["dt", "gbm"])
def test_unseen_categories_read_as_missing_cells_in_every_form(strategy, algorithm):
    model = train(strategy, x=GAPPED_ROWS, y=GAPPED_TARGETS, algorithm=algorithm, n_trees=10, canaries=0)
    optimized = model.optimize_inference(1)
    forms = {
        "trained": model,
        "optimized": optimized,
        "package": _core.CategoricalModel.deserialize(model.serialize()),
        "artifact": _core.CategoricalOptimizedModel.deserialize_compiled(optimized.serialize_compiled()),
    }
    for name, form in forms.items():
        assert form.predict(NOT_A_CATEGORY).tolist() == form.predict(NO_CATEGORY).tolist(), name
    if strategy != "fisher":
        # Encoded as numbers, which both saved forms keep; under Fisher they are missing values,
        # routed by what each form keeps of missing-value routing.
        for name, form in forms.items():
            assert form.predict(NOT_A_CATEGORY).tolist() == model.predict(NOT_A_CATEGORY).tolist(), name


CELLS = "Categorical inputs must contain strings, booleans, numbers, or missing values. "


def with_cell(rows, row, column, cell):
    rows = [list(r) for r in rows]
    rows[row][column] = cell
    return rows


# Every refusal of a cell keeps the fixed sentence and names x, the cell's column and row, in the
# words numeric inputs get; complex numbers and NumPy dates, which a float conversion would read,
# are refused alike.
@pytest.mark.parametrize("x, error, fragments", [
    pytest.param(np.full((4, 2), 1j), TypeError, ["x holds np.complex128(1j) in column 0 at row 0, which is a complex "
                                                  "number"], id="complex-array"),
    pytest.param(with_cell(PROBE, 2, 1, 2 + 1j), TypeError, ["x holds (2+1j) in column 1 at row 2, which is a complex"],
                 id="complex-cell"),
    pytest.param(np.full((4, 2, 2), "a", dtype=object), TypeError,
                 ["x is a NumPy array of 3 dimensions (shape (4, 2, 2)), but x holds one row per sample"],
                 id="three-dimensional-array"),
    pytest.param(with_cell(PROBE, 1, 1, datetime.date(2020, 1, 2)), TypeError,
                 ["x holds datetime.date(2020, 1, 2) in column 1 at row 1, which is a date or time"], id="date-cell"),
    pytest.param(with_cell(PROBE, 3, 0, np.datetime64("2020-01-02")), TypeError,
                 ["x holds np.datetime64('2020-01-02') in column 0 at row 3, which is a date or time"],
                 id="numpy-date-cell"),
    pytest.param(with_cell(PROBE, 0, 1, 10**400), OverflowError,
                 ["in column 1 at row 0, which is too large for a float64"], id="huge-integer"),
    pytest.param(with_cell(PROBE, 1, 1, decimal.Decimal("-1e400")), OverflowError,
                 ["x holds Decimal('-1E+400') in column 1 at row 1, which is too large for a float64"],
                 id="huge-decimal"),
    pytest.param(with_cell(PROBE, 2, 0, b"red"), TypeError, ["x holds b'red' in column 0 at row 2, which "],
                 id="bytes-cell"),
    pytest.param(with_cell(PROBE, 2, 0, bytearray(b"red")), TypeError,
                 ["x holds bytearray(b'red') in column 0 at row 2, which is not a number (its type is bytearray)"],
                 id="bytearray-cell"),
    pytest.param(np.zeros((4, 2), dtype="V8"), TypeError,
                 ["x holds binary data (it is a NumPy array of dtype |V8): "], id="void-array"),
    pytest.param(np.zeros(4, dtype="V8"), TypeError,
                 ["x holds binary data (it is a NumPy array of dtype |V8): "], id="void-one-dimension"),
    pytest.param(pl.DataFrame({"colour": ["red", "blue"], "size": [[1.0], [2.0]]}), TypeError,
                 ["in column 1 ('size') at row 0, which is not a number but holds values"], id="named-frame-column"),
    pytest.param({"f1": [1.0, 2.0], "f0": ["red", b"blue"]}, TypeError,
                 ["x holds b'blue' in column 'f0' at row 1, which "], id="dict-column"),
])
@pytest.mark.parametrize("entry", ["train", "predict", "optimized-predict"])
def test_cells_that_are_no_category_are_refused_by_place(classifiers, entry, x, error, fragments):
    if entry == "train":
        call = lambda: _core.train(x, [0.0, 1.0, 0.0, 1.0][:len(x)], categorical_strategy="target")
    else:
        call = lambda: classifiers["model" if entry == "predict" else "optimized"].predict(x)
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # NumPy warns when a complex value is cut to its real part
        error_type, text = raised(call)
    assert error_type is error
    assert text.startswith(CELLS)
    for fragment in fragments:
        assert fragment in text


# A dict is read as numeric input reads one: columns named "f0", "f1", ... in any order.
def test_a_dict_of_named_columns_is_read_as_its_rows():
    columns = {"f1": [row[1] for row in ROWS], "f0": [row[0] for row in ROWS]}
    from_dict = train("target", x=columns)
    from_rows = train("target")
    assert from_dict.serialize() == from_rows.serialize()
    probe = {"f0": np.array([r[0] for r in PROBE], dtype=object), "f1": pa.array([r[1] for r in PROBE])}
    for model in (from_rows, from_rows.optimize_inference(1)):
        assert model.predict(probe).tolist() == model.predict(PROBE).tolist() == [10.0, 20.0, 30.0, 40.0]
        assert model.predict({"f1": 1.0, "f0": "blue"}).tolist() == [30.0]


@pytest.mark.parametrize("x, error, message", [
    pytest.param({"f0": ["red"], "f2": [1.0]}, ValueError,
                 "x is a dict of 2 columns, which are read by their names 'f0' to 'f1' as predict reads them, but it "
                 "has no column 'f1'. Name the columns 'f0', 'f1', ... in feature order, or pass them as rows: "
                 "numpy.column_stack(list(x.values())).", id="missing-name"),
    pytest.param({"f0": ["red"], 1: [1.0]}, TypeError, "Input is not a named-column mapping: key 1 is not a str.",
                 id="int-key"),
    pytest.param({"f0": {"red", "blue"}, "f1": [1.0, 2.0]}, TypeError,
                 "x is a dict of columns, but its column 'f0' is not a sequence of values in row order (its type is "
                 "set): give each column as a list, a tuple or a one-dimensional array, one value per row.",
                 id="set-column"),
    pytest.param({"f0": ["red", "blue"], "f1": 1.0}, TypeError,
                 "x is a dict of columns, but its column 'f1' is the single value 1.0, while its column 'f0' holds "
                 "values: give every column as a sequence of values, one per row (or every column as one value, for "
                 "a single row).", id="single-value-among-columns"),
    pytest.param({"f0": ["red", "blue"], "f1": [1.0]}, ValueError,
                 "x holds columns of unequal lengths: its column 'f0' holds 2 values, but its column 'f1' holds 1. "
                 "Give every column one value per row.", id="unequal-columns"),
])
@pytest.mark.parametrize("entry", ["train", "predict", "optimized-predict"])
def test_dicts_of_columns_are_refused_naming_x(classifiers, entry, x, error, message):
    if entry == "train":
        call = lambda: _core.train(x, [0.0, 1.0], categorical_strategy="target")
    else:
        call = lambda: classifiers["model" if entry == "predict" else "optimized"].predict(x)
    assert raised(call) == (error, message)
