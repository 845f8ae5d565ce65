"""Side-by-side timing: variants alternate within one run and each figure is a ratio of medians."""

import gc
import statistics
import time
import tracemalloc
from collections.abc import Callable
from dataclasses import dataclass


@dataclass
class Comparison:
    times: dict[str, list[float]]  # seconds per call of each variant, sample by sample

    @property
    def medians(self) -> dict[str, float]:
        return {name: statistics.median(each) for name, each in self.times.items()}

    @property
    def samples(self) -> int:
        return min(len(each) for each in self.times.values())

    def ratio(self, variant: str, baseline: str) -> float:
        return self.medians[variant] / self.medians[baseline]


def compare(
    variants: dict[str, Callable[[], object]], samples: int, calls: int = 1, warm_up: bool = True
) -> Comparison:
    """Times each variant `samples` times, interleaved, each sample `calls` calls long.

    Unless the caller has done so, every variant first runs once untimed (imports, caches, the
    page cache). Before each sample the collector runs, so that every sample starts from the same
    heap; the order of the variants is reversed every other round, so that a drift of the machine
    weighs on all of them alike.
    """
    if warm_up:
        for run in variants.values():
            run()
    times: dict[str, list[float]] = {name: [] for name in variants}
    order = list(variants.items())
    for round_ in range(samples):
        for name, run in order if round_ % 2 == 0 else reversed(order):
            gc.collect()
            start = time.perf_counter()
            for _ in range(calls):
                run()
            times[name].append((time.perf_counter() - start) / calls)
    return Comparison(times)


def peak_memory(run: Callable[[], object]) -> int:
    """The most memory, in bytes, that `run` held at once beyond what was held before it."""
    gc.collect()
    tracemalloc.start()
    try:
        before, _ = tracemalloc.get_traced_memory()
        tracemalloc.reset_peak()
        run()
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    return peak - before
