"""CategoricalModel.optimize_inference and the CategoricalOptimizedModel class."""

import json

import numpy as np
import pytest

from veltrane import _core

STRATEGIES = ["dummy", "target", "fisher"]
COLOURS = ["red", "green", "blue", "white", "black"]
SIZES = ["s", "m", "l"]
# Colour and size move the target, the middle column is noisy numbers. Enough rows that the runtime
# evaluates in chunks and in its pool.
ROWS = [[COLOURS[(r * 3) % 5], float((r * 7) % 11), SIZES[r % 3]] for r in range(700)]
TARGETS = [10.0 * ((r * 3) % 5) + (r % 3) + 0.1 * ((r * 7) % 11) for r in range(700)]
# Unseen categories, numbers in categorical columns and missing cells.
ODD = [["purple", None, "xl"], [2, 3.0, None], [float("nan"), float("nan"), "m"], [True, 1, "s"]]


def raised(call):
    with pytest.raises(Exception) as info:
        call()
    return type(info.value), str(info.value)


def train(strategy, **kwargs):
    kwargs.setdefault("task", "regression")
    # On this periodic fixture the canaries can stop boosting before its first stage.
    kwargs.setdefault("canaries", 0)
    return _core.train(ROWS, TARGETS, categorical_strategy=strategy, **kwargs)


def bits(values):
    return np.asarray(values, dtype=np.float64).view(np.uint64).tolist()


@pytest.mark.parametrize("strategy", STRATEGIES)
@pytest.mark.parametrize("kwargs", [{"algorithm": "dt"}, {"algorithm": "rf", "n_trees": 5},
                                    {"algorithm": "gbm", "n_trees": 8},
                                    {"algorithm": "gbm", "n_trees": 8, "tree_type": "oblivious"}],
                         ids=["dt", "rf", "gbm", "gbm-oblivious"])
def test_predictions_equal_the_model_bit_for_bit(strategy, kwargs):
    model = train(strategy, **kwargs)
    rows = ROWS + ODD
    expected = bits(model.predict(rows))
    for cores in (None, 1, 3):
        optimized = model.optimize_inference(physical_cores=cores)
        assert type(optimized) is _core.CategoricalOptimizedModel
        assert bits(optimized.predict(rows)) == expected
        assert optimized.serialize() == model.serialize()
        assert optimized.to_ir_json(pretty=True) == model.to_ir_json(pretty=True)


def test_classifier_labels_and_probabilities():
    labels = np.array(["hot" if row[0] in ("red", "blue") else "cold" for row in ROWS])
    model = _core.train(ROWS, labels, categorical_strategy="fisher", algorithm="rf", n_trees=4)
    optimized = model.optimize_inference(2)
    rows = ROWS[:300] + ODD
    assert optimized.predict(rows).tolist() == model.predict(rows).tolist()
    assert optimized.predict(ROWS[:2]).tolist() == ["hot", "cold"]
    assert bits(optimized.predict_proba(rows)) == bits(model.predict_proba(rows))
    assert optimized.predict_proba(rows).shape == (304, 2)
    # String labels travel to the twin, which refuses to be written as the model does.
    assert raised(lambda: optimized.serialize()) == (
        ValueError, "Serialization is not supported for models trained with string class labels.")
    assert raised(lambda: optimized.to_ir_json()) == (
        ValueError, "IR export is not supported for models trained with string class labels.")


def test_optimize_inference_arguments():
    model = train("dummy")
    error_type, text = raised(lambda: model.optimize_inference(physical_cores=0))
    assert error_type is ValueError
    assert text.startswith("Requested 0 physical cores, but the available physical core count is ")
    assert raised(lambda: model.optimize_inference(missing_features="0"))[0] is TypeError
    assert raised(lambda: model.optimize_inference(-1)) == (
        ValueError, "physical_cores must be an integer from 1 to 18446744073709551615; got -1.")
    # physical_cores is converted before missing_features.
    assert raised(lambda: model.optimize_inference("x", "0"))[1].startswith("argument 'physical_cores'")
    # Raw columns, ones naming no column ignored; rows without missing cells predict the same.
    expected = model.predict(ROWS).tolist()
    for missing in ([], [0], [1, 2], [0, 1, 2, 99]):
        assert model.optimize_inference(1, missing).predict(ROWS).tolist() == expected


