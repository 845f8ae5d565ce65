"""Each fast path against the generic path it stands for, over hostile inputs.

The modules take a fast path only while the object they look up is the standard one: the native
syntax walk while the module's `ast.walk` is the standard walk (over a tree fresh from the
standard parse, it also skips the subtrees that cannot hold a statement), the native predicate
while the module's `is_transaction` is its own, and the native Base64 encoder while the module's
`base64` is the standard module. Each test runs the same input both ways, the generic way with a
Python wrapper around the standard object, and compares everything a caller can see: what is
yielded or sent, in order; the exception, by type and message; and the order of the calls made
on the caller's objects.
"""

import array
import ast
import base64
import json
import subprocess
import sys
import tempfile
import textwrap
import types
from collections.abc import Callable, Iterator
from pathlib import Path
from types import SimpleNamespace
from typing import Any

import pytest
import walks
from corlap_app import is_transaction_in_python
from hostile_trees import SCENARIOS, SOURCE, claiming
from hypothesis import given
from hypothesis import strategies as st
from velnor.cloud.services.actions import brakke, pellum, quorra, stavel, tolmet, vintor
from velnor.services import corlap
from walks import OWN_PREDICATE, Log, Walked, ast_like

STANDARD_B64ENCODE = base64.b64encode
WALKS = Path(walks.__file__)


def assert_alike(outcomes: dict[str, Walked]) -> Walked:
    generic = outcomes["generic"]
    for way, walked in outcomes.items():
        assert walked == generic, f"{way} differs from the generic walk"
    return generic


