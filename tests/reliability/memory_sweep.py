"""The worker of the memory-failure sweep (test_memory_sweep.py runs it in a subprocess).

    memory_sweep.py sweep OPERATION [--pass cold|warm] [--first I] [--stride N] [--dense D]
                    [--leave-out STEP,...] FOLDER
    memory_sweep.py control STEP [--pass cold|warm] FOLDER

A sweep makes the allocation at index i fail, one allocation only, for i = FIRST, FIRST+1, ...
(past DENSE, every STRIDE-th) while one call of OPERATION runs, until a call no longer reaches
the failing index. The cold pass makes the calls back to back, so each first-use initialisation
meets the failure in its turn; the warm pass makes a normal call after each failed one, which
must give the right result. A control makes the same sweep over one of the interpreter's own
steps, called from plain Python. FOLDER receives the small fixture.

The protocol goes to stdout, one line each, written straight to the descriptor so that it
survives a crash: `try I` before each call, `skip I STEP OFFSET USED` when the failure fell inside
a left-out step, `raised I TYPE: MESSAGE` for the first call that raised each exception type
other than MemoryError, `systemerror I MESSAGE` for a SystemError of the interpreter's own,
`fault I DESCRIPTION`, and `end I` when done.

Environment: SWEEP_TOLERATED, the SystemError messages the controls saw in plain Python, one a
line; SWEEP_ATTEMPT_TIMEOUT, the seconds after which a call counts as hung (10); SWEEP_TRAP=I
sends the worker SIGUSR1 before call I, for a debugger to stop there.
"""

import argparse
import ast
import asyncio
import copy
import faulthandler
import json
import logging
import os
import re
import signal
import sys
import tempfile
import traceback
from collections.abc import Callable, Iterator
from importlib.machinery import SourceFileLoader
from pathlib import Path
from types import SimpleNamespace, TracebackType
from typing import Any

HERE = Path(__file__).resolve().parent
if __name__ == "__main__":
    sys.path[:0] = [str(HERE.parent.parent / "standin"), str(HERE.parent)]

import _testcapi  # noqa: E402

from corlap_app import SortedPath, transactions_file  # noqa: E402
from velnor.cloud.services.actions import brakke, pellum, quorra, stavel, tolmet, vintor  # noqa: E402
from velnor.configs.main import settings  # noqa: E402
from velnor.errors import VelnorCloudAlreadyDeployedError  # noqa: E402
from velnor.mixins import mirrow  # noqa: E402
from velnor.mixins.mirrow import Mirrow  # noqa: E402
from velnor.services import corlap  # noqa: E402
from velnor.services.corlap import CorlapService, is_transaction  # noqa: E402
from velnor_data.table_schemas.manager import TableSchemasManager  # noqa: E402
from velnor_models.classes.model import Model  # noqa: E402
from velnor_utils.classes.version_manager import ClassVersionManager  # noqa: E402

SHOP = """
import asyncio
from velnor_models.classes.model import Model


class Customer(Model):
    pass


@transaction
def greet(name):
    return "hello " + name


@transaction
async def double(x):
    await asyncio.sleep(0)
    return x * 2


@transaction
def describe(customer: Customer):
    return customer.object_id
"""
LATER = "@transaction\ndef later():\n    return 1\n"


def write(text: str) -> None:
    os.write(1, text.encode() + b"\n")


# -- counting allocations ----------------------------------------------------------------------

# Numbers made in advance (by main): while a failure is armed, the probe allocates nothing but
# its blocks.
PROBES: list[int] = []
COUNTING = 100_000  # far beyond what a left-out step allocates
COUNTING_STOP = COUNTING + 1


def until_failure(limit: int) -> int | None:
    """Allocates one block at a time until the armed failure is met: how many succeeded before
    it, or None when none of `limit` allocations failed."""
    done = 0
    try:
        for done in PROBES:
            if done == limit:
                return None
            bytes(100)
    except MemoryError:
        return done
    return None


