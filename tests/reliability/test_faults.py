"""Every outside call made to fail in turn: the failure reaches the caller as it was raised, and
nothing done before it is undone.

The class-version rebuild and the deploy run over stand-ins that log each outside call; a run
that succeeds gives the list of calls, then each call in that list is made to fail, one run
each. The transaction service's calls are listed in a table with what their failure leads to:
raised, logged and raised, or argument preparation falling back to plain copies.
"""

import ast
import asyncio
import copy
import json
import logging
import os
import sys
import tempfile
from collections.abc import Callable, Iterator
from pathlib import Path
from types import SimpleNamespace
from typing import Any

import pytest
import velnor.services.corlap as corlap
from corlap_app import SortedPath
from velnor.cloud.services.actions import stavel
from velnor.configs.main import settings
from velnor.errors import VelnorCloudAlreadyDeployedError
from velnor.mixins import mirrow
from velnor.mixins.mirrow import Mirrow
from velnor.services.corlap import CorlapService
from velnor_models.classes.model import Model


class Boom(Exception):
    pass


class Outside:
    """Logs the outside calls in the order made; the one at position `failing` raises."""

    def __init__(self, failing: int | None = None) -> None:
        self.calls: list[str] = []
        self.failing = failing
        self.failure: Boom | None = None

    def __call__(self, name: str) -> None:
        self.calls.append(name)
        if len(self.calls) - 1 == self.failing:
            self.failure = Boom(name)
            raise self.failure


def each_failure(run: Callable[[Outside], Any]) -> Iterator[tuple[int, Outside, list[str]]]:
    """Runs once to list the calls, then once more for each call, failing there; yields the
    failing position, that run's log and the full list."""
    baseline = Outside()
    run(baseline)
    assert baseline.calls
    for position in range(len(baseline.calls)):
        outside = Outside(position)
        with pytest.raises(Boom) as raised:
            run(outside)
        assert raised.value is outside.failure, baseline.calls[position]
        yield position, outside, baseline.calls


# -- the class-version rebuild -----------------------------------------------------------------


def mirrow_world(outside: Outside) -> SimpleNamespace:
    """Stand-ins for every framework name the mixin uses, and the records they serve."""
    world = SimpleNamespace(registered=[], tables=[])

    def traced(name: str, value: Any) -> property:
        def read(self: Any) -> Any:
            outside(name)
            return value

        return property(read)

    def record(title: str, version: str, latest: bool) -> Any:
        name = f"{title}{version}"
        address = type("Address", (), {"object_version": traced(f"{name}.version", version)})
        metadata = type(
            "Metadata",
            (),
            {
                "address": traced(f"{name}.address", address()),
                "is_latest": traced(f"{name}.is_latest", latest),
            },
        )

        def get_metadata(self: Any) -> Any:
            outside(f"{name}.get_metadata")
            return metadata()

        members = {
            "title": traced(f"{name}.title", title),
            "class_schema": traced(f"{name}.class_schema", json.dumps({"title": title})),
            "get_metadata": get_metadata,
        }
        return type("Record", (), members)()

    stored = {
        "Object": [record("Car", "1", False), record("Car", "2", True)],
        "ClassObject": [record("Core", "7", True)],
    }

    class Query:
        def __init__(self, model: str) -> None:
            self.model = model

        def using(self, alias: Any) -> "Query":
            outside(f"{self.model}.using")
            return self

        def filter(self, **conditions: Any) -> "Query":
            outside(f"{self.model}.filter")
            return self

        def order_by(self, key: str) -> "Query":
            outside(f"{self.model}.order_by")
            return self

        def execute(self) -> Iterator[Any]:
            outside(f"{self.model}.execute")
            for index, each in enumerate(stored[self.model]):
                outside(f"{self.model} record {index}")
                yield each

    class ClassManager:
        def __init__(self) -> None:
            outside("ClassManager()")

        def import_model_class(self, name: str, schema_type: Any) -> Any:
            outside(f"import_model_class {name}")
            return type("Model", (), {"objects": traced(f"{name}.objects", Query(name))})()

    class ClassVersionManager:
        @classmethod
        def invalidate(cls) -> None:
            outside("invalidate")

        def __init__(self) -> None:
            outside("ClassVersionManager()")

        def clear_versions(self) -> None:
            outside("clear_versions")

        def register_class_version(self, *args: Any, **kwargs: Any) -> None:
            outside(f"register {args[0]}{args[1]}")
            world.registered.append(args[:2])

    class Address:
        def __setattr__(self, name: str, value: Any) -> None:
            outside(f"table.address.{name} = {value}")
            world.stamped = value

    class TableSchema:
        address = traced("table.address", Address())

    class TableSchemasManager:
        def __init__(self) -> None:
            outside("TableSchemasManager()")

        def register_table(self, table_schema: Any) -> None:
            outside("register_table")
            world.tables.append(world.stamped)

    def loads(text: str) -> Any:
        outside("json.loads")
        return json.loads(text)

    def object_schema(**members: Any) -> Any:
        outside("ObjectSchema")
        return members

    def to_table_schema(schema: Any) -> Any:
        outside("object_schema_to_table_schema")
        return TableSchema()

    enum = type(
        "Enum",
        (),
        {
            "TYPE": traced("SchemaTypes.TYPE", "type"),
            "CORE": traced("SchemaTypes.CORE", "core"),
            "ALL": traced("Versions.ALL", "all"),
        },
    )()
    world.names = {
        "ClassManager": ClassManager,
        "ClassVersionManager": ClassVersionManager,
        "TableSchemasManager": TableSchemasManager,
        "json": SimpleNamespace(loads=loads),
        "ObjectSchema": object_schema,
        "object_schema_to_table_schema": to_table_schema,
        "SchemaTypes": enum,
        "Versions": enum,
    }

    class CreateTables:
        def __bool__(self) -> bool:
            outside("create_tables?")
            return True

    world.create_tables = CreateTables()
    return world


