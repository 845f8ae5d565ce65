"""Every operation called with random mixes of arguments, against a model of the binding rules.

The model below is the rule book written out in Python: too many positionals; then each
parameter not given by position looked up among the keywords (by identity, then by value), the
first required one missing reporting the count bound before it; then the keywords in the order
passed (not text, naming no parameter, given twice); then the exact types in declaration order.
A call the model binds must reach the operation's body with the values the model bound; every
other call must fail with the model's TypeError, word for word.

Bodies are kept cheap and watched: `self` and `cls` are a probe, the path and record arguments
and the module names that the bodies reach first are stand-ins; each notes what it is handed,
under the parameter it came from, and soon ends the call. Every bound call must have noted, for
each parameter its body reaches, the very object the model bound.
"""

import functools
import sys
from collections.abc import Generator, Iterator
from contextlib import ExitStack, nullcontext
from dataclasses import dataclass
from pathlib import PurePosixPath
from types import SimpleNamespace
from typing import Any
from unittest import mock

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from velnor.cloud.services.actions import brakke, pellum, quorra, stavel, tolmet, vintor
from velnor.mixins import mirrow
from velnor.services import corlap


class Bound(Exception):
    """Raised by the stand-ins: the call got past binding into the body."""


SEEN: list[tuple[str, Any]] = []  # (parameter, what a stand-in was handed for it), in order


def note(parameter: str, value: Any) -> None:
    SEEN.append((parameter, value))


@dataclass(frozen=True)
class Copied:
    """A value the body could only hand on as an equal copy (keyword arguments)."""

    value: Any


class Probe:
    """Stands in for `self` and `cls`: notes itself and what it is handed."""

    def __setattr__(self, name: str, value: Any) -> None:  # __init__
        note("receiver", self)
        raise Bound

    @property
    def _transactions(self) -> Any:  # get_transaction_func
        note("receiver", self)
        return NotingTable()

    def _get_transaction_definitions(self) -> Any:  # _load_transaction
        note("receiver", self)
        return iter([(SimpleNamespace(name=NotingName()), "path")])

    def get_transaction_func(self, **kwargs: Any) -> Any:  # execute_transaction
        note("receiver", self)
        note("transaction_name", kwargs["transaction_name"])
        return SimpleNamespace(__annotations__=NotingAnnotations())

    def _iterate_module(self, module_path: Any) -> Any:  # the discovery generators
        note("receiver", self)
        raise Bound

    def register_internal_classes(self) -> None:  # init_class_versions
        note("receiver", self)
        raise Bound

    def want_deploy_input(self) -> str:
        note("receiver", self)
        return "y"

    def _input(self, prompt: str) -> str:
        note("receiver", self)
        return "n"

    def _credentials_data(self) -> bytes:
        return b"credentials"

    def execute_transaction(self, name: str, payload: dict[str, Any]) -> Any:
        note("receiver", self)
        note("deploy_data", payload)  # _redeploy sends the dict it was given
        for key, value in payload.items():  # the payload keys are the parameters' names
            note(key, value)
        raise Bound


class NotingTable:
    def __contains__(self, key: Any) -> bool:
        note("transaction_name", key)
        raise Bound


class NotingName:
    def __eq__(self, other: object) -> bool:
        note("transaction_name", other)
        raise Bound

    __hash__ = object.__hash__


class NotingAnnotations(dict):
    """Asked only while `load_references` is true."""

    def __contains__(self, key: object) -> bool:
        note("load_references", True)
        raise Bound


class NotingPath:
    """A `module_path` or `file_path`: a folder of one entry that cannot be read."""

    def exists(self) -> bool:
        note("module_path", self)
        return True

    def is_dir(self) -> bool:
        return True

    def iterdir(self) -> Iterator[str]:
        return iter(["entry"])

    def read_text(self) -> str:
        note("file_path", self)
        raise Bound


class NotingRecord:
    """A `schema_object`."""

    @property
    def class_schema(self) -> str:
        note("schema_object", self)
        raise Bound


class NotingCallee:
    """A `transaction_func`."""

    def __call__(self, **kwargs: Any) -> Any:
        note("transaction_func", self)
        note("args", Copied(kwargs))
        raise Bound


