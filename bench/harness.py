"""Side-by-side timing: the variants of a round run in alternating slices, and each figure is the
median over rounds of one round's paired ratio, given with a bootstrap interval.

The machine's speed changes from one second to the next (a virtual machine's CPU runs up to twice
as fast in one state as in another, each lasting a tenth of a second to seconds), so a ratio of
each variant's median mixes the states. Within a round the variants run close together in time,
slice by slice, and see the same states: the ratio of their times in that round cancels them.
"""

import gc
import math
import random
import statistics
import time
import tracemalloc
from collections.abc import Callable, Mapping, Sequence
from dataclasses import dataclass

# A ratio whose 95 % interval reaches further than this from it, on either side, is measured
# with more rounds, up to the benchmark's limit, unless it is given a tolerance of its own.
# Several figures lie within 5 % of their targets, which an interval of 5 % could not decide.
TOLERANCE = 0.025
RESAMPLES = 2000
# About how long one slice runs: short beside the machine's speed states, long beside the
# timer's own cost.
SLICE_SECONDS = 0.005
# The fewest slices of each variant in a round: two, so that the round runs them in the order
# A B B A and a drift within it weighs on both alike.
ROUND_SLICES = 2

Pair = tuple[str, str]  # (variant, baseline)


@dataclass
class Comparison:
    # Seconds per call of each variant, slice by slice, round by round; a round that did not
    # time a variant holds no slice of it.
    slice_times: dict[str, list[list[float]]]
    calls: int = 1  # calls in one slice

    @property
    def times(self) -> dict[str, list[float | None]]:
        """Seconds per call of each variant, round by round: the mean of its slices, or None
        for a round that did not time it."""
        return {
            name: [statistics.fmean(slices) if slices else None for slices in each]
            for name, each in self.slice_times.items()
        }

    @property
    def medians(self) -> dict[str, float]:
        return {
            name: statistics.median(time for time in each if time is not None)
            for name, each in self.times.items()
        }

    @property
    def samples(self) -> int:
        """The number of rounds, of one variant or more."""
        return min(len(each) for each in self.slice_times.values())

    @property
    def slices(self) -> int:
        """The number of slices of each variant in a round."""
        return min(len(each) for rounds in self.slice_times.values() for each in rounds if each)

    def ratios(self, variant: str, baseline: str) -> list[float]:
        """The variant's time over the baseline's, round by round, over the rounds that timed
        both."""
        return [mine / theirs for mine, theirs in self._paired(variant, baseline)]

    def _paired(self, variant: str, baseline: str) -> list[tuple[float, float]]:
        """The two's times in each round that timed both."""
        times = self.times
        return [
            (mine, theirs)
            for mine, theirs in zip(times[variant], times[baseline], strict=True)
            if mine is not None and theirs is not None
        ]

    def paired_medians(self, variant: str, baseline: str) -> dict[str, float]:
        """The median time of each of the two, over the rounds that timed both: beside their
        ratio, medians over other rounds would speak of other states of the machine."""
        both = self._paired(variant, baseline)
        return {
            variant: statistics.median(mine for mine, _ in both),
            baseline: statistics.median(theirs for _, theirs in both),
        }

    def ratio(self, variant: str, baseline: str) -> float:
        return statistics.median(self.ratios(variant, baseline))

    def interval(self, variant: str, baseline: str) -> tuple[float, float]:
        """The 95 % bootstrap interval of the median paired ratio, rounds drawn whole."""
        ratios = self.ratios(variant, baseline)
        draw = random.Random(0).choices
        medians = sorted(statistics.median(draw(ratios, k=len(ratios))) for _ in range(RESAMPLES))
        return medians[int(0.025 * RESAMPLES)], medians[int(0.975 * RESAMPLES) - 1]

    def spread(self, variant: str, baseline: str) -> float:
        """How far the interval reaches from the ratio, relative to it, on its wider side."""
        ratio = self.ratio(variant, baseline)
        low, high = self.interval(variant, baseline)
        return max(ratio - low, high - ratio) / ratio


