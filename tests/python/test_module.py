import importlib
import inspect
import shutil
import subprocess
import sys
import textwrap

import pytest

import veltrane
from veltrane import _core

EXPORTED = ["Model", "OptimizedModel", "CategoricalModel", "CategoricalOptimizedModel", "Table", "train"]

TRAIN_DEFAULTS = {
    "y": None,
    "algorithm": "dt",
    "task": "auto",
    "tree_type": "cart",
    "split_strategy": "axis_aligned",
    "builder": "greedy",
    "criterion": "auto",
    "canaries": 2,
    "bins": None,
    "histogram_bins": None,
    "physical_cores": None,
    "max_depth": None,
    "min_samples_split": None,
    "min_samples_leaf": None,
    "lookahead_depth": 1,
    "lookahead_top_k": 8,
    "lookahead_weight": 1.0,
    "beam_width": 4,
    "n_trees": None,
    "max_features": None,
    "seed": None,
    "compute_oob": False,
    "learning_rate": None,
    "bootstrap": False,
    "top_gradient_fraction": None,
    "other_gradient_fraction": None,
    "missing_value_strategy": None,
    "filter": None,
    "boosting_first_stage_retry_filter": None,
    "categorical_strategy": None,
    "categorical_features": None,
    "target_smoothing": 20.0,
    "sample_weight": None,
}


def test_repeated_import_gives_the_same_module():
    assert veltrane._core.__name__ == "veltrane._core"
    again = importlib.import_module("veltrane._core")
    assert again is _core
    # Running the init function once more (a fresh import) hands out the same module object.
    saved = sys.modules.pop("veltrane._core")
    try:
        fresh = importlib.import_module("veltrane._core")
        assert fresh is saved
    finally:
        sys.modules["veltrane._core"] = saved


def test_module_attributes():
    assert _core.__all__ == EXPORTED
    assert _core.__doc__ == ""
    assert veltrane.__all__ == EXPORTED
    for name in EXPORTED[:5]:
        cls = getattr(_core, name)
        assert isinstance(cls, type)
        assert cls.__name__ == name
        assert cls.__module__ == "veltrane._core"
    assert _core.train.__module__ == "veltrane._core"
    assert _core.train.__self__ is _core


def test_train_signature_and_doc():
    assert _core.train.__doc__ is None
    parameters = inspect.signature(_core.train).parameters
    assert len(parameters) == 34
    assert list(parameters)[0] == "x"
    assert parameters["x"].default is inspect.Parameter.empty
    assert {name: p.default for name, p in list(parameters.items())[1:]} == TRAIN_DEFAULTS
    assert list(parameters)[1:] == list(TRAIN_DEFAULTS)
    assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD for p in parameters.values())


def test_table_signature():
    assert str(inspect.signature(_core.Table)) == "(x, y=None, canaries=2, bins=None)"
    assert not _core.Table.__doc__


@pytest.mark.parametrize("name", EXPORTED[:4])
def test_model_classes_cannot_be_instantiated(name):
    cls = getattr(_core, name)
    with pytest.raises(TypeError):
        cls()
    with pytest.raises(TypeError):
        cls.__new__(cls)
    with pytest.raises(TypeError):
        object.__new__(cls)


@pytest.mark.skipif(shutil.which("nm") is None, reason="nm (binutils) is not installed")
def test_the_extension_exports_only_its_init_function():
    listed = subprocess.run(["nm", "-D", "--defined-only", _core.__file__], capture_output=True, text=True,
                            check=True, timeout=60)
    assert [line.split()[-1] for line in listed.stdout.splitlines() if line.strip()] == ["PyInit__core"]


def _subinterpreter_module():
    for name in ("_interpreters", "_xxsubinterpreters"):
        try:
            return importlib.import_module(name)
        except ImportError:
            continue
    return None


@pytest.mark.skipif(_subinterpreter_module() is None, reason="no sub-interpreter module in this Python")
def test_subinterpreter_import_raises_import_error():
    # A separate process keeps the sub-interpreter away from the test session's own state.
    script = textwrap.dedent(
        """
        import importlib
        import veltrane._core
        for name in ("_interpreters", "_xxsubinterpreters"):
            try:
                interpreters = importlib.import_module(name)
                break
            except ImportError:
                pass
        interp = interpreters.create()
        code = (
            "try:\\n"
            "    import veltrane._core\\n"
            "except ImportError:\\n"
            "    pass\\n"
            "else:\\n"
            "    raise AssertionError('imported')\\n"
        )
        if hasattr(interpreters, "run_string"):
            failure = interpreters.run_string(interp, code)
        else:
            failure = interpreters.exec(interp, code)
        assert failure is None, failure
        interpreters.destroy(interp)
        # The first interpreter keeps working.
        assert veltrane._core.Table([[1.0]]).n_rows == 1
        print("ok")
        """
    )
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ok"
