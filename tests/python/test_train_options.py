"""Binding, conversion and checking of train's arguments (everything before training runs)."""

import math

import numpy as np
import pytest

from veltrane import _core

X = [[0.5, 1.0], [1.5, 0.0], [2.5, 1.0]]
Y = [0.0, 1.0, 0.0]

BINS_RANGE = "Expected 'auto' or an integer between 1 and 128."
INT_FILTER = "filter must be a positive integer when provided as an int."
FLOAT_FILTER = "filter must be a finite float in [0, 1) when provided as a float."
FILTER_TYPE = "filter must be a positive integer, a float in [0, 1), or None."
MAX_FEATURES_VALUE = "Unsupported max_features value. Expected one of: auto, all, sqrt, third, or a positive integer"
MVS_TYPE = "missing_value_strategy must be 'heuristic', 'optimal', or a dict like {'col_1': 'optimal'}."
CAT_FEATURES_TYPE = "categorical_features must be None, 'all', or a list of integer feature indices."


def key_error(key):
    return f"Invalid missing_value_strategy feature key '{key}'. Expected names like 'f0' or 'col_1'."


def key_beyond_table(key, feature):
    return (f"missing_value_strategy key '{key}' references feature {feature}, but the training table only has 2 "
            "features: name them f0 to f1, or col_1 to col_2.")


def call_train(kwargs):
    kwargs = dict(kwargs)
    args = kwargs.pop("__args__", None)
    if args is not None:
        return _core.train(*args, **kwargs)
    kwargs.setdefault("x", X)
    kwargs.setdefault("y", Y)
    return _core.train(**kwargs)


def case(case_id, kwargs, error=None, message=None):
    """error None: the arguments pass every check and train returns a Model (a CategoricalModel
    when categorical_strategy is given)."""
    return pytest.param(kwargs, error, message, id=case_id)