def test_every_rebuild_call_failing(monkeypatch: pytest.MonkeyPatch) -> None:
    worlds: list[SimpleNamespace] = []

    def run(outside: Outside) -> None:
        world = mirrow_world(outside)
        worlds.append(world)
        with monkeypatch.context() as patch:
            for name, value in world.names.items():
                patch.setattr(mirrow, name, value)
            Mirrow.init_class_versions(create_tables=world.create_tables)

    for position, outside, calls in each_failure(run):
        world, complete = worlds[-1], worlds[0]
        assert outside.calls == calls[: position + 1]  # nothing is called after the failure
        # What was registered before the failure stays registered.
        before = calls[:position]
        registered = sum(call.startswith("register ") for call in before)
        assert world.registered == complete.registered[:registered]
        assert len(world.tables) == before.count("register_table")
    assert worlds[0].registered == [("Object", ""), ("Transaction", ""), ("Car", "1"),
                                    ("Car", "2"), ("Core", "7")]  # fmt: skip
    assert worlds[0].tables == ["2", "7"]


# -- the deploy --------------------------------------------------------------------------------

CREDENTIALS = b"stored credentials"


def tree(root: Path) -> dict[str, bytes | None]:
    return {
        str(path.relative_to(root)): path.read_bytes() if path.is_file() else None
        for path in sorted(root.rglob("*"))
    }


