"""OptimizedModel.serialize_compiled and OptimizedModel.deserialize_compiled: the compiled artifact
from Python, its round trip for every kind of model, and the argument and error rules."""

import json

import numpy as np
import pytest

from veltrane import _core
from test_optimized_model import FAMILIES, THREE_CLASSES, TWO_CLASSES, X, fresh_rows, same_bits


@pytest.mark.parametrize("y, kwargs", FAMILIES)
def test_round_trip_predicts_as_the_model(y, kwargs):
    model = _core.train(X, y, max_depth=5, seed=3, **kwargs)
    optimized = model.optimize_inference(physical_cores=2)
    artifact = optimized.serialize_compiled()
    assert type(artifact) is bytes
    assert artifact[:8] == b"VTCA\x01\x00\x01\x00"
    loaded = _core.OptimizedModel.deserialize_compiled(artifact, physical_cores=2)
    rows = fresh_rows(600, 5)
    same_bits(model.predict(rows), loaded.predict(rows))
    same_bits(optimized.predict(rows), loaded.predict(rows))
    if model.task == "classification":
        same_bits(model.predict_proba(rows), loaded.predict_proba(rows))
    assert loaded.serialize() == model.serialize()
    assert loaded.used_feature_indices == optimized.used_feature_indices
    assert loaded.serialize_compiled() == artifact


@pytest.fixture(scope="module")
def artifact():
    return _core.train(X, THREE_CLASSES, max_depth=3).optimize_inference(physical_cores=1).serialize_compiled()


@pytest.mark.parametrize(
    "serialized",
    [bytearray(b"VTCA"), memoryview(b"VTCA"), "VTCA", None],
    ids=["bytearray", "memoryview", "str", "none"],
)
def test_deserialize_compiled_accepts_bytes_only(serialized):
    with pytest.raises(TypeError, match=r"^argument 'serialized': "):
        _core.OptimizedModel.deserialize_compiled(serialized)


@pytest.mark.parametrize(
    "data, message",
    [
        (b"", "Compiled artifact is too short: expected at least 8 bytes, found 0."),
        (b"VTCA\x01\x00", "Compiled artifact is too short: expected at least 8 bytes, found 6."),
        (b"ABCD\x01\x00\x01\x00\xa0", "Compiled artifact has invalid magic bytes: [65, 66, 67, 68]."),
        (b"VTCA\x00\x01\x01\x00\xa0", "Unsupported compiled artifact version: 256."),
        (b"VTCA\x01\x00\x02\x00\xa0", "Unsupported compiled artifact backend: 2."),
        (b"VTCA\x01\x00\x01\x00\xa0", 'Failed to decode compiled artifact: Semantic(None, "missing field `semantic_ir`").'),
    ],
    ids=["empty", "short", "magic", "version", "backend", "empty-payload"],
)
def test_damaged_artifacts_raise_value_error(data, message):
    with pytest.raises(ValueError) as raised:
        _core.OptimizedModel.deserialize_compiled(data)
    assert str(raised.value) == message


def test_physical_cores(artifact):
    available = _core.train(X, TWO_CLASSES, max_depth=1).optimize_inference().serialize_compiled()
    with pytest.raises(ValueError, match=r"^Requested 0 physical cores, but the available physical core count is \d+\.$"):
        _core.OptimizedModel.deserialize_compiled(artifact, physical_cores=0)
    with pytest.raises(ValueError, match=r"^Compiled artifact is too short"):
        _core.OptimizedModel.deserialize_compiled(artifact[:3], physical_cores=0)
    assert _core.OptimizedModel.deserialize_compiled(available, 10_000).predict(X[:3]).shape == (3,)
    with pytest.raises(ValueError, match=r"^physical_cores must be an integer from 1 to \d+; got -1\.$"):
        _core.OptimizedModel.deserialize_compiled(artifact, physical_cores=-1)