CASES = [
    # Binding.
    case("too-many-positional", {"__args__": list(range(35))}, TypeError,
         "train() takes from 1 to 34 positional arguments but 35 were given"),
    case("unknown-keyword", {"foo": 1}, TypeError, "train() got an unexpected keyword argument 'foo'"),
    case("positional-and-keyword", {"__args__": [X, Y], "y": Y}, TypeError,
         "train() got multiple values for argument 'y'"),
    case("missing-x", {"__args__": []}, TypeError, "train() missing 1 required positional argument: 'x'"),
    case("all-positional", {"__args__": [X, Y, "dt", "auto", "cart", "axis_aligned", "greedy", "auto", 2]}),
    # Conversions.
    case("str-option-int", {"algorithm": 1}, TypeError,
         "argument 'algorithm': 'int' object cannot be converted to 'str'"),
    case("str-option-none", {"criterion": None}, TypeError,
         "argument 'criterion': 'NoneType' object cannot be converted to 'str'"),
    case("flag-int", {"compute_oob": 1}, TypeError,
         "argument 'compute_oob': 'int' object cannot be converted to 'bool'"),
    case("flag-none", {"bootstrap": None}, TypeError,
         "argument 'bootstrap': 'NoneType' object cannot be converted to 'bool'"),
    case("flag-numpy-bool", {"compute_oob": np.bool_(True), "bootstrap": np.True_}),
    case("unsigned-float", {"canaries": 1.5}, TypeError,
         "argument 'canaries': 'float' object cannot be interpreted as an integer"),
    case("unsigned-none", {"lookahead_depth": None}, TypeError,
         "argument 'lookahead_depth': 'NoneType' object cannot be interpreted as an integer"),
    case("unsigned-numpy", {"canaries": np.int32(3), "max_depth": np.uint8(2), "n_trees": True}),
    case("seed-full-range", {"seed": 2**64 - 1}),
    case("float-str", {"lookahead_weight": "1.0"}, TypeError,
         "argument 'lookahead_weight': must be real number, not str"),
    case("float-of-int-and-numpy", {"lookahead_weight": 2, "target_smoothing": np.float32(1.5)}),
    case("optional-float-list", {"learning_rate": [0.1]}, TypeError,
         "argument 'learning_rate': must be real number, not list"),
    case("optional-str", {"categorical_strategy": 3}, TypeError,
         "argument 'categorical_strategy': 'int' object cannot be converted to 'str'"),
    # Task.
    case("task-case-sensitive", {"task": "Classification"}, ValueError,
         "Unsupported task 'Classification'. Expected one of: regression, classification, auto"),
    case("task-auto-without-y", {"y": None}, ValueError, "task='auto' requires y unless x is already a Table."),
    case("task-given-without-y", {"y": None, "task": "regression"}, ValueError,
         "y is required unless x is already a Table."),
    # Option checks.
    case("categorical-strategy", {"categorical_strategy": "onehot"}, ValueError,
         "Unsupported categorical_strategy 'onehot'. Expected one of: dummy, target, fisher."),
    case("bins-zero", {"bins": 0}, ValueError, "Invalid bins value 0. " + BINS_RANGE),
    case("bins-129", {"bins": 129}, ValueError, "Invalid bins value 129. " + BINS_RANGE),
    case("bins-false", {"bins": False}, ValueError, "Invalid bins value 0. " + BINS_RANGE),
    case("bins-text", {"bins": "AUTO"}, ValueError, "Unsupported bins value 'AUTO'. " + BINS_RANGE),
    case("bins-float", {"bins": 2.0}, TypeError, "Unsupported bins value. " + BINS_RANGE),
    case("bins-negative", {"bins": -1}, TypeError, "Unsupported bins value. " + BINS_RANGE),
    case("bins-valid", {"bins": True}),
    case("bins-auto", {"bins": "auto", "histogram_bins": np.int64(128)}),
    case("algorithm", {"algorithm": "xgb"}, ValueError, "Unsupported algorithm 'xgb'. Expected one of: dt, rf, gbm"),
    case("tree-type", {"tree_type": "CART"}, ValueError,
         "Unsupported tree_type 'CART'. Expected one of: id3, c45, cart, randomized, oblivious"),
    case("split-strategy", {"split_strategy": "axis"}, ValueError,
         "Unsupported split_strategy 'axis'. Expected one of: axis_aligned, oblique"),
    case("builder", {"builder": "greed"}, ValueError,
         "Unsupported builder 'greed'. Expected one of: greedy, lookahead, beam, optimal"),
    case("criterion-second-order", {"criterion": "second_order"}, ValueError,
         "Unsupported criterion 'second_order'. Expected one of: auto, gini, entropy, mean, median"),
    case("max-depth", {"max_depth": 0}, ValueError, "max_depth must be at least 1."),
    case("min-samples-split", {"min_samples_split": 0}, ValueError, "min_samples_split must be at least 1."),
    case("min-samples-leaf", {"min_samples_leaf": 0}, ValueError, "min_samples_leaf must be at least 1."),
    case("lookahead-depth", {"lookahead_depth": 0}, ValueError, "lookahead_depth must be at least 1."),
    case("lookahead-top-k", {"lookahead_top_k": 0}, ValueError, "lookahead_top_k must be at least 1."),
    case("beam-width", {"beam_width": 0}, ValueError, "beam_width must be at least 1."),
    case("lookahead-weight-negative", {"lookahead_weight": -0.5}, ValueError,
         "lookahead_weight must be a finite value greater than or equal to 0."),
    case("lookahead-weight-nan", {"lookahead_weight": math.nan}, ValueError,
         "lookahead_weight must be a finite value greater than or equal to 0."),
    case("lookahead-weight-minus-zero", {"lookahead_weight": -0.0}),
    case("max-features-text", {"max_features": "half"}, ValueError,
         "Unsupported max_features 'half'. Expected one of: auto, all, sqrt, third, or a positive integer"),
    case("max-features-float", {"max_features": 2.5}, ValueError, MAX_FEATURES_VALUE),
    case("max-features-negative", {"max_features": -1}, ValueError, MAX_FEATURES_VALUE),
    case("max-features-valid", {"max_features": 0}),
    case("max-features-names", {"max_features": "third"}),
    case("filter-zero", {"filter": 0}, ValueError, INT_FILTER),
    case("filter-false", {"filter": False}, ValueError, INT_FILTER),
    case("filter-one-float", {"filter": 1.0}, ValueError, FLOAT_FILTER),
    case("filter-negative-int", {"filter": -3}, ValueError, FLOAT_FILTER),
    case("filter-inf", {"filter": math.inf}, ValueError, FLOAT_FILTER),
    case("filter-text", {"filter": "0.5"}, TypeError, FILTER_TYPE),
    case("filter-valid", {"filter": 0.0, "boosting_first_stage_retry_filter": 0.25}),
    case("retry-filter-zero", {"boosting_first_stage_retry_filter": 0}, ValueError, INT_FILTER),
    case("retry-filter-flags", {"boosting_first_stage_retry_filter": False, "filter": 3}),
    case("retry-filter-text", {"boosting_first_stage_retry_filter": "yes"}, TypeError, FILTER_TYPE),
    case("learning-rate-zero", {"learning_rate": 0.0}, ValueError,
         "learning_rate must be a finite value greater than 0."),
    case("learning-rate-minus-zero", {"learning_rate": -0.0}, ValueError,
         "learning_rate must be a finite value greater than 0."),
    case("learning-rate-inf", {"learning_rate": math.inf}, ValueError,
         "learning_rate must be a finite value greater than 0."),
    case("top-fraction", {"top_gradient_fraction": 1.5}, ValueError,
         "top_gradient_fraction must be a finite value between 0 and 1."),
    case("other-fraction", {"other_gradient_fraction": math.nan}, ValueError,
         "other_gradient_fraction must be a finite value between 0 and 1."),
    case("fractions-at-ends", {"top_gradient_fraction": 1.0, "other_gradient_fraction": 0.0}),
    case("missing-value-text", {"missing_value_strategy": "Optimal"}, ValueError,
         "Unsupported missing_value_strategy 'Optimal'. Expected 'heuristic' or 'optimal'."),
    case("missing-value-dict-value", {"missing_value_strategy": {"f0": "best"}}, ValueError,
         "Unsupported missing_value_strategy 'best'. Expected 'heuristic' or 'optimal'."),
    case("missing-value-key-negative", {"missing_value_strategy": {"f-1": "optimal"}}, ValueError, key_error("f-1")),
    case("missing-value-key-letter", {"missing_value_strategy": {"g1": "optimal"}}, ValueError, key_error("g1")),
    case("missing-value-key-empty", {"missing_value_strategy": {"": "optimal"}}, ValueError, key_error("")),
    case("missing-value-key-no-digits", {"missing_value_strategy": {"col_+": "optimal"}}, ValueError,
         key_error("col_+")),
    case("missing-value-key-too-large", {"missing_value_strategy": {"f18446744073709551616": "optimal"}},
         ValueError, key_error("f18446744073709551616")),
    case("missing-value-key-int", {"missing_value_strategy": {0: "optimal"}}, TypeError,
         "'int' object cannot be converted to 'str'"),
    case("missing-value-value-int", {"missing_value_strategy": {"f0": 1}}, TypeError,
         "'int' object cannot be converted to 'str'"),
    case("missing-value-other", {"missing_value_strategy": ["optimal"]}, TypeError, MVS_TYPE),
    case("missing-value-valid",
         {"missing_value_strategy": {"f0": "optimal", "col_1": "heuristic", "col_0": "optimal", "f+1": "heuristic"}}),
    # The keys pass the binding; training judges them against the table's 2 features, not its 4
    # canary columns, and the refusal names the key as it was written.
    case("missing-value-key-beyond-table", {"missing_value_strategy": {"f+7": "heuristic"}}, ValueError,
         key_beyond_table("f+7", 7)),
    case("missing-value-key-on-a-canary", {"missing_value_strategy": {"f0": "optimal", "f2": "optimal"}}, ValueError,
         key_beyond_table("f2", 2)),
    case("missing-value-column-key-on-a-canary", {"missing_value_strategy": {"col_3": "optimal"}}, ValueError,
         key_beyond_table("col_3", 2)),
    case("missing-value-later-key-is-named", {"missing_value_strategy": {"col_10": "optimal", "f9": "heuristic"}},
         ValueError, key_beyond_table("f9", 9)),
    case("missing-value-key-without-canaries", {"missing_value_strategy": {"f2": "optimal"}, "canaries": 0},
         ValueError, key_beyond_table("f2", 2)),
    case("missing-value-empty-dict", {"missing_value_strategy": {}}),
    case("histogram-bins", {"histogram_bins": 0}, ValueError, "Invalid bins value 0. " + BINS_RANGE),
    case("histogram-bins-text", {"histogram_bins": "many"}, ValueError,
         "Unsupported bins value 'many'. " + BINS_RANGE),
    # Categorical settings.
    case("categorical-features-ignored", {"categorical_features": 5, "target_smoothing": -1.0}),
    case("categorical-features-text", {"categorical_strategy": "dummy", "categorical_features": "some"}, ValueError,
         "categorical_features string form currently only supports 'all'."),
    case("categorical-features-set", {"categorical_strategy": "target", "categorical_features": {0}}, TypeError,
         CAT_FEATURES_TYPE),
    case("categorical-features-negative", {"categorical_strategy": "fisher", "categorical_features": [0, -1]},
         TypeError, CAT_FEATURES_TYPE),
    case("categorical-features-dict", {"categorical_strategy": "dummy", "categorical_features": {0: 1}}, TypeError,
         CAT_FEATURES_TYPE),
    case("categorical-valid", {"categorical_strategy": "one_hot", "categorical_features": [1, 0, 1]}),
    case("categorical-all", {"categorical_strategy": "dummy", "categorical_features": "all"}),
    case("categorical-without-y", {"categorical_strategy": "dummy", "y": None, "task": "regression"}, ValueError,
         "y is required unless x is already a Table."),
    # The order of the checks: the earlier one is reported.
    case("order-conversion-before-task", {"task": "bad", "compute_oob": 1}, TypeError,
         "argument 'compute_oob': 'int' object cannot be converted to 'bool'"),
    case("order-task-before-categorical", {"task": "bad", "categorical_strategy": "bad"}, ValueError,
         "Unsupported task 'bad'. Expected one of: regression, classification, auto"),
    case("order-categorical-before-bins", {"categorical_strategy": "bad", "bins": 0}, ValueError,
         "Unsupported categorical_strategy 'bad'. Expected one of: dummy, target, fisher."),
    case("order-bins-before-algorithm", {"algorithm": "bad", "bins": 0}, ValueError,
         "Invalid bins value 0. " + BINS_RANGE),
    case("order-builder-before-max-depth", {"builder": "bad", "max_depth": 0}, ValueError,
         "Unsupported builder 'bad'. Expected one of: greedy, lookahead, beam, optimal"),
    case("order-leaf-before-lookahead", {"min_samples_leaf": 0, "lookahead_depth": 0}, ValueError,
         "min_samples_leaf must be at least 1."),
    case("order-weight-before-beam", {"beam_width": 0, "lookahead_weight": -1.0}, ValueError,
         "lookahead_weight must be a finite value greater than or equal to 0."),
    case("order-beam-before-max-features", {"beam_width": 0, "max_features": "bad"}, ValueError,
         "beam_width must be at least 1."),
    case("order-filter-before-retry", {"filter": 1.0, "boosting_first_stage_retry_filter": 0}, ValueError,
         FLOAT_FILTER),
    case("order-retry-before-learning-rate", {"boosting_first_stage_retry_filter": 0, "learning_rate": 0.0},
         ValueError, INT_FILTER),
    case("order-learning-rate-before-fractions", {"learning_rate": 0.0, "top_gradient_fraction": 2.0}, ValueError,
         "learning_rate must be a finite value greater than 0."),
    case("order-fractions-before-missing", {"other_gradient_fraction": 2.0, "missing_value_strategy": "bad"},
         ValueError, "other_gradient_fraction must be a finite value between 0 and 1."),
    case("order-missing-before-histogram", {"missing_value_strategy": "bad", "histogram_bins": 0}, ValueError,
         "Unsupported missing_value_strategy 'bad'. Expected 'heuristic' or 'optimal'."),
    case("order-options-before-data", {"x": None, "criterion": "bad"}, ValueError,
         "Unsupported criterion 'bad'. Expected one of: auto, gini, entropy, mean, median"),
    case("order-data-before-categorical-features",
         {"x": 5, "categorical_strategy": "dummy", "categorical_features": "bad"}, TypeError,
         "x must hold one row of cells per sample (a list of rows, a data frame or a two-dimensional NumPy array), "
         "but its type is int."),
    case("not-an-input", {"x": 3.0, "y": [1.0]}, TypeError,
         "x must hold one row per sample (a two-dimensional NumPy array, a list of rows, a dict of columns, a data "
         "frame, a sparse matrix or a Table), but its type is float."),
]


