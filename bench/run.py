"""Benchmarks of the native modules against their floor and a plain-Python baseline.

Every figure is measured side by side in this one run: the median over rounds of the ratio of
two variants' times in the same round, whose variants run in alternating slices, so that the
machine's changes of speed from one second to the next weigh on both alike. Prints a table and
writes build/bench-cp310.json (named after the interpreter; `--results PATH` to choose another).
`--only NAME` runs one benchmark (discovery, discovery_app, discovery_heap, large_file,
is_transaction, action_call, execute, execute_app, deploy).
"""

import argparse
import ast
import json
import os
import platform
import subprocess
import sys
import time
from collections.abc import Callable
from dataclasses import asdict, dataclass, field
from pathlib import Path
from typing import Any

BENCH = Path(__file__).resolve().parent
ROOT = BENCH.parent
sys.path[:0] = [str(ROOT / "standin")]

import corpora  # noqa: E402
import floors  # noqa: E402
import plain_actions  # noqa: E402
import plain_corlap  # noqa: E402
from harness import ROUND_SLICES, TOLERANCE, Comparison, compare, measure, peak_memory  # noqa: E402
from velnor.cloud.services.actions import quorra  # noqa: E402
from velnor.cloud.services.actions.stavel import StavelAction  # noqa: E402
from velnor.configs.main import settings  # noqa: E402
from velnor.errors import TransactionNotFoundError  # noqa: E402
from velnor.services import corlap  # noqa: E402

RESULTS = ROOT / "build" / f"bench-cp{sys.version_info.major}{sys.version_info.minor}.json"
CREDENTIALS = b"\x00bench credentials\xff"
MISSING = "no_transaction_bears_this_name"


@dataclass
class Figure:
    name: str
    value: float
    target: float | None  # None: printed for comparison, no target
    what: str  # what was compared, for the table
    # Seconds per call of the two variants, over the rounds that timed both.
    medians: dict[str, float] = field(default_factory=dict)
    samples: int = 0  # rounds that timed both variants
    # Per call, by round; None for a round that did not time the variant.
    sample_seconds: dict[str, list[float | None]] = field(default_factory=dict)
    interval: tuple[float, float] | None = None  # bootstrap 95 % interval of the value
    ratios: list[float] = field(default_factory=list)  # the paired ratio of each round
    slices: int = 0  # slices of each variant in a round
    slice_calls: int = 0  # calls in one slice
    slice_seconds: dict[str, list[list[float]]] = field(default_factory=dict)  # per call

    @property
    def met(self) -> bool | None:
        """Whether the whole interval lies within the target: a median inside it whose interval
        reaches across is not met."""
        if self.target is None:
            return None
        highest = self.value if self.interval is None else self.interval[1]
        return highest <= self.target


Spec = tuple[str, str, str, float | None]  # figure name, variant, baseline, target


def for_this_python(target: float, **by_version: float) -> float:
    """The target on this interpreter: `target`, or the one given for its version (as
    `cp313=0.40`)."""
    return by_version.get(f"cp{sys.version_info.major}{sys.version_info.minor}", target)


def tolerance(target: float | None) -> float:
    """How precisely a figure's ratio is measured: TOLERANCE, or half the distance of a target
    that lies closer than twice that to parity (a ratio to a floor, which at best equals it): an
    interval around parity must not reach past its target."""
    if target is None or abs(target - 1) >= 2 * TOLERANCE:
        return TOLERANCE
    return abs(target - 1) / 2


def pairs(specs: list[Spec]) -> dict[tuple[str, str], float]:
    """The ratios of the specs, each to be measured until its interval is within its
    tolerance."""
    return {(variant, baseline): tolerance(target) for _, variant, baseline, target in specs}


def ratio_figures(comparison: Comparison, subject: str, specs: list[Spec]) -> list[Figure]:
    """One figure per (name, variant, baseline, target): the median over rounds of the
    variant's time over the baseline's in the same round, with its interval."""
    return [ratio_figure(comparison, subject, spec) for spec in specs]


