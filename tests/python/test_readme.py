"""The README's Python examples run as written, in the order a reader meets them."""

import json
import re
import textwrap
from pathlib import Path

import numpy as np
import polars as pl
import pytest

import veltrane

README = Path(__file__).resolve().parents[2] / "README.md"

# The sections whose indented blocks are Python; the others hold shell commands.
SURPRISES = "What veltrane does not do, and defaults that surprise"
PYTHON_SECTIONS = ("Quickstart", "Saving and loading", SURPRISES)
TREE_QUESTIONS = ("tree_structure", "to_dataframe", "feature_importances_")


def sections():
    for section in re.split(r"^## ", README.read_text(), flags=re.MULTILINE)[1:]:
        title, _, body = section.partition("\n")
        yield title.strip(), body


def python_blocks():
    blocks = []
    for title, body in sections():
        if title not in PYTHON_SECTIONS:
            continue
        # A block inside a list item is indented further than a block of its own.
        for block in re.findall(r"(?:^(?:    .*)?\n)+", body, flags=re.MULTILINE):
            code = textwrap.dedent(block)
            if code.strip():
                blocks.append((title, code))
    return blocks


def test_every_python_example_runs(tmp_path, monkeypatch):
    blocks = python_blocks()
    assert {title for title, _ in blocks} == set(PYTHON_SECTIONS)
    monkeypatch.chdir(tmp_path)
    namespace = {}
    for title, code in blocks:
        exec(compile(code, f"README.md ({title})", "exec"), namespace)
    # The files the saving examples wrote hold what they read back.
    assert sorted(path.name for path in tmp_path.iterdir()) == ["colors.bin", "colors.json", "forest.bin",
                                                                  "forest.json"]
    assert (tmp_path / "forest.bin").read_bytes()[:4] == b"VTCA"
    x = namespace["x"]
    assert (namespace["fast"].predict([["blue", 1.0], ["red", None]]) ==
            namespace["model"].predict([["blue", 1.0], ["red", None]])).all()
    assert (namespace["forest"].predict(x) == namespace["optimized"].predict(x)).all()

    # Frame columns are read by position: reordered, they predict other classes for many rows; put
    # back in the training order, they predict what the frame does. Trees know no column names.
    by_position, frame, reordered = namespace["by_position"], namespace["frame"], namespace["reordered"]
    expected = by_position.predict(frame)
    changed = np.mean(by_position.predict(reordered) != expected)
    assert 0.3 < changed < 0.7, changed
    assert (by_position.predict(reordered.select(frame.columns)) == expected).all()
    names = set(by_position.to_dataframe()["split_feature_name"].drop_nulls())
    assert names and names <= {"f0", "f1", "f2", "f3"}

    # Weights that total 1 leave no side heavy enough for min_samples_leaf; scaled up, the tree grows.
    assert namespace["one_leaf"].tree_structure(0)["node_count"] == 1
    assert namespace["rescaled"].tree_structure(0)["node_count"] > 1
    # Integer class labels come back as float64.
    labels = namespace["labels"]
    answers = veltrane.train(x, labels).predict(x)
    assert answers.dtype == np.float64 and set(answers.tolist()) == {3.0, 7.0}

    # Text labels trained as numbers in their order of first appearance: "small" (0) and "medium" (2)
    # average to "large" (1).
    size_model = namespace["size_model"]
    assert size_model.task == "regression"
    assert size_model.predict([[0.0], [1.0]]).tolist() == ["large", "large"]


def test_frames_of_either_library_are_read_by_position():
    # The README names pandas beside Polars; make test installs pandas for the tests alone.
    pd = pytest.importorskip("pandas")
    x = np.random.default_rng(0).normal(size=(300, 3))
    y = (x[:, 0] > 0).astype(np.int64)
    frames = [pd.DataFrame(x, columns=["a", "b", "c"]), pl.DataFrame(x, schema=["a", "b", "c"])]
    for frame in frames:
        model = veltrane.train(frame, y)
        assert (model.predict(frame[["c", "b", "a"]]) == model.predict(x[:, ::-1])).all()


def test_categorical_models_answer_no_tree_questions():
    surprises = dict(sections())[SURPRISES]
    bullet = next(item for item in surprises.split("\n- ") if item.startswith("Categorical models"))
    assert all(f"`{name}`" in bullet for name in TREE_QUESTIONS)
    rows = [["red", 1.0], ["blue", 2.0]] * 10
    model = veltrane.train(rows, [1.0, 2.0] * 10, categorical_strategy="target")
    plain = veltrane.train(np.array([[1.0], [2.0]] * 10), [1.0, 2.0] * 10)
    for name in TREE_QUESTIONS:
        assert not hasattr(model, name) and not hasattr(model.optimize_inference(1), name), name
        assert hasattr(plain, name) and hasattr(plain.optimize_inference(1), name), name
    # The way the README offers to see the trees.
    assert json.loads(model.serialize())["model"]["trees"][0]["nodes"]