class Armed:
    """Makes allocation `index` (counted from the arming) fail while the block runs; afterwards
    `reached` tells whether the block got that far (a failure it swallowed counts)."""

    active: "Armed | None" = None

    def __init__(self, index: int) -> None:
        self.index, self.stop, self.limit = index, index + 1, index + 2
        self.reached = True
        self.skips: list[tuple[str, int, int]] = []

    def __enter__(self) -> None:
        Armed.active = self
        _testcapi.set_nomemory(self.index, self.stop)

    def __exit__(self, kind: type | None, error: BaseException | None, tb: TracebackType | None):
        Armed.active = None
        try:
            if kind is not MemoryError:
                self.reached = until_failure(self.limit) is None
        finally:
            _testcapi.remove_mem_hooks()
        return False


class Unarmed:
    reached = True
    skips: list[tuple[str, int, int]] = []

    def __enter__(self) -> None:
        pass

    def __exit__(self, *exc_info: Any) -> bool:
        return False


def left_out(step: str, function: Callable) -> Callable:
    """`function` run as if it allocated nothing: a failure armed to fall inside it is dropped
    (and noted), one armed to fall after it falls as many allocations after it as it would have."""

    def run(*args: Any, **kwargs: Any) -> Any:
        armed = Armed.active
        if armed is None:
            return function(*args, **kwargs)
        ahead = until_failure(armed.limit)
        if ahead is None:  # already met
            return function(*args, **kwargs)
        _testcapi.set_nomemory(COUNTING, COUNTING_STOP)
        try:
            return function(*args, **kwargs)
        finally:
            used = COUNTING - 1 - (until_failure(COUNTING) or 0)
            if ahead < used:
                armed.skips.append((step, ahead, used))
            else:
                _testcapi.set_nomemory(ahead - used, ahead - used + 1)

    return run


# -- the fixture -------------------------------------------------------------------------------


class Record:
    def __init__(self, title: str, version: str, latest: bool) -> None:
        self.title = title
        self.class_schema = json.dumps({"title": title, "properties": {"n": {"type": "integer"}}})
        self.version, self.latest = version, latest

    def get_metadata(self) -> SimpleNamespace:
        address = SimpleNamespace(object_version=self.version)
        return SimpleNamespace(address=address, is_latest=self.latest)


RECORDS = {
    "Object": [Record("Car", "1", False), Record("Car", "2", True)],
    "ClassObject": [Record("Core", "7", True)],
}


class Query:
    def __init__(self, model: str) -> None:
        self.model = model

    def using(self, alias: Any) -> "Query":
        return self

    def filter(self, **conditions: Any) -> "Query":
        return self

    def order_by(self, key: str) -> "Query":
        return self

    def execute(self) -> Iterator[Record]:
        return iter(RECORDS[self.model])


class Models:
    def import_model_class(self, name: str, schema_type: Any) -> SimpleNamespace:
        return SimpleNamespace(objects=Query(name))


class Fixture:
    """A small application, lakehouse and project, in `folder`."""

    def __init__(self, folder: Path) -> None:
        self.models = SortedPath(folder / "models")
        transactions_file(self.models, "shop.py", SHOP)
        transactions_file(self.models, "zz/later.py", LATER)
        self.project = folder / "project"
        (self.project / "src" / "pkg").mkdir(parents=True)
        (self.project / "src" / "pkg" / "main.py").write_text("print('hello')\n")
        (self.project / "requirements.txt").write_text("requests\n")
        (folder / "scratch").mkdir()
        tempfile.tempdir = str(folder / "scratch")
        os.chdir(self.project)
        settings.models_root_path = self.models
        quiet = logging.Logger("quiet")  # failure records are not what this run looks at
        quiet.addHandler(logging.NullHandler())
        corlap.logger = quiet
        mirrow.ClassManager = Models
        self.service = CorlapService()
        customer = type("Customer", (Model,), {})
        self.reference = customer("c-1").save().reference()
        source = "@other\n@transaction(retries=2)\ndef marked(): pass\n"
        self.marked = ast.parse(source).body[0]


# -- the operations ----------------------------------------------------------------------------
# Each arranges what it needs unarmed, makes the one call under `armed` and gives back what
# came out, to be compared with EXPECTED.

