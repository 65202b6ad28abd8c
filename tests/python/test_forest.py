"""Random forests from Python: training on NumPy and Polars input, predictions, probabilities and
the training attributes of a forest."""

import numpy as np
import polars as pl
import pytest

from conftest import memory_limit_words
from veltrane import _core

RNG = np.random.default_rng(11)
X = RNG.normal(size=(400, 5))
CLASSES = np.where(X[:, 0] > 0.5, 2, np.where(X[:, 1] + X[:, 2] > 0, 1, 0)).astype(np.int64)
VALUES = 2.0 * X[:, 0] - X[:, 1] * X[:, 2] + 0.1 * RNG.normal(size=400)


def as_polars(rows):
    return pl.DataFrame({f"c{i}": rows[:, i] for i in range(rows.shape[1])})


INPUTS = {
    "numpy": lambda rows: rows,
    "polars": as_polars,
    "polars-lazy": lambda rows: as_polars(rows).lazy(),
}


@pytest.mark.parametrize("kind", INPUTS, ids=list(INPUTS))
def test_classification_forest_predicts_labels_and_probabilities(kind):
    x = INPUTS[kind](X)
    model = _core.train(x, CLASSES, algorithm="rf", n_trees=12, max_depth=6, physical_cores=2)
    predicted = model.predict(x)
    probabilities = model.predict_proba(x)
    assert predicted.dtype == np.float64 and predicted.shape == (400,)
    assert probabilities.shape == (400, 3)
    np.testing.assert_allclose(probabilities.sum(axis=1), 1.0, rtol=0, atol=1e-12)
    # The label of the largest probability, first on ties.
    np.testing.assert_array_equal(predicted, np.argmax(probabilities, axis=1).astype(np.float64))
    assert (predicted == CLASSES).mean() > 0.9
    # The same rows from another input kind predict the same.
    np.testing.assert_array_equal(model.predict(X), predicted)


@pytest.mark.parametrize("kind", INPUTS, ids=list(INPUTS))
def test_regression_forest_predicts_and_refuses_probabilities(kind):
    x = INPUTS[kind](X)
    model = _core.train(x, VALUES, algorithm="rf", n_trees=12, max_depth=6, physical_cores=2)
    predicted = model.predict(x)
    assert predicted.shape == (400,)
    assert np.corrcoef(predicted, VALUES)[0, 1] > 0.9
    with pytest.raises(ValueError, match=r"^predict_proba is only available for classification models\.$"):
        model.predict_proba(x)


def test_string_labels_come_back_as_strings():
    names = np.array(["low", "mid", "high"])[CLASSES]
    model = _core.train(X, names, algorithm="rf", n_trees=5, max_depth=4)
    assert set(model.predict(X[:50])) <= {"low", "mid", "high"}
    assert model.predict_proba(X[:4]).shape == (4, 3)


def test_thread_count_does_not_change_the_forest():
    models = [_core.train(X, CLASSES, algorithm="rf", n_trees=8, compute_oob=True, physical_cores=threads)
              for threads in (1, 2, 8)]
    for model in models[1:]:
        np.testing.assert_array_equal(model.predict_proba(X), models[0].predict_proba(X))
        assert model.oob_score == models[0].oob_score
        np.testing.assert_array_equal(model.feature_importances_, models[0].feature_importances_)


@pytest.mark.parametrize(
    "y, kwargs, expected",
    [
        pytest.param(CLASSES, {"n_trees": 7},
                     {"task": "classification", "criterion": "gini", "tree_type": "cart", "n_trees": 7,
                      "tree_count": 7, "max_features": 3, "seed": None, "compute_oob": False, "oob_score": None,
                      "canaries": 0, "max_depth": 8, "min_samples_split": 2, "min_samples_leaf": 1},
                     id="classification-defaults"),
        pytest.param(VALUES, {"n_trees": 4, "seed": 0x5EEDF0E57, "max_features": "third", "max_depth": 3,
                              "min_samples_leaf": 3, "canaries": 0, "bootstrap": True, "filter": 3},
                     {"task": "regression", "criterion": "mean", "n_trees": 4, "tree_count": 4, "max_features": 1,
                      "seed": 0x5EEDF0E57, "max_depth": 3, "min_samples_leaf": 3},
                     id="regression-options"),
        pytest.param(CLASSES, {"n_trees": 3, "max_features": 1000, "tree_type": "id3", "compute_oob": True},
                     {"tree_type": "id3", "criterion": "entropy", "max_features": 13, "compute_oob": True},
                     id="count-capped-at-the-columns"),
    ],
)
def test_forest_attributes(y, kwargs, expected):
    model = _core.train(X, y, algorithm="rf", **kwargs)
    answers = {"algorithm": "rf", "bootstrap": False, "learning_rate": None, "top_gradient_fraction": None,
               "other_gradient_fraction": None, **expected}
    for name, value in answers.items():
        answer = getattr(model, name)
        assert answer == value and type(answer) is type(value), f"{name}: {answer!r} != {value!r}"


def test_out_of_bag_score_is_a_float_when_requested():
    classifier = _core.train(X, CLASSES, algorithm="rf", n_trees=10, compute_oob=True)
    regressor = _core.train(X, VALUES, algorithm="rf", n_trees=10, compute_oob=True)
    assert type(classifier.oob_score) is float and 0.5 < classifier.oob_score <= 1.0
    assert type(regressor.oob_score) is float and 0.5 < regressor.oob_score <= 1.0


