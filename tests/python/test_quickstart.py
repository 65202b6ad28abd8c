"""examples/quickstart.py runs as a new user would run it."""

import subprocess
import sys
from pathlib import Path

QUICKSTART = Path(__file__).resolve().parents[2] / "examples" / "quickstart.py"

# veltrane depends on NumPy alone, so after a plain `pip install .` the libraries the test
# environment adds are missing. Marking them absent in sys.modules makes importing them fail as
# it would there, without building a second environment.
RUN_WITHOUT = (
    "import runpy, sys\n"
    "for name in sys.argv[2:]:\n"
    "    sys.modules[name] = None\n"
    "runpy.run_path(sys.argv[1], run_name='__main__')\n"
)


def run_quickstart(*missing):
    result = subprocess.run([sys.executable, "-c", RUN_WITHOUT, str(QUICKSTART), *missing], capture_output=True,
                            text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    return result.stdout


def test_quickstart_runs_with_numpy_alone():
    with_polars = run_quickstart()
    lines = with_polars.splitlines()
    assert lines[0].startswith("classification tree (gini, depth 6): held-out accuracy ")
    assert float(lines[0].rsplit(" ", 1)[1]) > 0.95
    assert lines[1].startswith("regression tree (mean): held-out R^2 ")
    assert lines[2] == "class probabilities of the first five held-out rows (classes 0, 1, 2):"
    assert lines[-3].startswith("random forest (50 trees, 4 features per node): held-out accuracy ")
    assert float(lines[-3].split("held-out accuracy ")[1].split(",")[0]) > 0.95
    assert lines[-2].startswith("gradient boosting (")
    assert float(lines[-2].rsplit(" ", 1)[1]) > 0.9
    assert lines[-1].startswith("forest package: ")
    assert lines[-1].endswith("optimized predictions equal the model's: True")
    # Without Polars the same rows come as a dict of named columns: the same answers.
    assert run_quickstart("polars", "pyarrow", "scipy", "pandas") == with_polars
