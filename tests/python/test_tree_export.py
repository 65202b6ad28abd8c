"""The tree questions as dicts, and the tree export as a Polars DataFrame or a PyArrow Table."""

import inspect
import json
import sys
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pyarrow
import pytest

from veltrane import _core

RNG = np.random.default_rng(3)
X = np.c_[RNG.normal(size=(240, 3)), RNG.integers(0, 2, size=240).astype(np.float64)]
CLASSES = (X[:, 0] + X[:, 3] > 0.5).astype(np.int64)
VALUES = 2.0 * X[:, 0] - X[:, 1]

COLUMNS = ["tree_index", "representation", "node_type", "node_index", "depth", "parent_index", "left_child",
           "right_child", "branch_bins", "branch_children", "split_feature", "split_feature_name", "split_type",
           "threshold_bin", "threshold_upper_bound", "operator", "leaf_value", "leaf_class_index", "leaf_label",
           "sample_count", "impurity", "gain", "variance", "class_counts"]


@pytest.mark.parametrize(
    "name, signature",
    [
        ("tree_structure", "(self, /, tree_index=0)"),
        ("tree_prediction_stats", "(self, /, tree_index=0)"),
        ("tree_node", "(self, /, node_index, tree_index=0)"),
        ("tree_level", "(self, /, level_index, tree_index=0)"),
        ("tree_leaf", "(self, /, leaf_index, tree_index=0)"),
        ("to_dataframe", "(self, /, tree_index=None)"),
        ("to_ir_json", "(self, /, pretty=False)"),
        ("serialize", "(self, /, pretty=False)"),
    ],
)
def test_signatures(name, signature):
    method = getattr(_core.Model, name)
    assert str(inspect.signature(method)) == signature
    assert method.__doc__ is None


def test_questions_on_a_node_tree():
    model = _core.train(X, CLASSES, max_depth=2, canaries=0)
    structure = model.tree_structure()
    assert list(structure) == ["representation", "node_count", "internal_node_count", "leaf_count", "actual_depth",
                               "shortest_path", "longest_path", "average_path"]
    assert structure["representation"] == "node_tree"
    assert structure["node_count"] == structure["internal_node_count"] + structure["leaf_count"]
    assert type(structure["average_path"]) is float

    stats = model.tree_prediction_stats(tree_index=0)
    assert list(stats) == ["count", "unique_count", "min", "max", "mean", "std_dev", "histogram"]
    assert stats["count"] == structure["leaf_count"]
    assert sum(entry["count"] for entry in stats["histogram"]) == stats["count"]
    assert list(stats["histogram"][0]) == ["prediction", "count"]

    root = model.tree_node(0)
    assert list(root) == ["kind", "node_id", "depth", "split", "children", "stats"]
    assert list(root["split"])[0] == "split_type" and root["split"]["split_type"] in ("numeric_bin_threshold",
                                                                                       "boolean_test")
    leaves = [model.tree_leaf(i) for i in range(structure["leaf_count"])]
    assert all(list(leaf) == ["leaf_index", "leaf", "stats"] for leaf in leaves)
    # A node tree's leaves come in node order, indexed by their node ids.
    leaf_ids = [node["node_id"] for node in (model.tree_node(i) for i in range(structure["node_count"]))
                if node["kind"] == "leaf"]
    assert [leaf["leaf_index"] for leaf in leaves] == leaf_ids
    assert leaves[0]["leaf"]["prediction_kind"] == "class_index"
    assert "impurity" not in leaves[0]["stats"]  # absent optional fields are left out


def test_questions_on_an_oblivious_tree():
    model = _core.train(X, VALUES, tree_type="oblivious", max_depth=2)
    assert model.tree_structure()["representation"] == "oblivious_levels"
    level = model.tree_level(1)
    assert list(level) == ["level", "split", "stats"] and level["level"] == 1
    assert model.tree_leaf(3)["leaf_index"] == 3
    assert model.tree_leaf(0)["leaf"]["prediction_kind"] == "regression_value"


@pytest.mark.parametrize(
    "call, error, message",
    [
        pytest.param(lambda m: m.tree_structure(1), ValueError,
                     r"^Tree index 1 is out of bounds for model with 1 trees\.$", id="tree-index"),
        pytest.param(lambda m: m.tree_node(99), ValueError, r"^Node index 99 is out of bounds for tree with \d+ nodes\.$",
                     id="node-index"),
        pytest.param(lambda m: m.tree_level(0), ValueError,
                     r"^This tree uses node-tree representation; inspect nodes instead\.$", id="level-of-node-tree"),
        pytest.param(lambda m: m.tree_leaf(99), ValueError, r"^Leaf index 99 is out of bounds for tree with \d+ leaves\.$",
                     id="leaf-index"),
        pytest.param(lambda m: m.tree_structure(tree_index=None), TypeError, "argument 'tree_index'", id="none"),
        pytest.param(lambda m: m.tree_prediction_stats(-1), ValueError,
                     r"^tree_index must be an integer from 0 to 18446744073709551615; got -1\.$", id="negative"),
        pytest.param(lambda m: m.tree_node(), TypeError, "missing 1 required positional argument: 'node_index'",
                     id="missing"),
        pytest.param(lambda m: m.tree_leaf("0"), TypeError, "argument 'leaf_index'", id="str-index"),
        pytest.param(lambda m: m.to_dataframe(tree_index=1), ValueError,
                     r"^Tree index 1 is out of bounds for model with 1 trees\.$", id="export-tree-index"),
    ],
)
def test_question_errors(call, error, message):
    model = _core.train(X, CLASSES, max_depth=2)
    with pytest.raises(error, match=message):
        call(model)


