"""One depth-8 tree on 1M x 28 float64 rows from NumPy, stage by stage, beside LightGBM and XGBoost.

    python bench/bench_first_half.py [--rows N] [--threads 4,8] [--train-threads 1,4,8] [--repeat R]
                                     [--sections e2e,table,train,big,predict] [--predict-rows 200000,1000000]
                                     [--big-rows N] [--no-peers] [--sklearn]

Prints one line per stage and thread count, as soon as it is measured:

- e2e: one classification tree end to end from NumPy (canaries 0 and the default 2), with the
  accuracy on held-out rows and the peak memory of the fit above the loaded input;
- table: the binned table from NumPy (veltrane's `Table`, canaries 0 and 2; LightGBM's
  `Dataset(...).construct()`; XGBoost's `QuantileDMatrix`);
- train: training on the table already built, classification and regression, at each of
  --train-threads;
- big: table building at --big-rows rows (default 4M) and at --rows, 8 threads, and the ratio;
- predict: `Model.predict` (and `predict_proba`) of a depth-8 tree trained on --rows rows, on one
  thread, over each of --predict-rows rows: processor ns per row and the memory taken above the
  input and the model (the output included).

LightGBM grows 255 leaves of depth 8 from 127 bins in one round, XGBoost's hist method depth 8 from
128 bins in one round; veltrane's automatic binning gives this data 128 bins. Every case runs in a
fresh interpreter, so a peak of resident memory is that case's own (the kernel's high-water mark,
reset before each run). Times are the best of R runs, wall seconds with the processor seconds of
every thread in parentheses; the machine's load shows in the gap between them. The last column is
veltrane's figure over LightGBM's (below 1: veltrane is faster or smaller).

LightGBM, XGBoost and scikit-learn are installed into the running interpreter with pip when
missing. Being OpenMP programs, they wait passively for work (OMP_WAIT_POLICY=PASSIVE): spinning
threads collapse on a machine shared with other jobs. veltrane's `Table` builds on every physical
core; where it takes a thread count it is given the stage's.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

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
        return dict(objective="binary" if task == "classification" else "regression", num_leaves=255,
                    max_depth=8, max_bin=127, learning_rate=1.0, num_threads=t, verbose=-1)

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
COLUMNS = ("veltrane", "LightGBM", "XGBoost")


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


class Runner:
    def __init__(self, repeat, workdir):
        self.repeat = repeat
        self.workdir = workdir
        self.environment = dict(os.environ, OMP_WAIT_POLICY="PASSIVE")

    def case(self, tool, what, rows, threads, canaries=0, **extra):
        """The case's output, or {"error": text}."""
        arguments = dict(tool=tool, what=what, rows=rows, threads=threads, canaries=canaries, repeat=self.repeat,
                         **extra)
        # Started from an empty folder, so that no source tree beside the script shadows the
        # installed package.
        done = subprocess.run([sys.executable, "-c", CASE, json.dumps(arguments)], capture_output=True, text=True,
                              cwd=self.workdir, env=self.environment)
        lines = done.stdout.strip().splitlines()
        if done.returncode != 0 or not lines:
            text = done.stderr.strip().splitlines()
            return {"error": text[-1] if text else f"exit status {done.returncode}"}
        return json.loads(lines[-1])


def seconds(figure):
    if figure is None:
        return "-"
    return f"{figure[0]:.3f} s ({figure[1]:.2f})"


def mebibytes(figure):
    return "-" if figure is None else f"+{figure[2]:.0f} MiB"


def ratio(mine, theirs, index=0):
    if mine is None or theirs is None or theirs[index] <= 0:
        return "-"
    return f"{mine[index] / theirs[index]:.2f}x"


def plural(count, noun):
    return f"{count} {noun}{'' if count == 1 else 's'}"


def row(stage, cells, last=""):
    print(f"{stage:<46}" + "".join(f"{cell:>22}" for cell in cells) + f"{last:>12}", flush=True)


def figure_of(result, name):
    if "error" in result:
        print(f"    error: {result['error']}", flush=True)
        return None
    return result["figures"].get(name)


