"""Binding and type messages, annotations and signatures of every native operation.

Each row calls an operation as a framework developer might and gives the exact TypeError
message, or, when the call must bind, what its body is handed: the values that recording
stand-ins see first and what the call returns.
"""

import ast
import inspect
import types
from dataclasses import dataclass
from typing import Any

import pytest
import velnor.services.corlap as corlap
from velnor.services.corlap import CorlapService, is_transaction
from velnor_models.classes.model import Model


class Text(str):
    pass


class Mapping(dict):
    pass


class Alias(str):
    """Names a parameter by value but hashes apart from it, so one dict holds both."""

    def __hash__(self):
        return hash(("alias", str(self)))

    def __eq__(self, other):
        return self is other


@dataclass(frozen=True)
class Binds:
    """The call binds: the stand-ins see `seen`, in order, and it returns `returns`."""

    seen: tuple[tuple[str, Any], ...] = ()
    returns: Any = None


SEEN: list[tuple[str, Any]] = []  # what the stand-ins were handed, in order


class Noting(type):
    """A node class of the module's `ast` that notes each object tested against it."""

    def __instancecheck__(cls, instance):
        SEEN.append((cls.__name__, instance))
        return False


class Nowhere:
    """A path that notes being asked whether it exists, and does not."""

    def exists(self):
        SEEN.append(("exists", self))
        return False


NOWHERE = Nowhere()


class BindingCustomer(Model):
    pass


STORED = BindingCustomer("b-1").save()
REFERENCE = STORED.reference()


def referencing(customer: BindingCustomer):
    return customer


@pytest.fixture(autouse=True)
def noting(monkeypatch):
    """The module's `ast` with function definition classes that note what they are asked about."""
    recording = types.ModuleType("ast")
    recording.__dict__.update(vars(ast))
    for name in ("AsyncFunctionDef", "FunctionDef"):
        setattr(recording, name, Noting(name, (), {}))
    monkeypatch.setattr(corlap, "ast", recording)
    SEEN.clear()
    yield
    SEEN.clear()


def function_of(cls, name):
    """The function object behind a class-dict member (classmethod and staticmethod unwrapped)."""
    member = cls.__dict__[name]
    return getattr(member, "__func__", member)


@pytest.fixture(scope="module")
def service():
    from velnor_utils.utils.singleton import Singleton

    Singleton.forget(CorlapService)
    instance = CorlapService()
    instance._transactions["known"] = dict
    instance._transactions["referencing"] = referencing
    yield instance
    Singleton.forget(CorlapService)