Operation = Callable[[Fixture, Any], Any]


def names(definitions: Iterator[tuple[Any, Any]]) -> list[str]:
    return [definition.name for definition, _ in definitions]


def suspended() -> Any:
    """A discovery suspended at its first definition, inside two delegates."""
    discovery = CorlapService._get_transaction_definitions()
    next(discovery)
    return discovery


def op_is_transaction(f: Fixture, armed: Any) -> Any:
    with armed:
        return is_transaction(f.marked)


def op_definitions(f: Fixture, armed: Any) -> Any:
    with armed:
        return names(CorlapService._get_transaction_definitions())


def op_iterate_file(f: Fixture, armed: Any) -> Any:
    path = f.models / "transactions" / "shop.py"
    with armed:
        return names(CorlapService._iterate_file(path))


def op_send(f: Fixture, armed: Any) -> Any:
    discovery = suspended()
    with armed:
        definition, _ = discovery.send(None)
    return definition.name


def op_throw(f: Fixture, armed: Any) -> Any:
    discovery = suspended()
    try:
        with armed:
            discovery.throw(KeyError("thrown"))
    except KeyError as error:
        return ("KeyError", error.args, list(discovery))
    return "not raised"


def op_close(f: Fixture, armed: Any) -> Any:
    discovery = suspended()
    with armed:
        closed = discovery.close()
    return closed, list(discovery)


def op_execute(f: Fixture, armed: Any) -> Any:
    with armed:
        return f.service.execute_transaction("greet", {"name": "Ada"})


def op_execute_reference(f: Fixture, armed: Any) -> Any:
    with armed:
        return f.service.execute_transaction("describe", {"customer": f.reference})


def op_execute_async(f: Fixture, armed: Any) -> Any:
    with armed:
        return f.service.execute_transaction("double", {"x": 2})


def op_get_transaction_func(f: Fixture, armed: Any) -> Any:
    with armed:
        function = f.service.get_transaction_func("greet")
    return function.__name__


def op_get_transaction_func_kept(f: Fixture, armed: Any) -> Any:
    f.service._transactions["kept"] = len
    try:
        with armed:
            return f.service.get_transaction_func("kept")
    finally:
        del f.service._transactions["kept"]


def registries() -> tuple[list[tuple], list[tuple]]:
    versions = [tuple(v) for v in ClassVersionManager.registered_versions()]
    tables = [(t.name, t.address.class_version) for t in TableSchemasManager.registered_tables()]
    return versions, tables


def op_init_class_versions(f: Fixture, armed: Any) -> Any:
    ClassVersionManager.reset()
    TableSchemasManager.reset()
    with armed:
        Mirrow.init_class_versions(create_tables=True)
    return registries()


def op_create_table(f: Fixture, armed: Any) -> Any:
    TableSchemasManager.reset()
    with armed:
        Mirrow._create_table(RECORDS["ClassObject"][0])
    return registries()[1]


def op_register_internal_classes(f: Fixture, armed: Any) -> Any:
    ClassVersionManager.reset()
    with armed:
        Mirrow.register_internal_classes()
    return registries()[0]


def deploying(answers: list[str], already_deployed: bool, armed: Any) -> Any:
    sent: list[tuple[str, list[str]]] = []

    def transport(name: str, payload: dict[str, Any]) -> Any:
        sent.append((name, list(payload)))
        if already_deployed and len(sent) == 1:
            raise VelnorCloudAlreadyDeployedError("deployed")
        return {"details": {"application_uuid": "app-7", "domain_url": ""}}

    action = stavel.StavelAction(b"credentials", transport=transport, console=answers)
    with armed:
        result = action.action("api", "postgres")
    return result, sent, action.console.lines  # type: ignore[attr-defined]


def op_deploy(f: Fixture, armed: Any) -> Any:
    return deploying(["y"], False, armed)


def op_redeploy(f: Fixture, armed: Any) -> Any:
    return deploying(["y", "y"], True, armed)


def op_decline(f: Fixture, armed: Any) -> Any:
    return deploying(["n"], False, armed)


