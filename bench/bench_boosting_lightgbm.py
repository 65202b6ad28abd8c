"""Boosting training beside LightGBM set up the same way, as a new user would measure it: a synthetic
binary table of 28 features, 100 stages of depth 6, learning rate 0.1, canaries 0, from NumPy
arrays to a trained model.

Rows printed (each cell one run; the ratio is veltrane over LightGBM):
- gradient-based sampling 0.2/0.1 with 5 of 28 features per node (veltrane's defaults; LightGBM
  `data_sample_strategy="goss"`, `feature_fraction_bynode=5/28`), at each thread count asked for;
- every row and feature (top 1.0, other 0.0, `max_features="all"`; LightGBM plain gbdt), at each
  thread count asked for;
- growth from the small to the large row count with the default sampling, and its exponent;
- peak memory above the input at both row counts (default sampling).
With `--memory-only` just the runs of the last row are made and it alone is printed.

Every run is a child process of its own: it loads the cached table, starts the kernel's high-water
mark of its resident size again from there (so the input's reading temporaries do not hide the run's
peak), trains, and reports how far that peak rose above the resident size it started from, so one
run's allocations never count in another's. Held-out accuracy of the default runs is printed beside their times. LightGBM is
installed into the running environment with pip when it is missing. Nothing is asserted.

    python bench/bench_boosting_lightgbm.py [--rows 1000000] [--large-rows 4000000] [--threads 4 8]
        [--growth-threads 4] [--skip-large] [--skip-lightgbm] [--memory-only] [--cache DIR]
"""

import argparse
import json
import math
import os
import subprocess
import sys
import tempfile
import time

import peer_settings  # noqa: E402
from peak_memory import peak_mib, reset_peak  # noqa: E402

peer_settings.apply()  # before any peer loads its OpenMP runtime

import numpy as np  # noqa: E402

FEATURES = 28
STAGES = 100
DEPTH = 6
TEST_ROWS = 200_000


def ensure_lightgbm():
    try:
        import lightgbm  # noqa: F401
    except ImportError:
        print("installing lightgbm into", sys.prefix, flush=True)
        subprocess.run([sys.executable, "-m", "pip", "install", "-q", "lightgbm"], check=True)


def make_table(rows, seed):
    """A fixed binary task: interactions, a smooth term, a linear part and noise. Built in blocks so
    that the generator's temporaries stay small beside the table."""
    rng = np.random.default_rng(seed)
    x = np.empty((rows, FEATURES))
    y = np.empty(rows, dtype=np.int64)
    block = 250_000
    for begin in range(0, rows, block):
        end = min(rows, begin + block)
        part = rng.normal(size=(end - begin, FEATURES))
        signal = (part[:, 0] * part[:, 1] + np.sin(2.0 * part[:, 2]) + part[:, 3] - 0.5 * part[:, 4] ** 2
                  + 0.3 * part[:, 5:10].sum(axis=1) + 0.2 * np.abs(part[:, 10] - part[:, 11]))
        y[begin:end] = (signal + rng.normal(size=end - begin) > 0).astype(np.int64)
        x[begin:end] = part
    return x, y


def cached_table(cache, rows, seed):
    path = os.path.join(cache, f"binary28_{rows}_{seed}.npz")
    if not os.path.exists(path):
        x, y = make_table(rows, seed)
        np.savez(path, x=x, y=y)
    return path


