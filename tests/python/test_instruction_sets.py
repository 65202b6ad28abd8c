"""The cap on the kernels' instruction sets, VELTRANE_MAX_CPU_ISA: every value trains and predicts
the same bits, and a misspelt one is refused wherever a kernel would be chosen. The variable is read
once per process, so each value runs in a child process of its own."""

import os
import subprocess
import sys

import numpy as np
import pytest

from veltrane import _core


def run_under_cap(cap, script, stdin=b""):
    # Bytes pass through as they are, as a shell may set them: they need not be UTF-8.
    env = {**os.environb, b"VELTRANE_MAX_CPU_ISA": cap if isinstance(cap, bytes) else cap.encode()}
    return subprocess.run([sys.executable, "-c", script], input=stdin, env=env, capture_output=True, check=True)


PREDICT_SCRIPT = r"""
import sys
import numpy as np
from veltrane import _core
rng = np.random.default_rng(3)
x = rng.normal(size=(3001, 6))
x[::17, 1] = np.nan
x[::23, 2] = np.inf
x[::29, 3] = -np.inf
y = (x[:, 0] - np.nan_to_num(x[:, 1], posinf=0, neginf=0) > 0).astype(np.int64)
model = _core.train(x, y, task="classification", algorithm="gbm", n_trees=8, max_depth=5, canaries=0)
rows = np.asfortranarray(rng.normal(size=(4099, 6)))
rows[::7, 1] = np.nan
rows[::11, 2] = -np.inf
rows[::13, 0] = np.inf
optimized = model.optimize_inference(physical_cores=2)
sys.stdout.buffer.write(np.ascontiguousarray(optimized.predict_proba(rows)).tobytes())
sys.stdout.buffer.write(np.ascontiguousarray(model.predict_proba(rows)).tobytes())
"""


def test_every_instruction_set_cap_predicts_the_same_bits():
    outputs = [run_under_cap(cap, PREDICT_SCRIPT).stdout for cap in ("baseline", "avx2", "avx512", "")]
    half = len(outputs[0]) // 2
    assert outputs[0][:half] == outputs[0][half:]  # optimized as the plain model
    assert all(output == outputs[0] for output in outputs[1:])


REFUSAL_SCRIPT = r"""
import sys
import numpy as np
from veltrane import _core
x = np.arange(40.0).reshape(20, 2)
y = np.arange(20.0)
package, artifact = sys.stdin.buffer.read().split(b"\0", 1)
calls = {
    "train": lambda: _core.train(x, y, task="regression", max_depth=2, canaries=0),
    "optimize_inference": lambda: _core.Model.deserialize(package.decode()).optimize_inference(),
    "deserialize_compiled": lambda: _core.OptimizedModel.deserialize_compiled(artifact),
}
for name, call in calls.items():
    try:
        call()
        print(name, "ran")
    except ValueError as error:
        print(name, "ValueError", error)
"""


@pytest.mark.parametrize("cap, shown", [
    ("AVX2", "AVX2"),
    ("sse4", "sse4"),
    (" avx2", " avx2"),
    # Shown escaped into ASCII, so that no byte fails to decode and no invisible one hides in it,
    # and cut short.
    (b"\xff\xfeavx2", r"\xff\xfeavx2"),
    ("\u200bbaseline", r"\xe2\x80\x8bbaseline"),
    ("\abaseline", r"\x07baseline"),
    ("avx2' or 'baseline", r"avx2\' or \'baseline"),
    ("a" * 100_000, "a" * 37 + "..."),
], ids=["upper-case", "unknown", "space", "not-utf-8", "zero-width-space", "bell", "quotes", "100000-characters"])
def test_a_misspelt_instruction_set_cap_is_refused(cap, shown):
    x = np.arange(40.0).reshape(20, 2)
    model = _core.train(x, np.arange(20.0), task="regression", max_depth=2, canaries=0)
    given = model.serialize().encode() + b"\0" + model.optimize_inference().serialize_compiled()
    lines = run_under_cap(cap, REFUSAL_SCRIPT, given).stdout.decode().splitlines()
    message = f"VELTRANE_MAX_CPU_ISA must be one of avx512, avx2 or baseline (or unset), found '{shown}'."
    assert lines == [f"{call} ValueError {message}" for call in ("train", "optimize_inference", "deserialize_compiled")]
