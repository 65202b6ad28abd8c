"""The Model class: no constructor, method signatures, and the training attributes of single trees."""

import inspect

import numpy as np
import pytest

from veltrane import _core

RNG = np.random.default_rng(5)
X = RNG.normal(size=(300, 3))
CLASSES = (X[:, 0] + X[:, 1] > 0).astype(np.int64)
VALUES = X[:, 0] * 2.0 + (X[:, 2] > 0)

# The attributes that read the training metadata: on a single tree the tree's own options, and
# nothing of the ensembles.
SINGLE_TREE_ENSEMBLE_ATTRIBUTES = {
    "n_trees": None,
    "seed": None,
    "oob_score": None,
    "learning_rate": None,
    "top_gradient_fraction": None,
    "other_gradient_fraction": None,
    "compute_oob": False,
    "bootstrap": False,
}


@pytest.mark.parametrize(
    "y, kwargs, expected",
    [
        pytest.param(CLASSES, {}, {"task": "classification", "criterion": "gini", "tree_type": "cart", "canaries": 2,
                                   "max_depth": 8, "min_samples_split": 2, "min_samples_leaf": 1}, id="defaults"),
        pytest.param(CLASSES, {"tree_type": "id3", "criterion": "entropy", "canaries": 0, "max_depth": 3,
                               "min_samples_split": 5, "min_samples_leaf": 2},
                     {"task": "classification", "criterion": "entropy", "tree_type": "id3", "canaries": 0,
                      "max_depth": 3, "min_samples_split": 5, "min_samples_leaf": 2}, id="id3-options"),
        pytest.param(CLASSES, {"tree_type": "c45"}, {"task": "classification", "tree_type": "c45",
                                                     "criterion": "entropy"}, id="c45"),
        pytest.param(CLASSES, {"tree_type": "oblivious", "canaries": 1},
                     {"tree_type": "oblivious", "canaries": 1}, id="classification-oblivious"),
        pytest.param(VALUES, {}, {"task": "regression", "criterion": "mean", "tree_type": "cart", "canaries": 2,
                                  "max_depth": 8}, id="regression"),
        pytest.param(VALUES, {"tree_type": "randomized", "criterion": "median", "max_depth": 4},
                     {"task": "regression", "criterion": "median", "tree_type": "randomized", "max_depth": 4},
                     id="regression-randomized"),
        pytest.param(VALUES, {"tree_type": "oblivious", "canaries": 3},
                     {"task": "regression", "tree_type": "oblivious", "canaries": 3}, id="regression-oblivious"),
        pytest.param(np.c_[VALUES, -VALUES], {"task": "regression"},
                     {"task": "regression", "criterion": "mean", "tree_type": "cart"}, id="multi-target"),
        pytest.param(np.array(["x", "y"])[CLASSES], {"max_depth": 2},
                     {"task": "classification", "max_depth": 2}, id="string-labels"),
    ],
)
def test_single_tree_attributes(y, kwargs, expected):
    model = _core.train(X, y, **kwargs)
    assert model.algorithm == "dt"
    for name, value in {**SINGLE_TREE_ENSEMBLE_ATTRIBUTES, **expected}.items():
        answer = getattr(model, name)
        assert answer == value and type(answer) is type(value), f"{name}: {answer!r} != {value!r}"


def test_max_features_of_a_single_tree_is_absent():
    # The option belongs to ensembles; a single tree keeps none, whatever was asked.
    for max_features in (None, "sqrt", 2):
        assert _core.train(X, CLASSES, max_features=max_features).max_features is None


def test_attributes_are_read_only_and_answered_each_time():
    model = _core.train(X, CLASSES)
    with pytest.raises(AttributeError):
        model.max_depth = 3
    with pytest.raises(AttributeError):
        model.extra = 1
    assert model.task == model.task and model.task is not None


def test_model_cannot_be_constructed():
    with pytest.raises(TypeError):
        _core.Model()
    with pytest.raises(TypeError):
        _core.Model.__new__(_core.Model)


def test_method_signatures():
    assert str(inspect.signature(_core.Model.predict)) == "(self, /, x)"
    assert str(inspect.signature(_core.Model.predict_proba)) == "(self, /, x)"
    assert _core.Model.predict.__doc__ is None


# The structural attributes of single trees of every kind: one tree; the used features ascending,
# distinct and real; importances one per feature, summing to 1, and zero wherever no split tests
# the feature (the constant column above all).
STRUCTURE_X = np.c_[X, RNG.integers(0, 2, size=300).astype(np.float64), np.full(300, 2.5)]


@pytest.mark.parametrize(
    "y, kwargs",
    [
        pytest.param(CLASSES, {}, id="cart"),
        pytest.param(CLASSES, {"split_strategy": "oblique"}, id="oblique"),
        pytest.param(CLASSES, {"tree_type": "id3", "canaries": 0, "max_depth": 3}, id="id3-multiway"),
        pytest.param(CLASSES, {"tree_type": "oblivious"}, id="classification-oblivious"),
        pytest.param(VALUES, {}, id="regression"),
        pytest.param(VALUES, {"tree_type": "oblivious", "max_depth": 3}, id="regression-oblivious"),
        pytest.param(np.c_[VALUES, -VALUES], {"task": "regression"}, id="multi-target"),
        pytest.param(np.array(["x", "y"])[CLASSES], {}, id="string-labels"),
    ],
)
def test_structural_attributes(y, kwargs):
    model = _core.train(STRUCTURE_X, y, **kwargs)
    assert model.tree_count == 1 and type(model.tree_count) is int

    used = model.used_feature_indices
    assert type(used) is list and all(type(index) is int for index in used)
    assert used and used == sorted(set(used)) and used[-1] < 5
    assert model.used_feature_count == len(used)

    importances = model.feature_importances_
    assert type(importances) is np.ndarray and importances.dtype == np.float64 and importances.shape == (5,)
    assert importances.sum() == pytest.approx(1.0)
    assert (importances >= 0).all()
    unused = [feature for feature in range(5) if feature not in used]
    assert (importances[unused] == 0).all()


def test_informative_features_carry_the_importance():
    # The classes follow f0 + f1 only.
    model = _core.train(STRUCTURE_X, CLASSES, max_depth=2, canaries=0)
    assert model.used_feature_indices[:2] == [0, 1]
    assert model.feature_importances_[:2].sum() > 0.9


def test_a_tree_that_never_splits():
    model = _core.train(STRUCTURE_X, np.ones(300))
    assert model.tree_count == 1
    assert model.used_feature_indices == [] and model.used_feature_count == 0
    assert model.feature_importances_.tolist() == [0.0] * 5


def test_feature_importances_are_a_fresh_array_each_read():
    model = _core.train(STRUCTURE_X, CLASSES)
    first = model.feature_importances_
    first[:] = -1.0
    assert (model.feature_importances_ >= 0).all()
    assert model.feature_importances_ is not model.feature_importances_
