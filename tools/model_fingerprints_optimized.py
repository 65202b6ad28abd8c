"""Fingerprints of optimized models (`optimize_inference`): one digest per configuration over the
predictions and probabilities of the optimized model at 1, 2 and 8 physical cores, for every input
form (NumPy matrix, Fortran-ordered matrix, Table, Polars, PyArrow, lists of rows, named columns)
and for row counts on both sides of the prediction chunks (1, 7, 300, 5000), with and without
missing values and with the missing-value routing of only some features kept, beside the plain
model's own predictions. Classification trees of every tree type and split strategy, forests and
boosted models of both tasks and multi-target trees, so that work on the runtime's kernels can
show that no prediction changed.

    python model_fingerprints_optimized.py > digests.txt      # one line per configuration
"""
import hashlib
import os
import sys

import numpy as np
import veltrane

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from model_fingerprints import data, feed  # noqa: E402

ROW_COUNTS = (1, 7, 300, 5000)
THREADS = (1, 2, 8)


def configurations():
    for task in ("classification", "regression"):
        for tree_type in ("cart", "randomized", "id3", "c45", "oblivious"):
            for strategy in ("axis_aligned", "oblique"):
                yield dict(task=task, tree_type=tree_type, split_strategy=strategy, max_depth=6)
        yield dict(task=task, missing_value_strategy="optimal", max_depth=7)
        yield dict(task=task, max_depth=12, min_samples_leaf=1)
        yield dict(task=task, bins=600, max_depth=6)
        for tree_type in ("cart", "oblivious", "id3"):
            yield dict(task=task, algorithm="rf", n_trees=7, tree_type=tree_type, max_depth=6, bootstrap=True, seed=3)
        yield dict(task=task, algorithm="rf", n_trees=5, split_strategy="oblique", max_depth=5, seed=4)
        yield dict(task=task, algorithm="rf", n_trees=6, missing_value_strategy="optimal", max_depth=6, seed=5)
        for tree_type in ("cart", "oblivious"):
            yield dict(task=task, algorithm="gbm", n_trees=12, tree_type=tree_type, max_depth=5, learning_rate=0.3)


def input_forms(rows):
    """(name, converter) for every input form; those whose library is missing are left out."""
    forms = [("numpy", lambda r: r), ("fortran", np.asfortranarray), ("list", lambda r: r.tolist()),
             ("named", lambda r: {f"f{i}": r[:, i].copy() for i in range(r.shape[1])}),
             ("table", lambda r: veltrane.Table(r))]
    try:
        import polars

        forms.append(("polars", lambda r: polars.DataFrame({f"f{i}": r[:, i] for i in range(r.shape[1])})))
    except ImportError:
        pass
    try:
        import pyarrow

        forms.append(("pyarrow", lambda r: pyarrow.table({f"f{i}": r[:, i] for i in range(r.shape[1])})))
    except ImportError:
        pass
    return forms


def feed_call(h, call):
    try:
        feed(h, call())
    except Exception as e:  # the message is part of what users see
        feed(h, (type(e).__name__, str(e)))


def fingerprint(model, row_sets, forms):
    """(the plain model's digest, the optimized model's digest over every thread count)."""
    plain = hashlib.sha256()
    optimized_digest = hashlib.sha256()
    for rows in row_sets:
        feed_call(plain, lambda: model.predict(rows))
        feed_call(plain, lambda: model.predict_proba(rows))
    # The thread counts, and a runtime that keeps the missing-value routing of two features only.
    settings = [dict(physical_cores=threads) for threads in THREADS]
    settings.append(dict(physical_cores=2, missing_features=[0, 2]))
    for setting in settings:
        threads = setting["physical_cores"]
        optimized = model.optimize_inference(**setting)
        feed(optimized_digest, setting)
        for rows in row_sets:
            for name, convert in forms:
                # The slower input forms on the largest row set at one thread count only.
                if len(rows) > 300 and name not in ("numpy", "fortran") and threads != 2:
                    continue
                feed(optimized_digest, name)
                feed_call(optimized_digest, lambda: optimized.predict(convert(rows)))
                feed_call(optimized_digest, lambda: optimized.predict_proba(convert(rows)))
    return plain.hexdigest()[:16], optimized_digest.hexdigest()[:16]


def main():
    count = 0
    for seed, missing in [(1, False), (2, True)]:
        x, z, score = data(seed, n=1500, d=6, missing=missing, binary=True)
        row_sets = []
        for i, n in enumerate(ROW_COUNTS):
            fresh, _, _ = data(seed + 100 + i, n=n, d=6, missing=missing, binary=True)
            row_sets.append(fresh)
        forms = input_forms(row_sets[0])
        ys = {"classification": [(score > 0).astype(np.int64), np.digitize(score, [-1.0, 0.0, 1.0]).astype(np.int64)],
              "regression": [score, np.stack([score, z[:, 4]], axis=1)]}
        for cfg in configurations():
            for yi, y in enumerate(ys[cfg["task"]]):
                if yi == 1 and cfg.get("algorithm") == "gbm":
                    continue  # boosting takes one target and two classes only
                try:
                    model = veltrane.train(x, y, canaries=0, physical_cores=2, **cfg)
                except Exception as e:
                    print(seed, cfg, yi, "train", type(e).__name__, str(e), flush=True)
                    continue
                print(seed, cfg, yi, *fingerprint(model, row_sets, forms), flush=True)
                count += 1
    print("configurations", count, file=sys.stderr)


if __name__ == "__main__":
    main()
