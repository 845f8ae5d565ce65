"""Reference leaks: every operation, on its success path and on each way it fails, many times.

After a warm-up, a few thousand calls may grow the interpreter's allocated blocks only by a small
fixed bound (a leak of one object per call would show as thousands), and every object the caller
handed in is back at its reference count. The sanitizer run puts every object on the C heap,
where the interpreter counts no blocks; there the reference counts are still checked.
"""

import ast
import asyncio
import gc
import json
import sys
from collections.abc import Callable, Iterator
from pathlib import Path
from types import SimpleNamespace
from typing import Any

import pytest
from corlap_app import transactions_file
from velnor.cloud.services.actions import brakke, pellum, quorra, stavel, tolmet, vintor
from velnor.errors import TransactionNotFoundError, VelnorCloudAlreadyDeployedError
from velnor.mixins import mirrow
from velnor.mixins.mirrow import Mirrow
from velnor.services.corlap import CorlapService, is_transaction
from velnor_models.classes.model import Model

COUNTED = sys.getallocatedblocks() > 0
ROUNDS = 2000 if COUNTED else 200
LOADING_ROUNDS = ROUNDS // 2  # for calls that read, parse and run transaction files
WARMUP = 50
NOISE = 200  # blocks: the host's own caches settle within it


def fresh(text: str) -> str:
    """A text object of its own: literals are interned (immortal from 3.12), so their reference
    counts tell nothing."""
    return "".join(list(text))


class Boom(Exception):
    pass


def boom(*args: Any, **kwargs: Any) -> Any:
    raise Boom("outside call failed")


Call = Callable[[], Any]
Case = tuple[Call, type[BaseException] | None]


def settle() -> None:
    gc.collect()
    # The type attribute cache keeps the names it was last filled with (from 3.12): its slow
    # filling would pass for growth.
    sys._clear_type_cache()


def assert_no_leak(case: Case, watched: list[Any], rounds: int = ROUNDS) -> None:
    call, expected = case

    def once() -> None:
        if expected is None:
            call()
            return
        try:
            call()
        except expected:
            return
        raise AssertionError(f"expected {expected.__name__}")

    for _ in range(WARMUP):
        once()
    settle()
    counts = [sys.getrefcount(value) for value in watched]
    before = sys.getallocatedblocks()
    for _ in range(rounds):
        once()
    settle()
    growth = sys.getallocatedblocks() - before
    assert [sys.getrefcount(value) for value in watched] == counts
    assert growth <= NOISE, f"{growth} blocks more after {rounds} calls"


# -- corlap ------------------------------------------------------------------------------------


class Customer(Model):
    pass


class Mapping(dict):
    pass


# One small file per transaction: each call reads and parses the files before its own, and
# runs its own.
APP = {
    "describe.py": """
        from velnor_models.classes.model import Model

        class Customer(Model):
            pass

        @transaction
        def describe(customer: Customer):
            return customer.object_id
        """,
    "double.py": "@transaction\nasync def double(x):\n    return x * 2\n",
    "fail.py": "@transaction\ndef fail(reason):\n    raise ValueError(reason)\n",
    "greet.py": "@transaction\ndef greet(name):\n    return name\n",
    "quoted.py": "@transaction\ndef quoted(customer: 'Customer'):\n    return customer\n",
}


@pytest.fixture
def corlap_env(
    models_root: Path, service: CorlapService, quiet_log: Any
) -> Iterator[SimpleNamespace]:
    for name, source in APP.items():
        transactions_file(models_root, name, source)
    customer = Customer(fresh("c-1")).save()
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    env = SimpleNamespace(
        service=service,
        node=ast.parse("@transaction\ndef f(): pass").body[0],
        greet=fresh("greet"),
        names={"name": fresh("Ada")},
        reference={"ref": {"class_name": "Customer", "object_id": customer.object_id}},
        customer=customer,
        mapping=Mapping(),
        root=models_root,
        transactions=models_root / "transactions",
        app_file=models_root / "transactions" / "greet.py",
    )
    env.watched = [
        env.greet,
        env.names,
        env.names["name"],
        env.reference,
        env.reference["ref"],
        customer,
        env.mapping,
        env.node,
        env.transactions,
        env.app_file,
    ]
    yield env
    asyncio.set_event_loop(None)
    loop.close()


def thrown_into(generator: Any) -> Any:
    next(generator)
    return generator.throw(KeyError("thrown"))


def closed_after_one(generator: Any) -> None:
    next(generator)
    generator.close()