def child(args):
    """One training run; prints one JSON line."""
    import veltrane
    if args.library == "lightgbm":
        import lightgbm as lgb
    with np.load(args.train) as loaded:
        x, y = loaded["x"], loaded["y"]
    # The input is in memory (and the libraries loaded): what the run adds is measured from here.
    before = reset_peak()
    start = time.perf_counter()
    if args.library == "veltrane":
        options = dict(algorithm="gbm", task="classification", n_trees=STAGES, max_depth=DEPTH, learning_rate=0.1,
                       canaries=0, physical_cores=args.threads)
        if args.setting == "every":
            options.update(top_gradient_fraction=1.0, other_gradient_fraction=0.0, max_features="all")
        model = veltrane.train(x, y, **options)
        seconds = time.perf_counter() - start
        predict = model.predict
    else:
        params = dict(objective="binary", learning_rate=0.1, max_depth=DEPTH, num_leaves=2 ** DEPTH, max_bin=255,
                      min_data_in_leaf=1, min_sum_hessian_in_leaf=1e-3, lambda_l2=1.0, num_threads=args.threads,
                      verbose=-1, seed=0)
        if args.setting == "default":
            params.update(data_sample_strategy="goss", top_rate=0.2, other_rate=0.1,
                          feature_fraction_bynode=5 / FEATURES)
        booster = lgb.train(params, lgb.Dataset(x, label=y), num_boost_round=STAGES)
        seconds = time.perf_counter() - start
        predict = lambda rows: (booster.predict(rows) >= 0.5).astype(np.int64)  # noqa: E731
    above = peak_mib() - before
    accuracy = None
    if args.test:
        with np.load(args.test) as loaded:
            accuracy = float(np.mean(predict(loaded["x"]) == loaded["y"]))
    print(json.dumps(dict(seconds=seconds, above_mib=above, accuracy=accuracy)), flush=True)


def run(library, setting, threads, train, test=None):
    command = [sys.executable, os.path.abspath(__file__), "--child", "--library", library, "--setting", setting,
               "--child-threads", str(threads), "--train", train]
    if test:
        command += ["--test", test]
    done = subprocess.run(command, check=True, capture_output=True, text=True)
    return json.loads(done.stdout.strip().splitlines()[-1])


def ratio(a, b):
    return f"{a / b:.2f}x" if a is not None and b else "-"


def seconds_text(result):
    return "-" if result is None else f"{result['seconds']:.1f} s"