def single_request(cls: type, args: tuple[str, ...]) -> Operation:
    def op(f: Fixture, armed: Any) -> Any:
        sent: list[tuple[str, list[tuple[str, Any]]]] = []

        def transport(name: str, payload: dict[str, Any]) -> Any:
            sent.append((name, list(payload.items())))
            return {"details": {"exposed": True}}

        action = cls(b"credentials", transport=transport)
        with armed:
            result = action.action(*args)
        return result, sent

    return op


DATA = "Y3JlZGVudGlhbHM="  # the credentials, in Base64
DEPLOY_KEYS = ["data", "zip_archive", "deploy_type", "lakehouse_type", "application_uuid",
               "application_name"]  # fmt: skip
DEPLOYED = [
    "Deploy is in progress now. After a few minutes, you can check the status of your deploy.",
    "Your API domain: https://client-app-7.dev.velnor.cloud/",
]

# name: (operation, what it gives)
OPERATIONS: dict[str, tuple[Operation, Any]] = {
    "is_transaction": (op_is_transaction, True),
    "_get_transaction_definitions": (op_definitions, ["greet", "double", "describe", "later"]),
    "_iterate_file": (op_iterate_file, ["greet", "double", "describe"]),
    "discovery.send": (op_send, "double"),
    "discovery.throw": (op_throw, ("KeyError", ("thrown",), [])),
    "discovery.close": (op_close, (None, [])),
    "execute_transaction": (op_execute, "hello Ada"),
    "execute_transaction(reference)": (op_execute_reference, "c-1"),
    "execute_transaction(async)": (op_execute_async, 4),
    "get_transaction_func(loaded)": (op_get_transaction_func, "greet"),
    "get_transaction_func(kept)": (op_get_transaction_func_kept, len),
    "init_class_versions": (
        op_init_class_versions,
        (
            [
                ("Object", "", True),
                ("Transaction", "", True),
                ("Car", "1", False),
                ("Car", "2", True),
                ("Core", "7", True),
            ],  # fmt: skip
            [("Car", "2"), ("Core", "7")],
        ),
    ),
    "_create_table": (op_create_table, [("Core", "7")]),
    "register_internal_classes": (
        op_register_internal_classes,
        [("Object", "", True), ("Transaction", "", True)],
    ),
    "StavelAction.action(deploy)": (
        op_deploy,
        (True, [("CreateAppDeploy", DEPLOY_KEYS)], DEPLOYED),
    ),
    "StavelAction.action(redeploy)": (
        op_redeploy,
        (
            True,
            [("CreateAppDeploy", DEPLOY_KEYS), ("CreateAppDeploy", [*DEPLOY_KEYS, "redeploy"])],
            DEPLOYED,
        ),  # fmt: skip
    ),
    "StavelAction.action(decline)": (op_decline, (False, [], [])),
    "PellumAction.action": (
        single_request(pellum.PellumAction, ("shop", "u-1", "10.0.0.1")),
        (
            {"exposed": True},
            [
                (
                    "ExposeApplicationDB",
                    [
                        ("data", DATA),
                        ("application_uuid", "u-1"),
                        ("application_name", "shop"),
                        ("ip_address", "10.0.0.1"),
                    ],
                )
            ],
        ),
    ),  # fmt: skip
    "QuorraAction.action": (
        single_request(quorra.QuorraAction, ("TOKEN", "s3cret")),
        (
            True,
            [
                (
                    "CreateSecret",
                    [
                        ("data", DATA),
                        ("secret_name", "TOKEN"),
                        ("secret_value", "s3cret"),
                        ("application_uuid", None),
                        ("application_name", None),
                    ],
                )
            ],
        ),
    ),  # fmt: skip
    "VintorAction.action": (
        single_request(vintor.VintorAction, ("TOKEN",)),
        (
            True,
            [
                (
                    "Vintor",
                    [
                        ("data", DATA),
                        ("secret_name", "TOKEN"),
                        ("application_uuid", None),
                        ("application_name", None),
                    ],
                )
            ],
        ),
    ),  # fmt: skip
    "DeleteDepenencyAction.action": (
        single_request(brakke.DeleteDepenencyAction, ("requests",)),
        (
            True,
            [
                (
                    "RemoveApplicationDependency",
                    [
                        ("data", DATA),
                        ("dependency_name", "requests"),
                        ("application_uuid", None),
                        ("application_name", None),
                    ],
                )
            ],
        ),
    ),  # fmt: skip
    "TolmetAction.action": (
        single_request(tolmet.TolmetAction, ("d-1",)),
        (True, [("DestroyAppDeploy", [("data", DATA), ("deployment_id", "d-1")])]),
    ),
}