@pytest.mark.parametrize("kwargs, error, message", CASES)
def test_train_arguments(kwargs, error, message):
    if error is None:
        expected = _core.CategoricalModel if kwargs.get("categorical_strategy") else _core.Model
        assert isinstance(call_train(kwargs), expected)
        return
    with pytest.raises(error) as raised:
        call_train(kwargs)
    assert str(raised.value) == message
    assert type(raised.value) is error


U64_MAX = 2**64 - 1
# Every integer parameter of train with the least value it takes.
INTEGER_PARAMETERS = {"canaries": 0, "physical_cores": 1, "max_depth": 1, "min_samples_split": 1,
                      "min_samples_leaf": 1, "lookahead_depth": 1, "lookahead_top_k": 1, "beam_width": 1,
                      "n_trees": 0, "seed": 0}


@pytest.mark.parametrize("value", [pytest.param(-1, id="minus-one"), pytest.param(-(2**70), id="far-below-zero"),
                                   pytest.param(2**64, id="above-u64"), pytest.param(np.int64(-5), id="numpy")])
@pytest.mark.parametrize("name", list(INTEGER_PARAMETERS))
def test_out_of_range_integers_name_the_parameter_and_its_range(name, value):
    with pytest.raises(ValueError) as raised:
        call_train({name: value})
    assert str(raised.value) == f"{name} must be an integer from {INTEGER_PARAMETERS[name]} to {U64_MAX}; got {value}."
    assert type(raised.value.__cause__) is OverflowError


