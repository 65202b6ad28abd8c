"""Building the binned table from NumPy, the fit that starts from it, and the fit's peak memory:
one depth-8 classification tree on N x 28 float64 rows, beside LightGBM (Dataset construction,
127 bins; one round, 255 leaves, depth 8) and XGBoost (QuantileDMatrix, 128 bins; one round,
depth 8), in one run on the same data.

    python bench/bench_table_build.py [--rows N] [--threads 4,8] [--canaries 0,2] [--repeat R]
                                      [--scale] [--memory] [--no-peers]

Times are the best of R runs, wall and processor seconds. "table" is `veltrane.Table(x, y)` (built
on every physical core, whatever --threads says), "fit" is `veltrane.train(x, y, ...)` end to end
at the thread count, "on table" is the same training on a table built beforehand, so "fit" minus
"on table" is what reading NumPy and building the table cost at that thread count.
"veltrane at 0.8x" means veltrane's wall time is 0.8 times the peer's.
--scale repeats the fit at 4 times the rows, to show whether time grows linearly with rows.
--memory measures, in a fresh process each, the peak resident memory of one fit above the memory
held once the input array is loaded (the peak is reset after loading, so only the fit counts).
Peers that cannot be imported are skipped (`pip install lightgbm xgboost`); the OpenMP peers wait
passively, so that a shared machine does not turn their spinning threads against them.
"""

import argparse
import json
import os
import subprocess
import sys
import time

os.environ.setdefault("OMP_WAIT_POLICY", "PASSIVE")

import numpy as np

N_FEATURES = 28


def synthetic(n_rows, seed=7):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n_rows, N_FEATURES))
    signal = (x[:, 0] * x[:, 1] + np.sin(2.0 * x[:, 2]) + x[:, 3] - 0.5 * x[:, 4] ** 2 + 0.3 * x[:, 5:10].sum(axis=1))
    y = (signal + 0.5 * rng.normal(size=n_rows) > 0).astype(np.int64)
    return x, y


def best(run, repeat):
    """Best wall and best processor seconds of `repeat` runs."""
    wall, cpu = float("inf"), float("inf")
    for _ in range(repeat):
        w0, c0 = time.perf_counter(), time.process_time()
        run()
        wall = min(wall, time.perf_counter() - w0)
        cpu = min(cpu, time.process_time() - c0)
    return wall, cpu


def lightgbm_params(threads):
    return dict(objective="binary", num_leaves=255, max_depth=8, max_bin=127, num_threads=threads, verbose=-1,
                min_data_in_leaf=1, min_sum_hessian_in_leaf=0, force_col_wise=True)


def fits(threads, canaries):
    """name -> (build the dataset only, fit end to end), for every importable library."""
    import veltrane

    out = {
        "veltrane": (lambda x, y: veltrane.Table(x, y, canaries=canaries),
                     lambda x, y: veltrane.train(x, y, algorithm="dt", max_depth=8, canaries=canaries,
                                                 physical_cores=threads)),
    }
    try:
        import lightgbm as lgb

        def lgb_data(x, y):
            return lgb.Dataset(x, y, params=dict(max_bin=127, verbose=-1, min_data_in_leaf=1, num_threads=threads,
                                                 feature_pre_filter=False)).construct()

        out["LightGBM"] = (lgb_data, lambda x, y: lgb.train(lightgbm_params(threads), lgb_data(x, y),
                                                            num_boost_round=1))
    except ImportError:
        pass
    try:
        import xgboost as xgb

        def xgb_data(x, y):
            return xgb.QuantileDMatrix(x, y, max_bin=128, nthread=threads)

        out["XGBoost"] = (xgb_data, lambda x, y: xgb.train(dict(objective="binary:logistic", tree_method="hist",
                                                                max_depth=8, max_bin=128, nthread=threads,
                                                                verbosity=0), xgb_data(x, y), num_boost_round=1))
    except ImportError:
        pass
    return out


