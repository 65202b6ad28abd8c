"""`Model.predict` of one depth-8 tree on the calling thread, input kind by input kind, beside LightGBM.

    python bench/bench_predict_inputs.py [--rows N] [--repeat R] [--inputs NAME,...] [--before PYTHON]
                                         [--no-peers]

A classification tree of depth 8 (canaries 0) and a three-target regression tree of depth 8 are
trained on N x 28 synthetic float64 rows (default 1M); then the same rows are predicted from each
input kind a user hands over:

- f64-C: a C-ordered float64 array;      - f32-C: the same values as a C-ordered float32 array;
- f64-F: a Fortran-ordered float64 array; - f64-strided: every other column of an N x 56 array;
- polars: a Polars DataFrame;             - pyarrow: a PyArrow Table;
- multi-f64 / multi-f32: the three-target tree on C-ordered float64 / float32 arrays.

Figures per input: processor ns per row (wall ns in parentheses), the best of R runs, and the
peak resident memory above the input and the model during the call (the output included: 7.6 MiB
per 1M rows and target). Every case runs in its own interpreter, so each peak is that case's own.
LightGBM (one round, 255 leaves, depth 8, 127 bins; installed with pip when missing) predicts
the same input with `num_threads=1`: a Polars frame through its `to_numpy()` inside the timed
call, as LightGBM takes no Polars input; multi-target inputs with its single-output tree, as
LightGBM has no multi-target tree. `--before PYTHON` runs every veltrane case also in another
interpreter (one with an earlier veltrane installed), right beside this one's.
"""

import argparse
import json
import os
import subprocess
import sys

import peer_settings  # noqa: E402

peer_settings.apply()  # before any peer loads its OpenMP runtime

INPUTS = ("f64-C", "f32-C", "f64-F", "f64-strided", "polars", "pyarrow", "multi-f64", "multi-f32")

CASE = r'''
import ctypes, gc, json, sys, time
import numpy as np

args = json.loads(sys.argv[1])
tool, kind, rows, repeat = args["tool"], args["input"], args["rows"], args["repeat"]
rng = np.random.default_rng(1)
x = rng.normal(size=(rows, 28))
signal = x[:, 0] * x[:, 1] + np.sin(2.0 * x[:, 2]) + x[:, 3] - 0.5 * x[:, 4] ** 2 + 0.3 * x[:, 5:10].sum(axis=1)
labels = (signal + 0.5 * rng.normal(size=rows) > 0).astype(np.int64)
multi = kind.startswith("multi")
y = np.column_stack([signal, x[:, 0] - x[:, 1], np.cos(x[:, 2])]) if multi else labels
if tool == "veltrane":
    import veltrane
    model = veltrane.train(x, y, task="regression" if multi else "classification", algorithm="dt", max_depth=8,
                           canaries=0, physical_cores=4)
    predict = model.predict
else:
    import lightgbm
    params = dict(objective="regression" if multi else "binary", num_leaves=255, max_depth=8, max_bin=127,
                  learning_rate=1.0, num_threads=4, verbose=-1, min_data_in_leaf=1)
    booster = lightgbm.train(params, lightgbm.Dataset(x, y[:, 0] if multi else y), num_boost_round=1)
    predict = lambda data: booster.predict(data, num_threads=1)

if kind in ("f64-C", "multi-f64"):
    data = x
elif kind in ("f32-C", "multi-f32"):
    data = x.astype(np.float32)
elif kind == "f64-F":
    data = np.asfortranarray(x)
elif kind == "f64-strided":
    data = np.empty((rows, 56))
    data[:, ::2] = x
    data = data[:, ::2]
elif kind == "polars":
    import polars as pl
    data = pl.DataFrame(x, schema=[f"f{i}" for i in range(28)])
    if tool == "lightgbm":
        frame = data
        predict = lambda data: booster.predict(frame.to_numpy(), num_threads=1)
else:
    import pyarrow as pa
    data = pa.table({f"f{i}": x[:, i] for i in range(28)})
del x

LIBC = ctypes.CDLL("libc.so.6")


def status_mib(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field):
                return int(line.split()[1]) / 1024.0
    return float("nan")


predict(data[:1000])
best_wall = best_cpu = float("inf")
peak = 0.0
for _ in range(repeat):
    gc.collect()
    LIBC.malloc_trim(0)
    with open("/proc/self/clear_refs", "w") as refs:
        refs.write("5")
    base = status_mib("VmRSS:")
    started, started_cpu = time.perf_counter(), time.process_time()
    result = predict(data)
    best_wall = min(best_wall, time.perf_counter() - started)
    best_cpu = min(best_cpu, time.process_time() - started_cpu)
    peak = max(peak, status_mib("VmHWM:") - base)
    shape = list(np.shape(result))
    del result
print(json.dumps({"cpu_ns": best_cpu / rows * 1e9, "wall_ns": best_wall / rows * 1e9, "peak_mib": peak,
                  "shape": shape}))
'''


def run_case(python, tool, kind, args):
    spec = json.dumps({"tool": tool, "input": kind, "rows": args.rows, "repeat": args.repeat})
    done = subprocess.run([python, "-c", CASE, spec], capture_output=True, text=True)
    if done.returncode != 0:
        return None, done.stderr.strip().splitlines()[-1] if done.stderr.strip() else "failed"
    return json.loads(done.stdout.strip().splitlines()[-1]), None


def shown(figures, error):
    if figures is None:
        return f"{'(' + error[:40] + ')':>40}"
    return f"{figures['cpu_ns']:8.0f} ({figures['wall_ns']:6.0f}) ns/row {figures['peak_mib']:+8.1f} MiB"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--inputs", default=",".join(INPUTS))
    parser.add_argument("--before", help="another interpreter whose veltrane runs beside this one's")
    parser.add_argument("--no-peers", action="store_true")
    peer_settings.add_arguments(parser)
    args = parser.parse_args()
    print(peer_settings.describe(), flush=True)
    if not args.no_peers:
        try:
            import lightgbm  # noqa: F401
        except ImportError:
            subprocess.run([sys.executable, "-m", "pip", "install", "-q", "lightgbm"], check=False)
    print(f"predict on the calling thread, {args.rows:,} x 28 rows, depth-8 trees; processor ns/row (wall), "
          f"best of {args.repeat}; peak above input and model; output {8 * args.rows / 2**20:.1f} MiB per target",
          flush=True)
    columns = (["before"] if args.before else []) + ["veltrane"] + ([] if args.no_peers else ["LightGBM 1 thread"])
    print(f"{'input':<12}" + "".join(f"{name:>42}" for name in columns), flush=True)
    for kind in args.inputs.split(","):
        line = f"{kind:<12}"
        if args.before:
            line += shown(*run_case(args.before, "veltrane", kind, args))
        line += shown(*run_case(sys.executable, "veltrane", kind, args))
        if not args.no_peers:
            line += shown(*run_case(sys.executable, "lightgbm", kind, args))
        print(line, flush=True)


if __name__ == "__main__":
    main()
