"""The benchmarks' own rules: a floor that holds the collector back and gives it back as it was,
a figure met only when its whole interval lies within its target, and the paired measurement
that cancels the machine's changes of speed (on a fake clock: nothing here is timed)."""

import bisect
import dataclasses
import gc
import importlib.util
import itertools
import json
import random
import sys
import warnings
from collections.abc import Callable
from pathlib import Path
from types import ModuleType, SimpleNamespace

import pytest

BENCH = Path(__file__).resolve().parent.parent / "bench"


def bench_module(name: str, monkeypatch: pytest.MonkeyPatch) -> ModuleType:
    monkeypatch.syspath_prepend(str(BENCH))
    spec = importlib.util.spec_from_file_location(f"bench_{name}", BENCH / f"{name}.py")
    assert spec and spec.loader
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


# An invalid escape sequence makes the parse warn, so the warning shows the collector's state
# in the middle of the parse.
WARNING_SOURCE = 'pattern = "\\d"\n'


@pytest.mark.parametrize("enabled", [True, False])
@pytest.mark.parametrize("broken", [False, True])
def test_the_floor_parses_with_the_collector_held_back_and_gives_it_back(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch, enabled: bool, broken: bool
) -> None:
    floors = bench_module("floors", monkeypatch)
    (tmp_path / "sub").mkdir()
    (tmp_path / "sub" / "warns.py").write_text(WARNING_SOURCE)
    if broken:
        (tmp_path / "broken.py").write_text("def (:\n")
    seen: list[bool] = []
    was = gc.isenabled()
    (gc.enable if enabled else gc.disable)()
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("always")
            warnings.showwarning = lambda *args, **kwargs: seen.append(gc.isenabled())
            if broken:
                with pytest.raises(SyntaxError):
                    floors.read_and_parse(tmp_path)
            else:
                floors.read_and_parse(tmp_path)
        after = gc.isenabled()
    finally:
        (gc.enable if was else gc.disable)()
    assert after is enabled
    if not broken:
        assert seen == [False]


@pytest.mark.parametrize(
    ("value", "interval", "target", "met"),
    [
        (0.899, (0.887, 0.908), 0.90, False),  # the median inside, the interval across
        (0.85, (0.83, 0.88), 0.90, True),
        (0.85, (0.83, 0.90), 0.90, True),  # up to the target itself
        (0.95, (0.91, 0.99), 0.90, False),
        (2.3, None, 3.0, True),  # a single measurement: its value decides
        (3.1, None, 3.0, False),
        (0.5, (0.4, 0.6), None, None),  # printed for comparison only
    ],
)
def test_a_figure_is_met_only_when_its_whole_interval_is_within_its_target(
    monkeypatch: pytest.MonkeyPatch,
    value: float,
    interval: tuple[float, float] | None,
    target: float | None,
    met: bool | None,
) -> None:
    run = bench_module("run", monkeypatch)
    figure = run.Figure("figure", value, target, "what", interval=interval)
    assert figure.met is met
    shown = {True: "yes", False: "no", None: "-"}[met]
    assert f"  {shown:<3}  what" in run.table([figure]).splitlines()[1]


def test_a_target_given_for_this_interpreter_is_the_one_used(
    monkeypatch: pytest.MonkeyPatch,
) -> None:
    run = bench_module("run", monkeypatch)
    this = f"cp{sys.version_info.major}{sys.version_info.minor}"
    other = "cp39"
    assert run.for_this_python(0.35, **{this: 0.40}) == 0.40
    assert run.for_this_python(0.35, **{other: 0.40}) == 0.35


class FakeMachine:
    """A clock whose speed changes as the machine's does: `slow(now, round_)` says whether the
    machine runs at half speed. The harness's collection marks the start of each round and its
    timer reads this clock; each variant's call costs a fixed amount of work, give or take
    `jitter` of it, drawn call by call. The first call after a collection costs `refill`
    seconds more, as the collection's emptied free lists and arenas are taken again."""

    def __init__(
        self, slow: Callable[[float, int], bool], jitter: float = 0.0, refill: float = 0.0
    ) -> None:
        self.slow = slow
        self.jitter = jitter
        self.refill = refill
        self.collected = False
        self.draw = random.Random(0).uniform
        self.now = 0.0
        self.round = -1
        self.calls: list[tuple[int, str]] = []  # (round, variant) of every call

    def collect(self) -> int:
        self.round += 1
        self.collected = True
        return 0

    def perf_counter(self) -> float:
        return self.now

    def work(self, name: str, cost: float) -> Callable[[], None]:
        def run() -> None:
            self.calls.append((self.round, name))
            speed = 0.5 if self.slow(self.now, self.round) else 1.0
            self.now += cost * (1 + self.draw(-self.jitter, self.jitter)) / speed
            if self.collected:
                self.now += self.refill
                self.collected = False

        return run


def install(monkeypatch: pytest.MonkeyPatch, machine: FakeMachine) -> ModuleType:
    harness = bench_module("harness", monkeypatch)
    monkeypatch.setattr(harness, "gc", SimpleNamespace(collect=machine.collect))
    monkeypatch.setattr(harness, "time", SimpleNamespace(perf_counter=machine.perf_counter))
    return harness