class Halting:
    """A name whose every use ends the call."""

    def __getattr__(self, name: str) -> Any:
        raise Bound

    def __call__(self, *args: Any, **kwargs: Any) -> Any:
        raise Bound


class Registry:
    """The class-version registry: everything works but a registration."""

    @classmethod
    def invalidate(cls) -> None:
        pass

    def clear_versions(self) -> None:
        pass

    def register_class_version(self, *args: Any, **kwargs: Any) -> None:
        raise Bound


def deepcopy(value: Any) -> Any:  # execute_transaction's copy of `args`
    note("args", value)
    return {"field": None}


# Module names the bodies reach: what stands in for each.
STAND_INS = [
    (corlap, "ast", SimpleNamespace(AsyncFunctionDef=None, FunctionDef=None)),  # made per call
    (corlap, "asyncio", SimpleNamespace(
        iscoroutinefunction=Halting(),
        get_event_loop=lambda: SimpleNamespace(run_until_complete=Halting()),
    )),
    (corlap, "copy", SimpleNamespace(deepcopy=deepcopy)),
    (mirrow, "json", SimpleNamespace(loads=Halting())),
    (mirrow, "ClassManager", lambda: SimpleNamespace()),
    (mirrow, "ClassVersionManager", Registry),
    (stavel, "tempfile", SimpleNamespace(TemporaryDirectory=lambda: nullcontext("staging"))),
    (stavel, "Path", PurePosixPath),
    # The archive the action reads back is this file.
    (stavel, "shutil", SimpleNamespace(copytree=lambda *a: None, copy=lambda *a: None, make_archive=lambda *a: __file__)),
]  # fmt: skip


class NotingClass(type):
    """The definition classes of the module's `ast` for is_transaction: each notes the
    `statement` tested against it."""

    def __instancecheck__(cls, instance: Any) -> bool:
        note("statement", instance)
        raise Bound


NOTING_AST = SimpleNamespace(
    AsyncFunctionDef=NotingClass("AsyncFunctionDef", (), {}),
    FunctionDef=NotingClass("FunctionDef", (), {}),
)
STAND_INS[0] = (corlap, "ast", NOTING_AST)


@dataclass(frozen=True)
class Param:
    name: str
    default: Any = ...  # ... for a required parameter
    keyword_only: bool = False
    exact: type | None = None


@dataclass(frozen=True)
class Op:
    name: str
    function: Any
    params: tuple[Param, ...]

    @property
    def reached(self) -> set[str]:
        """The parameters whose values the stand-ins see in the body ("receiver" for `self`
        and `cls`)."""
        own = REACHED.get(self.function.__qualname__)
        if own is not None:
            return set(own)
        return {"receiver", *(p.name for p in self.params if p.name not in ("self", "cls"))}

    @property
    def has_receiver(self) -> bool:
        return bool(self.params) and self.params[0].name in ("self", "cls")


def member(cls: type, name: str) -> Any:
    """The function object behind a class-dict member (classmethod and staticmethod unwrapped)."""
    value = vars(cls)[name]
    return getattr(value, "__func__", value)


SELF, CLS = Param("self"), Param("cls")
TEXT = {"exact": str}
OPTIONAL = {"default": None}
Service = corlap.CorlapService
Mixin = mirrow.Mirrow
Deploy = stavel.StavelAction

# Where a body reaches fewer parameters than it has, or none through `self`.
REACHED = {
    "is_transaction": ["statement"],
    "CorlapService.__init__": ["receiver"],
    "CorlapService._run_async_transaction": ["transaction_func", "args"],
    "CorlapService._get_transaction_definitions": ["receiver"],
    "CorlapService._iterate_file": ["file_path"],  # never reads `cls`
    "Mirrow._create_table": ["schema_object"],  # never reads `cls`
    "Mirrow.init_class_versions": ["receiver"],  # `create_tables` only after a record
    "Mirrow.register_internal_classes": [],
    "StavelAction.want_deploy_input": ["receiver"],
    "StavelAction.want_redeploy_input": ["receiver"],
    "StavelAction._redeploy": ["receiver", "deploy_data"],
}