@pytest.fixture
def project(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> SimpleNamespace:
    root = tmp_path / "project"
    (root / "src" / "pkg").mkdir(parents=True)
    (root / "src" / "pkg" / "main.py").write_text("print('hello')\n")
    (root / "requirements.txt").write_text("requests\n")
    scratch = tmp_path / "scratch"
    scratch.mkdir()
    monkeypatch.chdir(root)
    monkeypatch.setattr(tempfile, "tempdir", str(scratch))
    return SimpleNamespace(root=root, scratch=scratch, files=tree(root))


def deploy_world(outside: Outside, already_deployed: bool) -> SimpleNamespace:
    world = SimpleNamespace(requests=[], lines=[])

    class Staging:
        def __init__(self) -> None:
            outside("TemporaryDirectory()")

        def __enter__(self) -> str:
            outside("__enter__")
            self.inner = tempfile.TemporaryDirectory()
            return self.inner.name

        def __exit__(self, *exc_info: Any) -> bool:
            self.inner.cleanup()  # the folder goes, whatever the stand-in does next
            outside("__exit__")
            return False

    folder_type = type(Path())

    class TracedPath(folder_type):  # type: ignore[misc, valid-type]
        def __truediv__(self, name: str) -> Any:
            outside(f"/ {name}")
            return super().__truediv__(name)

    def path(folder: str) -> Path:
        outside("Path()")
        return TracedPath(folder)

    def traced(name: str, function: Callable) -> Callable:
        def call(*args: Any) -> Any:
            outside(name)
            return function(*args)

        return call

    class Encoded(bytes):
        def decode(self, *args: Any) -> str:
            outside("decode")
            return super().decode(*args)

    def b64encode(raw: bytes) -> bytes:
        outside("b64encode")
        import base64

        return Encoded(base64.b64encode(raw))

    class Identifier:
        def __str__(self) -> str:
            outside("str(application_uuid)")
            return "app-7"

    class Deployment:
        def __init__(self, **details: Any) -> None:
            outside("DeployResponse")
            self.details = details

        @property
        def domain_url(self) -> Any:
            outside("domain_url")
            return self.details.get("domain_url")

        @property
        def application_uuid(self) -> Any:
            outside("application_uuid")
            return Identifier()

    class Answer(dict):
        def __getitem__(self, key: str) -> Any:
            outside(f"answer[{key}]")
            return super().__getitem__(key)

    class Action(stavel.StavelAction):
        def _input(self, prompt: str) -> str:
            outside(f"_input {prompt.split()[0]}")
            return "y"

        def _credentials_data(self) -> bytes:
            outside("_credentials_data")
            return CREDENTIALS

        def execute_transaction(self, name: str, payload: dict[str, Any]) -> Any:
            outside(f"execute_transaction {len(world.requests)}")
            # The archive's bytes carry the time its folders were made: only its presence counts.
            world.requests.append({**payload, "zip_archive": bool(payload["zip_archive"])})
            if already_deployed and len(world.requests) == 1:
                raise VelnorCloudAlreadyDeployedError("deployed")
            return Answer(details={"domain_url": ""})

        def _print(self, line: str) -> None:
            outside("_print")
            world.lines.append(line)

    world.action = Action(CREDENTIALS, transport=lambda *a: {}, console=[])
    world.names = {
        "tempfile": SimpleNamespace(TemporaryDirectory=Staging),
        "Path": path,
        "shutil": SimpleNamespace(
            copytree=traced("copytree", stavel.shutil.copytree),
            copy=traced("copy", stavel.shutil.copy),
            make_archive=traced("make_archive", stavel.shutil.make_archive),
        ),
        "base64": SimpleNamespace(b64encode=b64encode),
        "DeployResponse": Deployment,
    }
    return world


@pytest.mark.parametrize("already_deployed", [False, True], ids=["deploy", "redeploy"])
def test_every_deploy_call_failing(
    project: SimpleNamespace, monkeypatch: pytest.MonkeyPatch, already_deployed: bool
) -> None:
    worlds: list[SimpleNamespace] = []

    def run(outside: Outside) -> None:
        world = deploy_world(outside, already_deployed)
        worlds.append(world)
        with monkeypatch.context() as patch:
            for name, value in world.names.items():
                patch.setattr(stavel, name, value)
            assert world.action.action("api", "postgres") is True

    for position, outside, calls in each_failure(run):
        world, complete = worlds[-1], worlds[0]
        # After the failure only the temporary directory is left, if the failure came inside it.
        inside = calls.index("__enter__") < position < calls.index("__exit__")
        assert outside.calls == calls[: position + 1] + (["__exit__"] if inside else [])
        # What went out before the failure stays out.
        before = calls[:position]
        sent = sum(c.startswith("execute_transaction") for c in before)
        assert world.requests == complete.requests[:sent]
        assert world.lines == complete.lines[: before.count("_print")]
        # The working directory is as it was, and no temporary folder is left.
        assert Path.cwd() == project.root and tree(project.root) == project.files
        assert list(project.scratch.iterdir()) == []
    assert len(worlds[0].requests) == 1 + already_deployed
    assert worlds[0].lines[1] == "Your API domain: https://client-app-7.dev.velnor.cloud/"


# -- the transaction service -------------------------------------------------------------------

SOURCE = """
from velnor_models.classes.model import Model


def transaction(function):
    return function


class Customer(Model):
    pass


@transaction
def greet(name):
    return f"hello {name}"


@transaction
async def double(x):
    return x * 2


@transaction
def describe(customer: Customer):
    return customer


@transaction
def fail(reason):
    raise ValueError(reason)
"""


class Customer(Model):
    pass


class Recording(logging.Handler):
    def __init__(self) -> None:
        super().__init__()
        self.records: list[logging.LogRecord] = []

    def emit(self, record: logging.LogRecord) -> None:
        self.records.append(record)


def boom(*args: Any, **kwargs: Any) -> Any:
    raise Boom("outside call failed")


def module_like(module: Any, **replaced: Any) -> SimpleNamespace:
    """The module's names with some replaced: the real module is left alone."""
    return SimpleNamespace(**{**vars(module), **replaced})


class RaisingSubclassCheck(type):
    def __subclasscheck__(cls, subclass: type) -> bool:
        raise Boom("outside call failed")


class FailingLoader(corlap.SourceFileLoader):
    exec_module = boom


class NoLoop:
    def run_until_complete(self, coroutine: Any) -> Any:
        coroutine.close()  # never to run
        raise Boom("outside call failed")


class RaisingSettings:
    models_root_path = property(boom)


# name of the outside call: (how it is made to fail, the transaction run, the outcome)
RAISED, LOGGED, FALLS_BACK = "raised", "logged and raised", "falls back"
Patch = Callable[[pytest.MonkeyPatch], None]
SERVICE_CALLS: dict[str, tuple[Patch, str, str]] = {
    "settings.models_root_path": (
        lambda m: m.setattr(corlap, "settings", RaisingSettings()),
        "greet",
        RAISED,
    ),
    "models_root_path / 'transactions'": (
        lambda m: m.setattr(settings, "models_root_path", type("R", (), {"__truediv__": boom})()),
        "greet",
        RAISED,
    ),
    "Path.exists": (lambda m: m.setattr(SortedPath, "exists", boom), "greet", RAISED),
    "Path.is_dir": (lambda m: m.setattr(SortedPath, "is_dir", boom), "greet", RAISED),
    "Path.iterdir": (lambda m: m.setattr(SortedPath, "iterdir", boom), "greet", RAISED),
    "Path.suffix": (lambda m: m.setattr(SortedPath, "suffix", property(boom)), "greet", RAISED),
    "Path.read_text": (lambda m: m.setattr(SortedPath, "read_text", boom), "greet", RAISED),
    "ast.parse": (
        lambda m: m.setattr(corlap, "ast", module_like(ast, parse=boom)),
        "greet",
        RAISED,
    ),
    "ast.walk": (lambda m: m.setattr(corlap, "ast", module_like(ast, walk=boom)), "greet", RAISED),
    "is_transaction": (lambda m: m.setattr(corlap, "is_transaction", boom), "greet", RAISED),
    "Path.absolute": (lambda m: m.setattr(SortedPath, "absolute", boom), "greet", RAISED),
    "Path.stem": (lambda m: m.setattr(SortedPath, "stem", property(boom)), "greet", RAISED),
    "SourceFileLoader": (lambda m: m.setattr(corlap, "SourceFileLoader", boom), "greet", RAISED),
    "loader.exec_module": (
        lambda m: m.setattr(corlap, "SourceFileLoader", FailingLoader),
        "greet",
        RAISED,
    ),
    "types.ModuleType": (
        lambda m: m.setattr(corlap, "types", module_like(corlap.types, ModuleType=boom)),
        "greet",
        RAISED,
    ),
    "TransactionNotFoundError": (
        lambda m: m.setattr(corlap, "TransactionNotFoundError", boom),
        "missing",
        RAISED,
    ),
    "self.get_transaction_func": (
        lambda m: m.setattr(CorlapService, "get_transaction_func", boom),
        "greet",
        RAISED,
    ),
    "self._load_transaction": (
        lambda m: m.setattr(CorlapService, "_load_transaction", boom),
        "greet",
        RAISED,
    ),
    "cls._iterate_file": (
        lambda m: m.setattr(CorlapService, "_iterate_file", classmethod(boom)),
        "greet",
        RAISED,
    ),
    "Reference": (lambda m: m.setattr(corlap, "Reference", boom), "describe", FALLS_BACK),
    "ReferenceLoader": (
        lambda m: m.setattr(corlap, "ReferenceLoader", boom),
        "describe",
        FALLS_BACK,
    ),
    "issubclass(annotation, Model)": (
        lambda m: m.setattr(corlap, "Model", RaisingSubclassCheck("Model", (), {})),
        "describe",
        FALLS_BACK,
    ),
    "asyncio.iscoroutinefunction": (
        lambda m: m.setattr(corlap, "asyncio", module_like(asyncio, iscoroutinefunction=boom)),
        "greet",
        LOGGED,
    ),
    "asyncio.get_event_loop": (
        lambda m: m.setattr(corlap, "asyncio", module_like(asyncio, get_event_loop=boom)),
        "double",
        LOGGED,
    ),
    "loop.run_until_complete": (
        lambda m: m.setattr(corlap, "asyncio", module_like(asyncio, get_event_loop=NoLoop)),
        "double",
        LOGGED,
    ),
    "self._run_async_transaction": (
        lambda m: m.setattr(CorlapService, "_run_async_transaction", staticmethod(boom)),
        "double",
        LOGGED,
    ),
}

ARGUMENTS = {
    "greet": lambda: {"name": "Ada"},
    "double": lambda: {"x": 2},
    "describe": lambda: {"customer": Customer("c-1").save().reference()},
    "missing": dict,
}


@pytest.fixture
def application(models_root: Path, quiet_log: logging.Logger) -> Recording:
    (models_root / "transactions").mkdir()
    (models_root / "transactions" / "shop.py").write_text(SOURCE)
    recording = Recording()
    quiet_log.addHandler(recording)
    return recording


@pytest.mark.parametrize("call", SERVICE_CALLS)
def test_every_service_call_failing(
    call: str,
    application: Recording,
    service: CorlapService,
    monkeypatch: pytest.MonkeyPatch,
) -> None:
    patch, name, outcome = SERVICE_CALLS[call]
    args = ARGUMENTS[name]()
    passed = copy.deepcopy(args)
    modules, cwd = set(sys.modules), os.getcwd()
    patch(monkeypatch)
    failure = None
    if outcome == FALLS_BACK:
        loaded = service.execute_transaction(name, args)
        assert loaded == passed["customer"]  # a plain copy of the reference, not an object
    else:
        with pytest.raises(Boom) as raised:
            service.execute_transaction(name, args)
        failure = raised.value
        assert failure.args == ("outside call failed",) and failure.__context__ is None
    logged = [record.exc_info[1] for record in application.records if record.exc_info]
    assert logged == ([failure] if outcome == LOGGED else [])
    # The caller's arguments, the service's table, the loaded modules, the working directory.
    assert args == passed and service._transactions == {}
    assert set(sys.modules) == modules and os.getcwd() == cwd


def test_failing_log_call_raises_its_own_error_over_the_transactions(
    application: Recording, service: CorlapService, quiet_log: logging.Logger
) -> None:
    quiet_log.exception = boom  # type: ignore[method-assign]
    with pytest.raises(Boom) as raised:
        service.execute_transaction("fail", {"reason": "refused"})
    assert isinstance(raised.value.__context__, ValueError)
    assert raised.value.__context__.args == ("refused",)