@pytest.mark.parametrize("call, message", [
    pytest.param(lambda: _core.Table([[1.0]], canaries=-1), f"canaries must be an integer from 0 to {U64_MAX}; got -1.",
                 id="table-canaries"),
    pytest.param(lambda: _core.train(X, Y).optimize_inference(physical_cores=-1),
                 f"physical_cores must be an integer from 1 to {U64_MAX}; got -1.", id="optimize-physical-cores"),
    pytest.param(lambda: _core.train(X, Y).optimize_inference(missing_features=[0, -1]),
                 f"missing_features must be an integer from 0 to {U64_MAX}.", id="missing-features-item"),
    pytest.param(lambda: _core.train(X, Y).tree_structure(tree_index=-1),
                 f"tree_index must be an integer from 0 to {U64_MAX}; got -1.", id="tree-index"),
])
def test_out_of_range_integers_of_the_other_calls(call, message):
    with pytest.raises(ValueError) as raised:
        call()
    assert str(raised.value) == message


def test_largest_seed_is_taken():
    assert isinstance(call_train({"seed": U64_MAX, "algorithm": "rf", "n_trees": 1}), _core.Model)


def test_argument_type_error_chains_the_conversion_failure():
    with pytest.raises(TypeError) as raised:
        call_train({"canaries": "2"})
    assert str(raised.value).startswith("argument 'canaries': ")
    assert type(raised.value.__cause__) is TypeError
    assert str(raised.value) == "argument 'canaries': " + str(raised.value.__cause__)


def test_float_arguments_use_the_float_conversion():
    class Number:
        def __float__(self):
            return 0.5

    class Text(str):
        pass

    # An object with __float__ is a number; a str (also a subclass) is never parsed.
    assert isinstance(call_train({"lookahead_weight": Number(), "learning_rate": Number()}), _core.Model)
    with pytest.raises(TypeError, match="^argument 'learning_rate': "):
        call_train({"learning_rate": Text("0.5")})


def test_string_subclass_options_are_accepted():
    class Text(str):
        pass

    model = call_train({"task": Text("classification"), "tree_type": Text("c45"),
                        "missing_value_strategy": {Text("f1"): Text("optimal")}})
    assert model.tree_type == "c45"
