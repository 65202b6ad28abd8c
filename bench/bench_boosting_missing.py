"""Held-out accuracy of boosting on rows with missing values, beside LightGBM at its defaults.

Rows of 8 standard normal columns, y = x0 + 0.5 x1 + x2 x3 + 0.5 noise for regression and
y + noise > 0 for classification; each cell of every column is missing at random at the given
rates, in the training rows and in the held-out rows alike. For each seed and rate the script
prints held-out R^2 (regression) or accuracy (classification) of:

- veltrane with `canaries=0, max_features="all"` (every row and column offered to each split);
- veltrane at its defaults;
- LightGBM at its defaults (`LGBMRegressor()`, `LGBMClassifier()`, `verbose=-1`);
- LightGBM set as veltrane's boosting defaults are ("lightgbm matched", `MATCHED` below: 100
  rounds at rate 0.1, depth 8 with up to 256 leaves, a row and a hessian of 0.001 per leaf, L2 1,
  128 bins, one-side sampling keeping the top 20% of gradients and 10% of the rest), which tells
  the missing-value handling apart from the settings that size and sample the stages;
- both again without gradient sampling ("unsampled": veltrane with `top_gradient_fraction=1.0,
  other_gradient_fraction=0.0`, LightGBM matched without "goss"), where what is left to differ
  is the bin bounds and the handling of missing values. With sampling the two still differ a
  little: LightGBM samples nothing in its first 1/learning_rate rounds and draws 10% of all the
  rows, veltrane samples from the first stage and draws 10% of the rows below the top;

and, once per rate, veltrane's `canaries=0, max_features="all"` model scored on held-out rows
without any missing value, beside LightGBM's. `--baseline-python PATH` also runs the veltrane
columns with another interpreter (a build of an earlier veltrane) in a child process and prints
them beside. Nothing is asserted.

    python bench/bench_boosting_missing.py [--rows 20000] [--test-rows 20000] [--rates 0.1 0.3]
        [--seeds 0 1 2] [--baseline-python PATH] [--cores 0-3]
"""

import argparse
import json
import subprocess
import sys

import peer_settings  # noqa: E402

peer_settings.apply()  # before any peer loads its OpenMP runtime

import numpy as np  # noqa: E402

FEATURES = 8
TASKS = ("regression", "classification")
# LightGBM's options for veltrane's "gbm" defaults (min_samples_leaf 1 and a summed hessian of 0.001
# per side, L2 regularization 1, quantile bins of at most 128, gradient fractions 0.2 and 0.1).
MATCHED = dict(n_estimators=100, learning_rate=0.1, max_depth=8, num_leaves=256, min_child_samples=1,
               min_child_weight=1e-3, reg_lambda=1.0, max_bin=128, data_sample_strategy="goss", top_rate=0.2,
               other_rate=0.1)
UNSAMPLED = {"top_gradient_fraction": 1.0, "other_gradient_fraction": 0.0}


def make_rows(rows, rate, seed):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(rows, FEATURES))
    signal = x[:, 0] + 0.5 * x[:, 1] + x[:, 2] * x[:, 3]
    values = signal + 0.5 * rng.normal(size=rows)
    classes = (values + 0.5 * rng.normal(size=rows) > 0).astype(np.int64)
    holes = x.copy()
    holes[rng.random(size=x.shape) < rate] = np.nan
    return holes, x, values, classes


def datasets(args, rate, seed):
    train = make_rows(args.rows, rate, 1000 * seed + 1)
    test = make_rows(args.test_rows, rate, 1000 * seed + 2)
    return train, test


def score(task, truth, predicted):
    if task == "regression":
        return 1.0 - np.sum((predicted - truth) ** 2) / np.sum((truth - truth.mean()) ** 2)
    return float(np.mean(predicted == truth))


def target(task, rows):
    _, _, values, classes = rows
    return values if task == "regression" else classes


def veltrane_scores(args):
    """{key: score} of every veltrane run, keys 'task|rate|seed|setting'."""
    from veltrane import _core

    settings = {"all": {"canaries": 0, "max_features": "all"}, "defaults": {},
                "unsampled": {"canaries": 0, "max_features": "all", **UNSAMPLED}}
    out = {}
    for rate in args.rates:
        for seed in args.seeds:
            train, test = datasets(args, rate, seed)
            for task in TASKS:
                for name, options in settings.items():
                    model = _core.train(train[0], target(task, train), algorithm="gbm", task=task, seed=seed,
                                        **options)
                    out[f"{task}|{rate}|{seed}|{name}"] = score(task, target(task, test), model.predict(test[0]))
                    if name == "all" and seed == args.seeds[0]:
                        out[f"{task}|{rate}|{seed}|complete"] = score(task, target(task, test),
                                                                      model.predict(test[1]))
    return out


