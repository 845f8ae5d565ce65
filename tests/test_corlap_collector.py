"""The cyclic collector during discovery: held back while the standard parse builds a file's tree,
and left afterwards exactly as the host had it."""

import ast
import builtins
import gc
import os
import subprocess
import sys
import threading
import time
import warnings
from collections.abc import Callable, Iterator
from pathlib import Path
from typing import Any

import pytest
import velnor.services.corlap as corlap
from corlap_app import transactions_file
from velnor.services.corlap import CorlapService

STANDIN = Path(__file__).resolve().parent.parent / "standin"
MARKED = "@transaction\ndef a(): pass\n"
# An invalid escape makes the parse warn, so that the warning hook runs inside the parse.
WARNING = 'text = "\\q"\n'


class Boom(Exception):
    pass


@pytest.fixture(params=[True, False], ids=["host-enabled", "host-disabled"])
def host_collects(request: pytest.FixtureRequest) -> Iterator[bool]:
    """The collector as the host set it; put back after the test."""
    was = gc.isenabled()
    (gc.enable if request.param else gc.disable)()
    yield request.param
    (gc.enable if was else gc.disable)()


@pytest.fixture
def started() -> Iterator[list[int]]:
    """The generation of each collection that starts while the test runs."""
    generations: list[int] = []

    def record(phase: str, info: dict[str, int]) -> None:
        if phase == "start":
            generations.append(info["generation"])

    gc.callbacks.append(record)
    yield generations
    gc.callbacks.remove(record)


class Cell:
    """A container the collector counts at each allocation (no free list recycles it)."""


def collects_now(started: list[int]) -> bool:
    """Whether allocating far past the youngest generation's threshold sets off a collection."""
    before = len(started)
    kept = [Cell() for _ in range(5 * max(gc.get_threshold()[0], 1))]
    del kept
    return len(started) > before


@pytest.fixture
def in_the_parse() -> Iterator[list[Callable[[], object]]]:
    """Actions run by a warnings hook, that is inside the parse; empty it to stop."""
    actions: list[Callable[[], object]] = []

    def hook(*args: object, **kwargs: object) -> None:
        while actions:
            actions.pop(0)()

    with warnings.catch_warnings():
        warnings.simplefilter("always")
        warnings.showwarning = hook
        yield actions


def names() -> list[str]:
    return [definition.name for definition, _ in CorlapService._get_transaction_definitions()]


def raise_boom(*args: object, **kwargs: object) -> None:
    raise Boom


def test_held_back_during_the_standard_parse(models_root, host_collects, started, in_the_parse):
    # Code run inside the parse sees the host's switch and allocates without setting off a
    # collection; afterwards they run again, the allocations counted as the host would count them.
    transactions_file(models_root, "t.py", WARNING + MARKED)
    seen: list[object] = []
    in_the_parse.append(lambda: seen.extend([gc.isenabled(), collects_now(started)]))
    assert names() == ["a"]
    assert seen == [host_collects, False]
    assert gc.get_count()[0] >= 0
    assert collects_now(started) is host_collects
    assert gc.isenabled() is host_collects


def test_no_collection_is_owed_for_the_allocations_held_back(models_root, host_collects):
    # The count is what the collections held back would have left, so that none runs at once
    # over the tree the consumer still walks; with the host's collections off, none would have
    # run, and the count is all of the tree's allocations.
    transactions_file(models_root, "t.py", MARKED + "x = [1, 2, 3]\n" * 500)
    threshold = gc.get_threshold()[0]
    discovery = CorlapService._get_transaction_definitions()
    assert next(discovery)[0].name == "a"
    count = gc.get_count()[0]
    discovery.close()
    assert (0 <= count <= threshold) if host_collects else count > threshold


def save_and_restore() -> None:
    # As timeit and "no collection here" context managers do.
    was = gc.isenabled()
    gc.disable()
    if was:
        gc.enable()


