"""One depth-8 tree on 1M x 28 float64 rows from NumPy, stage by stage, beside LightGBM and XGBoost.

    python bench/bench_first_half.py [--rows N] [--threads 4,8] [--train-threads 1,4,8] [--repeat R]
                                     [--cores 0-3] [--omp-passive]
                                     [--sections e2e,table,train,big,predict] [--predict-rows 200000,1000000]
                                     [--big-rows N] [--before PYTHON] [--no-peers] [--sklearn]

Prints one line per stage and thread count, as soon as it is measured:

- e2e: one classification tree end to end from NumPy (canaries 0 and the default 2), with the
  peak memory of the fit above the loaded input and the accuracy on held-out rows;
- table: the binned table from NumPy (veltrane's `Table`, canaries 0 and 2; LightGBM's
  `Dataset(...).construct()`; XGBoost's `QuantileDMatrix`);
- train: training on the table already built, classification and regression, at each of
  --train-threads;
- big: table building at --big-rows rows (default 4M) and at --rows, the most of --threads, and the
  growth;
- predict: `Model.predict` (and `predict_proba`) of a depth-8 tree trained on --rows rows, on the
  calling thread, over each of --predict-rows rows: processor ns per row and the memory taken
  above the input and the model (the output included).

LightGBM grows 255 leaves of depth 8 from 127 bins in one round (column-wise histograms, no
minimum leaf size), XGBoost's hist method depth 8 from 128 bins in one round; veltrane's automatic
binning gives this data 128 bins. Every case runs in a fresh interpreter, so a peak of resident
memory is that case's own (the kernel's high-water mark, reset before each run). Times are the
best of R runs, wall seconds with the processor seconds of every thread in parentheses; on a
loaded machine the processor time is the steadier figure. The ratios are veltrane's figure over
LightGBM's (below 1: veltrane is faster or smaller), for times with the ratio of processor times in
parentheses. `--before PYTHON` runs every veltrane case
also in another interpreter (one with an earlier veltrane installed), right beside this one's.

LightGBM, XGBoost and scikit-learn are installed into the running interpreter with pip when
missing. They run at their own defaults, OpenMP wait policy included (`--omp-passive` makes them
wait passively, and the output says so); `--cores 0-3` pins every case to those cores.
veltrane's `Table` builds on every physical core; where it takes a thread count it is given the stage's.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

import peer_settings  # noqa: E402

peer_settings.apply()  # before any peer loads its OpenMP runtime

# The code each case runs in its own interpreter. It prints one JSON line: the input's size and,
# per figure, [wall seconds, processor seconds, peak MiB above the memory before the run, extra].
CASE = r'''
import ctypes, gc, json, os, sys, time
import numpy as np

args = json.loads(sys.argv[1])
N_FEATURES = 28


def synthetic(n_rows, seed):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n_rows, N_FEATURES))
    signal = x[:, 0] * x[:, 1] + np.sin(2.0 * x[:, 2]) + x[:, 3] - 0.5 * x[:, 4] ** 2 + 0.3 * x[:, 5:10].sum(axis=1)
    noisy = signal + 0.5 * rng.normal(size=n_rows)
    return x, (noisy > 0).astype(np.int64), noisy


def status_mib(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field):
                return int(line.split()[1]) / 1024.0
    return float("nan")


LIBC = ctypes.CDLL("libc.so.6")


def reset_peak():
    # Freed heap goes back to the system first, so that what a run allocates shows in the resident
    # set; then the high-water mark is set to the current resident set.
    gc.collect()
    LIBC.malloc_trim(0)
    with open("/proc/self/clear_refs", "w") as refs:
        refs.write("5")


def measure(run, repeat, keep=None):
    """[best wall s, best processor s, largest peak MiB above the start]; `keep` receives the last result."""
    best_wall = best_cpu = float("inf")
    peak = 0.0
    for _ in range(repeat):
        reset_peak()
        base = status_mib("VmRSS:")
        started, started_cpu = time.perf_counter(), time.process_time()
        result = run()
        best_wall = min(best_wall, time.perf_counter() - started)
        best_cpu = min(best_cpu, time.process_time() - started_cpu)
        peak = max(peak, status_mib("VmHWM:") - base)
        if keep is not None:
            keep[:] = [result]
        del result
    return [best_wall, best_cpu, peak]


def accepts(callable_, name):
    return name in (callable_.__doc__ or "").split("\n")[0]


tool, what, repeat = args["tool"], args["what"], args["repeat"]
rows, threads, canaries = args["rows"], args["threads"], args["canaries"]
x, labels, scores = synthetic(rows, 1)
out = {}
if tool == "veltrane":
    import veltrane

    def table(x, y, canaries, threads):
        if accepts(veltrane.Table, "physical_cores"):
            return veltrane.Table(x, y, canaries=canaries, physical_cores=threads)
        return veltrane.Table(x, y, canaries=canaries)

    if what == "e2e":
        x_test, y_test, _ = synthetic(200_000, 2)
        kept = []
        out["fit"] = measure(lambda: veltrane.train(x, labels, algorithm="dt", max_depth=8, canaries=canaries,
                                                    physical_cores=threads), repeat, kept)
        out["quality"] = float(np.mean(kept[0].predict(x_test) == y_test))
    elif what == "table":
        out["table"] = measure(lambda: table(x, labels, canaries, threads), repeat)
    elif what == "big":
        small = args["small_rows"]
        out["small"] = measure(lambda: table(x[:small], labels[:small], canaries, threads), repeat)
        out["big"] = measure(lambda: table(x, labels, canaries, threads), repeat)
    elif what == "train":
        task = args["task"]
        y = labels if task == "classification" else scores
        built = table(x, y, canaries, threads)
        for t in args["thread_list"]:
            out[str(t)] = measure(lambda: veltrane.train(built, task=task, max_depth=8, physical_cores=t), repeat)
    elif what == "predict":
        task = args["task"]
        y = labels if task == "classification" else scores
        model = veltrane.train(x, y, task=task, algorithm="dt", max_depth=8, canaries=0, physical_cores=threads)
        for n in args["predict_rows"]:
            part = np.ascontiguousarray(x[:n])
            model.predict(part[:1000])
            out[f"predict {n}"] = measure(lambda: model.predict(part), repeat)
            if task == "classification":
                out[f"predict_proba {n}"] = measure(lambda: model.predict_proba(part), repeat)
elif tool == "lightgbm":
    import lightgbm

    def params(task, t):
        # Column-wise histograms chosen up front: LightGBM would otherwise time both ways first.
        return dict(objective="binary" if task == "classification" else "regression", num_leaves=255,
                    max_depth=8, max_bin=127, learning_rate=1.0, num_threads=t, verbose=-1, min_data_in_leaf=1,
                    min_sum_hessian_in_leaf=0, force_col_wise=True, feature_pre_filter=False)

    if what == "e2e":
        x_test, y_test, _ = synthetic(200_000, 2)
        kept = []
        out["fit"] = measure(lambda: lightgbm.train(params("classification", threads),
                                                    lightgbm.Dataset(x, labels), num_boost_round=1), repeat, kept)
        out["quality"] = float(np.mean((kept[0].predict(x_test) > 0.5) == y_test))
    elif what == "table":
        out["table"] = measure(lambda: lightgbm.Dataset(x, labels, params=params("classification", threads))
                               .construct(), repeat)
    elif what == "big":
        small = args["small_rows"]
        p = params("classification", threads)
        out["small"] = measure(lambda: lightgbm.Dataset(x[:small], labels[:small], params=p).construct(), repeat)
        out["big"] = measure(lambda: lightgbm.Dataset(x, labels, params=p).construct(), repeat)
    elif what == "train":
        task = args["task"]
        y = labels if task == "classification" else scores
        built = lightgbm.Dataset(x, y, params=params(task, threads), free_raw_data=False).construct()
        for t in args["thread_list"]:
            p = params(task, t)
            out[str(t)] = measure(lambda: lightgbm.train(p, built, num_boost_round=1), repeat)
    elif what == "predict":
        task = args["task"]
        y = labels if task == "classification" else scores
        booster = lightgbm.train(params(task, threads), lightgbm.Dataset(x, y), num_boost_round=1)
        for n in args["predict_rows"]:
            part = np.ascontiguousarray(x[:n])
            booster.predict(part[:1000], num_threads=1)
            out[f"predict {n}"] = measure(lambda: booster.predict(part, num_threads=1), repeat)
elif tool == "xgboost":
    import xgboost

    def params(task, t):
        return dict(objective="binary:logistic" if task == "classification" else "reg:squarederror",
                    tree_method="hist", max_depth=8, max_bin=128, eta=1.0, nthread=t)

    if what == "e2e":
        x_test, y_test, _ = synthetic(200_000, 2)
        kept = []
        out["fit"] = measure(lambda: xgboost.train(params("classification", threads),
                                                   xgboost.QuantileDMatrix(x, labels, max_bin=128, nthread=threads),
                                                   num_boost_round=1), repeat, kept)
        out["quality"] = float(np.mean((kept[0].inplace_predict(x_test) > 0.5) == y_test))
    elif what == "table":
        out["table"] = measure(lambda: xgboost.QuantileDMatrix(x, labels, max_bin=128, nthread=threads), repeat)
    elif what == "train":
        task = args["task"]
        y = labels if task == "classification" else scores
        built = xgboost.QuantileDMatrix(x, y, max_bin=128, nthread=threads)
        for t in args["thread_list"]:
            p = params(task, t)
            out[str(t)] = measure(lambda: xgboost.train(p, built, num_boost_round=1), repeat)
    elif what == "predict":
        task = args["task"]
        y = labels if task == "classification" else scores
        booster = xgboost.train(params(task, threads), xgboost.QuantileDMatrix(x, y, max_bin=128, nthread=threads),
                                num_boost_round=1)
        booster.set_param({"nthread": 1})
        for n in args["predict_rows"]:
            part = np.ascontiguousarray(x[:n])
            booster.inplace_predict(part[:1000])
            out[f"predict {n}"] = measure(lambda: booster.inplace_predict(part), repeat)
elif tool == "sklearn":
    from sklearn.tree import DecisionTreeClassifier

    if what == "e2e":
        x_test, y_test, _ = synthetic(200_000, 2)
        kept = []
        out["fit"] = measure(lambda: DecisionTreeClassifier(max_depth=8, random_state=0).fit(x, labels), repeat, kept)
        out["quality"] = float(np.mean(kept[0].predict(x_test) == y_test))
print(json.dumps({"input_mib": x.nbytes / 2**20, "figures": out}))
'''

PEERS = (("lightgbm", "lightgbm"), ("xgboost", "xgboost"), ("sklearn", "scikit-learn"))
NAMES = {"before": "veltrane before", "veltrane": "veltrane", "lightgbm": "LightGBM", "xgboost": "XGBoost",
         "sklearn": "scikit-learn"}


def ensure_peers():
    missing = []
    for module, package in PEERS:
        try:
            __import__(module)
        except ImportError:
            missing.append(package)
    if missing:
        print(f"installing {' '.join(missing)} with pip", flush=True)
        subprocess.run([sys.executable, "-m", "pip", "install", "-q", *missing], check=False)


def seconds(figure):
    return "-" if figure is None else f"{figure[0]:.3f} s ({figure[1]:.2f})"


def mebibytes(figure):
    return "-" if figure is None else f"+{figure[2]:.0f} MiB"


def ratio(mine, theirs, index=0):
    """mine / theirs by the figure at `index`; for times (index 0) the processor times' ratio too."""
    if mine is None or theirs is None or theirs[index] <= 0:
        return "-"
    text = f"{mine[index] / theirs[index]:.2f}x"
    if index == 0 and len(mine) > 1 and len(theirs) > 1 and theirs[1] > 0:
        text += f" ({mine[1] / theirs[1]:.2f})"
    return text