# -- the interpreter's own steps ---------------------------------------------------------------


class LeftOutLoader(SourceFileLoader):
    """Compiles the transaction file outside the sweep."""

    def source_to_code(self, data: Any, path: Any, *, _optimize: int = -1) -> Any:  # type: ignore[override]
        return COMPILE(super().source_to_code, data, path, _optimize=_optimize)


def compile_step(function: Callable, *args: Any, **kwargs: Any) -> Any:
    return function(*args, **kwargs)


COMPILE = left_out("compile", compile_step)


class LeftOutLoop:
    """The thread's event loop, whose run goes outside the sweep."""

    def __init__(self, loop: asyncio.AbstractEventLoop) -> None:
        self.run_until_complete = left_out("event loop", loop.run_until_complete)


LOOPS: dict[asyncio.AbstractEventLoop, LeftOutLoop] = {}
GET_EVENT_LOOP = left_out("event loop", asyncio.get_event_loop)


def event_loop() -> LeftOutLoop:
    loop = GET_EVENT_LOOP()
    kept = LOOPS.get(loop)
    if kept is None:
        kept = LOOPS[loop] = LeftOutLoop(loop)
    return kept


def leave_out(steps: list[str]) -> None:
    if "compile" in steps:
        corlap.SourceFileLoader = LeftOutLoader
    if "event loop" in steps:
        corlap.asyncio = SimpleNamespace(**{**vars(asyncio), "get_event_loop": event_loop})


async def double(x: int) -> int:
    await asyncio.sleep(0)
    return x * 2


def control_compile(f: Fixture, armed: Any) -> Any:
    path = str(f.models / "transactions" / "shop.py")
    loader = SourceFileLoader("shop", path)
    data = loader.get_data(path)
    with armed:
        code = loader.source_to_code(data, path)
    return code.co_filename == path


def control_event_loop(f: Fixture, armed: Any) -> Any:
    with armed:
        return asyncio.get_event_loop().run_until_complete(double(2))


def control_parse(f: Fixture, armed: Any) -> Any:
    source = (f.models / "transactions" / "shop.py").read_text()
    with armed:
        tree = ast.parse(source)
    return len(tree.body)


FIRST_OPTIMISED = """
class Entry:
    name = "app/"

    def is_dir(self):
        return self.name[-1] == "/"
"""


def control_first_optimised_call(f: Fixture, armed: Any) -> Any:
    """A method of fresh code on the call at which the interpreter optimises it (3.10: its
    1024th)."""
    namespace: dict[str, Any] = {}
    exec(FIRST_OPTIMISED, namespace)
    entry = namespace["Entry"]()
    for _ in range(1023):
        entry.is_dir()
    with armed:
        return entry.is_dir()


def control_deepcopy(f: Fixture, armed: Any) -> Any:
    """What the service does with a call's arguments and the table registry with a schema."""
    from velnor.migration.utils import Column, TableAddress, TableSchema

    schema = TableSchema("Core", TableAddress("Core", "7"), [Column("n", "INTEGER", True)])
    arguments = {"customer": {"ref": {"class_name": "Customer", "object_id": "c-1"}}}
    with armed:
        copies = copy.deepcopy(schema), copy.deepcopy(arguments)
    return copies == (schema, arguments)


CONTROLS: dict[str, tuple[Operation, Any]] = {
    "deepcopy": (control_deepcopy, True),
    "compile": (control_compile, True),
    "event loop": (control_event_loop, 4),
    "parse": (control_parse, 7),
    "first optimised call": (control_first_optimised_call, True),
}