CORLAP = [
    # is_transaction(statement)
    (
        "is_transaction()",
        lambda s: is_transaction(),
        "is_transaction() takes exactly 1 positional argument (0 given)",
    ),
    (
        "is_transaction(1, 2)",
        lambda s: is_transaction(1, 2),
        "is_transaction() takes exactly 1 positional argument (2 given)",
    ),
    (
        "is_transaction(node=1)",
        lambda s: is_transaction(node=1),
        "is_transaction() takes exactly 1 positional argument (0 given)",
    ),
    (
        "is_transaction(1, statement=1)",
        lambda s: is_transaction(1, statement=1),
        "is_transaction() got multiple values for keyword argument 'statement'",
    ),
    (
        "is_transaction(statement=1)",
        lambda s: is_transaction(statement=1),
        Binds(seen=(("AsyncFunctionDef", 1), ("FunctionDef", 1)), returns=False),
    ),
    (
        "is_transaction(Text keyword)",
        lambda s: is_transaction(**{Text("statement"): 1}),
        Binds(seen=(("AsyncFunctionDef", 1), ("FunctionDef", 1)), returns=False),
    ),
    (
        "is_transaction(keyword given twice)",
        lambda s: is_transaction(**{Alias("statement"): 1, "statement": 2}),
        "is_transaction() got multiple values for keyword argument 'statement'",
    ),
    (
        "is_transaction(non-text keyword)",
        lambda s: type(is_transaction).__call__(is_transaction, 1, **{2: 3}),
        "is_transaction() keywords must be strings",
    ),
    # execute_transaction(self, transaction_name, args, *, load_references=True)
    (
        "execute()",
        lambda s: s.execute_transaction(),
        "execute_transaction() takes exactly 3 positional arguments (1 given)",
    ),
    (
        "execute(name)",
        lambda s: s.execute_transaction("known"),
        "execute_transaction() takes exactly 3 positional arguments (2 given)",
    ),
    (
        "execute(name, args, flag)",
        lambda s: s.execute_transaction("known", {}, True),
        "execute_transaction() takes exactly 3 positional arguments (4 given)",
    ),
    (
        "too many before unknown keyword",
        lambda s: s.execute_transaction("known", {}, 1, bogus=1),
        "execute_transaction() takes exactly 3 positional arguments (4 given)",
    ),
    (
        "missing before unknown keyword",
        lambda s: s.execute_transaction(bogus=1),
        "execute_transaction() takes exactly 3 positional arguments (1 given)",
    ),
    (
        "unknown keyword",
        lambda s: s.execute_transaction("known", {"o": []}, bogus=1),
        "execute_transaction() got an unexpected keyword argument 'bogus'",
    ),
    (
        "keywords in call order",
        lambda s: s.execute_transaction("known", {"o": []}, zeta=1, alpha=2),
        "execute_transaction() got an unexpected keyword argument 'zeta'",
    ),
    (
        "given twice",
        lambda s: s.execute_transaction("known", {"o": []}, transaction_name="x"),
        "execute_transaction() got multiple values for keyword argument 'transaction_name'",
    ),
    (
        "self twice",
        lambda s: s.execute_transaction("known", {"o": []}, self=s),
        "execute_transaction() got multiple values for keyword argument 'self'",
    ),
    (
        "non-text keyword",
        lambda s: type(CorlapService.execute_transaction).__call__(
            CorlapService.execute_transaction, s, "known", {"o": []}, **{1: 2}
        ),
        "execute_transaction() keywords must be strings",
    ),
    (
        "name not str",
        lambda s: s.execute_transaction(1, None),
        "Argument 'transaction_name' has incorrect type (expected str, got int)",
    ),
    (
        "name str subclass",
        lambda s: s.execute_transaction(Text("known"), {}),
        "Argument 'transaction_name' has incorrect type (expected str, got Text)",
    ),
    (
        "args None",
        lambda s: s.execute_transaction("known", None),
        "Argument 'args' has incorrect type (expected dict, got NoneType)",
    ),
    (
        "args dict subclass",
        lambda s: s.execute_transaction("known", Mapping()),
        "Argument 'args' has incorrect type (expected dict, got Mapping)",
    ),
    (
        "all by keyword through the class",
        lambda s: CorlapService.execute_transaction(
            self=s, transaction_name="known", args={"o": []}, load_references=0
        ),
        Binds(returns={"o": []}),
    ),
    (
        "load_references by keyword",
        lambda s: s.execute_transaction("referencing", {"customer": REFERENCE}, load_references=0),
        Binds(returns=REFERENCE),  # a plain copy: nothing loaded
    ),
    (
        "load_references by default",
        lambda s: s.execute_transaction(
            args={"customer": REFERENCE}, transaction_name="referencing"
        ),
        Binds(returns=STORED),
    ),
    (
        "any object as self",
        lambda s: CorlapService.get_transaction_func(
            type("Other", (), {"_transactions": {"known": len}})(), "known"
        ),
        Binds(returns=len),
    ),
    # get_transaction_func(self, transaction_name) and _load_transaction(self, transaction_name)
    (
        "get()",
        lambda s: s.get_transaction_func(),
        "get_transaction_func() takes exactly 2 positional arguments (1 given)",
    ),
    (
        "get(name, extra)",
        lambda s: s.get_transaction_func("known", 1),
        "get_transaction_func() takes exactly 2 positional arguments (3 given)",
    ),
    (
        "get(name=)",
        lambda s: s.get_transaction_func(name="known"),
        "get_transaction_func() takes exactly 2 positional arguments (1 given)",
    ),
    (
        "get(Text keyword)",
        lambda s: s.get_transaction_func(**{Text("transaction_name"): "known"}),
        Binds(returns=dict),
    ),
    (
        "get(keyword of a text made at run time, not interned)",
        lambda s: s.get_transaction_func(**{"".join(["transaction", "_name"]): "known"}),
        Binds(returns=dict),
    ),
    (
        "get(name given twice, through the call slot)",
        lambda s: type(CorlapService.get_transaction_func).__call__(
            CorlapService.get_transaction_func,
            s,
            **{"transaction_name": "known", Alias("transaction_name"): "known"},
        ),
        "get_transaction_func() got multiple values for keyword argument 'transaction_name'",
    ),
    (
        "get(bytes)",
        lambda s: s.get_transaction_func(b"known"),
        "Argument 'transaction_name' has incorrect type (expected str, got bytes)",
    ),
    (
        "load()",
        lambda s: s._load_transaction(),
        "_load_transaction() takes exactly 2 positional arguments (1 given)",
    ),
    (
        "load(None)",
        lambda s: s._load_transaction(None),
        "Argument 'transaction_name' has incorrect type (expected str, got NoneType)",
    ),
    # _run_async_transaction(transaction_func, args): a static method
    (
        "run_async(f)",
        lambda s: s._run_async_transaction(len),
        "_run_async_transaction() takes exactly 2 positional arguments (1 given)",
    ),
    (
        "run_async(f, None)",
        lambda s: CorlapService._run_async_transaction(len, None),
        "Argument 'args' has incorrect type (expected dict, got NoneType)",
    ),
    (
        "run_async(f, args, x)",
        lambda s: CorlapService._run_async_transaction(len, {}, 1),
        "_run_async_transaction() takes exactly 2 positional arguments (3 given)",
    ),
    # discovery generators bind at the call, before the generator exists
    (
        "definitions(x)",
        lambda s: CorlapService._get_transaction_definitions(1),
        "_get_transaction_definitions() takes exactly 1 positional argument (2 given)",
    ),
    (
        "iterate_module()",
        lambda s: CorlapService._iterate_module(),
        "_iterate_module() takes exactly 2 positional arguments (1 given)",
    ),
    (
        "iterate_module(path=)",
        lambda s: CorlapService._iterate_module(path=1),
        "_iterate_module() takes exactly 2 positional arguments (1 given)",
    ),
    (
        "iterate_module(module_path=)",
        lambda s: list(CorlapService._iterate_module(module_path=NOWHERE)),
        Binds(seen=(("exists", NOWHERE),), returns=[]),
    ),
    (
        "iterate_file(a, b)",
        lambda s: s._iterate_file(1, 2),
        "_iterate_file() takes exactly 2 positional arguments (3 given)",
    ),
    (
        "init(x)",
        lambda s: CorlapService.__init__(s, 1),
        "__init__() takes exactly 1 positional argument (2 given)",
    ),
]


