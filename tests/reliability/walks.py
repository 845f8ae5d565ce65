"""Walking one file every way the discovery can walk it, for test_differential.py.

The discovery walks a file natively while the module's `ast.walk` is the standard walk, and over
a tree fresh from the standard parse it also skips the subtrees that cannot hold a statement. It
skips only while no `ast` node class has changed since the module was loaded: a class changed
anywhere in a process (as many tests do, and undo) turns skipping off there for good. So this
file also runs as a worker in a process of its own: it reads one request per line and writes
back what each walk showed. {"path": ..., "code": {function: source}} walks the file with the code
of those `ast` functions replaced in place, in a worker where no class ever changes; {"path": ...,
"scenario": name} walks it among the hostile objects of hostile_trees.py, in a worker of its own
(they change classes, and some crash the process).
"""

import ast
import faulthandler
import json
import sys
import textwrap
import types
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from dataclasses import asdict, dataclass, field
from pathlib import Path
from typing import Any

HERE = Path(__file__).resolve().parent
if __name__ == "__main__":
    sys.path[:0] = [str(HERE.parent.parent / "standin"), str(HERE.parent)]

import pytest  # noqa: E402
from velnor.services import corlap  # noqa: E402
from velnor.services.corlap import CorlapService  # noqa: E402

STANDARD_WALK = ast.walk
OWN_PREDICATE = corlap.is_transaction

Log = list[str]


def ast_like(**replaced: Any) -> types.ModuleType:
    """The `ast` module's names in a module object of its own, some replaced."""
    module = types.ModuleType("ast")
    module.__dict__.update(vars(ast))
    module.__dict__.update(replaced)
    return module


def generic_walk(node: ast.AST) -> Iterator[ast.AST]:
    return STANDARD_WALK(node)


def generic_predicate(statement: Any) -> bool:
    return OWN_PREDICATE(statement)


# The fast path; the native walk over a tree it may not skip in (the module's `ast` is another
# module object holding the same walk); the generic path, with a Python wrapper around the walk,
# the predicate or both.
WALK_PATHS = ["fast", "native walk, no skipping", "generic walk", "generic predicate", "generic"]


@contextmanager
def walk_path(path: str, parse: Callable | None = None) -> Iterator[None]:
    with pytest.MonkeyPatch.context() as patch:
        replaced: dict[str, Any] = {} if parse is None else {"parse": parse}
        if path in ("generic walk", "generic"):
            replaced["walk"] = generic_walk
        if replaced or path == "native walk, no skipping":
            patch.setattr(corlap, "ast", ast_like(**replaced))
        if path in ("generic predicate", "generic"):
            patch.setattr(corlap, "is_transaction", generic_predicate)
        yield


@dataclass
class Walked:
    """What a discovery of one file showed its caller."""

    yields: list[tuple[Any, ...]] = field(default_factory=list)
    error: tuple[str, str] | None = None
    log: Log = field(default_factory=list)


def describe(definition: Any, file_path: Path, expected_path: Path) -> tuple[Any, ...]:
    # Read from the instance dict: a hostile node's properties must not add to the log here.
    fields = getattr(definition, "__dict__", {})
    return (fields.get("name"), type(definition).__name__, fields.get("lineno"),
            file_path is expected_path)  # fmt: skip


def walk_file(path: Path, log: Log, consume: Callable[[Any, Log], None] | None = None) -> Walked:
    walked = Walked(log=log)
    try:
        for definition, file_path in CorlapService._iterate_file(path):
            walked.yields.append(describe(definition, file_path, path))
            log.append(f"yielded {walked.yields[-1][0]}")
            if consume is not None:
                consume(definition, log)
    except Exception as error:  # compared, whatever it is
        walked.error = (type(error).__name__, str(error))
    return walked


def code_in_ast(source: str, name: str) -> types.CodeType:
    """The code of a function written against the names of the `ast` module."""
    namespace = dict(vars(ast))
    exec(textwrap.dedent(source), namespace)
    return namespace[name].__code__


@contextmanager
def code_replaced(sources: dict[str, str]) -> Iterator[None]:
    """The named `ast` functions running other code, in place."""
    with pytest.MonkeyPatch.context() as patch:
        for name, source in sources.items():
            patch.setattr(getattr(ast, name), "__code__", code_in_ast(source, name))
        yield


def walked_every_way(path: Path, code: dict[str, str] | None = None) -> dict[str, Walked]:
    outcomes = {}
    for way in WALK_PATHS:
        with code_replaced(code or {}), walk_path(way):
            outcomes[way] = walk_file(path, [])
    return outcomes


def serve() -> None:
    faulthandler.enable()  # a crash shows its stack to the test that sent the file
    for line in sys.stdin:
        request = json.loads(line)
        path = Path(request["path"])
        if "scenario" in request:
            import hostile_trees

            scenario = hostile_trees.SCENARIOS[request["scenario"]]
            outcomes = hostile_trees.walked_every_way(path, scenario)
        else:
            outcomes = walked_every_way(path, request.get("code"))
        print(json.dumps({way: asdict(walked) for way, walked in outcomes.items()}), flush=True)


if __name__ == "__main__":
    serve()
