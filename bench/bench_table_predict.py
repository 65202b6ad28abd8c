"""Table building, one tree end to end, plain prediction and peak memory from NumPy, beside
LightGBM and XGBoost, on N x 28 float64 rows (default 1M) of synthetic classification data.

    python bench/bench_table_predict.py [--rows N] [--threads 4,8] [--repeat R] [--stages table,fit,predict]
                                        [--compare NAME=DIR ...] [--no-peers]

Every figure comes from a fresh interpreter, so peak memory is the stage's own: "peak" is the
largest resident set above the loaded input during the stage (the kernel's high-water mark, reset
before the stage). `--compare NAME=DIR` measures another installed veltrane (a folder holding a
`veltrane` package) in the same run, for before/after figures on the same data and machine.
LightGBM and XGBoost are installed with pip when missing; being OpenMP programs they run with
passive waiting, as spinning threads collapse on a shared machine. Times are the best of R runs.
"""

import argparse
import json
import os
import subprocess
import sys

STAGE = r'''
import ctypes, gc, json, os, sys, time
os.environ.setdefault("OMP_WAIT_POLICY", "PASSIVE")
import numpy as np

args = json.loads(sys.argv[1])
if args["path"]:
    sys.path.insert(0, args["path"])


def synthetic(n_rows, seed):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n_rows, 28))
    signal = x[:, 0] * x[:, 1] + np.sin(2.0 * x[:, 2]) + x[:, 3] - 0.5 * x[:, 4] ** 2 + 0.3 * x[:, 5:10].sum(axis=1)
    return x, (signal + 0.5 * rng.normal(size=n_rows) > 0).astype(np.int64)


def rss_peak_mib():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024.0
    return float("nan")


def rss_now_mib():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    return float("nan")


LIBC = ctypes.CDLL("libc.so.6")


def reset_peak():
    # Freed heap goes back to the system first, so the stage's allocations show in the resident set.
    gc.collect()
    LIBC.malloc_trim(0)
    with open("/proc/self/clear_refs", "w") as refs:
        refs.write("5")


def measure(run, repeat):
    best, peak = float("inf"), 0.0
    for _ in range(repeat):
        reset_peak()
        base = rss_now_mib()
        started = time.perf_counter()
        result = run()
        best = min(best, time.perf_counter() - started)
        peak = max(peak, rss_peak_mib() - base)
        del result
    return best, peak


x, y = synthetic(args["rows"], 1)
threads, repeat, what, tool = args["threads"], args["repeat"], args["what"], args["tool"]
out = {}
if tool == "veltrane":
    import veltrane
    canaries = args["canaries"]
    if what == "table":
        out[f"table c{canaries}"] = measure(lambda: veltrane.Table(x, y, canaries=canaries), repeat)
    elif what == "fit":
        out[f"fit c{canaries}"] = measure(lambda: veltrane.train(
            x, y, algorithm="dt", max_depth=8, canaries=canaries, physical_cores=threads), repeat)
    elif what == "predict":
        model = veltrane.train(x[:100000], y[:100000], algorithm="dt", max_depth=8, physical_cores=threads)
        out["predict"] = measure(lambda: model.predict(x), repeat)
        out["predict_proba"] = measure(lambda: model.predict_proba(x), repeat)
elif tool == "lightgbm":
    import lightgbm
    params = dict(objective="binary", num_leaves=255, max_depth=8, max_bin=127, learning_rate=1.0,
                  num_threads=threads, verbose=-1, min_data_in_bin=1)
    if what == "table":
        out["table c0"] = measure(lambda: lightgbm.Dataset(x, y, params=params).construct(), repeat)
    elif what == "fit":
        out["fit c0"] = measure(lambda: lightgbm.train(params, lightgbm.Dataset(x, y, params=params),
                                                       num_boost_round=1), repeat)
    elif what == "predict":
        small = lightgbm.Dataset(x[:100000], y[:100000], params=params)
        booster = lightgbm.train(params, small, num_boost_round=1)
        out["predict"] = measure(lambda: booster.predict(x, num_threads=1), repeat)
elif tool == "xgboost":
    import xgboost
    params = dict(objective="binary:logistic", tree_method="hist", max_depth=8, max_bin=128, eta=1.0,
                  nthread=threads)
    if what == "table":
        out["table c0"] = measure(lambda: xgboost.QuantileDMatrix(x, y, max_bin=128, nthread=threads), repeat)
    elif what == "fit":
        out["fit c0"] = measure(lambda: xgboost.train(params, xgboost.QuantileDMatrix(x, y, max_bin=128,
                                                                                      nthread=threads),
                                                      num_boost_round=1), repeat)
    elif what == "predict":
        booster = xgboost.train(params, xgboost.DMatrix(x[:100000], y[:100000], nthread=threads), num_boost_round=1)
        booster.set_param({"nthread": 1})
        out["predict"] = measure(lambda: booster.inplace_predict(x), repeat)
print(json.dumps({"input_mib": x.nbytes / 2**20, "figures": out}))
'''


def ensure_peers():
    missing = []
    for module, package in (("lightgbm", "lightgbm"), ("xgboost", "xgboost")):
        try:
            __import__(module)
        except ImportError:
            missing.append(package)
    if missing:
        subprocess.run([sys.executable, "-m", "pip", "install", "-q", *missing], check=False)


def stage(tool, what, rows, threads, repeat, path="", canaries=0):
    arguments = json.dumps(dict(tool=tool, what=what, rows=rows, threads=threads, repeat=repeat, path=path,
                                canaries=canaries))
    done = subprocess.run([sys.executable, "-c", STAGE, arguments], capture_output=True, text=True)
    if done.returncode != 0:
        return {"error": done.stderr.strip().splitlines()[-1] if done.stderr.strip() else "failed"}
    return json.loads(done.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--threads", default="4,8")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--compare", action="append", default=[], help="NAME=DIR holding another veltrane")
    parser.add_argument("--no-peers", action="store_true")
    parser.add_argument("--stages", default="table,fit,predict", help="which of table, fit, predict to run")
    args = parser.parse_args()
    threads = [int(t) for t in args.threads.split(",")]
    tools = [("veltrane", "veltrane", "")]
    for entry in args.compare:
        name, _, path = entry.partition("=")
        tools.append((f"veltrane {name}", "veltrane", os.path.abspath(path)))
    if not args.no_peers:
        ensure_peers()
        tools += [("LightGBM", "lightgbm", ""), ("XGBoost", "xgboost", "")]

    print(f"{args.rows} x 28 float64 rows; best of {args.repeat}; peak = resident memory above the loaded input")
    for what in args.stages.split(","):
        for thread_count in (threads if what != "predict" else [1]):
            for label, tool, path in tools:
                for canaries in ((0, 2) if tool == "veltrane" and what != "predict" else (0,)):
                    result = stage(tool, what, args.rows, thread_count, args.repeat, path, canaries)
                    if "error" in result:
                        print(f"{what:8} {thread_count} threads  {label:18} error: {result['error']}")
                        continue
                    for name, (seconds, peak) in result["figures"].items():
                        if what == "predict":
                            figure = f"{seconds * 1e9 / args.rows:7.0f} ns/row"
                        else:
                            figure = f"{seconds:7.3f} s"
                        print(f"{name:14} {thread_count} threads  {label:18} {figure}   peak +{peak:6.0f} MiB", flush=True)


if __name__ == "__main__":
    main()