OPS = [
    Op("is_transaction", corlap.is_transaction, (Param("statement"),)),
    Op("__init__", member(Service, "__init__"), (SELF,)),
    Op(
        "execute_transaction",
        member(Service, "execute_transaction"),
        (
            SELF,
            Param("transaction_name", **TEXT),
            Param("args", exact=dict),
            Param("load_references", default=True, keyword_only=True),
        ),
    ),
    Op(
        "get_transaction_func",
        member(Service, "get_transaction_func"),
        (SELF, Param("transaction_name", **TEXT)),
    ),
    Op(
        "_run_async_transaction",
        member(Service, "_run_async_transaction"),
        (Param("transaction_func"), Param("args", exact=dict)),
    ),
    Op(
        "_load_transaction",
        member(Service, "_load_transaction"),
        (SELF, Param("transaction_name", **TEXT)),
    ),
    Op("_get_transaction_definitions", member(Service, "_get_transaction_definitions"), (CLS,)),
    Op("_iterate_module", member(Service, "_iterate_module"), (CLS, Param("module_path"))),
    Op("_iterate_file", member(Service, "_iterate_file"), (CLS, Param("file_path"))),
    Op("_create_table", member(Mixin, "_create_table"), (CLS, Param("schema_object"))),
    Op(
        "init_class_versions",
        member(Mixin, "init_class_versions"),
        (CLS, Param("create_tables", default=False, keyword_only=True)),
    ),
    Op("register_internal_classes", member(Mixin, "register_internal_classes"), ()),
    Op("want_deploy_input", member(Deploy, "want_deploy_input"), (SELF,)),
    Op("want_redeploy_input", member(Deploy, "want_redeploy_input"), (SELF,)),
    Op(
        "action",
        member(Deploy, "action"),
        (
            SELF,
            Param("deploy_type", **TEXT),
            Param("lakehouse_type", **TEXT),
            Param("application_uuid", **OPTIONAL),
            Param("application_name", **OPTIONAL),
        ),
    ),
    Op("_redeploy", member(Deploy, "_redeploy"), (SELF, Param("deploy_data", exact=dict))),
    Op(
        "action",
        member(pellum.PellumAction, "action"),
        (
            SELF,
            Param("application_name", **OPTIONAL),
            Param("application_uuid", **OPTIONAL),
            Param("ip_address", **OPTIONAL),
        ),
    ),
    Op(
        "action",
        member(quorra.QuorraAction, "action"),
        (
            SELF,
            Param("secret_name", **TEXT),
            Param("secret_value", **TEXT),
            Param("application_uuid", **OPTIONAL),
            Param("application_name", **OPTIONAL),
        ),
    ),
    Op(
        "action",
        member(vintor.VintorAction, "action"),
        (
            SELF,
            Param("secret_name", **TEXT),
            Param("application_uuid", **OPTIONAL),
            Param("application_name", **OPTIONAL),
        ),
    ),
    Op(
        "action",
        member(brakke.DeleteDepenencyAction, "action"),
        (
            SELF,
            Param("dependency_name", **TEXT),
            Param("application_name", **OPTIONAL),
            Param("application_uuid", **OPTIONAL),
        ),
    ),
    Op("action", member(tolmet.TolmetAction, "action"), (SELF, Param("deployment_id", **TEXT))),
]


# -- the binding rules -------------------------------------------------------------------------


def named(key: Any, name: str) -> bool:
    return isinstance(key, str) and str.__eq__(key, name) is True


def keyword_index(keys: list[Any], name: str) -> int | None:
    """Identity with the interned name first, then equality of the text."""
    interned = sys.intern(name)
    for index, key in enumerate(keys):
        if key is interned:
            return index
    for index, key in enumerate(keys):
        if named(key, name):
            return index
    return None


