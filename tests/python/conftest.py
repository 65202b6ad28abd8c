"""Shared fixtures and helpers of the Python tests."""

import os
import resource
import threading
import time

import pytest


@pytest.fixture
def share_of_time_another_thread_ran():
    """Runs `call()` while a second Python thread counts, and returns how much of the call's
    duration that thread ran, as a fraction of what it manages with the interpreter to itself.

    A core call that holds the interpreter lock throughout lets the counter run only for the switch
    interval after it returns (five milliseconds); one that releases the lock lets it run for the
    whole call. On a busy machine the counter may simply not be scheduled for part of a call, so the
    call runs up to three times and the best share counts: a call that holds the lock stays near
    zero however often it runs.
    """

    def measure(call):
        ticks = [0]
        stop = threading.Event()

        def count():
            while not stop.is_set():
                ticks[0] += 1

        counter = threading.Thread(target=count)
        counter.start()
        try:
            start_ticks = ticks[0]
            time.sleep(0.05)  # the lock is free: the counter's own pace
            pace = (ticks[0] - start_ticks) / 0.05
            start_ticks = ticks[0]
            started = time.perf_counter()
            call()
            elapsed = time.perf_counter() - started
            counted = ticks[0] - start_ticks
        finally:
            stop.set()
            counter.join()
        assert elapsed > 0.06, "the call is too short to tell"
        return counted / (pace * elapsed)

    def best_of_three(call):
        best = 0.0
        for _ in range(3):
            best = max(best, measure(call))
            if best > 0.5:
                break
        return best

    return best_of_three


class NAType:
    """Stands for pandas' missing value (pandas.NA), which has no float value: recognised by its
    type's name and module, as pandas need not be installed."""

    def __repr__(self):
        return "<NA>"


NAType.__module__ = "pandas._libs.missing"


def missing_refusal(column, row):
    return (f"x holds pandas.NA in column {column} at row {row}. Missing values are read as NaN or None: "
            'x.astype("float64") turns pandas.NA into NaN.')


def no_categorical_rows(kind):
    """The refusal of a categorical x that holds no rows of cells: `kind` says what it is."""
    return TypeError, ("x must hold one row of cells per sample (a list of rows, a data frame or a two-dimensional "
                       f"NumPy array), but {kind}.")


def single_value_row(index, shown):
    """The refusal of a categorical x whose row `index` is a single value, shown as `shown`."""
    return TypeError, (f"x needs one row of cells per sample, but its row {index} is {shown}: pass one sample as [x], "
                       "or the values of a single feature as [[v] for v in x].")


def _group_limit(root, path, name):
    """The smallest limit in file `name` of the control group at `path` under `root` and above it."""
    limits = []
    while True:
        try:
            with open(os.path.join(root + path, name)) as file:
                limits.append(int(file.readline()))
        except (OSError, ValueError):
            pass
        if path in ("", "/"):
            return limits
        path = path[:path.rindex("/")]


def memory_limit_words():
    """The most memory this process may take as the refusals of what cannot be held name it,
    e.g. "25274490880 bytes of this machine's memory": the smallest of the machine's memory, the
    address-space limit and the control groups' memory limits."""
    limits = [(os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE"), "this machine's memory")]
    soft, _ = resource.getrlimit(resource.RLIMIT_AS)
    if soft != resource.RLIM_INFINITY:
        limits.append((soft, "this process's address-space limit"))
    groups = []
    try:
        with open("/proc/self/cgroup") as file:
            for line in file:
                _, controllers, path = line.rstrip("\n").split(":", 2)
                if line.startswith("0::"):
                    groups += _group_limit("/sys/fs/cgroup", path, "memory.max")
                elif "memory" in controllers.split(","):
                    groups += _group_limit("/sys/fs/cgroup/memory", path, "memory.limit_in_bytes")
    except OSError:
        pass
    if groups:
        limits.append((min(groups), "this container's memory limit"))
    limit, owner = min(limits, key=lambda limit: limit[0])
    return f"{limit} bytes of {owner}"
