"""The benchmarks' own rules: a floor that holds the collector back and gives it back as it was,
and a figure met only when its whole interval lies within its target."""

import gc
import importlib.util
import sys
import warnings
from pathlib import Path
from types import ModuleType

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