def test_node_question_on_an_oblivious_tree():
    model = _core.train(X, CLASSES, tree_type="oblivious", max_depth=2)
    with pytest.raises(ValueError, match=r"^This tree uses oblivious-level representation; inspect levels or leaves "
                                         r"instead\.$"):
        model.tree_node(0)
    with pytest.raises(ValueError, match=r"^Level index 2 is out of bounds for tree with 2 levels\.$"):
        model.tree_level(2)


def test_export_of_a_node_tree():
    model = _core.train(X, CLASSES, max_depth=2, canaries=0)
    frame = model.to_dataframe()
    assert type(frame).__module__.startswith("polars")
    assert frame.columns == COLUMNS
    rows = frame.to_dicts()
    assert len(rows) == model.tree_structure()["node_count"]
    assert frame.equals(model.to_dataframe(tree_index=0))
    for row, index in zip(rows, range(len(rows))):
        node = model.tree_node(index)
        assert row["node_index"] == str(node["node_id"]) and row["depth"] == node["depth"]
        assert row["tree_index"] == 0 and row["representation"] == "node_tree"
        if node["kind"] == "leaf":
            assert row["node_type"] == "leaf" and row["split_type"] is None and row["left_child"] is None
            assert row["leaf_value"] == node["leaf"]["class_value"]
            assert row["leaf_class_index"] == node["leaf"]["class_index"] and row["leaf_label"] is None
        else:
            assert row["node_type"] == "split" and row["leaf_value"] is None and row["branch_bins"] is None
            assert (row["left_child"], row["right_child"]) == (str(node["children"]["left"]),
                                                               str(node["children"]["right"]))
            assert row["split_feature"] == node["split"]["feature_index"]
            assert row["gain"] == node["stats"]["gain"]
        assert row["class_counts"] == node["stats"]["class_counts"]
    assert rows[0]["parent_index"] is None
    assert all(row["parent_index"] is not None for row in rows[1:])


def test_export_of_an_oblivious_tree():
    model = _core.train(X, VALUES, tree_type="oblivious", max_depth=2)
    rows = model.to_dataframe().to_dicts()
    assert [row["node_index"] for row in rows] == ["level_0", "level_1", "leaf_0", "leaf_1", "leaf_2", "leaf_3"]
    assert [row["parent_index"] for row in rows] == [None, "level_0"] + ["level_1"] * 4
    assert [row["depth"] for row in rows] == [0, 1, 2, 2, 2, 2]
    assert [row["node_type"] for row in rows] == ["level"] * 2 + ["leaf"] * 4
    assert all(row["leaf_value"] is not None and row["split_type"] is None for row in rows[2:])
    assert all(row["split_type"] is not None and row["leaf_value"] is None for row in rows[:2])


def test_export_of_multiway_nodes_and_string_labels():
    y = np.array(["low", "high"])[CLASSES]
    labels = list(dict.fromkeys(y))  # class indices follow the order of first appearance
    model = _core.train(X, y, tree_type="id3", max_depth=2, canaries=0)
    rows = model.to_dataframe().to_dicts()
    splits = [i for i, row in enumerate(rows) if row["branch_bins"] is not None]
    assert splits
    for i in splits:
        split, unmatched = rows[i], rows[i + 1]
        assert unmatched["node_type"] == "unmatched_leaf"
        assert unmatched["node_index"] == split["node_index"] + ".missing"
        assert unmatched["parent_index"] == split["node_index"] and unmatched["depth"] == split["depth"] + 1
        assert unmatched["impurity"] is None and unmatched["gain"] is None and unmatched["variance"] is None
        assert len(split["branch_bins"]) == len(split["branch_children"])
    labelled = [row for row in rows if row["leaf_class_index"] is not None]
    assert labelled and all(row["leaf_label"] == labels[row["leaf_class_index"]] for row in labelled)


def test_export_without_polars_is_a_pyarrow_table(monkeypatch):
    model = _core.train(X, VALUES, max_depth=2)
    monkeypatch.setitem(sys.modules, "polars", None)  # makes `import polars` fail
    table = model.to_dataframe()
    assert isinstance(table, pyarrow.Table)
    assert table.column_names == COLUMNS
    assert table.num_rows == model.tree_structure()["node_count"]
    monkeypatch.setitem(sys.modules, "pyarrow", None)
    with pytest.raises(ImportError):
        model.to_dataframe()