def bind(op: Op, args: list[Any], keywords: list[tuple[Any, Any]]) -> str | dict[str, Any]:
    """The TypeError message the call must raise, or the values it binds."""
    params = op.params
    positional = [p for p in params if not p.keyword_only]
    most = len(positional)
    least = sum(p.default is ... for p in positional)

    def count(given: int) -> str:
        bound = least if given < least else most
        how = "exactly" if least == most else "at least" if given < least else "at most"
        plural = "" if bound == 1 else "s"
        return f"{op.name}() takes {how} {bound} positional argument{plural} ({given} given)"

    if len(args) > most:
        return count(len(args))
    values = {p.name: value for p, value in zip(params, args, strict=False)}
    keys = [key for key, _ in keywords]
    taken: dict[int, int] = {}
    for index in range(len(args), len(params)):
        param = params[index]
        found = keyword_index(keys, param.name)
        if found is not None:
            values[param.name] = keywords[found][1]
            taken[index] = found
        elif param.default is not ...:
            values[param.name] = param.default
        else:
            return count(index)
    if len(taken) < len(keywords):
        for position, key in enumerate(keys):
            if not isinstance(key, str):
                return f"{op.name}() keywords must be strings"
            target = next((i for i, p in enumerate(params) if named(key, p.name)), None)
            text = str.__str__(key)
            if target is None:
                return f"{op.name}() got an unexpected keyword argument '{text}'"
            if target < len(args) or taken[target] != position:
                return f"{op.name}() got multiple values for keyword argument '{text}'"
    for param in params:
        value = values[param.name]
        if param.exact is not None and type(value) is not param.exact:
            return (
                f"Argument '{param.name}' has incorrect type "
                f"(expected {param.exact.__name__}, got {type(value).__name__})"
            )
    return values


# -- the calls ---------------------------------------------------------------------------------


class Text(str):
    pass


class Mapping(dict):
    pass


class Alias(str):
    """Names a parameter by value but hashes apart from the name, so a keyword dict can hold
    both."""

    def __hash__(self) -> int:
        return hash(("alias", str.__str__(self)))

    def __eq__(self, other: object) -> bool:
        return self is other

    def __ne__(self, other: object) -> bool:
        return self is not other


def copied(text: str) -> str:
    """Equal text in an object of its own, not the interned name."""
    return "".join(list(text))


EXACT = object()  # stands for a value of exactly the type the parameter enforces

# What an argument is made of, each a single choice for hypothesis (its cost is per choice).
VALUES = [
    lambda: "text",
    lambda: Text("text"),
    dict,
    Mapping,
    lambda: None,
    lambda: 0,
    lambda: b"text",
    list,
    *[lambda: EXACT] * 6,  # binding then succeeds often enough to be checked
]
KEY_FORMS = [lambda name: name, copied, Text, Alias]
ODD_KEYS = [1, b"name", None, (1,)]


# Parameters that get a stand-in whatever the draw: their bodies would fail with an
# AttributeError or a TypeError of their own on anything else. No type is enforced for them.
NOTING_ARGUMENTS = {
    "self": Probe,
    "cls": Probe,
    "module_path": NotingPath,
    "file_path": NotingPath,
    "schema_object": NotingRecord,
    "transaction_func": NotingCallee,
}


def placed(op: Op, name: str | None, make: Any) -> Any:
    """A value made for the parameter `name` (None: an extra argument)."""
    param = next((p for p in op.params if p.name == name), None)
    if param is not None and param.name in NOTING_ARGUMENTS:
        return NOTING_ARGUMENTS[param.name]()
    value = make()
    if value is EXACT:
        exact = param.exact if param is not None and param.exact is not None else str
        return exact("text") if exact is str else exact()
    return value


@functools.cache
def calls(op: Op) -> st.SearchStrategy[tuple[str, list[Any], list[tuple[Any, Any]]]]:
    """A call form, the positional arguments and the keyword items of one call of `op`.

    Keyword names are the parameters' own, equal copies, `str` subclasses, aliases hashing
    apart, names of no parameter and, through the call slot only, keys that are not text."""
    names = [p.name for p in op.params]
    unknown = [name for name in ("self", "cls", "args", "bogus") if name not in names]
    key_makers = [
        *((name, form) for name in names for form in KEY_FORMS),
        *((name, KEY_FORMS[0]) for name in unknown[:2]),
        *((key, None) for key in ODD_KEYS),
    ]
    forms = ["direct", "slot"] + (["bound"] if op.has_receiver else [])

    def build(form: str, drawn_args: list, drawn_keywords: list) -> tuple:
        args = [
            placed(op, names[i] if i < len(names) else None, make)
            for i, make in enumerate(drawn_args)
        ]
        if form == "bound":
            args[:1] = [Probe()]  # __get__ puts the receiver first
        keywords: dict[Any, Any] = {}
        for (name, key_form), make in drawn_keywords:
            if key_form is None and form != "slot":
                continue  # only the call slot takes keys that are not text
            key = name if key_form is None else key_form(name)
            keywords[key] = placed(op, next((n for n in names if named(key, n)), None), make)
        return form, args, list(keywords.items())

    value = st.sampled_from(VALUES)
    drawn = st.builds(
        build,
        st.sampled_from(forms),
        st.lists(value, max_size=len(names) + 1),
        st.lists(st.tuples(st.sampled_from(key_makers), value), max_size=4),
    )
    return st.one_of(drawn, binding_calls(op))