def test_prediction_errors():
    optimized = train("fisher").optimize_inference(1)
    assert raised(lambda: optimized.predict([["red", 1.0]])) == (
        ValueError, "Inference input has 2 features, but the model expects 3.")
    assert raised(lambda: optimized.predict([])) == (ValueError, "Categorical inputs cannot be empty.")
    assert raised(lambda: optimized.predict_proba(ROWS[:3])) == (
        ValueError, "predict_proba is only available for classification models.")
    error_type, text = raised(lambda: optimized.predict([["red", b"x", "s"]]))
    assert error_type is TypeError
    assert text.startswith("Categorical inputs must contain strings, booleans, numbers, or missing values. "
                           "x holds b'x' in column 1 at row 0, which ")
    assert raised(lambda: optimized.predict()) == (
        TypeError, "CategoricalOptimizedModel.predict() missing 1 required positional argument: 'x'")


def test_surface_of_the_class():
    optimized = train("target").optimize_inference(1)
    public = sorted(name for name in dir(optimized) if not name.startswith("_"))
    assert public == ["deserialize_compiled", "predict", "predict_proba", "serialize", "serialize_compiled",
                      "to_ir_json"]
    for name in ["algorithm", "task", "n_trees", "optimize_inference", "deserialize", "tree_count"]:
        assert not hasattr(optimized, name)
    assert raised(lambda: _core.CategoricalOptimizedModel()) == (
        TypeError, "cannot create 'veltrane._core.CategoricalOptimizedModel' instances")
    cls = _core.CategoricalOptimizedModel
    assert cls.predict.__text_signature__ == "($self, x)"
    assert cls.predict_proba.__text_signature__ == "($self, x)"
    assert cls.serialize.__text_signature__ == "($self, pretty=False)"
    assert cls.to_ir_json.__text_signature__ == "($self, pretty=False)"
    assert cls.serialize_compiled.__text_signature__ == "($self)"
    assert cls.deserialize_compiled.__text_signature__ == "($cls, serialized, physical_cores=None)"
    package = json.loads(optimized.serialize())
    assert package["preprocessing"]["categorical"]["strategy"] == "target"


@pytest.mark.parametrize("strategy", STRATEGIES)
@pytest.mark.parametrize("kwargs", [{"algorithm": "dt"}, {"algorithm": "rf", "n_trees": 4},
                                    {"algorithm": "gbm", "n_trees": 6}], ids=["dt", "rf", "gbm"])
def test_compiled_artifact_round_trip(strategy, kwargs):
    optimized = train(strategy, **kwargs).optimize_inference(physical_cores=2)
    artifact = optimized.serialize_compiled()
    assert type(artifact) is bytes
    assert artifact[:8] == b"VTCA\x01\x00\x01\x00"
    # Categories seen at training and numbers; a package read back routes missing values its own way.
    rows = ROWS[:400]
    for cores in (None, 1):
        loaded = _core.CategoricalOptimizedModel.deserialize_compiled(artifact, physical_cores=cores)
        assert type(loaded) is _core.CategoricalOptimizedModel
        assert loaded.predict(rows).tolist() == optimized.predict(rows).tolist()
        assert loaded.serialize() == optimized.serialize()
    loaded = _core.CategoricalOptimizedModel.deserialize_compiled(serialized=artifact)
    assert loaded.predict(rows).tolist() == optimized.predict(rows).tolist()


def test_artifact_read_rebuilds_without_the_missing_feature_list():
    model = train("target")
    load = _core.CategoricalOptimizedModel.deserialize_compiled
    without_routing = load(model.optimize_inference(1, missing_features=[]).serialize_compiled())
    every_feature = load(model.optimize_inference(1).serialize_compiled())
    assert without_routing.serialize_compiled() == every_feature.serialize_compiled()