@pytest.mark.parametrize("algorithm", ["gbm", "rf"])
def test_export_of_every_tree_of_an_ensemble(algorithm):
    model = _core.train(X, VALUES, algorithm=algorithm, n_trees=3, max_depth=2, canaries=0)
    assert model.tree_count == 3
    frame = model.to_dataframe()
    assert frame["tree_index"].unique(maintain_order=True).to_list() == [0, 1, 2]
    for index in range(3):
        single = model.to_dataframe(tree_index=index)
        assert single["tree_index"].unique().to_list() == [index]
        assert single.height == model.tree_structure(index)["node_count"]
        assert frame.filter(frame["tree_index"] == index).equals(single)
    with pytest.raises(ValueError, match=r"^Tree index 3 is out of bounds for model with 3 trees\.$"):
        model.tree_structure(3)
    with pytest.raises(ValueError, match=r"^Tree index 3 is out of bounds for model with 3 trees\.$"):
        model.to_dataframe(tree_index=3)


def test_questions_on_forest_members():
    model = _core.train(X, CLASSES, algorithm="rf", n_trees=3, max_depth=2)
    package = json.loads(model.to_ir_json())
    for index, tree in enumerate(package["model"]["trees"]):
        structure = model.tree_structure(index)
        assert structure["node_count"] == len(tree["nodes"])
        assert model.tree_node(0, tree_index=index) == tree["nodes"][0]
        leaves = [node for node in tree["nodes"] if node["kind"] == "leaf"]
        assert model.tree_leaf(0, tree_index=index)["leaf_index"] == leaves[0]["node_id"]
        assert model.tree_prediction_stats(index)["count"] == len(leaves)
    with pytest.raises(ValueError, match=r"^Tree index 3 is out of bounds for model with 3 trees\.$"):
        model.tree_node(0, tree_index=3)


def test_every_node_of_a_forest_asked_from_several_threads():
    model = _core.train(X, CLASSES, algorithm="rf", n_trees=4, max_depth=3)
    trees = json.loads(model.to_ir_json())["model"]["trees"]

    def walk(index):
        return [model.tree_node(node, tree_index=index) for node in range(len(trees[index]["nodes"]))]

    # The first question of all among them: every thread answers from the same package.
    with ThreadPoolExecutor(max_workers=4) as pool:
        answers = list(pool.map(walk, range(len(trees))))
    assert answers == [tree["nodes"] for tree in trees]


# A 64 x 64 grid whose target tells every cell apart: each node down to depth 7 splits, so a full
# tree lists its 127 splits before its first leaf, past the rows a data frame library might read to
# guess the column types.
GRID = np.c_[np.arange(4096) % 64, np.arange(4096) // 64].astype(np.float64)
GRID_VALUES = GRID[:, 0] * 64 + GRID[:, 1]


@pytest.mark.parametrize("kwargs", [pytest.param({}, id="tree"),
                                    pytest.param({"algorithm": "rf", "n_trees": 2, "max_features": 2}, id="forest")])
def test_export_of_full_trees_with_their_leaves_past_the_first_hundred_rows(kwargs, monkeypatch):
    model = _core.train(GRID, GRID_VALUES, max_depth=7, canaries=0, **kwargs)
    frame = model.to_dataframe()
    assert type(frame).__module__.startswith("polars")
    assert frame.height == 255 * model.tree_count
    assert frame["node_type"].to_list()[:128] == ["split"] * 127 + ["leaf"]
    assert str(frame.schema["leaf_value"]) == "Float64" and frame["leaf_value"].null_count() == 127 * model.tree_count
    for index in range(model.tree_count):
        assert model.to_dataframe(tree_index=index).equals(frame.filter(frame["tree_index"] == index))
    rows = frame.to_dicts()
    monkeypatch.setitem(sys.modules, "polars", None)
    table = model.to_dataframe()
    assert isinstance(table, pyarrow.Table)
    assert table.column_names == COLUMNS
    assert table.to_pylist() == rows


@pytest.mark.parametrize("hidden, expected", [
    pytest.param(["polars"], "pyarrow", id="without-polars"),
    pytest.param(["polars", "pyarrow"], None, id="without-either"),
])
def test_to_dataframe_without_a_frame_library(monkeypatch, hidden, expected):
    model = _core.train(np.array([[0.0], [1.0], [2.0], [3.0]]), np.array([0, 0, 1, 1]), canaries=0)
    # A module set to None in sys.modules cannot be imported, as if it were not installed.
    for name in hidden:
        monkeypatch.setitem(sys.modules, name, None)
    if expected is not None:
        assert type(model.to_dataframe()).__module__.startswith(expected)
        return
    with pytest.raises(ModuleNotFoundError) as raised:
        model.to_dataframe()
    assert str(raised.value) == ("to_dataframe() returns a Polars or PyArrow frame and neither is installed; install "
                                 "one of them, for example with `pip install polars` or `pip install pyarrow`.")
    assert type(raised.value.__cause__) is ModuleNotFoundError