def plural(count, noun):
    return f"{count} {noun}{'' if count == 1 else 's'}"


class Bench:
    """Runs the cases, each in a fresh interpreter, and prints the rows."""

    def __init__(self, args, peers, workdir):
        self.args = args
        self.peers = peers
        self.workdir = workdir
        self.environment = dict(os.environ)
        self.own = [("veltrane", sys.executable)] + ([("before", args.before)] if args.before else [])
        self.columns = (["before"] if args.before else []) + ["veltrane", "lightgbm", "xgboost"]

    def case(self, tool, what, rows, threads, canaries=0, python=sys.executable, **extra):
        """The case's output, or {"error": text}."""
        arguments = dict(tool=tool, what=what, rows=rows, threads=threads, canaries=canaries, repeat=self.args.repeat,
                         **extra)
        # Started from an empty folder, so that no source tree beside the script shadows the
        # installed package.
        done = subprocess.run([python, "-c", CASE, json.dumps(arguments)], capture_output=True, text=True,
                              cwd=self.workdir, env=self.environment)
        lines = done.stdout.strip().splitlines()
        if done.returncode != 0 or not lines:
            text = done.stderr.strip().splitlines()
            result = {"error": text[-1] if text else f"exit status {done.returncode}"}
            print(f"    {tool} {what} at {rows} rows, {threads} threads: {result['error']}", flush=True)
            return result
        return json.loads(lines[-1])

    def veltrane(self, what, rows, threads, canaries=0, **extra):
        """{"veltrane": result, "before": result} (the latter with --before), the same case in each."""
        return {name: self.case("veltrane", what, rows, threads, canaries, python, **extra) for name, python in self.own}

    def others(self, what, rows, threads, **extra):
        return {tool: self.case(tool, what, rows, threads, **extra) for tool in self.peers}

    def header(self, title):
        print(f"\n== {title}")
        ratios = ["vs LightGBM"] + (["before vs LightGBM"] if self.args.before else [])
        self.line("stage", [NAMES[c] for c in self.columns], ratios)

    def line(self, stage, cells, ratios=()):
        print(f"{stage:<44}" + "".join(f"{cell:>22}" for cell in cells) + "".join(f"{r:>20}" for r in ratios),
              flush=True)

    def show(self, stage, figures, form=seconds, index=0, reference=None):
        """One row: `figures` maps a column to its figure (a column left out stays blank); the
        ratios are veltrane's figures over `reference` (by default LightGBM's in the row)."""
        reference = figures.get("lightgbm") if reference is None else reference
        cells = [form(figures[c]) if c in figures else "" for c in self.columns]
        ratios = [ratio(figures.get("veltrane"), reference, index)]
        if self.args.before:
            ratios.append(ratio(figures.get("before"), reference, index))
        self.line(stage, cells, ratios)