@pytest.mark.parametrize(
    "call, message", [row[1:] for row in CORLAP], ids=[row[0] for row in CORLAP]
)
def test_binding(service, call, message):
    if isinstance(message, Binds):
        assert call(service) == message.returns
        assert SEEN == list(message.seen)
        return
    with pytest.raises(TypeError) as raised:
        call(service)
    assert str(raised.value) == message
    assert SEEN == []  # the body never ran


SIGNATURES = [
    (is_transaction, "(statement: 'ast.AST') -> 'bool'"),
    (function_of(CorlapService, "__init__"), "(self) -> 'None'"),
    (
        function_of(CorlapService, "execute_transaction"),
        "(self, transaction_name: 'str', args: 'dict[str, Any]', *, load_references: 'bool' = True) -> 'Any'",
    ),
    (
        function_of(CorlapService, "get_transaction_func"),
        "(self, transaction_name: 'str') -> 'Callable[..., Any]'",
    ),
    (
        function_of(CorlapService, "_run_async_transaction"),
        "(transaction_func: 'Callable[..., Any]', args: 'dict[str, Any]') -> 'Any'",
    ),
    (
        function_of(CorlapService, "_load_transaction"),
        "(self, transaction_name: 'str') -> 'Callable[..., Any]'",
    ),
    (
        function_of(CorlapService, "_get_transaction_definitions"),
        "(cls) -> 'Generator[tuple[ast.FunctionDef | ast.AsyncFunctionDef, Path], None, None]'",
    ),
    (
        function_of(CorlapService, "_iterate_module"),
        "(cls, module_path: 'Path') -> 'Generator[tuple[ast.FunctionDef | ast.AsyncFunctionDef, Path], None, None]'",
    ),
    (
        function_of(CorlapService, "_iterate_file"),
        "(cls, file_path: 'Path') -> 'Generator[tuple[ast.FunctionDef | ast.AsyncFunctionDef, Path], None, None]'",
    ),
]


@pytest.mark.parametrize(
    "function, signature", SIGNATURES, ids=[f.__qualname__ for f, _ in SIGNATURES]
)
def test_signature_and_annotations(function, signature):
    assert str(inspect.signature(function)) == signature
    declared = {
        name: parameter.annotation
        for name, parameter in inspect.signature(function).parameters.items()
        if parameter.annotation is not inspect.Parameter.empty
    }
    returns = inspect.signature(function).return_annotation
    if returns is not inspect.Signature.empty:
        declared["return"] = returns
    assert function.__annotations__ == declared
    assert all(isinstance(text, str) for text in function.__annotations__.values())


def test_function_attributes():
    execute = function_of(CorlapService, "execute_transaction")
    assert execute.__name__ == "execute_transaction"
    assert execute.__qualname__ == "CorlapService.execute_transaction"
    assert execute.__module__ == "velnor.services.corlap"
    assert execute.__defaults__ is None and execute.__kwdefaults__ == {"load_references": True}
    assert execute.__doc__ is None
    assert repr(execute).startswith("<function CorlapService.execute_transaction at 0x")
    execute.note = "kept"
    assert execute.__dict__ == {"note": "kept"}
    del execute.note


def test_class_members_in_order_and_kind():
    members = {
        name: type(value)
        for name, value in vars(CorlapService).items()
        if not name.startswith("__")
    }
    assert list(members) == [
        "execute_transaction",
        "get_transaction_func",
        "_run_async_transaction",
        "_load_transaction",
        "_get_transaction_definitions",
        "_iterate_module",
        "_iterate_file",
    ]
    assert list(vars(CorlapService))[:2] == ["__module__", "__init__"]
    assert members["_run_async_transaction"] is staticmethod
    assert {
        members[n] for n in ["_get_transaction_definitions", "_iterate_module", "_iterate_file"]
    } == {classmethod}
    assert type(CorlapService).__name__ == "Singleton" and CorlapService.__bases__ == (object,)