@pytest.mark.parametrize("value", [0.1, -3.3, 5.0, 1e100, 0.0, -0.0])
def test_a_constant_target_has_no_out_of_bag_score(value):
    # The mean of equal targets can round away from them; the score is absent all the same.
    model = _core.train(X[:80], np.full(80, value), algorithm="rf", n_trees=20, compute_oob=True)
    assert model.compute_oob is True
    assert model.oob_score is None


def test_used_features_and_importances_cover_every_member():
    # Each member sees one feature per node: together they use every feature.
    model = _core.train(X, VALUES, algorithm="rf", n_trees=20, max_features=1, max_depth=3, canaries=0)
    assert model.used_feature_indices == [0, 1, 2, 3, 4]
    assert model.used_feature_count == 5
    importances = model.feature_importances_
    assert importances.shape == (5,)
    assert np.all(importances > 0)
    assert importances.sum() == pytest.approx(1.0)


@pytest.mark.parametrize(
    "kwargs, message",
    [
        pytest.param({"n_trees": 0}, "Random forest requires at least one tree. Received 0.", id="no-trees"),
        pytest.param({"max_features": 0}, "max_features must be at least 1 when provided as an integer. Received 0.",
                     id="no-features"),
        pytest.param({"n_trees": 2**62}, "n_trees=4611686018427387904 cannot be held: a random forest of that many "
                     f"trees takes more bytes than can be counted, more than the {memory_limit_words()}; give fewer "
                     "trees", id="trees-beyond-counting"),
        pytest.param({"sample_weight": np.zeros(400)}, "sample_weight totals 0 over 400 rows, so training has "
                     "nothing to learn from; give at least one row a positive weight.", id="zero-weights"),
    ],
)
def test_forest_errors(kwargs, message):
    with pytest.raises(ValueError) as raised:
        _core.train(X, CLASSES, algorithm="rf", **kwargs)
    assert str(raised.value) == message


# Two rows weigh anything, so about one member in eight draws neither: such a member answers the
# whole table's weighted class shares (or weighted mean), and every row's probabilities still add up
# to 1, its values staying between the two weighted targets.
@pytest.mark.parametrize("tree_type", ["cart", "randomized", "id3", "oblivious"])
def test_members_that_drew_only_zero_weights_keep_probabilities_summing_to_one(tree_type):
    weighted = [0, int(np.argmax(CLASSES != CLASSES[0]))]  # rows of two classes
    weights = np.zeros(400)
    weights[weighted] = [1.0, 3.0]
    model = _core.train(X, CLASSES, algorithm="rf", tree_type=tree_type, n_trees=80, sample_weight=weights)
    np.testing.assert_allclose(model.predict_proba(X).sum(axis=1), 1.0, rtol=0, atol=1e-12)
    if tree_type != "id3":
        values = _core.train(X, VALUES, algorithm="rf", tree_type=tree_type, n_trees=80,
                             sample_weight=weights).predict(X)
        assert np.all(values >= VALUES[weighted].min() - 1e-9)
        assert np.all(values <= VALUES[weighted].max() + 1e-9)


# An oblivious tree splits every leaf of a level on one feature, so leaves that no training row
# reached are common: they answer as their nearest ancestor with weight. Far rows and rows of NaN
# land in them, and in every form every probability row sums to 1 with its largest entry the class
# that predict answers.
@pytest.mark.parametrize("weighted", [False, True], ids=["unweighted", "half-zero-weights"])
@pytest.mark.parametrize("n_classes", [2, 3])
@pytest.mark.parametrize("algorithm", ["dt", "rf"])
def test_oblivious_leaves_without_rows_answer_probabilities_summing_to_one(algorithm, n_classes, weighted):
    y = CLASSES if n_classes == 3 else (CLASSES > 0).astype(np.int64)
    weights = np.where(np.arange(400) % 2 == 0, 0.0, 1.0) if weighted else None
    model = _core.train(X, y, algorithm=algorithm, tree_type="oblivious", n_trees=20, sample_weight=weights)
    rows = np.vstack([X * 5.0, np.full((1, 5), np.nan), np.full((1, 5), 50.0), np.full((1, 5), -50.0)])
    forms = {
        "model": model,
        "optimized": model.optimize_inference(),
        "package": _core.Model.deserialize(model.serialize()),
        "artifact": _core.OptimizedModel.deserialize_compiled(model.optimize_inference().serialize_compiled()),
    }
    for name, form in forms.items():
        probabilities = form.predict_proba(rows)
        np.testing.assert_allclose(probabilities.sum(axis=1), 1.0, rtol=0, atol=1e-12, err_msg=name)
        np.testing.assert_array_equal(np.argmax(probabilities, axis=1), form.predict(rows), err_msg=name)


@pytest.mark.parametrize("task", ["regression", "classification"])
@pytest.mark.parametrize("bad, shown", [(np.nan, "NaN"), (np.inf, "inf"), (-np.inf, "-inf")], ids=["nan", "inf", "-inf"])
def test_a_bad_target_is_refused_at_its_row_as_a_single_tree_refuses_it(task, bad, shown):
    # Every row in turn: a lone member's sample leaves some rows out and draws others at another
    # position, and neither changes the refusal.
    x = X[:30]
    y = (VALUES if task == "regression" else CLASSES.astype(np.float64))[:30]
    for row in range(30):
        targets = y.copy()
        targets[row] = bad
        message = f"{task.capitalize()} targets must be finite values. Found {shown} at row {row}."
        for kwargs in ({"algorithm": "dt"}, {"algorithm": "rf", "n_trees": 1, "compute_oob": True},
                       {"algorithm": "rf", "n_trees": 8}):
            with pytest.raises(ValueError) as raised:
                _core.train(x, targets, task=task, physical_cores=1, **kwargs)
            assert str(raised.value) == message, (row, kwargs)