def figure(result, name):
    """The named figure, or None where the case failed or was not run (no peers)."""
    return result.get("figures", {}).get(name)


def figures(results, name):
    return {tool: figure(result, name) for tool, result in results.items()}


def section_e2e(bench, args):
    bench.header("end to end from NumPy: one classification tree of depth 8; peak of the fit above the loaded "
                 "input; accuracy on 200k held-out rows")
    for threads in args.threads:
        runs = {c: bench.veltrane("e2e", args.rows, threads, c) for c in (0, 2)}
        peers = bench.others("e2e", args.rows, threads)
        if args.sklearn and threads == args.threads[0]:
            peers["sklearn"] = bench.case("sklearn", "e2e", args.rows, 1)
        lightgbm = figure(peers.get("lightgbm", {}), "fit")
        for c in (0, 2):
            shown = figures(runs[c], "fit") | (figures(peers, "fit") if c == 0 else {})
            bench.show(f"end to end, canaries {c}, {plural(threads, 'thread')}", shown, reference=lightgbm)
        for c in (0, 2):
            shown = figures(runs[c], "fit") | (figures(peers, "fit") if c == 0 else {})
            bench.show(f"  peak memory, canaries {c}", shown, mebibytes, 2, lightgbm)
        input_mib = next((r["input_mib"] for r in runs[0].values() if "input_mib" in r), None)
        if input_mib:
            over = {tool: [0, 0, f[2] / input_mib] if f else None for tool, f in figures(runs[0], "fit").items()}
            bench.show(f"  peak over the input ({input_mib:.0f} MiB), c 0", over,
                       lambda f: "-" if f is None else f"{f[2]:.2f}x", 2, [0, 0, 0])
        for c in (0, 2):
            quality = figures(runs[c], "quality") | (figures(peers, "quality") if c == 0 else {})
            quality = {tool: None if q is None else [q] for tool, q in quality.items()}
            bench.show(f"  accuracy, canaries {c}", quality, lambda q: "-" if q is None else f"{q[0]:.4f}",
                       reference=[figure(peers.get("lightgbm", {}), "quality") or 0.0])
        if "sklearn" in peers:
            bench.line(f"  scikit-learn's tree, one thread: {seconds(figure(peers['sklearn'], 'fit'))}, accuracy "
                       f"{figure(peers['sklearn'], 'quality') or float('nan'):.4f}", [])