def ratio_figure(comparison: Comparison, subject: str, spec: Spec) -> Figure:
    name, variant, baseline, target = spec
    ratios = comparison.ratios(variant, baseline)
    return Figure(
        name,
        comparison.ratio(variant, baseline),
        target,
        f"{subject}: {variant} / {baseline}",
        comparison.paired_medians(variant, baseline),
        len(ratios),
        comparison.times,
        comparison.interval(variant, baseline),
        ratios,
        comparison.slices,
        comparison.calls,
        comparison.slice_times,
    )


# ---------------------------------------------------------------------------------------------
# Discovery of a tree that holds no transaction of the name asked for: over the standard library
# and a synthetic tree, over a generated application, over one large file


def look_up_missing(service: Any) -> None:
    try:
        service.get_transaction_func(MISSING)
    except TransactionNotFoundError:
        return
    raise AssertionError(f"{MISSING} was found")


def consume_definitions(service_class: Any) -> None:
    """Takes every definition of the discovery generator, comparing its name as a lookup
    does."""
    for definition, _ in service_class._get_transaction_definitions():
        if definition.name == MISSING:
            raise AssertionError(f"{MISSING} was found")


def definitions(service_class: Any) -> list[tuple[str, Path]]:
    return [(node.name, path) for node, path in service_class._get_transaction_definitions()]


LOOKUP_TARGET = 1.05
DISCOVERY_TARGET = 1.15


def discovery_comparison(
    models_root: Path,
    where: str,
    samples: int,
    max_samples: int,
    against_python: bool = False,
    settle: bool = True,
) -> tuple[list[Spec], Comparison, int]:
    """The lookup of a missing name (`lookup{where}_vs_floor`) and the discovery generator
    (`discovery{where}_vs_floor`) over `models_root`, each against the floor, and with
    `against_python` the lookup against the plain-Python one (`discovery{where}_vs_python`),
    in `samples` rounds and up to `max_samples`. Gives the specs, their comparison and the
    number of definitions found."""
    settings.models_root_path = models_root
    found = definitions(corlap.CorlapService)
    if not found or found != definitions(plain_corlap.CorlapService):
        raise AssertionError("the baseline does not find what the module finds")
    native = corlap.CorlapService()
    variants: dict[str, Callable[[], object]] = {
        "velnor lookup": lambda: look_up_missing(native),
        "velnor discovery": lambda: consume_definitions(corlap.CorlapService),
        "floor": lambda: floors.read_and_parse(models_root / "transactions"),
    }
    specs: list[Spec] = [
        (f"lookup{where}_vs_floor", "velnor lookup", "floor", LOOKUP_TARGET),
        (f"discovery{where}_vs_floor", "velnor discovery", "floor", DISCOVERY_TARGET),
    ]
    if against_python:
        plain = plain_corlap.CorlapService()
        variants["python lookup"] = lambda: look_up_missing(plain)
        specs.append((f"discovery{where}_vs_python", "velnor lookup", "python lookup", 0.60))
    comparison = compare(
        variants, samples, precise=pairs(specs), max_samples=max_samples, settle=settle
    )
    return specs, comparison, len(found)


def bench_discovery() -> list[Figure]:
    # Each call takes seconds: beside it the collection's cost is noise.
    specs, comparison, found = discovery_comparison(
        corpora.discovery_root(), "", samples=11, max_samples=44, against_python=True, settle=False
    )
    return ratio_figures(comparison, f"discovery over {found} definitions", specs)


def bench_discovery_app() -> list[Figure]:
    models_root = corpora.app_root() / "models"
    specs, comparison, found = discovery_comparison(
        models_root, "_app", samples=21, max_samples=126
    )
    files = len(list((models_root / "transactions").rglob("*.py")))
    return ratio_figures(
        comparison, f"discovery of an application of {files} files, {found} definitions", specs
    )


# ---------------------------------------------------------------------------------------------
# Discovery in a process holding a large heap, against one holding none

HEAP_ITEMS = 50_000_000