@pytest.mark.parametrize(
    "host_enabled, change, left_enabled",
    [
        (True, save_and_restore, True),
        (False, save_and_restore, False),
        (True, gc.disable, False),
        (False, gc.enable, True),
    ],
    ids=["save-restore", "save-restore-disabled", "disable", "enable"],
)
def test_the_switch_is_the_hosts_inside_the_parse(
    models_root, in_the_parse, started, host_enabled, change, left_enabled
):
    transactions_file(models_root, "t.py", WARNING + MARKED)
    was = gc.isenabled()
    (gc.enable if host_enabled else gc.disable)()
    in_the_parse.append(change)
    try:
        assert names() == ["a"]
        assert not in_the_parse
        assert gc.isenabled() is left_enabled
        assert collects_now(started) is left_enabled
    finally:
        (gc.enable if was else gc.disable)()


def test_a_collection_asked_for_inside_the_parse_runs(models_root, in_the_parse, started):
    transactions_file(models_root, "t.py", WARNING + MARKED + WARNING)
    collected: list[int] = []

    def collect() -> None:
        before = len(started)
        gc.collect()
        collected.append(len(started) - before)

    in_the_parse.append(collect)
    assert names() == ["a"]
    assert collected == [1]
    assert gc.get_count()[0] >= 0
    assert collects_now(started)


def test_a_child_forked_inside_the_parse_collects(models_root, in_the_parse, started):
    transactions_file(models_root, "t.py", WARNING + MARKED)
    children: list[int] = []

    def fork() -> None:
        pid = os.fork()
        if pid == 0:  # the child, still inside the parse: a discovery of its own
            ok = (
                gc.isenabled()
                and collects_now(started)
                and names() == ["a"]
                and collects_now(started)
            )
            os._exit(0 if ok else 1)
        children.append(pid)

    in_the_parse.append(fork)
    assert names() == ["a"]
    _, status = os.waitpid(children[0], 0)
    assert os.waitstatus_to_exitcode(status) == 0
    assert collects_now(started)


@pytest.mark.parametrize(
    "source, error",
    [
        (MARKED, None),
        ("def broken(:\n", SyntaxError),
        ("x = " + "-" * 100_000 + "1\n", MemoryError),  # deeper than the parser goes
        (WARNING, Boom),  # raised by Python code run inside the parse
    ],
    ids=["parsed", "syntax-error", "memory-error", "error-from-a-hook"],
)
def test_state_is_restored_after_the_parse(models_root, host_collects, source, error):
    transactions_file(models_root, "t.py", source)
    with warnings.catch_warnings():
        warnings.simplefilter("always")
        warnings.showwarning = raise_boom
        if error is None:
            assert names() == ["a"]
        else:
            with pytest.raises(error):
                names()
    assert gc.isenabled() is host_collects


@pytest.mark.parametrize("end", ["finished", "closed", "dropped"])
def test_a_change_the_host_makes_after_the_first_definition_is_kept(
    models_root, host_collects, end
):
    # Set by the host while the discovery is suspended, the collector stays as the host left it,
    # whatever parsing is left to do and however the discovery ends.
    transactions_file(models_root, "a.py", MARKED)
    transactions_file(models_root, "b.py", MARKED.replace("a()", "b()"))
    discovery = CorlapService._get_transaction_definitions()
    assert next(discovery)[0].name == "a"
    (gc.disable if host_collects else gc.enable)()
    if end == "finished":
        assert [definition.name for definition, _ in discovery] == ["b"]
    elif end == "closed":
        discovery.close()
    else:
        del discovery
    assert gc.isenabled() is not host_collects


def probed(
    function: Callable[..., Any], seen: list[bool], started: list[int]
) -> Callable[..., Any]:
    def patched(*args: object, **kwargs: object) -> Any:
        seen.append(collects_now(started))
        return function(*args, **kwargs)

    return patched


