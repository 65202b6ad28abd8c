"""Writing the model of a 1000-tree forest of depth 8: time and bytes, veltrane beside its peers.

All three libraries train a random-forest regression model of 1000 trees of depth 8 on the same
20000 x 28 synthetic rows (bootstrap samples, a third of the features per node), then write it:
- veltrane: `Model.serialize()` and `Model.serialize(pretty=True)` from Python (building the
  package and writing it, as a user calls them), and, from the C++ benchmark
  `bench_package_writer` (its own model of the same shape), the package conversion alone and the
  writers alone: compact JSON, pretty JSON and CBOR;
- LightGBM (its random-forest mode): `dump_model()` turned into text with `json.dumps`;
- XGBoost (one round of 1000 parallel trees): `save_model` to .json and to .ubj.
A peer that cannot be imported is skipped (neither is a dependency of veltrane:
`pip install lightgbm xgboost`).

    python bench/bench_package_writer.py [--trees N] [--repeat R] [--bench build/cpp/bench_package_writer]

Each figure is the best of R runs. XGBoost writes its files into a temporary folder in memory
(/dev/shm) where there is one.
"""

import argparse
import json
import os
import subprocess
import tempfile
import time

import peer_settings  # noqa: E402

peer_settings.apply()  # before any peer loads its OpenMP runtime

import numpy as np

# Threads every library trains with; writing runs on one thread in all of them.
THREADS = 3
DEPTH = 8
SAMPLE = 0.632  # the share of distinct rows a bootstrap sample holds, for the peers' row sampling
NODE_FEATURES = 1 / 3  # veltrane's default share of features per node for regression


def synthetic(n_rows, n_features, seed):
    rng = np.random.default_rng(seed)
    x = rng.uniform(-50.0, 50.0, size=(n_rows, n_features))
    y = (2.0 * x[:, 0] - x[:, 3] + 30.0 * (x[:, 7] > 10.0) + 0.5 * x[:, 11] * np.sign(x[:, 13])
         + 0.1 * x[:, 17] * x[:, 19] + rng.uniform(0.0, 10.0, size=n_rows))
    return x, y


def best_time(run, repeat):
    best, result = float("inf"), None
    for _ in range(repeat):
        started = time.perf_counter()
        result = run()
        best = min(best, time.perf_counter() - started)
    return best, result


def bench_veltrane(x, y, trees, repeat):
    import veltrane

    model = veltrane.train(x, y, algorithm="rf", n_trees=trees, max_depth=DEPTH, canaries=0, physical_cores=THREADS)
    print(f"  veltrane: {model.tree_count} trees, {model.max_features} features per node")
    results = []
    for name, pretty in (("veltrane Model.serialize()", False), ("veltrane Model.serialize(pretty=True)", True)):
        seconds, text = best_time(lambda: model.serialize(pretty=pretty), repeat)
        results.append((name, seconds, len(text.encode())))
    return results


def bench_veltrane_writers(binary, trees, repeat):
    output = subprocess.run([binary, "--trees", str(trees), "--repeat", str(repeat)], check=True,
                            capture_output=True, text=True).stdout
    results = []
    for line in output.splitlines():
        if line.startswith("RESULT "):
            _, _, form, ms, size = line.split()
            results.append((f"veltrane (C++) {form}", float(ms) / 1000.0, int(size)))
        else:
            print(f"  {line}")
    return results


def bench_lightgbm(x, y, trees, repeat):
    import lightgbm

    params = {"objective": "regression", "boosting": "rf", "max_depth": DEPTH, "num_leaves": 2 ** DEPTH,
              "bagging_fraction": SAMPLE, "bagging_freq": 1, "feature_fraction_bynode": NODE_FEATURES,
              "verbose": -1, "num_threads": THREADS}
    booster = lightgbm.train(params, lightgbm.Dataset(x, y), num_boost_round=trees)
    print(f"  lightgbm: {booster.num_trees()} trees")
    seconds, text = best_time(lambda: json.dumps(booster.dump_model()), repeat)
    return [("lightgbm dump_model + json.dumps", seconds, len(text.encode()))]


def bench_xgboost(x, y, trees, repeat, folder):
    import xgboost

    params = {"objective": "reg:squarederror", "max_depth": DEPTH, "tree_method": "hist", "eta": 1.0,
              "num_parallel_tree": trees, "subsample": SAMPLE, "colsample_bynode": NODE_FEATURES,
              "nthread": THREADS}
    booster = xgboost.train(params, xgboost.DMatrix(x, label=y), num_boost_round=1)
    print(f"  xgboost: {len(booster.get_dump())} trees")
    results = []
    for suffix in ("json", "ubj"):
        path = os.path.join(folder, f"model.{suffix}")
        seconds, _ = best_time(lambda: booster.save_model(path), repeat)
        results.append((f"xgboost save_model .{suffix}", seconds, os.path.getsize(path)))
    return results


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--trees", type=int, default=1000)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--bench", default=os.path.join(os.path.dirname(__file__), "..", "build", "cpp",
                                                        "bench_package_writer"))
    peer_settings.add_arguments(parser)
    args = parser.parse_args()
    print(peer_settings.describe(), flush=True)

    x, y = synthetic(20000, 28, 7)
    folder = tempfile.mkdtemp(dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
    rows = []
    benches = (
        ("veltrane", lambda: bench_veltrane(x, y, args.trees, args.repeat)),
        ("veltrane writers", lambda: bench_veltrane_writers(args.bench, args.trees, args.repeat)),
        ("lightgbm", lambda: bench_lightgbm(x, y, args.trees, args.repeat)),
        ("xgboost", lambda: bench_xgboost(x, y, args.trees, args.repeat, folder)),
    )
    for name, bench in benches:
        try:
            rows += bench()
        except (ImportError, FileNotFoundError) as error:
            print(f"{name}: skipped ({error})")

    print(f"\nwriting a forest of {args.trees} trees of depth {DEPTH} (best of {args.repeat})")
    print(f"{'writer':<42} {'time':>11} {'bytes':>14} {'MB/s':>7}")
    for name, seconds, size in rows:
        rate = f"{size / seconds / 1e6:>7.0f}" if size else f"{'':>7}"
        print(f"{name:<42} {seconds * 1000:>8.1f} ms {size:>14,} {rate}")


if __name__ == "__main__":
    main()