def section_table(bench, args):
    import veltrane

    bench.header("binned table from NumPy (veltrane's Table, canaries 0 / 2)")
    if "physical_cores" not in (veltrane.Table.__doc__ or "").split("\n")[0]:
        print("   veltrane's Table takes no thread count: it builds as it always does, whatever the line says")
    for threads in args.threads:
        runs = {c: bench.veltrane("table", args.rows, threads, c) for c in (0, 2)}
        peers = bench.others("table", args.rows, threads)
        lightgbm = figure(peers.get("lightgbm", {}), "table")
        for c in (0, 2):
            shown = figures(runs[c], "table") | (figures(peers, "table") if c == 0 else {})
            bench.show(f"table, canaries {c}, {plural(threads, 'thread')}", shown, reference=lightgbm)
        shown = figures(runs[0], "table") | figures(peers, "table")
        bench.show("  peak memory, canaries 0", shown, mebibytes, 2)


def section_train(bench, args):
    bench.header(f"training on the built table (canaries {args.train_canaries}), one tree of depth 8")
    build_threads = max(args.train_threads)
    for task in ("classification", "regression"):
        runs = bench.veltrane("train", args.rows, build_threads, args.train_canaries, task=task,
                              thread_list=args.train_threads)
        runs |= bench.others("train", args.rows, build_threads, task=task, thread_list=args.train_threads)
        for threads in args.train_threads:
            bench.show(f"train {task}, {plural(threads, 'thread')}", figures(runs, str(threads)))