class DiscoveryProcess:
    """A child process (bench/discovery_child.py) holding `items` list items, timing one
    discovery of `models_root` at each request."""

    def __init__(self, items: int, models_root: Path) -> None:
        self.process = subprocess.Popen(
            [sys.executable, str(BENCH / "discovery_child.py"), str(items), str(models_root)],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            text=True,
        )
        if self.answer() != "ready":
            raise AssertionError("the discovery process did not start")

    def answer(self) -> str:
        assert self.process.stdout is not None
        line = self.process.stdout.readline()
        if not line:
            raise AssertionError(f"the discovery process ended ({self.process.wait()})")
        return line.strip()

    def time(self, variant: str) -> float:
        assert self.process.stdin is not None
        self.process.stdin.write(variant + "\n")
        self.process.stdin.flush()
        return float(self.answer())

    def close(self) -> None:
        assert self.process.stdin is not None
        self.process.stdin.close()
        if self.process.wait(timeout=60) != 0:
            raise AssertionError(f"the discovery process failed ({self.process.returncode})")


def megabytes(folder: Path) -> float:
    return sum(path.stat().st_size for path in folder.rglob("*.py")) / 1e6


def bench_discovery_heap() -> list[Figure]:
    models_root = corpora.app_root() / "models"
    settings.models_root_path = models_root
    found = definitions(corlap.CorlapService)
    if not found or found != definitions(plain_corlap.CorlapService):
        raise AssertionError("the baseline does not find what the module finds")
    empty = DiscoveryProcess(0, models_root)
    try:
        heap = DiscoveryProcess(HEAP_ITEMS, models_root)
        try:
            timers = {
                f"{variant}{suffix}": (lambda child=child, variant=variant: child.time(variant))
                for variant in ("velnor", "python", "floor")
                for suffix, child in (("", empty), (" in heap", heap))
            }
            specs: list[Spec] = [
                ("discovery_heap_vs_empty", "velnor in heap", "velnor", 1.10),
                ("discovery_heap_vs_empty_python", "python in heap", "python", None),
                ("discovery_heap_vs_empty_floor", "floor in heap", "floor", None),
            ]
            comparison = measure(timers, samples=15, precise=pairs(specs))
        finally:
            heap.close()
    finally:
        empty.close()
    size = megabytes(models_root / "transactions")
    per_megabyte = comparison.medians["velnor"] / size
    return ratio_figures(
        comparison,
        f"discovery of {len(list((models_root / 'transactions').rglob('*.py')))} files"
        f" ({size * 1e3:.0f} kB, velnor {per_megabyte:.3g} s/MB), in a process holding"
        f" {HEAP_ITEMS / 1e6:.0f} M list items / in one holding none",
        specs,
    )


# ---------------------------------------------------------------------------------------------
# Discovery of one large file


def bench_large_file() -> list[Figure]:
    root = corpora.large_file_root()
    # Each call takes seconds: beside it the collection's cost is noise.
    specs, comparison, _ = discovery_comparison(
        root, "_large_file", samples=7, max_samples=28, settle=False
    )
    size = megabytes(root / "transactions")
    per_megabyte = ", ".join(
        f"{name} {median / size:.3g} s/MB" for name, median in comparison.medians.items()
    )
    return ratio_figures(comparison, f"discovery of one {size:.1f} MB file ({per_megabyte})", specs)


# ---------------------------------------------------------------------------------------------
# is_transaction over every node of a large tree


def bench_is_transaction() -> list[Figure]:
    sources = sorted(corpora.stdlib_sources(), key=lambda source: len(source[1]))[-12:]
    texts = [text for _, text in sources] + [corpora.SYNTHETIC_MODULE.format(index=0)]
    nodes = [node for text in texts for node in ast.walk(ast.parse(text))]
    native, plain = corlap.is_transaction, plain_corlap.is_transaction
    if [native(node) for node in nodes] != [plain(node) for node in nodes] or not any(
        map(native, nodes)
    ):
        raise AssertionError("the baseline does not decide as the module does")

    def over_nodes(predicate: Callable[[ast.AST], bool]) -> Callable[[], None]:
        def run() -> None:
            for node in nodes:
                predicate(node)

        return run

    specs: list[Spec] = [
        ("is_transaction_vs_python", "velnor", "python", for_this_python(0.35, cp313=0.40))
    ]
    comparison = compare(
        {"velnor": over_nodes(native), "python": over_nodes(plain)},
        samples=21,
        precise=pairs(specs),
    )
    return ratio_figures(comparison, f"is_transaction over {len(nodes)} nodes", specs)