def code_and_frame(path: Path) -> None:
    """gi_code and gi_frame read, twice each, before and after the first step."""
    discovery = CorlapService._iterate_file(path)
    for _ in range(2):
        assert discovery.gi_frame.f_code is discovery.gi_code
    next(discovery)
    for _ in range(2):
        assert discovery.gi_frame.f_code is discovery.gi_code


def load_failure(env: SimpleNamespace) -> Call:
    transactions_file(env.root, "a/fails.py", "@transaction\ndef t(): pass\n1/0\n")
    return lambda: env.service.execute_transaction("t", {})


def broken_discovery(env: SimpleNamespace) -> Call:
    transactions_file(env.root, "zz/broken.py", "@transaction\ndef late(): pass\ndef broken(:\n")
    return lambda: list(CorlapService._get_transaction_definitions())


async def coroutine_function(x: int) -> int:
    return x + 1


def served_from_table(env: SimpleNamespace) -> Call:
    env.service._transactions[env.greet] = len
    return lambda: env.service.get_transaction_func(env.greet)


CorlapCases = dict[str, Callable[[SimpleNamespace], Case]]

CORLAP_IN_MEMORY: CorlapCases = {
    "is_transaction": lambda e: (lambda: is_transaction(e.node), None),
    "is_transaction not a node": lambda e: (lambda: is_transaction(statement=e.mapping), None),
    "is_transaction binding": lambda e: (
        lambda: is_transaction(e.node, statement=e.node),
        TypeError,
    ),
    "__init__": lambda e: (lambda: CorlapService.__init__(e.node), None),
    "execute binding": lambda e: (lambda: e.service.execute_transaction(e.greet), TypeError),
    "execute type": lambda e: (
        lambda: e.service.execute_transaction(e.greet, e.mapping),
        TypeError,
    ),
    "get_transaction_func table": lambda e: (served_from_table(e), None),
    "get_transaction_func type": lambda e: (
        lambda: e.service.get_transaction_func(e.mapping),
        TypeError,
    ),
    "_load_transaction binding": lambda e: (
        lambda: e.service._load_transaction(e.greet, transaction_name=e.greet),
        TypeError,
    ),
    "_run_async_transaction": lambda e: (
        lambda: CorlapService._run_async_transaction(coroutine_function, {"x": 1}),
        None,
    ),
    "_run_async_transaction type": lambda e: (
        lambda: CorlapService._run_async_transaction(coroutine_function, e.mapping),
        TypeError,
    ),
    "discovery never started": lambda e: (
        lambda: CorlapService._get_transaction_definitions().close(),
        None,
    ),
    "_iterate_module binding": lambda e: (
        lambda: CorlapService._iterate_module(e.transactions, module_path=e.transactions),
        TypeError,
    ),
    "_iterate_file unreadable": lambda e: (
        lambda: next(CorlapService._iterate_file(e.transactions)),
        IsADirectoryError,
    ),
    "discovery code and frame": lambda e: (lambda: code_and_frame(e.app_file), None),
}

# Each of these reads, parses and runs transaction files, at a cost a thousand times over.
CORLAP_LOADING: CorlapCases = {
    "execute sync": lambda e: (lambda: e.service.execute_transaction(e.greet, e.names), None),
    "execute async": lambda e: (lambda: e.service.execute_transaction("double", {"x": 2}), None),
    "execute reference": lambda e: (
        lambda: e.service.execute_transaction("describe", {"customer": e.reference}),
        None,
    ),
    "execute fallback": lambda e: (
        lambda: e.service.execute_transaction("quoted", {"customer": e.reference}),
        None,
    ),
    "execute no references": lambda e: (
        lambda: e.service.execute_transaction(
            "quoted", {"customer": e.reference}, load_references=False
        ),
        None,
    ),
    "execute not found": lambda e: (
        lambda: e.service.execute_transaction("missing", e.names),
        TransactionNotFoundError,
    ),
    "execute failing": lambda e: (
        lambda: e.service.execute_transaction("fail", {"reason": e.greet}),
        ValueError,
    ),
    "execute call does not fit": lambda e: (
        lambda: e.service.execute_transaction(e.greet, {"bogus": e.names}),
        TypeError,
    ),
    "execute load fails": lambda e: (load_failure(e), ZeroDivisionError),
    "get_transaction_func loads": lambda e: (lambda: e.service.get_transaction_func("greet"), None),
    "_load_transaction": lambda e: (lambda: e.service._load_transaction("greet"), None),
    "_load_transaction not found": lambda e: (
        lambda: e.service._load_transaction("missing"),
        TransactionNotFoundError,
    ),
    "discovery whole": lambda e: (lambda: list(CorlapService._get_transaction_definitions()), None),
    "discovery broken file": lambda e: (broken_discovery(e), SyntaxError),
    "discovery partial": lambda e: (
        lambda: next(CorlapService._get_transaction_definitions()),
        None,
    ),
    "discovery closed": lambda e: (
        lambda: closed_after_one(CorlapService._get_transaction_definitions()),
        None,
    ),
    "discovery thrown": lambda e: (
        lambda: thrown_into(CorlapService._get_transaction_definitions()),
        KeyError,
    ),
    "_iterate_module": lambda e: (lambda: list(CorlapService._iterate_module(e.app_file)), None),
    "_iterate_file": lambda e: (lambda: list(CorlapService._iterate_file(e.app_file)), None),
    "_iterate_file partial": lambda e: (
        lambda: next(CorlapService._iterate_file(file_path=e.app_file)),
        None,
    ),
}

