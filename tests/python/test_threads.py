"""Worker threads as a process sees them: the default thread count follows the CPUs the process may
run on, and optimized models keep predicting in processes forked after they were made."""

import multiprocessing
import os
import signal
import sys
import traceback

import numpy as np
import pytest

from veltrane import _core

RNG = np.random.default_rng(5)
X = RNG.normal(size=(600, 4))
VALUES = X[:, 0] - 0.5 * X[:, 1] * X[:, 2] + 0.1 * RNG.normal(size=600)
CLASSES = np.digitize(VALUES, [-0.5, 0.5]).astype(np.int64)
ROWS = RNG.normal(size=(3000, 4))  # enough rows for the pool
COLOURS = ["red", "green", "blue", "white"]
CATEGORICAL_ROWS = [[COLOURS[r % 4], float((r * 7) % 11)] for r in range(3000)]
CATEGORICAL_TARGETS = [3.0 * (r % 4) + 0.1 * ((r * 7) % 11) for r in range(3000)]

ZERO_CORES = "Requested 0 physical cores, but the available physical core count is {}."


def bits(values):
    return np.ascontiguousarray(values, dtype=np.float64).view(np.uint64)


def thread_count():
    return len(os.listdir("/proc/self/task"))


@pytest.fixture
def one_cpu():
    """Runs the test on one CPU of those it may run on (the mask its threads inherit), and puts
    the mask back afterwards."""
    if not hasattr(os, "sched_setaffinity"):
        pytest.skip("no CPU affinity on this system")
    allowed = os.sched_getaffinity(0)
    os.sched_setaffinity(0, {max(allowed)})
    try:
        yield
    finally:
        os.sched_setaffinity(0, allowed)


def categorical_model():
    return _core.train(CATEGORICAL_ROWS, CATEGORICAL_TARGETS, categorical_strategy="target", canaries=0, max_depth=5)


@pytest.mark.parametrize(
    "refuse",
    [
        pytest.param(lambda: _core.train(X, VALUES, physical_cores=0), id="train"),
        pytest.param(lambda: _core.train(X, VALUES, max_depth=3).optimize_inference(physical_cores=0),
                     id="optimize_inference"),
        pytest.param(lambda: _core.OptimizedModel.deserialize_compiled(
            _core.train(X, VALUES, max_depth=3).optimize_inference(1).serialize_compiled(), physical_cores=0),
                     id="deserialize_compiled"),
        pytest.param(lambda: categorical_model().optimize_inference(physical_cores=0), id="categorical"),
        pytest.param(lambda: _core.CategoricalOptimizedModel.deserialize_compiled(
            categorical_model().optimize_inference(1).serialize_compiled(), physical_cores=0),
                     id="categorical-deserialize_compiled"),
    ],
)
def test_only_the_cores_of_the_cpu_set_are_available(one_cpu, refuse):
    with pytest.raises(ValueError) as info:
        refuse()
    assert str(info.value) == ZERO_CORES.format(1)


def test_default_thread_count_on_one_cpu_starts_no_worker(one_cpu):
    model = _core.train(X, CLASSES, algorithm="rf", n_trees=6, max_depth=5)
    before = thread_count()
    optimized = model.optimize_inference()
    assert thread_count() == before
    assert bits(optimized.predict_proba(ROWS)).tolist() == bits(model.predict_proba(ROWS)).tolist()


def run_in_forked_child(check):
    """Runs check() in a forked copy of this process and returns its wait status. The copy leaves
    with os._exit, never through pytest: 0 when check() is true, 1 when false, 2 on an exception.
    An alarm ends a copy that hangs, which is how the fault shows."""
    pid = os.fork()
    if pid == 0:
        status = 2
        try:
            signal.alarm(60)
            status = 0 if check() else 1
        except BaseException:
            traceback.print_exc()
        finally:
            sys.stderr.flush()
            os._exit(status)
    _, status = os.waitpid(pid, 0)
    return status