class AstProxy:
    """Corlap's `ast` as a forwarding object: each name it hands out is looked up in its code."""

    def __init__(self, seen: list[bool], started: list[int]) -> None:
        self.seen, self.started = seen, started

    def __getattr__(self, name: str) -> Any:
        if name in ("parse", "walk"):
            self.seen.append(collects_now(self.started))
        return getattr(ast, name)


@pytest.mark.parametrize(
    "patched, calls",
    [
        ("ast.parse", 1),
        ("builtins.compile", 1),
        ("compile in ast", 1),
        ("ast.walk", 1),
        ("ast proxy", 2),
    ],
)
def test_patched_code_runs_with_the_hosts_collector(
    models_root, monkeypatch, started, patched, calls
):
    transactions_file(models_root, "t.py", MARKED)
    seen: list[bool] = []
    if patched == "ast.parse":
        monkeypatch.setattr(corlap.ast, "parse", probed(ast.parse, seen, started))
    elif patched == "builtins.compile":
        monkeypatch.setattr(builtins, "compile", probed(compile, seen, started))
    elif patched == "compile in ast":
        monkeypatch.setattr(ast, "compile", probed(compile, seen, started), raising=False)
    elif patched == "ast.walk":
        monkeypatch.setattr(ast, "walk", probed(ast.walk, seen, started))
    else:
        monkeypatch.setattr(corlap, "ast", AstProxy(seen, started))
    found = names()
    monkeypatch.undo()
    assert found == ["a"]
    assert seen == [True] * calls
    assert gc.isenabled()