# ---------------------------------------------------------------------------------------------
# A single-request action whose base operations are cheap Python overrides

ANSWER = {"details": {"application_uuid": "u-1"}}


class CheapBase:
    """Base operations that cost next to nothing, so the action's own work shows."""

    def _credentials_data(self) -> bytes:
        return CREDENTIALS

    def execute_transaction(self, name: str, payload: dict[str, Any]) -> dict[str, Any]:
        return ANSWER


class NativeQuorra(CheapBase, quorra.QuorraAction):
    pass


class PlainQuorra(CheapBase, plain_actions.QuorraAction):
    pass


class Recorder:
    """Keeps each request sent, to check that both actions send the same."""

    def __init__(self) -> None:
        self.sent: list[tuple[str, list[tuple[str, Any]]]] = []

    def execute_transaction(self, name: str, payload: dict[str, Any]) -> dict[str, Any]:
        self.sent.append((name, list(payload.items())))
        return ANSWER


ACTION_CALLS = 5000


def bench_action_call() -> list[Figure]:
    native = NativeQuorra(CREDENTIALS, transport=lambda name, payload: ANSWER)
    plain = PlainQuorra(CREDENTIALS, transport=lambda name, payload: ANSWER)
    recorders = []
    for action_class in (quorra.QuorraAction, plain_actions.QuorraAction):
        recorder = Recorder()
        action = action_class(CREDENTIALS, transport=recorder.execute_transaction)
        if action.action("TOKEN", "s3cret", application_uuid="u-1") is not True:
            raise AssertionError(f"{action_class.__module__} did not acknowledge")
        recorders.append(recorder.sent)
    if recorders[0] != recorders[1] or not recorders[0]:
        raise AssertionError("the baseline does not send what the module sends")

    def calls(action: Any) -> Callable[[], None]:
        def run() -> None:
            act = action.action
            for _ in range(ACTION_CALLS):
                act("TOKEN", "s3cret", application_uuid="u-1")

        return run

    specs: list[Spec] = [("action_call_vs_python", "velnor", "python", 0.55)]
    comparison = compare(
        {"velnor": calls(native), "python": calls(plain)}, samples=31, precise=pairs(specs)
    )
    return ratio_figures(comparison, f"{ACTION_CALLS} calls of QuorraAction.action", specs)


# ---------------------------------------------------------------------------------------------
# execute_transaction of a small transaction in a small application


def bench_execute() -> list[Figure]:
    shop = corpora.shop_root()
    # The transaction file is loaded through the bytecode cache, as the interpreter does by
    # default, whatever PYTHONDONTWRITEBYTECODE says in this environment.
    sys.dont_write_bytecode = False
    sys.path.insert(0, str(shop))
    settings.models_root_path = shop / "models"
    from bench_shop import Customer

    customer = Customer("c-1", name="Ada").save()
    args = {"customer": customer.reference(), "quantity": 3, "note": "gift wrap"}
    expected = {"customer": "c-1", "total": 750, "note": "gift wrap"}
    native = corlap.CorlapService()
    plain = plain_corlap.CorlapService()
    for service in (native, plain):
        if service.execute_transaction("place_order", args) != expected:
            raise AssertionError("place_order did not run as expected")
    specs: list[Spec] = [("execute_vs_python", "velnor", "python", 0.90)]
    comparison = compare(
        {
            "velnor": lambda: native.execute_transaction("place_order", args),
            "python": lambda: plain.execute_transaction("place_order", args),
        },
        samples=41,
        calls=20,
        precise=pairs(specs),
    )
    return ratio_figures(comparison, "execute_transaction('place_order')", specs)


# ---------------------------------------------------------------------------------------------
# execute_transaction of a transaction halfway through a generated application