def print_memory_only(libraries, threads, tables):
    """The peak memory row alone: default sampling at each table size, one run per cell."""
    cells, above = [], {}
    for library in libraries:
        for table in tables:
            above[(library, table)] = run(library, "default", threads, table)["above_mib"]
            print(f"{library} default {threads} threads {os.path.basename(table)}: {above[(library, table)]:.1f} MiB",
                  file=sys.stderr, flush=True)
        cells.append(" / ".join(f"{above[(library, table)]:,.0f}" for table in tables) + " MiB")
    ratios = "-" if len(libraries) < 2 else " / ".join(
        f"{above[('veltrane', table)] / above[('lightgbm', table)]:.1f}x" for table in tables)
    sizes = " / ".join(os.path.basename(table) for table in tables)
    print(f"peak memory above the input, default sampling, {threads} threads, {sizes}")
    print("| veltrane | LightGBM | ratio |")
    print("|---|---|---|")
    print("| " + " | ".join(cells + ["-"] * (2 - len(cells)) + [ratios]) + " |")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--large-rows", type=int, default=4_000_000)
    cores = peer_settings.core_count()
    parser.add_argument("--threads", type=int, nargs="+", default=sorted({min(4, cores), cores}))
    parser.add_argument("--growth-threads", type=int, default=min(4, cores))
    parser.add_argument("--skip-large", action="store_true")
    parser.add_argument("--skip-lightgbm", action="store_true")
    parser.add_argument("--memory-only", action="store_true")
    parser.add_argument("--cache", default=os.path.join(tempfile.gettempdir(), "veltrane_bench_boosting"))
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--library", help=argparse.SUPPRESS)
    parser.add_argument("--setting", help=argparse.SUPPRESS)
    parser.add_argument("--child-threads", dest="threads_one", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--train", help=argparse.SUPPRESS)
    parser.add_argument("--test", help=argparse.SUPPRESS)
    peer_settings.add_arguments(parser)
    args = parser.parse_args()
    if args.child:
        args.threads = args.threads_one
        child(args)
        return
    print(peer_settings.describe(), flush=True)

    if not args.skip_lightgbm:
        ensure_lightgbm()
    libraries = ["veltrane"] + ([] if args.skip_lightgbm else ["lightgbm"])
    os.makedirs(args.cache, exist_ok=True)
    train = cached_table(args.cache, args.rows, 1)
    test = cached_table(args.cache, TEST_ROWS, 2)
    large = None if args.skip_large else cached_table(args.cache, args.large_rows, 3)
    if args.memory_only:
        print_memory_only(libraries, args.growth_threads, [train] + ([large] if large else []))
        return

    results = {}

    def measure(key, library, setting, threads, table, test_table=None):
        results[(key, library)] = run(library, setting, threads, table, test_table)
        print(f"{library} {setting} {threads} threads {os.path.basename(table)}: {results[(key, library)]}",
              file=sys.stderr, flush=True)

    for threads in args.threads:
        for library in libraries:
            measure(("default", threads), library, "default", threads, train, test)
    for threads in args.threads:
        for library in libraries:
            measure(("every", threads), library, "every", threads, train, test)
    if large:
        for library in libraries:
            if (("default", args.growth_threads), library) not in results:
                measure(("default", args.growth_threads), library, "default", args.growth_threads, train, test)
            measure(("large", args.growth_threads), library, "default", args.growth_threads, large)

    def pair(key):
        return results.get((key, "veltrane")), results.get((key, "lightgbm"))

    print(f"{args.rows:,} x {FEATURES} binary, {STAGES} stages of depth {DEPTH}, learning rate 0.1, canaries 0, "
          "one run per cell")
    print("| setting | veltrane | LightGBM | ratio |")
    print("|---|---|---|---|")
    for threads in args.threads:
        ours, theirs = pair(("default", threads))
        accuracy = f" (accuracy {ours['accuracy']:.3f}" + (f" vs {theirs['accuracy']:.3f})" if theirs else ")")
        print(f"| default sampling 0.2/0.1, 5 of 28 features per node, {threads} threads{accuracy} | "
              f"{seconds_text(ours)} | {seconds_text(theirs)} | "
              f"{ratio(ours['seconds'], theirs['seconds'] if theirs else None)} |")
    for threads in args.threads:
        ours, theirs = pair(("every", threads))
        print(f"| every row and feature, {threads} threads | {seconds_text(ours)} | {seconds_text(theirs)} | "
              f"{ratio(ours['seconds'], theirs['seconds'] if theirs else None)} |")
    small_key = ("default", args.growth_threads)
    if large and small_key in [key for key, _ in results]:
        exponent_cells = []
        for library in libraries:
            small, big = results[(small_key, library)], results[(("large", args.growth_threads), library)]
            exponent = math.log(big["seconds"] / small["seconds"]) / math.log(args.large_rows / args.rows)
            exponent_cells.append(f"{small['seconds']:.1f} s to {big['seconds']:.1f} s (exponent {exponent:.2f})")
        ours, theirs = pair(("large", args.growth_threads))
        print(f"| growth from {args.rows:,} to {args.large_rows:,} rows, {args.growth_threads} threads | "
              + " | ".join(exponent_cells + ["-"] * (2 - len(exponent_cells)))
              + f" | {ratio(ours['seconds'], theirs['seconds'] if theirs else None)} at the large size |")
        memory_cells = []
        for library in libraries:
            small, big = results[(small_key, library)], results[(("large", args.growth_threads), library)]
            memory_cells.append(f"{small['above_mib']:,.0f} / {big['above_mib']:,.0f} MiB")
        ours_small, theirs_small = pair(small_key)
        ours_big, theirs_big = pair(("large", args.growth_threads))
        memory_ratio = "-" if not theirs_small else (
            f"{ours_small['above_mib'] / theirs_small['above_mib']:.1f}x / "
            f"{ours_big['above_mib'] / theirs_big['above_mib']:.1f}x")
        print("| peak memory above the input, small / large rows | "
              + " | ".join(memory_cells + ["-"] * (2 - len(memory_cells))) + f" | {memory_ratio} |")


if __name__ == "__main__":
    main()