def test_serialize_compiled_takes_no_arguments(artifact):
    optimized = _core.OptimizedModel.deserialize_compiled(artifact)
    with pytest.raises(TypeError):
        optimized.serialize_compiled(True)


def test_string_label_models_refuse_the_artifact():
    labels = np.array(["a", "b"])[TWO_CLASSES]
    optimized = _core.train(X, labels, max_depth=3).optimize_inference()
    with pytest.raises(ValueError, match=r"^Compiled serialization is not supported for models trained with string class labels\.$"):
        optimized.serialize_compiled()
    assert set(optimized.predict(X[:20])) <= {"a", "b"}


def test_random_damage_never_crashes(artifact):
    rng = np.random.default_rng(5)
    for _ in range(300):
        damaged = bytearray(artifact)
        for _ in range(int(rng.integers(1, 4))):
            damaged[int(rng.integers(8, len(damaged)))] = int(rng.integers(0, 256))
        try:
            loaded = _core.OptimizedModel.deserialize_compiled(bytes(damaged), physical_cores=1)
        except ValueError:
            continue
        loaded.predict(fresh_rows(50, 1))


FAR_BIN = 65533
COLOURS = ["red", "green", "blue"]


def plain_far_bin_package():
    x = np.column_stack([np.arange(90) % 3, np.arange(90) % 5]).astype(float)
    return _core.Model, _core.train(x, (x[:, 0] == 2).astype(np.int64), tree_type="id3", max_depth=2).serialize(), x


def categorical_far_bin_package():
    rows = [[COLOURS[r % 3], float(r % 5)] for r in range(90)]
    model = _core.train(rows, [int(r % 3 == 2) for r in range(90)], task="classification",
                        categorical_strategy="target", tree_type="id3", max_depth=2)
    return _core.CategoricalModel, model.serialize(), rows


# A package of multiway nodes in a chain, each listing one branch, at a bin far past those of a dense
# lookup that the top boundary of feature 0 names (where the class-1 rows bin): no trained model lists
# such a bin. Its optimized form keeps one entry per listed branch, predicts as the model, and has no
# artifact.
@pytest.mark.parametrize("make", [plain_far_bin_package, categorical_far_bin_package], ids=["plain", "categorical"])
def test_far_multiway_bins_optimize_but_have_no_artifact(make):
    kind, text, rows = make()
    package = json.loads(text)
    leaf = {"prediction_kind": "class_index", "class_index": 0, "class_value": 0.0}
    nodes = [{"kind": "multiway_branch", "node_id": k, "depth": k,
              "split": {"split_type": "binned_value_multiway", "feature_index": 0, "feature_name": "f0",
                        "comparison_dtype": "uint16"},
              "branches": [{"bin": FAR_BIN, "child": k + 1}], "unmatched_leaf": leaf,
              "stats": {"sample_count": 2, "class_counts": [1.0, 1.0]}} for k in range(300)]
    nodes.append({"kind": "leaf", "node_id": 300, "depth": 300,
                  "leaf": {"prediction_kind": "class_index", "class_index": 1, "class_value": 1.0},
                  "stats": {"sample_count": 1, "class_counts": [0.0, 1.0]}})
    package["model"]["trees"][0].update(root_node_id=0, nodes=nodes)
    package["preprocessing"]["numeric_binning"]["features"][0]["boundaries"][-1]["bin"] = FAR_BIN
    model = kind.deserialize(json.dumps(package))
    optimized = model.optimize_inference(physical_cores=1)
    assert sorted(set(model.predict(rows).tolist())) == [0.0, 1.0]
    same_bits(model.predict(rows), optimized.predict(rows))
    same_bits(model.predict_proba(rows), optimized.predict_proba(rows))
    with pytest.raises(ValueError) as refused:
        optimized.serialize_compiled()
    assert str(refused.value) == ("Failed to encode compiled artifact: stored runtime: node 0 has a branch for bin "
                                  "65533, beyond the 256 bins a stored child lookup covers.")