def slice_order(names: Sequence[str], round_: int, slices: int) -> list[str]:
    """The slices of one round: the variants in turn, their order reversed from one pass to the
    next and the alternation carried from round to round (A B B A A B ...). With an even number
    of slices every round is balanced on its own."""
    return [
        name
        for pass_ in range(round_ * slices, (round_ + 1) * slices)
        for name in (names if pass_ % 2 == 0 else list(reversed(names)))
    ]


def measure(
    timers: dict[str, Callable[[], float]],
    samples: int,
    precise: Mapping[Pair, float] | None = None,
    max_samples: int | None = None,
    slices: int = ROUND_SLICES,
    calls: int = 1,
    settle: Mapping[str, Callable[[], object]] | None = None,
) -> Comparison:
    """Takes `samples` rounds, each of `slices` slices of every timer in the order of
    `slice_order`, after one collection (one between slices could take longer than a speed
    state lasts) and one untimed call of each `settle` callable. Each timer runs one slice and
    returns its seconds per call; `calls`, the calls in one slice, is only recorded. While the
    interval of a ratio in `precise` reaches further than its tolerance, more rounds follow, up
    to `max_samples` (by default three times `samples`), timing only the variants of the ratios
    still that wide: a precise ratio's rounds would take their time and add nothing.

    The first call after a full collection is slower, whichever variant makes it: the collection
    empties the free lists and gives freed arenas back, which that call takes again (an execute
    of 1.4 ms took 2.1 ms, its plain-Python baseline's 1.7 ms took 2.4 ms when it came first).
    The settling calls pay for that outside the timed slices, which the round's first variant
    would pay alone."""
    limit = max_samples if max_samples is not None else 3 * samples
    step = max(2, samples // 4 * 2)  # half as many again, even so one-slice rounds stay balanced
    times: dict[str, list[list[float]]] = {name: [] for name in timers}
    names = list(timers)
    taken, wanted = 0, samples
    while True:
        for round_ in range(taken, wanted):
            gc.collect()
            for name in names:
                if settle and name in settle:
                    settle[name]()
            for each in times.values():
                each.append([])
            for name in slice_order(names, round_, slices):
                times[name][-1].append(timers[name]())
        taken = wanted
        comparison = Comparison(times, calls)
        wide = [
            pair
            for pair, tolerance in (precise or {}).items()
            if comparison.spread(*pair) > tolerance
        ]
        if taken >= limit or not wide:
            return comparison
        names = [name for name in timers if any(name in pair for pair in wide)]
        wanted = min(limit, taken + step)


def timer(run: Callable[[], object], calls: int = 1) -> Callable[[], float]:
    """Times `calls` calls of `run`; gives the seconds per call."""

    def sample() -> float:
        start = time.perf_counter()
        for _ in range(calls):
            run()
        return (time.perf_counter() - start) / calls

    return sample


def plan(call_seconds: float, calls: int) -> tuple[int, int]:
    """The calls in one slice and the slices of each variant in a round, for a call that takes
    `call_seconds` and a round that holds at least `calls` calls of each variant: slices of
    about SLICE_SECONDS (one call if a call is longer), an even number of them, at least
    ROUND_SLICES."""
    per_slice = max(1, min(calls, int(SLICE_SECONDS / call_seconds) if call_seconds > 0 else calls))
    slices = max(ROUND_SLICES, math.ceil(calls / per_slice))
    return per_slice, slices + slices % 2


def compare(
    variants: dict[str, Callable[[], object]],
    samples: int,
    calls: int = 1,
    precise: Mapping[Pair, float] | None = None,
    max_samples: int | None = None,
    settle: bool = True,
) -> Comparison:
    """Times each variant in this process, interleaved slice by slice, each round holding at
    least `calls` calls of each.

    Every variant first runs once untimed in the results (imports, caches, the page cache); the
    longest of those runs sets the size of the slices. After each round's collection every
    variant the round times runs once more untimed (see `measure`), unless `settle` is false."""
    longest = 0.0
    for run in variants.values():
        start = time.perf_counter()
        run()
        longest = max(longest, time.perf_counter() - start)
    per_slice, slices = plan(longest, calls)
    timers = {name: timer(run, per_slice) for name, run in variants.items()}
    return measure(
        timers, samples, precise, max_samples, slices, per_slice, variants if settle else None
    )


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