def bench_execute_app() -> list[Figure]:
    app = corpora.app_root()
    sys.dont_write_bytecode = False  # loaded through the bytecode cache, as in bench_execute
    sys.path.insert(0, str(app))
    settings.models_root_path = app / "models"
    from bench_app import Customer

    # The middle file in the order of the walk, and its first transaction that takes a
    # reference.
    walked = definitions(corlap.CorlapService)
    files = list(dict.fromkeys(path for _, path in walked))
    middle = files[len(files) // 2]
    name = next(n for n, path in walked if path == middle and n.startswith("place_"))
    customer = Customer("c-1", name="Ada").save()
    args = {"customer": customer.reference(), "quantity": 3, "note": "gift wrap"}
    native = corlap.CorlapService()
    plain = plain_corlap.CorlapService()
    results = [service.execute_transaction(name, args) for service in (native, plain)]
    if results[0] != results[1] or results[0].get("customer") != "c-1":
        raise AssertionError(f"{name} did not run as expected: {results}")
    specs: list[Spec] = [("execute_app_vs_python", "velnor", "python", 0.55)]
    comparison = compare(
        {
            "velnor": lambda: native.execute_transaction(name, args),
            "python": lambda: plain.execute_transaction(name, args),
        },
        samples=21,
        calls=2,
        precise=pairs(specs),
    )
    return ratio_figures(
        comparison,
        f"execute_transaction('{name}') in file {files.index(middle) + 1} of {len(files)}",
        specs,
    )


# ---------------------------------------------------------------------------------------------
# A deploy of a src tree of about 50 MB


class CheapCloud:
    """Accepts every deploy; keeps only the size of the last archive."""

    def __init__(self) -> None:
        self.archive_chars = 0
        self.archive_bytes = 0

    def __call__(self, name: str, payload: dict[str, Any]) -> dict[str, Any]:
        # Only lengths are taken: a copy of the text would count in the deploy's peak memory.
        text = payload["zip_archive"]
        self.archive_chars = len(text)
        self.archive_bytes = len(text) // 4 * 3 - text.count("=", -2)
        return {"details": {"application_uuid": "u-1", "domain_url": "https://bench.example/"}}


DEPLOY_SAMPLES = 11
DEPLOY_MAX_SAMPLES = 3 * DEPLOY_SAMPLES
# A deploy takes seconds, so a round holds the fewest slices, of one deploy each; one more
# deploy comes first, untimed.
DEPLOY_CALLS = 1 + DEPLOY_MAX_SAMPLES * ROUND_SLICES


def bench_deploy() -> list[Figure]:
    project = corpora.deploy_project()
    here = Path.cwd()
    os.chdir(project)
    try:
        cloud = CheapCloud()
        action = StavelAction(CREDENTIALS, transport=cloud, console=["y"] * DEPLOY_CALLS)

        def deploy() -> None:
            if action.action("standard", "shared") is not True:
                raise AssertionError("the deploy did not go through")

        floor_archive_chars: list[int] = []

        def floor() -> None:
            floor_archive_chars.append(len(floors.pack_and_encode()))

        specs: list[Spec] = [("deploy_vs_floor", "velnor", "floor", 1.05)]
        comparison = compare(
            {"velnor": deploy, "floor": floor},
            samples=DEPLOY_SAMPLES,
            precise=pairs(specs),
            max_samples=DEPLOY_MAX_SAMPLES,
            settle=False,  # a deploy takes seconds: beside it the collection's cost is noise
        )
        archive_bytes = cloud.archive_bytes
        if set(floor_archive_chars) != {cloud.archive_chars}:
            raise AssertionError("the floor's archive differs in size from the module's")
        action = StavelAction(CREDENTIALS, transport=cloud, console=["y"])
        peak = peak_memory(deploy)
        floor_peak = peak_memory(floors.pack_and_encode)
    finally:
        os.chdir(here)
    src_bytes = corpora.tree_size(project / "src")
    figures = ratio_figures(comparison, f"deploy of {src_bytes / 1e6:.0f} MB of src", specs)
    figures.append(
        Figure(
            "deploy_peak_memory_vs_archive",
            peak / archive_bytes,
            3.0,
            f"peak {peak / 1e6:.1f} MB (floor {floor_peak / 1e6:.1f} MB) / archive"
            f" {archive_bytes / 1e6:.1f} MB",
        )
    )
    return figures


BENCHMARKS: dict[str, Callable[[], list[Figure]]] = {
    "discovery": bench_discovery,
    "discovery_app": bench_discovery_app,
    "discovery_heap": bench_discovery_heap,
    "large_file": bench_large_file,
    "is_transaction": bench_is_transaction,
    "action_call": bench_action_call,
    "execute": bench_execute,
    "execute_app": bench_execute_app,
    "deploy": bench_deploy,
}


def commit() -> str:
    """The commit measured, marked "+changes" when the working tree differs from it."""
    try:
        head = subprocess.run(
            ["git", "rev-parse", "--short", "HEAD"], cwd=ROOT, capture_output=True, text=True
        )
        status = subprocess.run(
            ["git", "status", "--porcelain", "--untracked-files=no"],
            cwd=ROOT,
            capture_output=True,
            text=True,
        )
    except OSError:
        return "unknown"
    if head.returncode != 0:
        return "unknown"
    return head.stdout.strip() + (" +changes" if status.stdout.strip() else "")


def machine() -> dict[str, Any]:
    model = platform.processor()
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    return {
        "cpu": model,
        "cores": len(os.sched_getaffinity(0))
        if hasattr(os, "sched_getaffinity")
        else os.cpu_count(),
        "python": platform.python_version(),
        "commit": commit(),
        "platform": platform.platform(),
        # Other jobs on the machine move the figures: the load as the run ends says how busy.
        "load_average": " ".join(f"{load:.2f}" for load in os.getloadavg()),
    }


def duration(seconds: float) -> str:
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("us", 1e-6)):
        if seconds >= scale:
            return f"{seconds / scale:.3g} {unit}"
    return f"{seconds / 1e-9:.3g} ns"