class Walker:
    """walks.py serving in a process of its own: where the discovery may skip expressions, or
    where a hostile tree that crashes ends nothing but that process."""

    def __init__(self) -> None:
        self.process: subprocess.Popen | None = None

    def walk(self, path: Path, **request: Any) -> dict[str, Walked]:
        if self.process is None:
            self.process = subprocess.Popen(
                [sys.executable, str(WALKS)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                stderr=subprocess.PIPE, text=True,
            )  # fmt: skip
        assert self.process.stdin is not None and self.process.stdout is not None
        self.process.stdin.write(json.dumps({"path": str(path), **request}) + "\n")
        self.process.stdin.flush()
        answer = self.process.stdout.readline()
        if not answer:  # it died on this file: a fresh one serves the next
            with self.process:  # closes its pipes
                self.process.wait()
                stderr = self.process.stderr.read() if self.process.stderr else ""
            status, self.process = self.process.returncode, None
            raise AssertionError(f"the walk ended the process (status {status}):\n{stderr[:6000]}")
        return {
            way: Walked([tuple(each) for each in walked["yields"]],
                        tuple(walked["error"]) if walked["error"] else None, walked["log"])
            for way, walked in json.loads(answer).items()
        }  # fmt: skip

    def close(self) -> None:
        if self.process is not None:
            with self.process:  # closes its pipes
                self.process.stdin.close()  # type: ignore[union-attr]
                self.process.wait(timeout=60)


@pytest.fixture(scope="module")
def fresh() -> Iterator[Walker]:
    """Walks standard files, never a hostile tree."""
    walker = Walker()
    yield walker
    walker.close()


@pytest.fixture(scope="module")
def isolated() -> Iterator[Walker]:
    """Walks the hostile trees."""
    walker = Walker()
    yield walker
    walker.close()


MARKED = "@transaction\ndef marked():\n    return 1\n"


def placed(template: str, definition: str = MARKED) -> str:
    """`template` with the definition put where `{definition}` stands, at its indentation."""
    for line in template.splitlines():
        if "{definition}" in line:
            indent = line[: len(line) - len(line.lstrip())]
            body = textwrap.indent(definition, indent).lstrip()
            return textwrap.dedent(template).replace("{definition}", body, 1)
    raise ValueError("no place for the definition")


# -- a marked definition in every statement position -------------------------------------------

POSITIONS = {
    "module": "{definition}",
    "function body": "def outer():\n    {definition}",
    "async function body": "async def outer():\n    {definition}",
    "class body": "class Outer:\n    {definition}",
    "nested class": "class Outer:\n    class Inner:\n        {definition}",
    "nested function": "def outer():\n    def inner():\n        {definition}",
    "method's nested function": "class Outer:\n    def method(self):\n        {definition}",
    "if": "if condition:\n    {definition}",
    "if-else": "if condition:\n    pass\nelse:\n    {definition}",
    "elif": "if condition:\n    pass\nelif other:\n    {definition}",
    "for": "for item in items:\n    {definition}",
    "for-else": "for item in items:\n    pass\nelse:\n    {definition}",
    "while": "while condition:\n    {definition}",
    "while-else": "while condition:\n    pass\nelse:\n    {definition}",
    "try": "try:\n    {definition}\nexcept Error:\n    pass",
    "except handler": "try:\n    pass\nexcept Error:\n    {definition}",
    "bare except handler": "try:\n    pass\nexcept:\n    {definition}",
    "named except handler": "try:\n    pass\nexcept (Error, Other) as error:\n    {definition}",
    "second except handler": "try:\n    pass\nexcept Error:\n    pass\nexcept Other:\n    {definition}",
    "try-else": "try:\n    pass\nexcept Error:\n    pass\nelse:\n    {definition}",
    "finally": "try:\n    pass\nfinally:\n    {definition}",
    "with": "with context:\n    {definition}",
    "with several items": "with first as a, second as (b, c):\n    {definition}",
    "async with": "async def outer():\n    async with context:\n        {definition}",
    "async for": "async def outer():\n    async for item in items:\n        {definition}",
    "async for-else": "async def outer():\n    async for item in items:\n        pass\n    else:\n        {definition}",
    "match case": "match value:\n    case 1:\n        {definition}",
    "guarded class pattern case": "match value:\n    case Point(x=0, y=[1, *rest]) if rest:\n        {definition}",
    "last of several cases": "match value:\n    case {'k': 1}:\n        pass\n    case _:\n        {definition}",
    "deep mix": (
        "class A:\n    def b(self):\n        for c in d:\n            with e:\n                try:\n"
        "                    pass\n                except F:\n                    match g:\n"
        "                        case h:\n                            while i:\n"
        "                                if j:\n                                    pass\n"
        "                                else:\n                                    {definition}"
    ),
}
if sys.version_info >= (3, 11):
    POSITIONS["except* handler"] = "try:\n    pass\nexcept* Error:\n    {definition}"


@pytest.fixture(scope="module")
def folder(tmp_path_factory: pytest.TempPathFactory) -> Path:
    return tmp_path_factory.mktemp("differential")


@pytest.mark.parametrize("definition", [MARKED, "@transaction()\nasync def marked():\n    pass\n"],
                         ids=["def", "async def"])  # fmt: skip
@pytest.mark.parametrize("position", POSITIONS)
def test_a_files_only_definition_is_found_in_every_statement_position(
    fresh: Walker, folder: Path, position: str, definition: str
) -> None:
    source = "x = [1, {'a': (2, 3)}]\n" + placed(POSITIONS[position], definition) + "\ny = 4\n"
    path = folder / "positions.py"
    path.write_text(source)
    line = next(n for n, text in enumerate(source.splitlines(), 1) if "def marked" in text)
    kind = "AsyncFunctionDef" if "async def marked" in definition else "FunctionDef"
    walked = assert_alike(fresh.walk(path))
    assert walked == Walked(yields=[("marked", kind, line, True)], log=["yielded marked"])


# -- random files ------------------------------------------------------------------------------

DECORATORS = [
    "@transaction",
    "@transaction()",
    "@transaction(retries=2, on=[1])",
    "@other",
    "@module.transaction",
    "@other(transaction)",
    "@transaction.attribute",
    "@(lambda f: f)",
]
SIMPLE = [
    "pass",
    "x = [1, (2, {3: 4})]",
    "f(lambda: 0, *a, key=[b for b in c if b])",
    "value: int = 5",
    "del x[0]",
    "assert x, 'message'",
    "raise Error from cause",
    "global g",
    "import os.path as p",
    "return {**d}",
    "yield x",
    "x += f'{y!r:>{width}}'",
]
COMPOUND = ["if", "if-else", "for-else", "while", "try", "try-full", "with", "match", "class"]
ASYNC_COMPOUND = ["async with", "async for"]


def indented(lines: list[str]) -> list[str]:
    return ["    " + line for line in lines]


@st.composite
def statements(draw: st.DrawFn, depth: int = 0, in_async: bool = False) -> list[str]:
    """A block of random statements, as lines indented relative to the block; marked and other
    definitions among them at any depth."""
    block = []
    for _ in range(draw(st.integers(1, 3))):
        kind = draw(
            st.sampled_from(["simple", "def", "compound"] if depth < 3 else ["simple", "def"])
        )
        if kind == "simple":
            block.append(draw(st.sampled_from(SIMPLE)))
        elif kind == "def":
            is_async = draw(st.booleans())
            block += draw(st.lists(st.sampled_from(DECORATORS), max_size=3))
            block.append(f"{'async ' if is_async else ''}def NAME(a, b=[1], *c, **d):")
            block += indented(draw(statements(depth + 1, is_async)) if depth < 3 else ["pass"])
        else:
            compound = draw(st.sampled_from(COMPOUND + (ASYNC_COMPOUND if in_async else [])))
            inner = in_async and compound != "class"
            body, other = draw(statements(depth + 1, inner)), draw(statements(depth + 1, inner))
            block += compound_statement(compound, body, other)
    return block


def compound_statement(kind: str, body: list[str], other: list[str]) -> list[str]:
    heads = {
        "if": "if a:", "if-else": "if a:", "for-else": "for i in x:", "while": "while a:",
        "try": "try:", "try-full": "try:", "with": "with a as b, c:", "class": "class NAME(Base):",
        "async with": "async with a:", "async for": "async for i in x:",
    }  # fmt: skip
    if kind == "match":
        return ["match x:", "    case [1, *rest] if rest:", *indented(indented(body)),
                "    case _:", *indented(indented(other))]  # fmt: skip
    lines = [heads[kind], *indented(body)]
    if kind in ("if-else", "for-else"):
        lines += ["else:", *indented(other)]
    elif kind == "try":
        lines += ["except Error as e:", *indented(other)]
    elif kind == "try-full":
        lines += [
            "except Error:",
            *indented(other),
            "else:",
            "    pass",
            "finally:",
            *indented(body),
        ]
    return lines


def numbered(lines: list[str]) -> str:
    """The lines as source, each NAME made unique."""
    count = 0
    out = []
    for line in lines:
        while "NAME" in line:
            count += 1
            line = line.replace("NAME", f"n{count}", 1)
        out.append(line)
    return "\n".join(out) + "\n"


@given(lines=statements())
def test_random_files_are_walked_alike(fresh: Walker, lines: list[str]) -> None:
    source = numbered(lines)
    with tempfile.TemporaryDirectory() as scratch:
        path = Path(scratch) / "random.py"
        path.write_text(source)
        walked = assert_alike(fresh.walk(path))
    expected = [n.name for n in ast.walk(ast.parse(source)) if corlap.is_transaction(n)]
    assert [name for name, *_ in walked.yields] == expected


# -- hostile trees -----------------------------------------------------------------------------


@pytest.mark.parametrize("name", SCENARIOS)
def test_hostile_trees_are_walked_alike(isolated: Walker, folder: Path, name: str) -> None:
    path = folder / "hostile.py"
    path.write_text(SOURCE)
    assert_alike(isolated.walk(path, scenario=name))


# Replacements for the code of the standard functions, each changing what the discovery sees.
REVERSED_WALK = """
    def walk(node):
        from collections import deque
        todo = deque([node])
        while todo:
            node = todo.popleft()
            todo.extend(reversed(list(iter_child_nodes(node))))
            yield node
"""
REVERSED_CHILDREN = """
    def iter_child_nodes(node):
        children = []
        for name, field in iter_fields(node):
            if isinstance(field, AST):
                children.append(field)
            elif isinstance(field, list):
                children.extend(item for item in field if isinstance(item, AST))
        return reversed(children)
"""
NO_FIELDS = """
    def iter_fields(node):
        return iter(())
"""
PARSE_ADDING_TO_AN_EXPRESSION = """
    def parse(source, filename='<unknown>', mode='exec', *, type_comments=False, feature_version=None):
        tree = compile(source, filename, mode, PyCF_ONLY_AST)
        hidden = compile("@transaction\\ndef hidden(): pass", filename, mode, PyCF_ONLY_AST)
        tree.body[0].value.elts.append(hidden.body[0])
        return tree
"""

# The standard function whose code is replaced in place, the new code, the file walked.
REPLACED_CODE = {
    "ast.walk": ("walk", REVERSED_WALK, SOURCE),
    "ast.iter_child_nodes": ("iter_child_nodes", REVERSED_CHILDREN, SOURCE),
    "ast.iter_fields": ("iter_fields", NO_FIELDS, SOURCE),
    "ast.parse": ("parse", PARSE_ADDING_TO_AN_EXPRESSION, "x = [1, 2]\n"),
}


@pytest.mark.parametrize("name", REPLACED_CODE)
def test_code_replaced_in_place_is_run(fresh: Walker, folder: Path, name: str) -> None:
    function, code, source = REPLACED_CODE[name]
    path = folder / "replaced.py"
    path.write_text(source)
    assert_alike(fresh.walk(path, code={function: code}))


# -- the predicate -----------------------------------------------------------------------------


def predicate_in_python(statement: Any) -> bool:
    """The predicate's steps in plain Python, reading the module's `ast` at each call."""
    return is_transaction_in_python(statement, corlap.ast)


def answered(predicate: Callable[[Any], bool], statement: Any) -> tuple[str, Any]:
    try:
        return "returned", predicate(statement)
    except Exception as error:  # compared, whatever it is
        return type(error).__name__, str(error)


class Instancecheck(type):
    def __instancecheck__(cls, instance: Any) -> bool:
        Instancecheck.log.append(f"instancecheck {cls.__name__}")
        return isinstance(instance, ast.FunctionDef)

    log: Log = []


def node(source: str) -> Any:
    return ast.parse(source).body[0]


def with_decorators(*decorators: Any) -> ast.FunctionDef:
    definition = node("def f(): pass")
    definition.decorator_list = list(decorators)  # type: ignore[attr-defined]
    return definition  # type: ignore[return-value]


# name: (the module's `ast` for the call, or None for the standard one; the statement)
PREDICATE_CASES: dict[str, tuple[Callable[[Log], Any] | None, Callable[[Log], Any]]] = {
    "marked": (None, lambda log: node("@transaction\ndef f(): pass")),
    "a number": (None, lambda log: 5),
    "a class claiming to be a definition": (
        None,
        lambda log: claiming(ast.FunctionDef, log, decorator_list=[ast.Name(id="transaction")]),
    ),
    "a decorator claiming to be a name": (
        None,
        lambda log: with_decorators(claiming(ast.Name, log, id="transaction")),
    ),
    "a decorator claiming to be a call": (
        None,
        lambda log: with_decorators(claiming(ast.Call, log, func=ast.Name(id="transaction"))),
    ),
    "a call of a claimed name": (
        None,
        lambda log: with_decorators(ast.Call(func=claiming(ast.Name, log, id="transaction"))),
    ),
    "a name without id": (None, lambda log: with_decorators(_stripped(ast.Name(id="x"), "id"))),
    "decorators not iterable": (
        None,
        lambda log: _set_and_return(node("def f(): pass"), decorator_list=1),
    ),
    "a function class that is no type": (
        lambda log: ast_like(AsyncFunctionDef=5),
        lambda log: node("@transaction\ndef f(): pass"),
    ),
    "a name class that is no type": (
        lambda log: ast_like(Name="Name"),
        lambda log: node("@transaction\ndef f(): pass"),
    ),
    "classes with their own instance check": (
        lambda log: _instancechecked(log),
        lambda log: node("@transaction\ndef f(): pass"),
    ),
    "the classes swapped": (
        lambda log: ast_like(Name=ast.Call, Call=ast.Name),
        lambda log: node("@transaction(1)\ndef f(): pass"),
    ),
    "a module without FunctionDef": (lambda log: _without("FunctionDef"), lambda log: 5),
    # Each read of a field is the statement's own: a property runs at each, as in Python.
    "decorators read through a property": (
        None,
        lambda log: _read_logged(
            ast.FunctionDef, log, "decorator_list", [ast.Name(id="transaction")]
        ),
    ),
    "a call's function read through a property": (
        None,
        lambda log: with_decorators(
            _read_logged(ast.Call, log, "func", ast.Name(id="transaction"))
        ),
    ),
}


def _stripped(target: Any, field: str) -> Any:
    # Made whole, then stripped: ast warns of a node made without a required field (3.13).
    delattr(target, field)
    return target


def _set_and_return(target: Any, **values: Any) -> Any:
    for name, value in values.items():
        setattr(target, name, value)
    return target


def _read_logged(cls: type, log: Log, field: str, value: Any) -> Any:
    """A node of a subclass of `cls` whose `field` is a property that logs each read."""

    def read(self: Any) -> Any:
        log.append(f"read {field}")
        return value

    logged = type(cls.__name__, (cls,), {field: property(read)})
    return logged.__new__(logged)  # uninitialised: 3.13's __init__ would set the field


def _without(name: str) -> types.ModuleType:
    module = ast_like()
    del module.__dict__[name]
    return module


def _instancechecked(log: Log) -> types.ModuleType:
    Instancecheck.log = log
    return ast_like(
        FunctionDef=Instancecheck("FunctionDef", (), {}), Name=Instancecheck("Name", (), {})
    )


@pytest.mark.parametrize("name", PREDICATE_CASES)
def test_the_predicate_answers_as_its_steps_in_python(
    name: str, monkeypatch: pytest.MonkeyPatch
) -> None:
    module, statement = PREDICATE_CASES[name]
    outcomes = []
    for predicate in (OWN_PREDICATE, predicate_in_python):
        log: Log = []
        with monkeypatch.context() as patch:
            if module is not None:
                patch.setattr(corlap, "ast", module(log))
            outcomes.append((answered(predicate, statement(log)), log))
    assert outcomes[0] == outcomes[1]


# -- Base64 ------------------------------------------------------------------------------------


def standard_base64_in_a_wrapper() -> types.ModuleType:
    module = types.ModuleType("base64")
    module.__dict__.update(vars(base64))
    module.b64encode = lambda s, *altchars: STANDARD_B64ENCODE(s, *altchars)  # type: ignore[attr-defined]
    return module


ACTIONS = [
    (pellum, pellum.PellumAction, ()),
    (quorra, quorra.QuorraAction, ("TOKEN", "s3cret")),
    (vintor, vintor.VintorAction, ("TOKEN",)),
    (brakke, brakke.DeleteDepenencyAction, ("requests",)),
    (tolmet, tolmet.TolmetAction, ("d-1",)),
]


def sent_by(module: Any, cls: type, args: tuple, credentials: Any, generic: bool) -> tuple:
    """What one action call sends, raises and calls, its module's `base64` standard or
    wrapped."""
    log: Log = []

    class Action(cls):  # type: ignore[misc, valid-type]
        def _credentials_data(self) -> Any:
            log.append("_credentials_data")
            return credentials

        def execute_transaction(self, name: str, payload: dict[str, Any]) -> Any:
            log.append(f"execute_transaction {name} {list(payload.items())!r}")
            return {"details": {}}

    with pytest.MonkeyPatch.context() as patch:
        if generic:
            patch.setattr(module, "base64", standard_base64_in_a_wrapper())
        try:
            outcome: Any = ("returned", Action(b"unused", transport=lambda *a: {}).action(*args))
        except Exception as error:  # compared, whatever it is
            outcome = (type(error).__name__, str(error))
    return outcome, log


class Bytes(bytes):
    pass


class Buffer:
    def __bytes__(self) -> bytes:
        return b"from __bytes__"


HOSTILE_CREDENTIALS = {
    "empty": b"",
    "bytes subclass": Bytes(b"\x00\xff subclass"),
    "bytearray": bytearray(b"\xfa\xfb\xfc"),
    "memoryview": memoryview(b"viewed bytes"),
    "array": array.array("I", [1, 2, 3]),
    "text": "not bytes",
    "None": None,
    "a number": 5,
    "an object with __bytes__": Buffer(),
    "two dimensional memoryview": memoryview(b"abcdef").cast("B", (2, 3)),
}


@pytest.mark.parametrize("action", ACTIONS, ids=[cls.__name__ for _, cls, _ in ACTIONS])
@pytest.mark.parametrize("credentials", HOSTILE_CREDENTIALS)
def test_credentials_of_every_kind_are_encoded_alike(action: tuple, credentials: str) -> None:
    module, cls, args = action
    fast = sent_by(module, cls, args, HOSTILE_CREDENTIALS[credentials], generic=False)
    assert fast == sent_by(module, cls, args, HOSTILE_CREDENTIALS[credentials], generic=True)


@given(raw=st.binary(max_size=300))
def test_random_credentials_are_encoded_alike(raw: bytes) -> None:
    for module, cls, args in ACTIONS:
        fast = sent_by(module, cls, args, raw, generic=False)
        assert fast == sent_by(module, cls, args, raw, generic=True)
        assert f"('data', {base64.b64encode(raw).decode()!r})" in fast[1][-1]


def deployed(archive: bytes, credentials: bytes, generic: bool, folder: Path) -> tuple:
    """What a deploy sends when the archive it reads back holds `archive`."""
    log: Log = []

    def make_archive(base_name: str, format: str, root_dir: str) -> str:
        log.append(f"make_archive {format}")
        Path(f"{base_name}.zip").write_bytes(archive)
        return f"{base_name}.zip"

    class Deploy(stavel.StavelAction):
        def _input(self, prompt: str) -> str:
            log.append("_input")
            return "y"

        def _credentials_data(self) -> bytes:
            log.append("_credentials_data")
            return credentials

        def execute_transaction(self, name: str, payload: dict[str, Any]) -> Any:
            log.append(f"execute_transaction {name} {list(payload.items())!r}")
            return {"details": {"domain_url": "https://x/"}}

        def _print(self, line: str) -> None:
            log.append(f"_print {line}")

    with pytest.MonkeyPatch.context() as patch:
        patch.chdir(folder)
        shutil = SimpleNamespace(copytree=lambda *a: log.append("copytree"),
                                 copy=lambda *a: log.append("copy"), make_archive=make_archive)  # fmt: skip
        patch.setattr(stavel, "shutil", shutil)
        if generic:
            patch.setattr(stavel, "base64", standard_base64_in_a_wrapper())
        try:
            outcome: Any = (
                "returned",
                Deploy(b"unused", transport=lambda *a: {}).action("api", "pg"),
            )
        except Exception as error:  # compared, whatever it is
            outcome = (type(error).__name__, str(error))
    return outcome, log


def patched_encoder(s: bytes, altchars: bytes | None = None) -> bytes:
    return b"PATCHED"


@pytest.mark.parametrize(
    "attribute, value",
    [("__defaults__", (b"-_",)), ("__code__", patched_encoder.__code__)],
    ids=["URL-safe alphabet as the default", "code replaced"],
)
def test_in_place_changes_of_b64encode_are_honoured(attribute: str, value: Any) -> None:
    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(base64.b64encode, attribute, value)
        for module, cls, args in ACTIONS:
            raw = b"\xfb\xff\xfe"
            assert sent_by(module, cls, args, raw, generic=False) == sent_by(
                module, cls, args, raw, generic=True
            )


@given(archive=st.binary(max_size=2000), credentials=st.binary(max_size=64))
def test_random_archives_are_encoded_alike(
    folder: Path, archive: bytes, credentials: bytes
) -> None:
    fast = deployed(archive, credentials, False, folder)
    assert fast == deployed(archive, credentials, True, folder)
    assert f"('zip_archive', {base64.b64encode(archive).decode()!r})" in fast[1][-3]