def section_e2e(run, args, peers):
    print("\n== end to end from NumPy: one classification tree of depth 8 (accuracy on 200k held-out rows)")
    row("stage", (*COLUMNS, "sklearn") if args.sklearn else COLUMNS, "vs LightGBM")
    memory = []
    for threads in args.threads:
        results = {}
        for canaries in (0, 2):
            results[f"veltrane c{canaries}"] = run.case("veltrane", "e2e", args.rows, threads, canaries)
        for tool in peers:
            results[tool] = run.case(tool, "e2e", args.rows, threads)
        if args.sklearn and threads == args.threads[0]:
            results["sklearn"] = run.case("sklearn", "e2e", args.rows, 1)
        figures = {name: figure_of(result, "fit") for name, result in results.items()}
        quality = {name: result.get("figures", {}).get("quality") for name, result in results.items()}
        lightgbm = figures.get("lightgbm")
        for canaries in (0, 2):
            mine = f"veltrane c{canaries}"
            cells = [seconds(figures[mine]), seconds(lightgbm) if canaries == 0 else "",
                     seconds(figures.get("xgboost")) if canaries == 0 else ""]
            if args.sklearn:
                cells.append(seconds(figures.get("sklearn")) if canaries == 0 and "sklearn" in figures else "")
            row(f"end to end, canaries {canaries}, {plural(threads, 'thread')}", cells, ratio(figures[mine], lightgbm))
        accuracy = [f"{quality[name]:.4f}" if quality.get(name) is not None else "-"
                    for name in ("veltrane c0", "lightgbm", "xgboost")]
        if args.sklearn:
            accuracy.append(f"{quality['sklearn']:.4f}" if quality.get("sklearn") is not None else "")
        shown = quality.get("veltrane c2")
        row(f"  accuracy, canaries 0 (canaries 2: {'-' if shown is None else f'{shown:.4f}'})", accuracy)
        input_mib = next((r["input_mib"] for r in results.values() if "input_mib" in r), float("nan"))
        memory.append((threads, figures, input_mib))
    for threads, figures, input_mib in memory:
        for canaries in (0, 2):
            mine = figures[f"veltrane c{canaries}"]
            cells = [mebibytes(mine), mebibytes(figures.get("lightgbm")) if canaries == 0 else "",
                     mebibytes(figures.get("xgboost")) if canaries == 0 else ""]
            over_input = f"{mine[2] / input_mib:.2f}x input" if mine is not None else "-"
            row(f"peak of the fit, canaries {canaries}, {plural(threads, 'thread')}", cells,
                ratio(figures[f"veltrane c{canaries}"], figures.get("lightgbm"), 2))
            print(f"{'':46}{'(' + over_input + f' of {input_mib:.0f} MiB)':>22}", flush=True)


def section_table(run, args, peers):
    import veltrane

    print("\n== binned table from NumPy (veltrane's Table: canaries 0 / 2)")
    if "physical_cores" not in (veltrane.Table.__doc__ or "").split("\n")[0]:
        print("   veltrane's Table takes no thread count: whatever the line says, it builds as it always does")
    row("stage", COLUMNS, "vs LightGBM")
    for threads in args.threads:
        mine = {c: figure_of(run.case("veltrane", "table", args.rows, threads, c), "table") for c in (0, 2)}
        theirs = {tool: figure_of(run.case(tool, "table", args.rows, threads), "table") for tool in peers}
        for canaries in (0, 2):
            cells = [seconds(mine[canaries]), seconds(theirs.get("lightgbm")) if canaries == 0 else "",
                     seconds(theirs.get("xgboost")) if canaries == 0 else ""]
            row(f"table, canaries {canaries}, {plural(threads, 'thread')}", cells, ratio(mine[canaries], theirs.get("lightgbm")))
        print(f"{'':46}{'memory: ' + mebibytes(mine[0]):>22}{mebibytes(theirs.get('lightgbm')):>22}"
              f"{mebibytes(theirs.get('xgboost')):>22}", flush=True)


def section_train(run, args, peers):
    print(f"\n== training on the built table (canaries {args.train_canaries}), one tree of depth 8")
    row("stage", COLUMNS, "vs LightGBM")
    build_threads = max(args.train_threads)
    for task in ("classification", "regression"):
        results = {"veltrane": run.case("veltrane", "train", args.rows, build_threads, args.train_canaries, task=task,
                                        thread_list=args.train_threads)}
        for tool in peers:
            if tool != "sklearn":
                results[tool] = run.case(tool, "train", args.rows, build_threads, task=task,
                                         thread_list=args.train_threads)
        for threads in args.train_threads:
            figures = {name: figure_of(result, str(threads)) for name, result in results.items()}
            row(f"train {task}, {plural(threads, 'thread')}",
                [seconds(figures.get(name)) for name in ("veltrane", "lightgbm", "xgboost")],
                ratio(figures["veltrane"], figures.get("lightgbm")))


