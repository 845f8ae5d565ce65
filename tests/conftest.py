"""Puts the framework stand-ins on sys.path ahead of the tests, the hypothesis profiles, and
shared fixtures."""

import functools
import operator
import os
import sys
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from pathlib import Path
from types import CodeType

import pytest
from hypothesis import settings

STANDIN = Path(__file__).resolve().parent.parent / "standin"
if str(STANDIN) not in sys.path:
    sys.path.insert(0, str(STANDIN))

# The property-based tests draw their examples from a fixed seed by default ("ci"): every run,
# in CI and at the desk, tries the same examples, so a red run stays red until the fault is fixed
# and a green one is not a lucky draw. HYPOTHESIS_PROFILE=dev draws fresh random examples, ten
# times as many, and keeps failing ones in .hypothesis/ to try first next time: the longer search
# for faults that the fixed examples miss (make test PYTEST_ARGS=... with it set in the shell).
settings.register_profile("ci", derandomize=True, database=None, deadline=None, max_examples=60)
settings.register_profile("dev", deadline=None, max_examples=600)
settings.load_profile(os.environ.get("HYPOTHESIS_PROFILE", "ci"))


@pytest.fixture
def models_root(tmp_path, monkeypatch):
    """An empty models root that the settings point at (name-ordered listing)."""
    from corlap_app import SortedPath
    from velnor.configs.main import settings

    root = SortedPath(tmp_path / "models")
    root.mkdir()
    monkeypatch.setattr(settings, "models_root_path", root)
    return root


@pytest.fixture
def service():
    """A fresh shared service: the metaclass keeps one per class."""
    from velnor.services.corlap import CorlapService
    from velnor_utils.utils.singleton import Singleton

    Singleton.forget(CorlapService)
    yield CorlapService()
    Singleton.forget(CorlapService)


@pytest.fixture
def monitor():
    """Watching by a sys.monitoring tool (3.12 on): `with monitor({event: callback, ...}):` has it
    call each callback at its event, in every thread (with `code`, in that code object alone),
    and gives the tool back after."""
    if sys.version_info < (3, 12):
        pytest.skip("sys.monitoring came with 3.12")
    monitoring = sys.monitoring
    tool = monitoring.PROFILER_ID

    def set_events(events: int, code: CodeType | None) -> None:
        if code is None:
            monitoring.set_events(tool, events)
        else:
            monitoring.set_local_events(tool, code, events)

    @contextmanager
    def watching(
        callbacks: dict[int, Callable[..., object]], code: CodeType | None = None
    ) -> Iterator[None]:
        monitoring.use_tool_id(tool, "velnor tests")
        try:
            for event, callback in callbacks.items():
                monitoring.register_callback(tool, event, callback)
            set_events(functools.reduce(operator.or_, callbacks, 0), code)
            yield
        finally:
            if monitoring.get_tool(tool) is None:  # freed by the test, its events still set
                monitoring.use_tool_id(tool, "velnor tests")
            set_events(0, code)
            for event in callbacks:
                monitoring.register_callback(tool, event, None)
            monitoring.free_tool_id(tool)

    return watching