def table(figures: list[Figure]) -> str:
    width = max(len(figure.name) for figure in figures)
    lines = [
        f"{'figure':<{width}}  {'value':>6}  {'95 % interval':<14}  {'target':>7}  met  measured"
    ]
    for figure in figures:
        met = {True: "yes", False: "no", None: "-"}[figure.met]
        target = "-" if figure.target is None else f"<= {figure.target:.2f}"
        interval = "-" if figure.interval is None else "{:.3f}-{:.3f}".format(*figure.interval)
        detail = figure.what
        if figure.medians:
            medians = ", ".join(f"{name} {duration(s)}" for name, s in figure.medians.items())
            detail += (
                f"; medians {medians}; {figure.samples} rounds of {figure.slices} slices"
                f" of {figure.slice_calls} call{'s' if figure.slice_calls != 1 else ''} each"
            )
        lines.append(
            f"{figure.name:<{width}}  {figure.value:6.3f}  {interval:<14}  {target:>7}"
            f"  {met:<3}  {detail}"
        )
    return "\n".join(lines)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--only", choices=sorted(BENCHMARKS), action="append")
    parser.add_argument("--results", type=Path, default=RESULTS, help="the JSON file to write")
    options = parser.parse_args()
    results = options.results.resolve()
    figures: list[Figure] = []
    began = time.perf_counter()
    for name, benchmark in BENCHMARKS.items():
        if options.only and name not in options.only:
            continue
        print(f"running {name} ...", end=" ", file=sys.stderr, flush=True)
        start = time.perf_counter()
        figures.extend(benchmark())
        print(f"{time.perf_counter() - start:.0f} s", file=sys.stderr, flush=True)
    took = time.perf_counter() - began
    about = machine()
    print(
        f"{about['cpu']}, {about['cores']} cores, Python {about['python']}, commit"
        f" {about['commit']}, load average {about['load_average']}, {took / 60:.1f} min"
    )
    print(table(figures))
    results.parent.mkdir(parents=True, exist_ok=True)
    results.write_text(
        json.dumps(
            {
                "machine": about,
                "seconds": took,
                "figures": {
                    figure.name: {**asdict(figure), "met": figure.met} for figure in figures
                },
            },
            indent=2,
        )
        + "\n"
    )
    print(f"written to {results.relative_to(ROOT) if results.is_relative_to(ROOT) else results}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
