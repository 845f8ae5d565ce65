"""Side-by-side timing: variants alternate within one run and each figure is a ratio of medians,
given with a bootstrap interval."""

import gc
import random
import statistics
import time
import tracemalloc
from collections.abc import Callable, Sequence
from dataclasses import dataclass

# A ratio whose 95 % interval reaches further than this from it, on either side, is measured
# with more samples, up to the benchmark's limit.
TOLERANCE = 0.05
RESAMPLES = 2000

Pair = tuple[str, str]  # (variant, baseline)


@dataclass
class Comparison:
    times: dict[str, list[float]]  # seconds per call of each variant, round by round

    @property
    def medians(self) -> dict[str, float]:
        return {name: statistics.median(each) for name, each in self.times.items()}

    @property
    def samples(self) -> int:
        return min(len(each) for each in self.times.values())

    def ratio(self, variant: str, baseline: str) -> float:
        return self.medians[variant] / self.medians[baseline]

    def interval(self, variant: str, baseline: str) -> tuple[float, float]:
        """The 95 % bootstrap interval of the ratio. Rounds are drawn whole, so that the samples
        of one round, taken side by side under the same load, stay together."""
        first, second = self.times[variant], self.times[baseline]
        rounds = range(self.samples)
        draw = random.Random(0).choices
        ratios = sorted(
            statistics.median([first[i] for i in chosen])
            / statistics.median([second[i] for i in chosen])
            for chosen in (draw(rounds, k=len(rounds)) for _ in range(RESAMPLES))
        )
        return ratios[int(0.025 * RESAMPLES)], ratios[int(0.975 * RESAMPLES) - 1]

    def spread(self, variant: str, baseline: str) -> float:
        """How far the interval reaches from the ratio, relative to it, on its wider side."""
        ratio = self.ratio(variant, baseline)
        low, high = self.interval(variant, baseline)
        return max(ratio - low, high - ratio) / ratio


def measure(
    timers: dict[str, Callable[[], float]],
    samples: int,
    precise: Sequence[Pair] = (),
    max_samples: int | None = None,
) -> Comparison:
    """Takes `samples` rounds, one sample of each timer a round, their order reversed every
    other round so that a drift of the machine weighs on all of them alike. Each timer runs one
    sample and returns its seconds. While the interval of a ratio in `precise` is wider than
    TOLERANCE, more rounds follow, up to `max_samples` (by default three times `samples`)."""
    limit = max_samples if max_samples is not None else 3 * samples
    step = max(2, samples // 4 * 2)  # half as many again, even so the two orders stay balanced
    times: dict[str, list[float]] = {name: [] for name in timers}
    order = list(timers.items())
    taken, wanted = 0, samples
    while True:
        for round_ in range(taken, wanted):
            for name, timer in order if round_ % 2 == 0 else reversed(order):
                times[name].append(timer())
        taken = wanted
        comparison = Comparison(times)
        if taken >= limit or all(comparison.spread(*pair) <= TOLERANCE for pair in precise):
            return comparison
        wanted = min(limit, taken + step)


def timer(run: Callable[[], object], calls: int = 1) -> Callable[[], float]:
    """Times `calls` calls of `run` after a collection, so that every sample starts from the
    same heap; gives the seconds per call."""

    def sample() -> float:
        gc.collect()
        start = time.perf_counter()
        for _ in range(calls):
            run()
        return (time.perf_counter() - start) / calls

    return sample


def compare(
    variants: dict[str, Callable[[], object]],
    samples: int,
    calls: int = 1,
    warm_up: bool = True,
    precise: Sequence[Pair] = (),
    max_samples: int | None = None,
) -> Comparison:
    """Times each variant in this process, interleaved, each sample `calls` calls long.

    Unless the caller has done so, every variant first runs once untimed (imports, caches, the
    page cache)."""
    if warm_up:
        for run in variants.values():
            run()
    timers = {name: timer(run, calls) for name, run in variants.items()}
    return measure(timers, samples, precise, max_samples)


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