def section_big(bench, args):
    threads = max(args.threads)
    bench.header(f"table building at {args.big_rows:,} rows and at {args.rows:,} rows, {threads} threads, canaries 0")
    runs = bench.veltrane("big", args.big_rows, threads, 0, small_rows=args.rows)
    if "lightgbm" in bench.peers:
        runs["lightgbm"] = bench.case("lightgbm", "big", args.big_rows, threads, small_rows=args.rows)
    big, small = figures(runs, "big"), figures(runs, "small")
    bench.show(f"table, {args.big_rows:,} rows", big)
    bench.show(f"table, {args.rows:,} rows", small)
    growth = {tool: [big[tool][0] / small[tool][0], big[tool][1] / small[tool][1], 0] if big[tool] and small[tool]
              else None for tool in big}
    bench.show(f"  growth from {args.rows:,} rows", growth,
               lambda f: "-" if f is None else f"{f[0]:.2f}x ({f[1]:.2f})")


def section_predict(bench, args):
    bench.header(f"predict on the calling thread, a depth-8 tree trained on {args.rows:,} rows (canaries 0): "
                 "processor ns/row (wall), extra memory with the output")
    def nanoseconds(n):
        return lambda f: "-" if f is None else f"{f[1] * 1e9 / n:.0f} ns ({f[0] * 1e9 / n:.0f})"

    for task in ("classification", "regression"):
        runs = bench.veltrane("predict", args.rows, 4, task=task, predict_rows=args.predict_rows)
        peers = bench.others("predict", args.rows, 4, task=task, predict_rows=args.predict_rows)
        for n in args.predict_rows:
            theirs = figures(peers, f"predict {n}")
            for method in ("predict", "predict_proba") if task == "classification" else ("predict",):
                shown = figures(runs, f"{method} {n}") | theirs
                bench.show(f"{method} {task}, {n:,} rows", shown, nanoseconds(n), 1)
                output = 8 * n * (2 if method == "predict_proba" else 1) / 2**20
                bench.show(f"  extra memory (output {output:.1f} MiB)", shown, mebibytes, 2)


