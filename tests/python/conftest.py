"""Shared fixtures and helpers of the Python tests."""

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