def rss_kib(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def child(args):
    """One fit in this fresh process; prints its peak above the loaded input as JSON."""
    x, y = synthetic(args.rows)
    library = fits(args.child_threads, args.child_canaries)[args.child]
    library[0](x[:1000], y[:1000])  # loads the library's code before the baseline is taken
    loaded = rss_kib("VmRSS")
    with open("/proc/self/clear_refs", "w") as clear:
        clear.write("5")  # resets VmHWM to the current resident size
    library[1](x, y)
    print(json.dumps({"loaded": loaded, "peak": rss_kib("VmHWM"), "input": x.nbytes // 1024}))


def peak_above_input(name, rows, threads, canaries):
    command = [sys.executable, __file__, "--rows", str(rows), "--child", name, "--child-threads", str(threads),
               "--child-canaries", str(canaries)]
    done = subprocess.run(command, capture_output=True, text=True, check=True)
    figures = json.loads(done.stdout.strip().splitlines()[-1])
    return (figures["peak"] - figures["loaded"]) / 1024, figures["input"] / 1024


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--threads", default="4,8")
    parser.add_argument("--canaries", default="0,2")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--scale", action="store_true")
    parser.add_argument("--memory", action="store_true")
    parser.add_argument("--no-peers", action="store_true")
    parser.add_argument("--child", help=argparse.SUPPRESS)
    parser.add_argument("--child-threads", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--child-canaries", type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(args)
        return

    import veltrane

    thread_counts = [int(t) for t in args.threads.split(",")]
    canary_counts = [int(c) for c in args.canaries.split(",")]
    x, y = synthetic(args.rows)
    print(f"{args.rows:,} x {N_FEATURES} float64 rows ({x.nbytes / 2**20:.0f} MiB), best of {args.repeat}; "
          "wall s / processor s")
    for canaries in canary_counts:
        wall, cpu = best(lambda: veltrane.Table(x, y, canaries=canaries), args.repeat)
        print(f"canaries {canaries}: veltrane.Table(x, y) {wall:6.3f} / {cpu:6.3f}", flush=True)
    for threads in thread_counts:
        for canaries in canary_counts:
            libraries = fits(threads, canaries)
            if args.no_peers:
                libraries = {"veltrane": libraries["veltrane"]}
            table = veltrane.Table(x, y, canaries=canaries)
            on_table = best(lambda: veltrane.train(table, algorithm="dt", max_depth=8, physical_cores=threads),
                            args.repeat)
            line = f"threads {threads} canaries {canaries}: fit"
            own = None
            for name, (_, fit) in libraries.items():
                wall, cpu = best(lambda: fit(x, y), args.repeat)
                own = wall if own is None else own
                line += f"  {name} {wall:6.3f} / {cpu:6.3f}" + ("" if name == "veltrane" else f" (veltrane at {own / wall:4.2f}x)")
            line += f"  | veltrane on table {on_table[0]:6.3f} / {on_table[1]:6.3f}"
            print(line, flush=True)
            if canaries == canary_counts[0]:
                peers = "  ".join(f"{name} {best(lambda: build(x, y), args.repeat)[0]:6.3f}"
                                  for name, (build, _) in libraries.items() if name != "veltrane")
                if peers:
                    print(f"threads {threads}: dataset construction  {peers}", flush=True)
    if args.scale:
        big_x, big_y = synthetic(4 * args.rows)
        for threads in thread_counts:
            fit = fits(threads, 0)["veltrane"][1]
            small = best(lambda: fit(x, y), args.repeat)[0]
            large = best(lambda: fit(big_x, big_y), max(1, args.repeat - 1))[0]
            print(f"threads {threads} canaries 0: fit {args.rows:,} rows {small:6.3f} s, {4 * args.rows:,} rows "
                  f"{large:6.3f} s (x{large / small:.1f} for x4 rows)", flush=True)
        del big_x, big_y
    if args.memory:
        names = ["veltrane"] if args.no_peers else list(fits(1, 0))
        for threads in thread_counts:
            for canaries in canary_counts:
                line = f"threads {threads} canaries {canaries}: peak above the loaded input"
                for name in names:
                    if name != "veltrane" and canaries != canary_counts[0]:
                        continue
                    above, size = peak_above_input(name, args.rows, threads, canaries)
                    line += f"  {name} +{above:.0f} MiB ({above / size:.2f}x the array)"
                print(line, flush=True)


if __name__ == "__main__":
    main()
