"""Trees, forests and boosting on a wide sparse 0/1 table beside scikit-learn and LightGBM, as a user
would run them: a scipy CSR matrix straight into each library.

The table is like a bag of words: `--rows` training rows (and a quarter as many held out), 2,000 and
20,000 columns (`--columns`), about 0.5% ones, and a binary target from a sparse linear rule (40
more frequent columns weigh 1 or 2 either way) plus noise. Each line pairs veltrane with its peer:
- dt: veltrane's tree at its defaults against scikit-learn's `DecisionTreeClassifier(max_depth=8)`;
- rf: veltrane's forest of 100 trees at its defaults against `RandomForestClassifier(n_estimators=100,
  max_depth=8, n_jobs=threads)`;
- gbm: veltrane's boosting at its defaults against LightGBM at its defaults (`num_threads=threads`).
veltrane runs at its defaults (canaries included) with `physical_cores=threads`. Every run is a
child process of its own, veltrane and its peer one after the other for each line, so that the
load of a shared machine falls on both alike: it loads the cached table, starts the kernel's
high-water mark of its resident size again there, trains, and reports its time, how far that peak
rose above where it started, and its held-out accuracy. The ratios are veltrane over the peer.
Nothing is asserted.

    python bench/bench_sparse.py [--rows 20000] [--columns 2000 20000] [--threads N] [--repeats 1]
        [--models dt rf gbm] [--cores 4-7] [--cache DIR]
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

import peer_settings  # noqa: E402
from peak_memory import peak_mib, reset_peak  # noqa: E402

peer_settings.apply()  # before any peer loads its OpenMP runtime

import numpy as np  # noqa: E402

DENSITY = 0.005
INFORMATIVE = 40
FOREST_TREES = 100
PEER_DEPTH = 8
PEERS = {"dt": "scikit-learn tree", "rf": "scikit-learn forest", "gbm": "LightGBM"}


def make_table(rows, columns, seed):
    """CSR 0/1 rows with about DENSITY ones each, and a target from a sparse linear rule plus noise,
    cut at its median: INFORMATIVE columns, ten times as frequent as the others (common words),
    weigh 1 or 2 either way."""
    import scipy.sparse as sp
    rng = np.random.default_rng(seed)
    informative = rng.choice(columns, size=INFORMATIVE, replace=False)
    others = np.setdiff1d(np.arange(columns), informative)
    counts = rng.binomial(others.size, DENSITY, size=rows)
    common = rng.random((rows, INFORMATIVE)) < 10 * DENSITY
    row_lists = [np.concatenate([rng.choice(others, size=k, replace=False), informative[hit]])
                 for k, hit in zip(counts, common)]
    indptr = np.concatenate([[0], np.cumsum([len(r) for r in row_lists])])
    indices = np.concatenate(row_lists).astype(np.int64)
    x = sp.csr_matrix((np.ones(indptr[-1]), indices, indptr), shape=(rows, columns))
    x.sort_indices()
    weights = np.zeros(columns)
    weights[informative] = rng.choice([-2.0, -1.0, 1.0, 2.0], size=INFORMATIVE)
    score = x @ weights + rng.normal(scale=0.5, size=rows)
    y = (score > np.median(score)).astype(np.int64)
    return x, y


def cached_tables(cache, rows, columns):
    import scipy.sparse as sp
    os.makedirs(cache, exist_ok=True)
    base = os.path.join(cache, f"sparse_{rows}_{columns}")
    if not os.path.exists(base + "_test_y.npy"):
        x, y = make_table(rows + rows // 4, columns, seed=columns)
        sp.save_npz(base + "_train_x.npz", x[:rows])
        np.save(base + "_train_y.npy", y[:rows])
        sp.save_npz(base + "_test_x.npz", x[rows:])
        np.save(base + "_test_y.npy", y[rows:])
    return base


def child(args):
    """One training run; prints one JSON line."""
    import scipy.sparse as sp
    if args.library == "veltrane":
        import veltrane
    elif args.model == "gbm":
        import lightgbm as lgb
    else:
        from sklearn.ensemble import RandomForestClassifier
        from sklearn.tree import DecisionTreeClassifier
    x = sp.load_npz(args.table + "_train_x.npz").tocsr()
    y = np.load(args.table + "_train_y.npy")
    x_test = sp.load_npz(args.table + "_test_x.npz").tocsr()
    y_test = np.load(args.table + "_test_y.npy")
    before = reset_peak()
    start = time.perf_counter()
    if args.library == "veltrane":
        options = dict(algorithm=args.model, physical_cores=args.threads)
        if args.model == "rf":
            options["n_trees"] = FOREST_TREES
        model = veltrane.train(x, y, **options)
        seconds = time.perf_counter() - start
        predict = model.predict
    elif args.model == "gbm":
        booster = lgb.train(dict(objective="binary", num_threads=args.threads, verbose=-1), lgb.Dataset(x, label=y))
        seconds = time.perf_counter() - start
        predict = lambda rows: (booster.predict(rows) >= 0.5).astype(np.int64)  # noqa: E731
    else:
        if args.model == "dt":
            model = DecisionTreeClassifier(max_depth=PEER_DEPTH, random_state=0)
        else:
            model = RandomForestClassifier(n_estimators=FOREST_TREES, max_depth=PEER_DEPTH, n_jobs=args.threads,
                                           random_state=0)
        model.fit(x, y)
        seconds = time.perf_counter() - start
        predict = model.predict
    above = peak_mib() - before
    accuracy = float(np.mean(np.asarray(predict(x_test)) == y_test))
    print(json.dumps(dict(seconds=seconds, above_mib=above, accuracy=accuracy)), flush=True)


def run(library, model, threads, table):
    command = [sys.executable, os.path.abspath(__file__), "--child", "--library", library, "--model", model,
               "--child-threads", str(threads), "--table", table]
    done = subprocess.run(command, check=True, capture_output=True, text=True)
    return json.loads(done.stdout.strip().splitlines()[-1])


def load_average():
    try:
        return " ".join(f"{value:.1f}" for value in os.getloadavg())
    except OSError:
        return "-"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=20_000)
    parser.add_argument("--columns", type=int, nargs="+", default=[2_000, 20_000])
    parser.add_argument("--threads", type=int, default=peer_settings.core_count())
    parser.add_argument("--repeats", type=int, default=1, help="runs of each pair; the fastest of each side is shown")
    parser.add_argument("--models", nargs="+", default=["dt", "rf", "gbm"], choices=["dt", "rf", "gbm"])
    parser.add_argument("--cache", default=os.path.join(tempfile.gettempdir(), "veltrane_bench_sparse"))
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--library", help=argparse.SUPPRESS)
    parser.add_argument("--model", help=argparse.SUPPRESS)
    parser.add_argument("--child-threads", dest="threads_one", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--table", help=argparse.SUPPRESS)
    peer_settings.add_arguments(parser)
    args = parser.parse_args()
    if args.child:
        args.threads = args.threads_one
        child(args)
        return
    print(peer_settings.describe(), flush=True)
    print(f"{args.rows:,} rows, {DENSITY:.1%} ones, {args.threads} threads; load average before: {load_average()}",
          flush=True)
    print("| columns | model | veltrane | peer | time ratio | peak above input | memory ratio | accuracy |")
    print("|---|---|---|---|---|---|---|---|")
    for columns in args.columns:
        table = cached_tables(args.cache, args.rows, columns)
        for model in args.models:
            best = {}
            for _ in range(args.repeats):
                for library in ("veltrane", "peer"):
                    result = run(library, model, args.threads, table)
                    kept = best.get(library)
                    if kept is None or result["seconds"] < kept["seconds"]:
                        best[library] = result
            ours, peer = best["veltrane"], best["peer"]
            print(f"| {columns:,} | {model} | {ours['seconds']:.2f} s | {PEERS[model]} {peer['seconds']:.2f} s "
                  f"| {ours['seconds'] / peer['seconds']:.2f}x "
                  f"| {ours['above_mib']:,.0f} / {peer['above_mib']:,.0f} MiB "
                  f"| {ours['above_mib'] / max(peer['above_mib'], 1.0):.2f}x "
                  f"| {ours['accuracy']:.3f} / {peer['accuracy']:.3f} |", flush=True)
    print(f"load average after: {load_average()}")


if __name__ == "__main__":
    main()