def section_big(run, args, peers):
    threads = 8
    print(f"\n== table building at {args.big_rows:,} rows and at {args.rows:,} rows, {threads} threads, canaries 0")
    row("stage", COLUMNS[:2], "vs LightGBM")
    results = {"veltrane": run.case("veltrane", "big", args.big_rows, threads, 0, small_rows=args.rows)}
    if "lightgbm" in peers:
        results["lightgbm"] = run.case("lightgbm", "big", args.big_rows, threads, small_rows=args.rows)
    big = {name: figure_of(result, "big") for name, result in results.items()}
    small = {name: figure_of(result, "small") for name, result in results.items()}
    row(f"table, {args.big_rows:,} rows", [seconds(big.get("veltrane")), seconds(big.get("lightgbm"))],
        ratio(big.get("veltrane"), big.get("lightgbm")))
    row(f"table, {args.rows:,} rows", [seconds(small.get("veltrane")), seconds(small.get("lightgbm"))],
        ratio(small.get("veltrane"), small.get("lightgbm")))
    row(f"  growth from {args.rows:,} rows (wall)",
        [ratio(big.get(name), small.get(name)) for name in ("veltrane", "lightgbm")])


def section_predict(run, args, peers):
    print(f"\n== predict on the calling thread: a depth-8 tree trained on {args.rows:,} rows (canaries 0); "
          "processor ns/row (wall), extra memory (the output included)")
    row("stage", COLUMNS, "vs LightGBM")
    for task in ("classification", "regression"):
        results = {"veltrane": run.case("veltrane", "predict", args.rows, 4, task=task,
                                        predict_rows=args.predict_rows)}
        for tool in peers:
            if tool != "sklearn":
                results[tool] = run.case(tool, "predict", args.rows, 4, task=task, predict_rows=args.predict_rows)
        for n in args.predict_rows:
            names = [f"predict {n}"] + ([f"predict_proba {n}"] if task == "classification" else [])
            lightgbm = figure_of(results.get("lightgbm", {"figures": {}}), f"predict {n}")
            for name in names:
                figures = [figure_of(results["veltrane"], name), lightgbm,
                           figure_of(results.get("xgboost", {"figures": {}}), f"predict {n}")]
                cells = [f"{f[1] * 1e9 / n:.0f} ns ({f[0] * 1e9 / n:.0f})" if f is not None else "-" for f in figures]
                row(f"{name.split()[0]} {task}, {n:,} rows", cells, ratio(figures[0], lightgbm, 1))
                output = 8 * n * (2 if name.startswith("predict_proba") else 1) / 2**20
                memory = [mebibytes(f) for f in figures]
                print(f"{'  extra memory (output ' + f'{output:.1f} MiB)':<46}" + "".join(f"{m:>22}" for m in memory),
                      flush=True)


SECTIONS = {"e2e": section_e2e, "table": section_table, "train": section_train, "big": section_big,
            "predict": section_predict}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--threads", default="4,8", help="thread counts of the end-to-end and table stages")
    parser.add_argument("--train-threads", default="1,4,8")
    parser.add_argument("--train-canaries", type=int, default=0)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--sections", default=",".join(SECTIONS))
    parser.add_argument("--predict-rows", default="200000,1000000")
    parser.add_argument("--big-rows", type=int, default=4_000_000)
    parser.add_argument("--no-peers", action="store_true")
    parser.add_argument("--sklearn", action="store_true", help="also scikit-learn's tree, end to end, one thread")
    args = parser.parse_args()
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
    print(f"{args.rows:,} x 28 float64 rows; best of {args.repeat}; {os.cpu_count()} processors, "
          f"load average {' '.join(f'{v:.1f}' for v in os.getloadavg())}")
    print("; ".join(versions))
    started = time.perf_counter()
    with tempfile.TemporaryDirectory() as workdir:
        run = Runner(args.repeat, workdir)
        for section in sections:
            SECTIONS[section](run, args, peers)
    print(f"\n{time.perf_counter() - started:.0f} s in all; load average now "
          f"{' '.join(f'{v:.1f}' for v in os.getloadavg())}")


if __name__ == "__main__":
    main()