def speed_states(
    seed: int, shortest: float = 0.1, longest: float = 2.0
) -> Callable[[float, int], bool]:
    """Half speed and full speed in turn, each state lasting `shortest` to `longest` seconds."""
    draw = random.Random(seed)
    switches = list(itertools.accumulate(draw.uniform(shortest, longest) for _ in range(10_000)))
    return lambda now, round_: bisect.bisect(switches, now) % 2 == 1


@pytest.mark.parametrize(
    ("slow", "jitter", "costs", "calls"),
    [
        (lambda now, round_: False, 0.0, (3e-3, 5e-3), 1),
        (lambda now, round_: round_ % 3 == 0, 0.0, (3e-3, 5e-3), 1),  # whole rounds slowed
        (lambda now, round_: round_ % 2 == 0, 0.0, (1e-3, 1.4e-3), 20),
        # Each call a little off its cost, and the speed changing: with whole rounds, with
        # states as the machine's, within some rounds, with shorter ones, within most.
        (lambda now, round_: round_ % 2 == 0, 0.05, (3e-3, 5e-3), 1),
        (speed_states(1), 0.05, (3e-3, 5e-3), 1),
        (speed_states(2), 0.05, (1e-3, 1.4e-3), 20),
        (speed_states(3), 0.05, (0.09, 0.2), 2),
        (speed_states(4, 0.02, 0.2), 0.05, (3e-3, 5e-3), 1),
    ],
)
def test_a_ratio_paired_round_by_round_cancels_the_machines_speed(
    monkeypatch: pytest.MonkeyPatch,
    slow: Callable[[float, int], bool],
    jitter: float,
    costs: tuple[float, float],
    calls: int,
) -> None:
    machine = FakeMachine(slow, jitter)
    harness = install(monkeypatch, machine)
    variants = {
        "velnor": machine.work("velnor", costs[0]),
        "python": machine.work("python", costs[1]),
    }
    comparison = harness.compare(
        variants, samples=21, calls=calls, precise={("velnor", "python"): harness.TOLERANCE}
    )
    truth = costs[0] / costs[1]
    value = comparison.ratio("velnor", "python")
    low, high = comparison.interval("velnor", "python")
    assert low <= value <= high
    if jitter == 0:  # no call off its cost: every round gives the truth
        assert value == pytest.approx(truth) and (low, high) == pytest.approx((truth, truth))
        assert comparison.samples == 21
    else:
        assert value == pytest.approx(truth, rel=0.02)
        assert truth * (1 - harness.TOLERANCE) <= low and high <= truth * (1 + harness.TOLERANCE)
    # Every round holds at least the calls asked for, in slices of about SLICE_SECONDS.
    per_slice, slices = comparison.calls, comparison.slices
    assert per_slice * slices >= calls and slices % 2 == 0
    assert per_slice == 1 or per_slice * max(costs) <= harness.SLICE_SECONDS
    # One untimed call of each before the first round, and after each round's collection.
    assert len(machine.calls) == 2 + 2 * comparison.samples * (1 + slices * per_slice)


@pytest.mark.parametrize("costs", [(1e-3, 1.4e-3), (3e-3, 5e-3), (0.09, 0.2), (6e-3, 5e-3)])
def test_the_first_call_after_a_collection_is_paid_outside_the_slices(
    monkeypatch: pytest.MonkeyPatch, costs: tuple[float, float]
) -> None:
    # The refill weighs as much as a call: timed, it would fall on the round's first variant.
    machine = FakeMachine(lambda now, round_: False, refill=min(costs))
    harness = install(monkeypatch, machine)
    variants = {
        "velnor": machine.work("velnor", costs[0]),
        "python": machine.work("python", costs[1]),
    }
    comparison = harness.compare(variants, samples=5, calls=4)
    assert comparison.interval("velnor", "python") == pytest.approx((costs[0] / costs[1],) * 2)
    assert min(map(min, comparison.slice_times["velnor"])) == pytest.approx(costs[0])
    assert max(map(max, comparison.slice_times["velnor"])) == pytest.approx(costs[0])


@pytest.mark.parametrize(
    ("names", "slices", "rounds"),
    [
        ("ab", 2, ["abba", "abba"]),
        ("ab", 4, ["abbaabba", "abbaabba"]),
        ("abc", 2, ["abccba", "abccba"]),
        ("ab", 1, ["ab", "ba", "ab"]),  # one slice: the order turns from round to round
    ],
)
def test_the_slices_of_a_round_alternate_in_balanced_order(
    monkeypatch: pytest.MonkeyPatch, names: str, slices: int, rounds: list[str]
) -> None:
    machine = FakeMachine(lambda now, round_: False)
    harness = install(monkeypatch, machine)
    timers = {}
    for name in names:
        run = machine.work(name, 1.0)
        timers[name] = lambda run=run: (run(), 1.0)[1]
    comparison = harness.measure(
        timers, samples=len(rounds), max_samples=len(rounds), slices=slices
    )
    taken = [
        "".join(name for round_, name in machine.calls if round_ == i) for i in range(len(rounds))
    ]
    assert taken == rounds
    assert comparison.samples == len(rounds) and comparison.slices == slices


