"""The cyclic collector during discovery: held back while the standard parse builds a file's tree,
and left afterwards exactly as the host had it."""

import ast
import builtins
import gc
import subprocess
import sys
import threading
import time
import warnings
from collections.abc import Callable, Iterator
from pathlib import Path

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
def inside_the_parse() -> Iterator[list[bool]]:
    """Whether the collector was enabled at each warning raised while a parse runs."""
    seen: list[bool] = []

    def record(*args: object, **kwargs: object) -> None:
        seen.append(gc.isenabled())

    with warnings.catch_warnings():
        warnings.simplefilter("always")
        warnings.showwarning = record
        yield seen


def names() -> list[str]:
    return [definition.name for definition, _ in CorlapService._get_transaction_definitions()]


def raise_boom(*args: object, **kwargs: object) -> None:
    raise Boom


def test_held_back_during_the_standard_parse(models_root, host_collects, inside_the_parse):
    transactions_file(models_root, "t.py", WARNING + MARKED + WARNING)
    assert names() == ["a"]
    assert inside_the_parse == [False, False]
    assert gc.isenabled() is host_collects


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


def parse_wrapper(parse: Callable[..., ast.AST], seen: list[bool]) -> Callable[..., ast.AST]:
    def patched(*args: object, **kwargs: object) -> ast.AST:
        seen.append(gc.isenabled())
        return parse(*args, **kwargs)

    return patched


@pytest.mark.parametrize("patched", ["ast.parse", "builtins.compile", "compile in ast"])
def test_patched_code_runs_with_the_hosts_collector(models_root, monkeypatch, patched):
    transactions_file(models_root, "t.py", MARKED)
    seen: list[bool] = []
    if patched == "ast.parse":
        monkeypatch.setattr(corlap.ast, "parse", parse_wrapper(ast.parse, seen))
    elif patched == "builtins.compile":
        monkeypatch.setattr(builtins, "compile", parse_wrapper(compile, seen))
    else:
        monkeypatch.setattr(ast, "compile", parse_wrapper(compile, seen), raising=False)
    found = names()
    monkeypatch.undo()
    assert found == ["a"]
    assert seen == [True]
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
collections = []
gc.callbacks.append(lambda phase, info: window[0] and collections.append(phase))
gc.set_threshold(1)
discovery = corlap.CorlapService._get_transaction_definitions()
next(discovery)
window[0] = False
seen = []
corlap.is_transaction = lambda node: seen.append(gc.isenabled()) or False
rest = list(discovery)
print(collections, gc.isenabled(), rest, bool(seen) and all(seen))
"""
    done = subprocess.run(
        [sys.executable, "-c", script], capture_output=True, text=True, timeout=60
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.split("\n")[0] == "[] True [] True"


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