def test_held_back_until_the_walk_has_read_the_fresh_tree(tmp_path: Path):
    # No collection (so no code a collection runs) comes between the parse and the first
    # definition handed out; the consumer, and a predicate of its own, see the host's collector.
    # In a process of its own: a node class changed by an earlier test turns the skipping off.
    script = f"""
import gc, sys
from pathlib import Path
sys.path.insert(0, {str(STANDIN)!r})
import velnor.services.corlap as corlap
from velnor.configs.main import settings
root = Path({str(tmp_path)!r})
(root / "transactions").mkdir()
path = root / "transactions" / "t.py"
path.write_text("x = [i for i in range(3)]\\n" * 200 + {MARKED * 2!r})
settings.models_root_path = root
read = Path.read_text
window = [False]  # from the file's text read to the first definition handed out
def read_text(self, *args, **kwargs):
    text = read(self, *args, **kwargs)
    window[0] = True
    return text
Path.read_text = read_text
starts = []  # for each collection: whether it started inside the window
gc.callbacks.append(lambda phase, info: phase == "start" and starts.append(window[0]))
gc.set_threshold(1)
discovery = corlap.CorlapService._get_transaction_definitions()
next(discovery)
window[0] = False
seen = []
class Cell:
    pass
def is_transaction(node):
    before = len(starts)
    kept = [Cell() for _ in range(5)]
    seen.append(len(starts) > before)
    return False
corlap.is_transaction = is_transaction
rest = list(discovery)
print(any(starts), gc.isenabled(), rest, bool(seen) and all(seen))
"""
    done = subprocess.run(
        [sys.executable, "-c", script], capture_output=True, text=True, timeout=60
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.split("\n")[0] == "False True [] True"


OVERLAPPED = """
import gc, sys, threading, warnings
from pathlib import Path
sys.path.insert(0, STANDIN)
from velnor.services.corlap import CorlapService

first, second = Path(ROOT) / "first.py", Path(ROOT) / "second.py"
first.write_text(WARNING + "x = [1, 2, 3]\\n" * 300 + MARKED.replace("a()", "first()"))
second.write_text(WARNING + MARKED.replace("a()", "second()"))
second_in_parse, first_in_parse, second_done = threading.Event(), threading.Event(), threading.Event()
window = [False]  # from the first thread's hook's return to its first definition
found = {}
collections_in_window = []
gc.callbacks.append(lambda phase, info: phase == "start" and window[0] and collections_in_window.append(1))

def hook(*args, **kwargs):
    if threading.current_thread().name == "first":
        first_in_parse.set()
        second_done.wait(timeout=60)
        window[0] = True
    else:
        second_in_parse.set()
        first_in_parse.wait(timeout=60)

def discover(path):
    try:
        for definition, _ in CorlapService._iterate_file(path):
            window[0] = False
            found[threading.current_thread().name] = definition.name
    finally:
        if path == second:
            second_done.set()

warnings.simplefilter("always")
warnings.showwarning = hook
gc.set_threshold(1)
threads = [threading.Thread(target=discover, args=(path,), name=path.stem) for path in (second, first)]
threads[0].start()
second_in_parse.wait(timeout=60)  # the second thread waits inside its parse...
threads[1].start()  # ...while the first begins its own
for each in threads:
    each.join(timeout=60)
print(sorted(found.items()), len(collections_in_window))
"""


def test_a_parse_overlapped_by_another_threads_collects_nothing(tmp_path: Path):
    # One thread's parse hands the interpreter to another thread, whose discovery ends first:
    # the first parse still builds and reads its tree with no collection (on 3.11 one that lets
    # another thread build a tree costs this one its recursion count: SystemError). In a process
    # of its own, as the skipping walk needs node classes no earlier test has changed.
    script = f"STANDIN, ROOT, WARNING, MARKED = {str(STANDIN)!r}, {str(tmp_path)!r}, {WARNING!r}, {MARKED!r}"
    done = subprocess.run(
        [sys.executable, "-c", script + OVERLAPPED], capture_output=True, text=True, timeout=120
    )
    assert done.returncode == 0, done.stderr
    found, collections = done.stdout.split("\n")[0].rsplit(" ", 1)
    assert found == "[('first', 'first'), ('second', 'second')]"
    # The tree's build makes thousands of objects, each of which would collect at this threshold;
    # only the few made after the walk has let go, before the definition arrives, may.
    assert int(collections) < 10


THREADS = 8
ROUNDS = 20
WARNED_LINES = 30


def test_threads_parsing_at_once_leave_it_enabled(tmp_path: Path):
    """Each thread parses its own file; every warning inside a parse hands the interpreter to
    another thread, so that the parses overlap in every order."""
    files = []
    for index in range(THREADS):
        path = tmp_path / f"t{index}.py"
        path.write_text(WARNING * WARNED_LINES + MARKED.replace("a()", f"a{index}()"))
        files.append(path)
    events: list[tuple[int, int]] = []  # thread, line of the warning

    def switch(message, category, filename, lineno, *rest):
        events.append((threading.get_ident(), lineno))
        time.sleep(0)

    def discover(path: Path) -> list[str]:
        return [d.name for _ in range(ROUNDS) for d, _ in CorlapService._iterate_file(path)]

    results: dict[int, object] = {}
    barrier = threading.Barrier(THREADS)

    def thread(index: int) -> None:
        barrier.wait()
        try:
            results[index] = discover(files[index])
        except BaseException as error:
            results[index] = error

    interval = sys.getswitchinterval()
    assert gc.isenabled()
    with warnings.catch_warnings():
        warnings.simplefilter("always")
        warnings.showwarning = switch
        sys.setswitchinterval(1e-6)
        try:
            threads = [threading.Thread(target=thread, args=(i,)) for i in range(THREADS)]
            for each in threads:
                each.start()
            for each in threads:
                each.join()
        finally:
            sys.setswitchinterval(interval)

    assert results == {i: [f"a{i}"] * ROUNDS for i in range(THREADS)}
    assert gc.isenabled()
    assert overlapping_parses(events) > 0


def overlapping_parses(events: list[tuple[int, int]]) -> int:
    """How many parses saw another thread's warning between their first and last one."""
    open_parses: dict[int, set[int]] = {}  # thread -> the threads seen since its parse began
    overlapped = 0
    for thread, line in events:
        for others in open_parses.values():
            others.add(thread)
        if line == 1:
            open_parses[thread] = set()
        elif line == WARNED_LINES:
            overlapped += bool(open_parses.pop(thread) - {thread})
    return overlapped