def describe(status):
    if os.WIFSIGNALED(status):
        return "hung until the alarm ended it" if os.WTERMSIG(status) == signal.SIGALRM else f"signal {os.WTERMSIG(status)}"
    return f"exit status {os.WEXITSTATUS(status)}"


def compiled(optimized, cls):
    return cls.deserialize_compiled(optimized.serialize_compiled(), physical_cores=4)


# Each builds an optimized model of 4 threads, and the rows and predictions to check with it.
OPTIMIZED_KINDS = [
    pytest.param(lambda: (_core.train(X, VALUES, algorithm="gbm", n_trees=10).optimize_inference(4), ROWS, "predict"),
                 id="batch-kernel"),
    pytest.param(lambda: (_core.train(X, CLASSES, split_strategy="oblique", max_depth=5).optimize_inference(4), ROWS,
                          "predict_proba"), id="row-walk"),
    pytest.param(lambda: (_core.train(X, CLASSES, algorithm="rf", n_trees=6).optimize_inference(4), ROWS.tolist(),
                          "predict"), id="binned-table"),
    pytest.param(lambda: (compiled(_core.train(X, VALUES, max_depth=6).optimize_inference(2), _core.OptimizedModel),
                          ROWS, "predict"), id="deserialize_compiled"),
    pytest.param(lambda: (categorical_model().optimize_inference(4), CATEGORICAL_ROWS, "predict"), id="categorical"),
    pytest.param(lambda: (compiled(categorical_model().optimize_inference(2), _core.CategoricalOptimizedModel),
                          CATEGORICAL_ROWS, "predict"), id="categorical-deserialize_compiled"),
]


@pytest.mark.filterwarnings("ignore:.*fork:DeprecationWarning")
@pytest.mark.parametrize("make", OPTIMIZED_KINDS)
def test_optimized_model_predicts_in_a_forked_child(make):
    optimized, rows, method = make()
    # The parent's workers have run before the fork.
    expected = bits(getattr(optimized, method)(rows)).tolist()

    def child():
        answers = [bits(getattr(optimized, method)(rows)).tolist() for _ in range(2)]
        # A copy of a copy starts its workers again as well.
        grandchild = run_in_forked_child(lambda: bits(getattr(optimized, method)(rows)).tolist() == expected)
        return answers == [expected, expected] and grandchild == 0

    status = run_in_forked_child(child)
    assert status == 0, describe(status)
    assert bits(getattr(optimized, method)(rows)).tolist() == expected


@pytest.mark.filterwarnings("ignore:.*fork:DeprecationWarning")
@pytest.mark.parametrize("used_in_child", [False, True], ids=["unused", "used"])
def test_optimized_model_dropped_in_a_forked_child(used_in_child):
    holder = {"model": _core.train(X, VALUES, algorithm="gbm", n_trees=5).optimize_inference(4)}
    holder["model"].predict(ROWS)

    def drop():
        if used_in_child:
            holder["model"].predict(ROWS)
        holder.clear()  # the last reference: the model and its pool go here
        return True

    status = run_in_forked_child(drop)
    assert status == 0, describe(status)
    assert holder["model"].predict(ROWS[:300]).shape == (300,)


# The model the workers of a multiprocessing pool inherit by forking.
SHARED = {}


def predict_inherited(chunk):
    return SHARED["optimized"].predict(chunk)


@pytest.mark.filterwarnings("ignore:.*fork:DeprecationWarning")
def test_multiprocessing_workers_predict_with_an_inherited_model():
    SHARED["optimized"] = _core.train(X, VALUES, algorithm="gbm", n_trees=10).optimize_inference(4)
    try:
        expected = SHARED["optimized"].predict(ROWS)
        chunks = np.array_split(ROWS, 4)
        with multiprocessing.get_context("fork").Pool(2) as workers:
            answers = workers.map_async(predict_inherited, chunks).get(timeout=120)
        assert bits(np.concatenate(answers)).tolist() == bits(expected).tolist()
    finally:
        SHARED.clear()