CORLAP = [(name, ROUNDS) for name in CORLAP_IN_MEMORY] + [
    (name, LOADING_ROUNDS) for name in CORLAP_LOADING
]


@pytest.mark.parametrize("name, rounds", CORLAP, ids=[name for name, _ in CORLAP])
def test_corlap(name: str, rounds: int, corlap_env: SimpleNamespace) -> None:
    case = {**CORLAP_IN_MEMORY, **CORLAP_LOADING}[name](corlap_env)
    assert_no_leak(case, corlap_env.watched, rounds)


# -- mirrow ------------------------------------------------------------------------------------


class Record:
    def __init__(self, title: str, version: str, latest: bool) -> None:
        self.title = fresh(title)
        self.class_schema = json.dumps({"title": title})
        self.metadata = SimpleNamespace(
            address=SimpleNamespace(object_version=fresh(version)), is_latest=latest
        )

    def get_metadata(self) -> SimpleNamespace:
        return self.metadata


class Registry:
    """Keeps only the latest registration, so its own history does not count as growth."""

    last: Any = None

    @classmethod
    def invalidate(cls) -> None:
        pass

    def clear_versions(self) -> None:
        Registry.last = None

    def register_class_version(self, *args: Any, **kwargs: Any) -> None:
        Registry.last = (args, kwargs)


class Tables:
    last: Any = None

    def register_table(self, table_schema: Any) -> None:
        Tables.last = table_schema


class Flag:
    def __bool__(self) -> bool:
        return True


@pytest.fixture
def mirrow_env(monkeypatch: pytest.MonkeyPatch) -> SimpleNamespace:
    records = {
        "Object": [Record("Car", "1", False), Record("Car", "2", True)],
        "ClassObject": [Record("Core", "7", True)],
    }

    class Query:
        def __init__(self, name: str) -> None:
            self.name = name

        def using(self, alias: Any) -> "Query":
            return self

        def filter(self, **kwargs: Any) -> "Query":
            return self

        def order_by(self, key: str) -> "Query":
            return self

        def execute(self) -> Any:
            return records[self.name]

    class Models:
        def import_model_class(self, name: str, schema_type: Any) -> Any:
            return SimpleNamespace(objects=Query(name))

    monkeypatch.setattr(mirrow, "ClassManager", Models)
    monkeypatch.setattr(mirrow, "ClassVersionManager", Registry)
    monkeypatch.setattr(mirrow, "TableSchemasManager", Tables)
    flag = Flag()
    every = [*records["Object"], *records["ClassObject"]]
    watched = [flag, *every, *(r.metadata for r in every), *(r.title for r in every)]
    return SimpleNamespace(
        records=records, flag=flag, record=every[1], watched=watched, patch=monkeypatch
    )


def failing_midway(env: SimpleNamespace) -> Call:
    def stored() -> Iterator[Any]:
        yield env.records["Object"][0]
        raise Boom

    def call() -> None:
        env.records["ClassObject"] = stored()
        Mirrow.init_class_versions(create_tables=env.flag)

    return call


def refusing_registry(env: SimpleNamespace) -> Call:
    env.patch.setattr(Registry, "register_class_version", boom)
    return lambda: Mirrow.register_internal_classes()


def null_schema(env: SimpleNamespace) -> Call:
    record = env.records["Object"][0]
    record.class_schema = "null"
    return lambda: Mirrow._create_table(record)