def test_more_rounds_time_only_the_variants_of_ratios_still_too_wide(
    monkeypatch: pytest.MonkeyPatch,
) -> None:
    machine = FakeMachine(lambda now, round_: False)
    harness = install(monkeypatch, machine)
    run = bench_module("run", monkeypatch)
    draw = random.Random(0).uniform
    timed: list[tuple[int, str]] = []
    settled: list[tuple[int, str]] = []

    def timer(name: str, seconds: Callable[[], float]) -> Callable[[], float]:
        return lambda: (timed.append((machine.round, name)), seconds())[1]

    # The machine slows from round to round; "noisy" over "floor" varies round by round,
    # "exact" over "floor" is 0.5 in every round.
    timers = {
        "noisy": timer("noisy", lambda: draw(0.5, 1.5) * (1 + machine.round)),
        "exact": timer("exact", lambda: 0.5 * (1 + machine.round)),
        "floor": timer("floor", lambda: 1.0 + machine.round),
    }
    settle = {name: (lambda name=name: settled.append((machine.round, name))) for name in timers}
    specs = [("noisy_vs_floor", "noisy", "floor", 1.05), ("exact_vs_floor", "exact", "floor", 0.6)]
    comparison = harness.measure(timers, 4, run.pairs(specs), max_samples=10, settle=settle)
    assert comparison.samples == 10
    for round_ in range(10):
        names = {"noisy", "floor"} | ({"exact"} if round_ < 4 else set())
        assert {name for taken, name in timed if taken == round_} == names
        assert sorted(name for taken, name in settled if taken == round_) == sorted(names)
    assert comparison.ratios("exact", "floor") == [0.5] * 4
    assert len(comparison.ratios("noisy", "floor")) == 10
    noisy, exact = run.ratio_figures(comparison, "subject", specs)
    assert (noisy.samples, exact.samples) == (10, 4)
    assert exact.value == 0.5 and exact.interval == (0.5, 0.5)
    # A figure's medians are over its own rounds.
    assert exact.medians == {"exact": 1.25, "floor": 2.5}
    assert noisy.medians["floor"] == 5.5
    saved = json.loads(json.dumps(dataclasses.asdict(exact)))
    assert saved["sample_seconds"]["exact"] == [0.5, 1.0, 1.5, 2.0] + [None] * 6


def test_the_figure_is_the_median_of_the_ratios_of_whole_rounds(
    monkeypatch: pytest.MonkeyPatch,
) -> None:
    harness = bench_module("harness", monkeypatch)
    run = bench_module("run", monkeypatch)
    # Each round's time is the mean of its slices; the rounds' ratios are 1/3, 1/5 and 9/10, so
    # their median (1/3) differs from the ratio of the medians (2/10).
    comparison = harness.Comparison(
        {"a": [[0.5, 1.5], [2.0, 2.0], [9.0, 9.0]], "b": [[3.0, 3.0], [9.0, 11.0], [10.0, 10.0]]},
        calls=4,
    )
    assert comparison.times == {"a": [1.0, 2.0, 9.0], "b": [3.0, 10.0, 10.0]}
    assert comparison.ratios("a", "b") == pytest.approx([1 / 3, 1 / 5, 9 / 10])
    (figure,) = run.ratio_figures(comparison, "subject", [("a_vs_b", "a", "b", 0.5)])
    assert figure.value == pytest.approx(1 / 3)
    assert figure.medians == {"a": 2.0, "b": 10.0}
    # Drawn whole, three rounds give medians among their own ratios only.
    low, high = figure.interval
    assert low == pytest.approx(1 / 5) and high == pytest.approx(9 / 10)
    assert (figure.samples, figure.slices, figure.slice_calls) == (3, 2, 4)
    saved = json.loads(json.dumps({**dataclasses.asdict(figure), "met": figure.met}))
    assert {"value", "interval", "medians", "samples", "sample_seconds", "met"} <= set(saved)
    assert saved["sample_seconds"] == comparison.times and saved["met"] is False


def test_runs_that_make_a_corpus_at_once_each_take_a_whole_one(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    corpora = bench_module("corpora", monkeypatch)
    monkeypatch.setattr(corpora, "BENCH_BUILD", tmp_path)
    made: list[str] = []

    def make(scratch: Path, who: str = "first") -> None:
        (scratch / "a.py").write_text(f"# {who}\n")
        made.append(who)
        if who == "first":  # another run makes the same corpus meanwhile and finishes first
            assert corpora._ensure("tree", lambda other: make(other, "second")) == target

    target = tmp_path / f"tree-cp{sys.version_info.major}{sys.version_info.minor}"
    assert corpora._ensure("tree", make) == target
    assert made == ["first", "second"]
    assert (target / "a.py").read_text() == "# second\n"
    assert sorted(path.name for path in tmp_path.iterdir()) == [target.name]
    assert corpora._ensure("tree", lambda scratch: made.append("again")) == target
    assert made == ["first", "second"]
