"""Fingerprints of trained models: one digest per configuration over predictions, probabilities,
getters and messages, so a refactoring can show that nothing a user sees has changed.

    python model_fingerprints.py > digests.txt      # one line per configuration
"""
import hashlib
import itertools
import sys

import numpy as np
import veltrane

GETTERS = ["algorithm", "task", "tree_type", "criterion", "seed", "n_trees", "tree_count", "canaries",
           "bootstrap", "compute_oob", "oob_score", "max_depth", "max_features", "min_samples_leaf",
           "min_samples_split", "learning_rate", "top_gradient_fraction", "other_gradient_fraction",
           "used_feature_count", "used_feature_indices", "feature_importances_"]


def data(seed, n=600, d=5, missing=False, binary=False):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, d))
    if binary:
        x[:, 1] = (x[:, 1] > 0).astype(float)
    if missing:
        x[rng.random(size=x.shape) < 0.08] = np.nan
    z = np.nan_to_num(x)
    score = z[:, 0] + 0.7 * z[:, 1] - 0.5 * z[:, 2] * z[:, 3] + 0.3 * rng.normal(size=n)
    return x, z, score


def feed(h, value):
    if isinstance(value, np.ndarray):
        h.update(str(value.dtype).encode())
        h.update(str(value.shape).encode())
        if value.dtype == object:
            h.update(repr(value.tolist()).encode())
        else:
            h.update(np.ascontiguousarray(value).tobytes())
    else:
        h.update(repr(value).encode())


def fingerprint(kwargs, x, y, fresh, weight=None):
    h = hashlib.sha256()
    try:
        m = veltrane.train(x, y, sample_weight=weight, **kwargs)
    except Exception as e:  # the message is part of what users see
        feed(h, (type(e).__name__, str(e)))
        return h.hexdigest()[:16]
    for rows in (x, fresh):
        feed(h, m.predict(rows))
        try:
            feed(h, m.predict_proba(rows))
        except Exception as e:
            feed(h, (type(e).__name__, str(e)))
    for g in GETTERS:
        try:
            feed(h, (g, getattr(m, g)))
        except Exception as e:
            feed(h, (g, type(e).__name__, str(e)))
    return h.hexdigest()[:16]


def configurations():
    for task, tt, builder, strategy, missing, canaries, crit in itertools.product(
            ["classification", "regression"], ["cart", "randomized", "id3", "c45", "oblivious"],
            ["greedy", "lookahead", "beam", "optimal"], ["axis_aligned", "oblique"],
            [None, "heuristic", "optimal"], [0, 2], ["auto", "gini", "entropy", "mean", "median"]):
        if builder == "optimal" and strategy == "oblique":
            continue  # minutes per tree: an exhaustive search over feature pairs
        yield dict(task=task, tree_type=tt, builder=builder, split_strategy=strategy,
                   missing_value_strategy=missing, canaries=canaries, criterion=crit,
                   max_depth=3 if builder == "optimal" else 4)


def ensemble_configurations():
    """Forests and boosting over the table-building and prediction paths, at several thread counts."""
    for algorithm, tt, canaries, threads, extra in itertools.product(
            ["rf", "gbm"], ["cart", "oblivious"], [0, 2], [1, 2, 8],
            [{}, dict(bins=16), dict(histogram_bins=8), dict(missing_value_strategy="optimal")]):
        cfg = dict(algorithm=algorithm, tree_type=tt, canaries=canaries, physical_cores=threads, max_depth=4, **extra)
        if algorithm == "rf":
            cfg.update(n_trees=4, bootstrap=True, seed=5)
        else:
            cfg.update(n_trees=3, learning_rate=0.3)
        yield cfg


def main_ensembles():
    count = 0
    out = sys.stdout
    for seed, missing, binary in [(1, False, False), (2, True, True)]:
        x, z, score = data(seed, missing=missing, binary=binary)
        fresh, _, _ = data(seed + 100, n=300, missing=True, binary=binary)
        weight = np.random.default_rng(seed + 7).uniform(0.1, 2.0, size=len(score))
        for cfg in ensemble_configurations():
            for task, y in (("classification", (score > 0).astype(np.int64)), ("regression", score)):
                for wi, w in enumerate([None, weight]):
                    print(seed, task, cfg, wi, fingerprint(dict(cfg, task=task), x, y, fresh, w), file=out, flush=True)
                    count += 1
    print("configurations", count, file=sys.stderr)


def main():
    count = 0
    out = sys.stdout
    for seed, missing, binary in [(1, False, False), (2, True, True)]:
        x, z, score = data(seed, missing=missing, binary=binary)
        fresh, _, _ = data(seed + 100, n=300, missing=True, binary=binary)
        ys = {
            "classification": [(score > 0).astype(np.int64),
                               np.digitize(score, [-1.0, 0.0, 1.0]).astype(np.float64),
                               np.array(["a", "b", "c"])[np.digitize(score, [-0.5, 0.5])]],
            "regression": [score, np.stack([score, z[:, 4]], axis=1)],
        }
        weight = np.random.default_rng(seed + 7).uniform(0.1, 2.0, size=len(score))
        for cfg in configurations():
            for yi, y in enumerate(ys[cfg["task"]]):
                for wi, w in enumerate([None, weight]):
                    if (yi or wi) and cfg["builder"] not in ("greedy", "lookahead"):
                        continue
                    print(seed, cfg, yi, wi, fingerprint(cfg, x, y, fresh, w), file=out, flush=True)
                    count += 1
        extra = [dict(algorithm="rf"), dict(algorithm="gbm"), dict(max_depth=0), dict(min_samples_leaf=0),
                 dict(lookahead_depth=0), dict(beam_width=0), dict(lookahead_top_k=0),
                 dict(lookahead_weight=float("nan")), dict(seed=7, tree_type="randomized"),
                 dict(seed=7, canaries=3), dict(bins=16), dict(histogram_bins=8), dict(filter=3),
                 dict(filter=0.5), dict(max_features=2), dict(max_features="sqrt", seed=3),
                 dict(physical_cores=1), dict(physical_cores=3), dict(min_samples_split=40),
                 dict(min_samples_leaf=30), dict(max_depth=12), dict(bootstrap=True),
                 dict(missing_value_strategy={0: "optimal"}), dict(criterion="bogus")]
        for cfg in extra:
            for y in (ys["classification"][0], score):
                print(seed, cfg, "extra", fingerprint(cfg, x, y, fresh), file=out, flush=True)
                count += 1
    print("configurations", count, file=sys.stderr)


if __name__ == "__main__":
    # --ensembles: only the forest and boosting configurations at thread counts 1, 2 and 8.
    main_ensembles() if "--ensembles" in sys.argv[1:] else main()