def lightgbm_scores(args):
    import lightgbm

    out = {}
    for rate in args.rates:
        for seed in args.seeds:
            train, test = datasets(args, rate, seed)
            for task in TASKS:
                kind = lightgbm.LGBMRegressor if task == "regression" else lightgbm.LGBMClassifier
                model = kind(verbose=-1, random_state=seed).fit(train[0], target(task, train))
                out[f"{task}|{rate}|{seed}|lightgbm"] = score(task, target(task, test), model.predict(test[0]))
                for name, options in (("lightgbm matched", MATCHED),
                                      ("lightgbm unsampled", {**MATCHED, "data_sample_strategy": "bagging"})):
                    peer = kind(verbose=-1, random_state=seed, **options).fit(train[0], target(task, train))
                    out[f"{task}|{rate}|{seed}|{name}"] = score(task, target(task, test), peer.predict(test[0]))
                if seed == args.seeds[0]:
                    out[f"{task}|{rate}|{seed}|lightgbm complete"] = score(task, target(task, test),
                                                                           model.predict(test[1]))
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=20_000)
    parser.add_argument("--test-rows", type=int, default=20_000)
    parser.add_argument("--rates", type=float, nargs="+", default=[0.1, 0.3])
    parser.add_argument("--seeds", type=int, nargs="+", default=[0, 1, 2])
    parser.add_argument("--baseline-python", help="also run the veltrane columns with this interpreter")
    parser.add_argument("--veltrane-json", action="store_true", help=argparse.SUPPRESS)
    peer_settings.add_arguments(parser)
    args = parser.parse_args()
    if args.veltrane_json:
        print(json.dumps(veltrane_scores(args)))
        return

    baseline = {}
    if args.baseline_python:
        command = [args.baseline_python, __file__, "--veltrane-json", "--rows", str(args.rows), "--test-rows",
                   str(args.test_rows), "--rates", *map(str, args.rates), "--seeds", *map(str, args.seeds)]
        baseline = json.loads(subprocess.run(command, check=True, capture_output=True, text=True).stdout)
    scores = veltrane_scores(args)
    scores.update(lightgbm_scores(args))

    print(peer_settings.describe())
    print(f"{args.rows} training rows, {args.test_rows} held-out rows, {FEATURES} columns; "
          f"R^2 for regression, accuracy for classification")
    header = ["task", "missing", "seed"]
    if baseline:
        header += ["before all", "before defaults", "before unsampled"]
    header += ["all", "defaults", "lightgbm", "all - lightgbm", "lightgbm matched", "all - matched", "unsampled",
               "lightgbm unsampled", "difference"]
    print(" | ".join(header))
    for task in TASKS:
        for rate in args.rates:
            for seed in args.seeds:
                key = f"{task}|{rate}|{seed}"
                row = [task, f"{rate:.0%}", str(seed)]
                if baseline:
                    row += [f"{baseline[f'{key}|{c}']:.4f}" for c in ("all", "defaults", "unsampled")]
                row += [f"{scores[f'{key}|{c}']:.4f}" for c in ("all", "defaults")]
                for peer in ("lightgbm", "lightgbm matched"):
                    row += [f"{scores[f'{key}|{peer}']:.4f}", f"{scores[f'{key}|all'] - scores[f'{key}|{peer}']:+.4f}"]
                own, peer = scores[f"{key}|unsampled"], scores[f"{key}|lightgbm unsampled"]
                row += [f"{own:.4f}", f"{peer:.4f}", f"{own - peer:+.4f}"]
                print(" | ".join(row))
    print("held-out rows without missing values (models trained with them, first seed):")
    for task in TASKS:
        for rate in args.rates:
            key = f"{task}|{rate}|{args.seeds[0]}"
            before = f"before {baseline[f'{key}|complete']:.4f}, " if baseline else ""
            print(f"{task} {rate:.0%}: {before}all {scores[f'{key}|complete']:.4f}, "
                  f"lightgbm {scores[f'{key}|lightgbm complete']:.4f}")
    sys.stdout.flush()


if __name__ == "__main__":
    main()