def test_artifact_refusals():
    cls = _core.CategoricalOptimizedModel
    for bad in [bytearray(b"VTCA"), memoryview(b"VTCA"), "VTCA", None]:
        error_type, text = raised(lambda: cls.deserialize_compiled(bad))
        assert error_type is TypeError and text.startswith("argument 'serialized': ")
    assert raised(lambda: cls.deserialize_compiled(b"VTCA\x01\x00")) == (
        ValueError, "Compiled artifact is too short: expected at least 8 bytes, found 6.")
    assert raised(lambda: cls.deserialize_compiled(b"VTCA\x01\x00\x02\x00\xa0")) == (
        ValueError, "Unsupported compiled artifact backend: 2.")
    # A plain optimized model's artifact has no categorical section; a categorical one is refused
    # by the plain class.
    plain = _core.train([[1.0, 0.0], [0.0, 1.0]] * 10, [1.0, 2.0] * 10, task="regression").optimize_inference(1)
    assert raised(lambda: cls.deserialize_compiled(plain.serialize_compiled())) == (
        ValueError, "Invalid inference options: categorical transform metadata is missing.")
    categorical = train("dummy").optimize_inference(1).serialize_compiled()
    assert raised(lambda: _core.OptimizedModel.deserialize_compiled(categorical)) == (
        ValueError, "Invalid inference options: categorical features are not supported in IR v1.")
    error_type, text = raised(lambda: cls.deserialize_compiled(categorical, physical_cores=0))
    assert error_type is ValueError
    assert text.startswith("Requested 0 physical cores, but the available physical core count is ")
    assert raised(lambda: train("dummy").optimize_inference(1).serialize_compiled(True))[0] is TypeError

    labels = np.array(["hot" if row[0] == "red" else "cold" for row in ROWS])
    labelled = _core.train(ROWS, labels, categorical_strategy="dummy").optimize_inference(1)
    assert raised(lambda: labelled.serialize_compiled()) == (
        ValueError, "Compiled serialization is not supported for models trained with string class labels.")


def relisted_white_as_green(artifact):
    # Two colours of one length: the package's only text of one becomes the other's.
    assert artifact.count(b"\x65white") == 1
    return artifact.replace(b"\x65white", b"\x65green")


def test_an_artifact_whose_dummy_spec_lists_a_category_twice_is_refused():
    damaged = relisted_white_as_green(train("dummy").optimize_inference(1).serialize_compiled())
    assert raised(lambda: _core.CategoricalOptimizedModel.deserialize_compiled(damaged)) == (
        ValueError, "Invalid preprocessing section: preprocessing.categorical.encoder.dummy_specs[0].categories "
                    "lists category 'green' twice.")


# The mapping lists white last, so green, listed again in its place, reads with white's value; the
# other colours keep theirs.
@pytest.mark.parametrize("strategy", ["target", "fisher"])
def test_an_artifact_whose_mapping_lists_a_category_twice_keeps_its_last_value(strategy):
    model = train(strategy).optimize_inference(1)
    read = _core.CategoricalOptimizedModel.deserialize_compiled(relisted_white_as_green(model.serialize_compiled()))
    rows = [row for row in ROWS[:20] if row[0] != "white"]
    as_first_read = [["white" if row[0] == "green" else row[0]] + row[1:] for row in rows]
    assert {row[0] for row in rows} == set(COLOURS) - {"white"}
    assert bits(read.predict(rows)) == bits(model.predict(as_first_read))


def test_damaged_artifacts_never_crash():
    artifact = train("fisher", algorithm="rf", n_trees=2, max_depth=3).optimize_inference(1).serialize_compiled()
    rng = np.random.default_rng(11)
    for _ in range(200):
        damaged = bytearray(artifact)
        for _ in range(int(rng.integers(1, 4))):
            damaged[int(rng.integers(8, len(damaged)))] = int(rng.integers(0, 256))
        try:
            loaded = _core.CategoricalOptimizedModel.deserialize_compiled(bytes(damaged), physical_cores=1)
        except ValueError:
            continue
        try:
            loaded.predict(ROWS[:20] + ODD)
        except ValueError:
            pass