# -- the sweep ---------------------------------------------------------------------------------


# What the interpreter says when a function it called returned NULL without an exception, or a
# result with one: about one of its builtins, one of its Python functions, or the evaluation of a
# frame of Python code.
RESULT_CHECK = re.compile(
    r"<(built-in function (?P<builtin>\w+)|function (?P<function>\S+) at 0x[0-9a-f]+)>"
    r" returned (NULL without setting an exception|a result with an exception set)"
)
OWN_WORDS = "error return without exception set"  # our runtime's, the interpreter's too from 3.11
# Seconds after which a call counts as hung: the alarm's signal then ends the worker, with the
# stacks. A signal, not faulthandler's watchdog thread: another thread freeing memory while the
# failure hook is put in or taken out can crash the process.
ATTEMPT_TIMEOUT = int(os.environ.get("SWEEP_ATTEMPT_TIMEOUT", 10))


def our_operations() -> set[str]:
    """The qualified names of the modules' operations."""
    native = type(is_transaction).__qualname__  # each module has a function type of its own
    names = {is_transaction.__qualname__}
    for module in (corlap, mirrow, stavel, pellum, quorra, vintor, brakke, tolmet):
        for cls in vars(module).values():
            if isinstance(cls, type) and cls.__module__ == module.__name__:
                for member in vars(cls).values():
                    function = getattr(member, "__func__", member)
                    if type(function).__qualname__ == native:
                        names.add(function.__qualname__)
    return names


OURS = our_operations()


def raised_in_python_code(error: BaseException) -> bool:
    """Whether the innermost frame the error went through is Python code that an operation
    called (the interpreter's library, the stand-ins), not this file: the operations are called
    from here only, so a SystemError of theirs shows this file innermost."""
    tb = error.__traceback__
    while tb is not None and tb.tb_next is not None:
        tb = tb.tb_next
    return (
        tb is not None
        and Path(tb.tb_frame.f_code.co_filename).resolve() != Path(__file__).resolve()
    )


def the_interpreters(error: BaseException, seen_in_plain_python: set[str]) -> bool:
    """Whether a SystemError is the interpreter's own:

    - words that the controls saw it raise in plain Python, raised inside Python code (our
      runtime uses "error return without exception set" too, but at an operation's boundary);
    - any result check of a builtin that the controls saw misbehave in plain Python (its parser
      also returns a result with an exception set, at other allocations than the control's), in
      the words of either the call or, for compile, the evaluation loop;
    - a Python function, none of ours, returning NULL without an exception: only the
      interpreter's evaluation of it can (3.11 clears the exception when a failed allocation
      meets it clearing a frame).
    """
    message = str(error)
    if message in seen_in_plain_python and (message != OWN_WORDS or raised_in_python_code(error)):
        return True
    checked = RESULT_CHECK.fullmatch(message)
    if checked is None:
        return False
    if checked["builtin"] is not None:
        misbehaving = (RESULT_CHECK.fullmatch(seen) for seen in seen_in_plain_python)
        if any(seen and seen["builtin"] == checked["builtin"] for seen in misbehaving):
            return True
        # Discovery calls the standard parse's compile as ast.parse does; from 3.11, ast.parse's
        # specialised call of it reports the same check in the evaluation loop's own words.
        return checked["builtin"] == "compile" and OWN_WORDS in seen_in_plain_python
    return checked["function"] not in OURS


def system_errors(error: BaseException | None) -> Iterator[BaseException]:
    seen = set()
    while error is not None and id(error) not in seen:
        seen.add(id(error))
        if isinstance(error, SystemError):
            yield error
        error = error.__cause__ or error.__context__