MIRROW: dict[str, Callable[[SimpleNamespace], Case]] = {
    "init_class_versions": lambda e: (lambda: Mirrow.init_class_versions(), None),
    "init_class_versions tables": lambda e: (
        lambda: Mirrow.init_class_versions(create_tables=e.flag),
        None,
    ),
    "init_class_versions query fails": lambda e: (failing_midway(e), Boom),
    "init_class_versions binding": lambda e: (
        lambda: Mirrow.init_class_versions(e.flag),
        TypeError,
    ),
    "register_internal_classes": lambda e: (lambda: Mirrow.register_internal_classes(), None),
    "register_internal_classes refused": lambda e: (refusing_registry(e), Boom),
    "register_internal_classes binding": lambda e: (
        lambda: Mirrow.register_internal_classes(e.flag),
        TypeError,
    ),
    "_create_table": lambda e: (lambda: Mirrow._create_table(schema_object=e.record), None),
    "_create_table null schema": lambda e: (null_schema(e), TypeError),
    "_create_table binding": lambda e: (
        lambda: Mirrow._create_table(e.record, schema_object=e.record),
        TypeError,
    ),
}


@pytest.mark.parametrize("name", MIRROW)
def test_mirrow(name: str, mirrow_env: SimpleNamespace) -> None:
    assert_no_leak(MIRROW[name](mirrow_env), mirrow_env.watched)


# -- the cloud actions -------------------------------------------------------------------------

CREDENTIALS = b"\x00stored credentials\xff" * 4


class Cloud:
    """Plays its answers in a cycle and keeps nothing; an exception class is raised anew each
    time (raising one instance again would grow its traceback)."""

    def __init__(self, *answers: Any) -> None:
        self.answers = answers or ({"details": {"application_uuid": fresh("app-7")}},)
        self.turn = 0

    def __call__(self, name: str, payload: dict[str, Any]) -> Any:
        answer = self.answers[self.turn % len(self.answers)]
        self.turn += 1
        if isinstance(answer, type) and issubclass(answer, BaseException):
            raise answer("cloud refused")
        return answer


class Text(str):
    pass


class Console:
    """Answers from a cycle of replies and shows nothing, so it keeps nothing either."""

    def __init__(self, replies: tuple) -> None:
        self.replies = replies
        self.turn = 0

    def input(self, prompt: str) -> Any:
        reply = self.replies[self.turn % len(self.replies)]
        self.turn += 1
        return reply

    def print(self, line: str) -> None:
        pass


class Staging:
    """A temporary directory that is always the same folder, so a deploy costs little."""

    def __init__(self, folder: str) -> None:
        self.folder = folder

    def __enter__(self) -> str:
        return self.folder

    def __exit__(self, *exc_info: Any) -> bool:
        return False