SECTIONS = {"e2e": section_e2e, "table": section_table, "train": section_train, "big": section_big,
            "predict": section_predict}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rows", type=int, default=1_000_000)
    cores = peer_settings.core_count()
    parser.add_argument("--threads", default=",".join(map(str, sorted({min(4, cores), cores}))),
                        help="thread counts of the end-to-end, table and big stages (default: 4 and every core "
                             "the run may use)")
    parser.add_argument("--train-threads", default=",".join(map(str, sorted({1, min(4, cores), cores}))))
    parser.add_argument("--train-canaries", type=int, default=0)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--sections", default=",".join(SECTIONS))
    parser.add_argument("--predict-rows", default="200000,1000000")
    parser.add_argument("--big-rows", type=int, default=4_000_000)
    parser.add_argument("--before", metavar="PYTHON",
                        help="an interpreter with another veltrane installed, measured beside this one case by case")
    parser.add_argument("--no-peers", action="store_true")
    parser.add_argument("--sklearn", action="store_true", help="also scikit-learn's tree, end to end, one thread")
    peer_settings.add_arguments(parser)
    args = parser.parse_args()
    print(peer_settings.describe(), flush=True)
    args.threads = [int(t) for t in args.threads.split(",")]
    args.train_threads = [int(t) for t in args.train_threads.split(",")]
    args.predict_rows = [min(int(n), args.rows) for n in args.predict_rows.split(",")]
    sections = args.sections.split(",")
    unknown = [s for s in sections if s not in SECTIONS]
    if unknown:
        parser.error(f"unknown sections {unknown}; choose among {','.join(SECTIONS)}")

    peers = []
    if not args.no_peers:
        ensure_peers()
        for module in ("lightgbm", "xgboost"):
            try:
                __import__(module)
                peers.append(module)
            except ImportError:
                print(f"{module}: not importable, left out")
    args.sklearn = args.sklearn and not args.no_peers

    import numpy
    import veltrane

    versions = [f"veltrane from {os.path.dirname(veltrane.__file__)}", f"numpy {numpy.__version__}"]
    for module in peers:
        versions.append(f"{module} {__import__(module).__version__}")
    if args.before:
        versions.append(f"veltrane before: {args.before}")
    print(f"{args.rows:,} x 28 float64 rows; best of {args.repeat}; wall seconds (processor seconds of every "
          f"thread); {peer_settings.core_count()} of {os.cpu_count()} processors, load average "
          f"{' '.join(f'{v:.1f}' for v in os.getloadavg())}")
    print("; ".join(versions))
    started = time.perf_counter()
    with tempfile.TemporaryDirectory() as workdir:
        bench = Bench(args, peers, workdir)
        for section in sections:
            SECTIONS[section](bench, args)
    print(f"\n{time.perf_counter() - started:.0f} s in all; load average now "
          f"{' '.join(f'{v:.1f}' for v in os.getloadavg())}")


if __name__ == "__main__":
    main()