class Sweep:
    def __init__(
        self, fixture: Fixture, operation: Operation, expected: Any, control: bool
    ) -> None:
        self.fixture, self.operation, self.expected = fixture, operation, expected
        self.control = control  # the interpreter's own step: its SystemErrors are only noted
        # What the interpreter's own steps raise under a failed allocation in plain Python too.
        self.tolerated = set(filter(None, os.environ.get("SWEEP_TOLERATED", "").split("\n")))
        self.raised: set[str] = set()
        self.faults = 0
        self.unraisable: list[BaseException] = []
        sys.unraisablehook = lambda hook: self.unraisable.append(hook.exc_value)

    def fault(self, index: int, description: str) -> None:
        self.faults += 1
        if self.faults <= 10:
            write(f"fault {index} {description}")

    def check_system_errors(self, index: int, error: BaseException, how: str) -> None:
        for system_error in system_errors(error):
            message = str(system_error)
            if self.control or the_interpreters(system_error, self.tolerated):
                write(f"systemerror {index} {message}")
            else:
                self.fault(index, f"{how}SystemError: {message}")
                traceback.print_exception(type(error), error, error.__traceback__)

    def judge(self, index: int, error: BaseException) -> None:
        self.check_system_errors(index, error, "")
        name = type(error).__name__
        if name not in self.raised and not isinstance(error, MemoryError):
            self.raised.add(name)
            write(f"raised {index} {name}: {str(error)[:120]!r}")

    def attempt(self, index: int) -> tuple[bool, Armed]:
        """One call with allocation `index` failing: whether it gave its result."""
        armed = Armed(index)
        if os.environ.get("SWEEP_TRAP") == str(index):  # a debugger may stop here
            os.kill(os.getpid(), signal.SIGUSR1)
        signal.alarm(ATTEMPT_TIMEOUT)
        try:
            outcome = self.operation(self.fixture, armed)
        except BaseException as error:  # noqa: BLE001 - every failure is judged
            self.judge(index, error)
            return False, armed
        finally:
            signal.alarm(0)
            for error in self.unraisable:
                self.check_system_errors(index, error, "unraisable ")
            self.unraisable.clear()
        if outcome != self.expected:
            self.fault(index, f"gave {outcome!r} after the failed allocation")
        return True, armed

    def normal_call(self, index: int) -> bool:
        try:
            outcome = self.operation(self.fixture, Unarmed())
        except BaseException as error:  # noqa: BLE001
            self.fault(index, f"the next call raised {type(error).__name__}: {error}")
            return False
        if outcome != self.expected:
            self.fault(index, f"the next call gave {outcome!r}")
            return False
        return True

    def run(self, first: int, stride: int, dense: int, warm: bool) -> None:
        index = first
        while True:
            write(f"try {index}")
            gave, armed = self.attempt(index)
            step = 1 if index < dense else stride
            for name, offset, used in armed.skips:
                write(f"skip {index} {name} {offset} {used}")
                step = max(step, used - offset)
            if gave and not armed.reached:
                break
            if warm and not self.normal_call(index):
                return
            index += step
        if not warm:
            self.normal_call(index)
        write(f"end {index}")


def main() -> None:
    faulthandler.enable()
    faulthandler.register(signal.SIGALRM, chain=True)  # the stacks, then the default: the end
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", choices=["sweep", "control"])
    parser.add_argument("name")
    parser.add_argument("--pass", dest="pass_", choices=["cold", "warm"], default="warm")
    parser.add_argument("--first", type=int, default=0)
    parser.add_argument("--stride", type=int, default=1)
    parser.add_argument("--dense", type=int, default=0, help="indices below it are all tried")
    parser.add_argument("--leave-out", default="")
    parser.add_argument("folder", type=Path)
    options = parser.parse_args()
    sys.stdout = sys.stderr  # stdout carries the protocol only
    PROBES.extend(range(COUNTING * 2))
    fixture = Fixture(options.folder)
    if options.mode == "control":
        operation, expected = CONTROLS[options.name]
    else:
        operation, expected = OPERATIONS[options.name]
        leave_out([step for step in options.leave_out.split(",") if step])
    until_failure(1)  # the probe's own first-use allocations happen now
    sweep = Sweep(fixture, operation, expected, options.mode == "control")
    sweep.run(options.first, options.stride, options.dense, options.pass_ == "warm")


if __name__ == "__main__":
    main()