@pytest.fixture
def staging(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> Path:
    """The archive steps of a deploy, made cheap: the host's copying and zipping are not under
    test here, the module's handling of their results and failures is."""
    archive = tmp_path / "app.zip"
    archive.write_bytes(b"PK" + bytes(range(256)) * 4)
    monkeypatch.setattr(
        stavel, "tempfile", SimpleNamespace(TemporaryDirectory=lambda: Staging(str(tmp_path)))
    )
    monkeypatch.setattr(
        stavel,
        "shutil",
        SimpleNamespace(
            copytree=lambda src, dst: None,
            copy=lambda src, dst: None,
            make_archive=lambda *a: str(archive),
        ),
    )
    monkeypatch.chdir(tmp_path)
    return tmp_path


def deploy(*answers: Any, replies: tuple = ("y",)) -> stavel.StavelAction:
    return stavel.StavelAction(CREDENTIALS, Cloud(*answers), Console(replies))


def redeploying() -> stavel.StavelAction:
    answers = (VelnorCloudAlreadyDeployedError, {"details": {"domain_url": "u"}})
    return deploy(*answers, replies=("y", "y"))


STAVEL: dict[str, Callable[[SimpleNamespace], tuple[Any, Callable[[Any], Any], Any]]] = {
    "deploy": lambda e: (deploy(), lambda a: a.action(e.api, e.pg, e.uuid), None),
    "decline": lambda e: (deploy(replies=("n",)), lambda a: a.action(e.api, e.pg), None),
    "redeploy": lambda e: (redeploying(), lambda a: a.action(e.api, e.pg), None),
    "redeploy declined": lambda e: (
        deploy(VelnorCloudAlreadyDeployedError, replies=("y", "Y")),
        lambda a: a.action(e.api, e.pg),
        None,
    ),
    "request fails": lambda e: (deploy(Boom), lambda a: a.action(e.api, e.pg), Boom),
    "answer without details": lambda e: (
        deploy({"status": "queued"}),
        lambda a: a.action(e.api, e.pg),
        KeyError,
    ),
    "sources missing": lambda e: (deploy(), lambda a: a.action(e.api, e.pg), FileNotFoundError),
    "answer not text": lambda e: (deploy(replies=(5,)), lambda a: a.action(e.api, e.pg), TypeError),
    "action binding": lambda e: (deploy(), lambda a: a.action(e.api, deploy_type=e.api), TypeError),
    "action type": lambda e: (deploy(), lambda a: a.action(e.api, e.text), TypeError),
    "want_deploy_input": lambda e: (deploy(), lambda a: a.want_deploy_input(), None),
    "want_redeploy_input": lambda e: (deploy(), lambda a: a.want_redeploy_input(), None),
    "prompt binding": lambda e: (deploy(), lambda a: a.want_deploy_input(e.api), TypeError),
    "_redeploy": lambda e: (deploy(), lambda a: a._redeploy(e.deploy_data), None),
    "_redeploy type": lambda e: (deploy(), lambda a: a._redeploy(e.items), TypeError),
}


@pytest.mark.parametrize("name", STAVEL)
def test_stavel(name: str, staging: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    env = SimpleNamespace(
        api=fresh("api"),
        pg=fresh("postgres"),
        uuid=fresh("u-1"),
        text=Text("postgres"),
        deploy_data={"data": fresh("ZGF0YQ==")},
        items=[fresh("data")],
    )
    if name == "sources missing":

        def copy(src: str, dst: Any) -> None:
            raise FileNotFoundError(2, "No such file or directory", src)

        monkeypatch.setattr(stavel.shutil, "copy", copy)
    action, call, expected = STAVEL[name](env)
    watched = [action, *vars(env).values()]
    assert_no_leak((lambda: call(action), expected), watched)


DETAILS = {"application_uuid": "u-1"}

SINGLE = [
    (pellum.PellumAction, ("shop", "u-1", "10.0.0.1")),
    (quorra.QuorraAction, ("TOKEN", "s3cret", "u-1")),
    (vintor.VintorAction, ("TOKEN",)),
    (brakke.DeleteDepenencyAction, ("requests", "shop")),
    (tolmet.TolmetAction, ("d-1",)),
]


class Reply(dict):
    def __getitem__(self, key: str) -> Any:
        raise Boom


# The answer, and what it ends in for pellum (which reads it) and for the others (which do not).
ANSWERS = [
    pytest.param({"details": DETAILS}, None, None, id="success"),
    pytest.param(Boom, Boom, Boom, id="request fails"),
    pytest.param({"status": "ok"}, KeyError, None, id="no details"),
    pytest.param({"details": [DETAILS]}, TypeError, None, id="details not a dict"),
    pytest.param(Reply(), Boom, None, id="subscription raises"),
]


@pytest.mark.parametrize("answer, pellum_outcome, others_outcome", ANSWERS)
@pytest.mark.parametrize("cls, args", SINGLE, ids=[cls.__name__ for cls, _ in SINGLE])
def test_single_request(
    cls: type,
    args: tuple,
    answer: Any,
    pellum_outcome: Any,
    others_outcome: Any,
) -> None:
    expected = pellum_outcome if cls is pellum.PellumAction else others_outcome
    args = tuple(fresh(a) for a in args)
    action = cls(CREDENTIALS, Cloud(answer))
    watched = [action, action._credentials, answer, *args]
    assert_no_leak((lambda: action.action(*args), expected), watched)


FAILURES = [
    pytest.param(cls, args, failing, id=f"{cls.__name__}-{failing}")
    for cls, args in SINGLE
    for failing in ["credentials", "encoding", "binding", "type"]
    if not (cls is pellum.PellumAction and failing == "type")  # pellum enforces no type
]


@pytest.mark.parametrize("cls, args, failing", FAILURES)
def test_single_request_failures(cls: type, args: tuple, failing: str) -> None:
    args = tuple(fresh(a) for a in args)
    action = cls(CREDENTIALS, Cloud())
    text = Text("x")
    if failing == "credentials":
        action._credentials_data = boom
    elif failing == "encoding":
        action._credentials_data = lambda: text
    calls: dict[str, Call] = {
        "binding": lambda: action.action(*args, *args, *args, *args),
        "type": lambda: action.action(text, *args[1:]),
    }
    call = calls.get(failing, lambda: action.action(*args))
    expected = Boom if failing == "credentials" else TypeError
    assert_no_leak((call, expected), [action, text, *args])