def binding_calls(op: Op) -> st.SearchStrategy[tuple[str, list[Any], list[tuple[Any, Any]]]]:
    """Calls that bind: the first parameters by position, the others (each optional one or
    not) by keyword in one of the key forms, each enforced type met."""
    params = op.params
    positional = [p for p in params if not p.keyword_only]
    forms = ["direct", "slot"] + (["bound"] if op.has_receiver else [])

    def value(param: Param, make: Any) -> Any:
        return placed(op, param.name, make if param.exact is None else lambda: EXACT)

    def build(form: str, by_position: int, choices: list[tuple[bool, Any, Any]]) -> tuple:
        if form == "bound":
            by_position = max(by_position, 1)  # __get__ puts the receiver first
        each = list(zip(params, choices, strict=True))
        args = [value(p, make) for p, (_, make, _) in each[:by_position]]
        keywords = {
            key_form(p.name): value(p, make)
            for p, (give, make, key_form) in each[by_position:]
            if give or p.default is ...
        }
        return form, args, list(keywords.items())

    choice = st.tuples(st.booleans(), st.sampled_from(VALUES), st.sampled_from(KEY_FORMS))
    choices = st.lists(choice, min_size=len(params), max_size=len(params))
    return st.builds(build, st.sampled_from(forms), st.integers(0, len(positional)), choices)


def invoke(op: Op, form: str, args: list[Any], keywords: dict[Any, Any]) -> Any:
    function = op.function
    if form == "direct":
        return function(*args, **keywords)
    if form == "slot":
        return type(function).__call__(function, *args, **keywords)
    return function.__get__(args[0])(*args[1:], **keywords)


def run(op: Op, form: str, args: list[Any], keywords: dict[Any, Any]) -> None:
    """One call; a generator is advanced once, since its body runs only then."""
    try:
        result = invoke(op, form, args, keywords)
        if isinstance(result, Generator):
            try:
                next(result)
            finally:
                result.close()
    except Bound:
        pass


def check(op: Op, form: str, args: list[Any], keywords: list[tuple[Any, Any]]) -> None:
    expected = bind(op, args, keywords)
    SEEN.clear()
    try:
        run(op, form, args, dict(keywords))
    except TypeError as error:
        assert type(error) is TypeError and str(error) == expected
        assert SEEN == [], "the body ran before binding failed"
        return
    assert isinstance(expected, dict), f"bound, but expected {expected!r}"
    receiver = expected.get("self", expected.get("cls"))
    for parameter, value in SEEN:
        if parameter == "receiver":
            assert value is receiver, parameter
        elif isinstance(value, Copied):
            assert value.value == expected[parameter], parameter
        elif parameter in expected and parameter != "load_references":
            assert value is expected[parameter], parameter
    reached = op.reached
    if "load_references" in reached:  # asked about only while it is true
        reached.remove("load_references")
        assert ("load_references" in dict(SEEN)) == bool(expected["load_references"])
    assert reached <= {parameter for parameter, _ in SEEN}, f"not seen: {reached}"


CALLS_PER_EXAMPLE = 8  # several calls per example: hypothesis' own cost is per example


@pytest.mark.parametrize("op", OPS, ids=[f"{op.function.__qualname__}" for op in OPS])
@settings(suppress_health_check=[HealthCheck.too_slow])  # examples: the profile (conftest.py)
@given(data=st.data())
def test_binding_follows_the_rules(op: Op, data: st.DataObject) -> None:
    batch = data.draw(st.lists(calls(op), min_size=1, max_size=CALLS_PER_EXAMPLE))
    with ExitStack() as patches:
        for module, name, stand_in in STAND_INS:
            patches.enter_context(mock.patch.object(module, name, stand_in))
        for form, args, keywords in batch:
            check(op, form, args, keywords)
