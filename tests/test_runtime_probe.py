"""The runtime's contracts, through the probe module the developer builds make beside the
modules (src/probe/): the binder on a table of eight parameters, keyword-only parameters, a
generator body's held locals at their capacity, `yield from` over a Python generator, and C++
failures inside `try` and `with`, calls on a stack of their own, dicts made of one shape, and
node dicts read by slot."""

import ast
import gc
import importlib.util
import os
import sys
import zipfile
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent


@pytest.fixture(scope="module")
def probe():
    if os.environ.get("VELNOR_EXPECT_TAG"):
        pytest.skip("the installed package holds no probe; it is built in a developer tree")
    tree = ROOT / "build" / Path(sys.prefix).name.lstrip(".")
    found = sorted(tree.glob("_runtime_probe.*.so"))
    assert found, f"no runtime probe in {tree}: the developer builds (make test) make one"
    spec = importlib.util.spec_from_file_location("_runtime_probe", found[0])
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_the_probe_is_not_part_of_the_installed_package():
    assert importlib.util.find_spec("_runtime_probe") is None
    # Nor of the wheel the developer build packed beside it.
    for wheel in (ROOT / "build" / "wheels" / Path(sys.prefix).name.lstrip(".")).glob("*.whl"):
        assert not [name for name in zipfile.ZipFile(wheel).namelist() if "probe" in name]


# ---------------------------------------------------------------------------------------------
# The binder on eight parameters: def eight(a: str, b, c, d: dict, e=None, f=True, *, g=False,
# h=None), with `a` exactly a str and `d` exactly a dict


def reference(a, b, c, d, e=None, f=True, *, g=False, h=None):
    return (a, b, c, d, e, f, g, h)


D = {}
BOUND = [
    (("x", 1, 2, D), {}),
    (("x", 1, 2, D, 3, 4), {}),
    (("x", 1, 2, D, 3, 4), {"g": 5, "h": 6}),
    ((), {"a": "x", "b": 1, "c": 2, "d": D}),
    (("x",), {"h": 6, "d": D, "c": 2, "b": 1, "g": 5, "f": 4, "e": 3}),
    (("x", 1), {"c": 2, "d": D, "f": None}),
]


@pytest.mark.parametrize(("args", "kwargs"), BOUND)
def test_eight_parameters_bind_as_python_binds_them(probe, args, kwargs):
    assert probe.eight(*args, **kwargs) == reference(*args, **kwargs)


REFUSED = [
    (("x", 1, 2, D, 3, 4, 5), {}, "eight() takes at most 6 positional arguments (7 given)"),
    (("x", 1), {}, "eight() takes at least 4 positional arguments (2 given)"),
    (("x", 1), {"d": D}, "eight() takes at least 4 positional arguments (2 given)"),
    (("x", 1, 2, D), {"z": 1}, "eight() got an unexpected keyword argument 'z'"),
    (("x", 1, 2, D), {"a": "y"}, "eight() got multiple values for keyword argument 'a'"),
    ((1, 1, 2, D), {}, "Argument 'a' has incorrect type (expected str, got int)"),
    (("x", 1, 2, []), {}, "Argument 'd' has incorrect type (expected dict, got list)"),
]


@pytest.mark.parametrize(("args", "kwargs", "message"), REFUSED)
def test_eight_parameters_refuse_what_python_refuses(probe, args, kwargs, message):
    if not message.startswith("Argument"):  # Python enforces no types
        with pytest.raises(TypeError):
            reference(*args, **kwargs)
    with pytest.raises(TypeError) as raised:
        probe.eight(*args, **kwargs)
    assert str(raised.value) == message


def test_keyword_only_parameters(probe):
    assert probe.keywords() == (None, True)
    assert probe.keywords(y=2, x=1) == (1, 2)
    with pytest.raises(
        TypeError, match=r"^keywords\(\) takes exactly 0 positional arguments \(1 given\)$"
    ):
        probe.keywords(1)
    with pytest.raises(TypeError, match="unexpected keyword argument 'z'"):
        probe.keywords(z=1)


# ---------------------------------------------------------------------------------------------
# A generator body's held locals


def test_a_body_holds_eight_locals_where_the_collector_sees_them(probe):
    body = probe.holding()
    ids = next(body)
    assert set(ids) <= {id(o) for o in gc.get_referents(body)}
    body.close()


def test_a_ninth_held_local_ends_the_body(probe):
    body = probe.holding(True)
    with pytest.raises(SystemError, match="holds too many locals"):
        next(body)
    with pytest.raises(StopIteration):
        next(body)


# ---------------------------------------------------------------------------------------------
# `yield from` over a Python generator: probe.delegating(it) against
# `def delegating(it): yield from it; yield "after"`


def python_delegating(iterable):
    yield from iterable
    yield "after"


def inner(log):
    try:
        sent = yield 1
        log.append(("sent", sent))
        try:
            yield 2
        except KeyError as error:
            log.append(("caught", repr(error)))
            yield 3
        yield 4
        return "done"
    finally:
        log.append("finally")


def run(make, steps):
    log = []
    generator = make(inner(log))
    for step, *argument in steps:
        try:
            if step == "close":
                log.append(("closed", generator.close()))
            elif step == "throw":
                log.append(("value", generator.throw(argument[0])))
            else:
                log.append(("value", generator.send(*argument) if argument else next(generator)))
        except BaseException as error:  # noqa: B036 - what leaves the generator is the result
            log.append(("raised", type(error).__name__, error.args))
    log.append(("state", generator.gi_running, generator.gi_yieldfrom is not None))
    return log


SCENARIOS = {
    "to the end": [("next",), ("send", "s"), ("next",), ("next",), ("next",)],
    "thrown and caught inside": [("next",), ("send", "s"), ("throw", KeyError("k")), ("next",)],
    "thrown and not caught": [("next",), ("send", "s"), ("throw", ValueError("v")), ("next",)],
    "thrown past the delegate": [("next",), ("send", 1), ("next",), ("next",), ("throw", KeyError)],
    "closed in the delegate": [("next",), ("close",), ("next",)],
    "closed after it": [("next",), ("send", 1), ("next",), ("next",), ("close",)],
    "closed before it began": [("close",), ("next",)],
    "thrown before it began": [("throw", KeyError("k")), ("next",)],
}


@pytest.mark.parametrize("steps", SCENARIOS.values(), ids=SCENARIOS.keys())
def test_yield_from_a_python_generator_runs_as_python_runs_it(probe, steps):
    assert run(probe.delegating, steps) == run(python_delegating, steps)


# ---------------------------------------------------------------------------------------------
# C++ failures inside `try` and `with`: alike, as the Python exception they stand for

FAILURES = [("memory", MemoryError), ("other", SystemError)]


@pytest.mark.parametrize(("kind", "exception"), FAILURES)
def test_try_except_catches_a_cpp_failure_as_its_python_exception(probe, kind, exception):
    assert type(probe.try_failing(kind, exception)) is exception
    assert type(probe.try_failing(kind, (KeyError, BaseException))) is exception
    with pytest.raises(exception):
        probe.try_failing(kind, KeyError)


class Manager:
    def __init__(self, swallow: bool):
        self.swallow = swallow
        self.exited = None

    def __enter__(self):
        return self

    def __exit__(self, kind, value, traceback):
        self.exited = kind
        return self.swallow


@pytest.mark.parametrize(("kind", "exception"), FAILURES)
def test_with_hands_a_cpp_failure_to_exit_as_its_python_exception(probe, kind, exception):
    swallowing = Manager(swallow=True)
    assert probe.with_failing(kind, swallowing) is False
    assert swallowing.exited is exception
    passing = Manager(swallow=False)
    with pytest.raises(exception):
        probe.with_failing(kind, passing)
    assert passing.exited is exception


def test_calls_on_a_stack_of_their_own_are_left_to_the_interpreters_limit(probe):
    # A coroutine library runs code on a stack it allocated: the check of the thread's stack
    # must not take that for the thread's stack's end.
    from velnor.cloud.services.actions.quorra import QuorraAction

    action = QuorraAction(b"c", transport=lambda name, payload: {})
    assert probe.on_own_stack(lambda: action.action("n", "v")) is True
    with pytest.raises(ZeroDivisionError):
        probe.on_own_stack(lambda: action.action("n", 1 // 0))


# Texts and other keys, few and many: the hash index grows from one byte an entry to two.
SHAPES = {
    "none": (),
    "five texts": ("data", "secret_name", "secret_value", "application_uuid", "application_name"),
    "nine texts": tuple(f"key{i}" for i in range(9)),
    "300 texts": tuple(f"key{i}" for i in range(300)),
    "numbers": (1, 2, 3),
    "mixed": ("a", 2, ("t",)),
}


@pytest.mark.parametrize("keys", SHAPES.values(), ids=SHAPES.keys())
def test_a_dict_of_one_shape_is_written_in_place_as_inserting_would_make_it(probe, keys):
    values = tuple([i] if i % 2 else f"v{i}" for i in range(len(keys)))
    inserted = dict(zip(keys, values, strict=True))
    made, in_place = probe.shaped(keys, values)
    # Every interpreter's dicts are read as laid out: a wrong reading falls back unseen. (An
    # empty dict is split on 3.10, and nothing is written in one.)
    assert in_place or not keys
    assert type(made) is dict and list(made.items()) == list(inserted.items())
    assert all(made[key] is value for key, value in inserted.items())
    assert gc.is_tracked(made) == gc.is_tracked(inserted)


def test_node_fields_are_read_by_the_slots_learnt_from_another_node(probe):
    class Pair(ast.AST):
        _fields = ("first", "second")

    def pair(name: str) -> Pair:
        node = Pair()
        node.first = [name]
        node.second = name
        return node

    first, plain, hole, other_keys = map(pair, "abcd")
    del hole.first
    hole.first = ["moved"]  # a hole where it was, or (3.10) a dict no longer split
    other_keys.__dict__[0] = "a key of another type"
    names = ("first", "second", "missing")

    def read_by_slot(node: ast.AST) -> set[str]:
        values = probe.by_slots(vars(first), vars(node), names)
        own = vars(node)
        return {n for n, v in zip(names, values, strict=True) if v is not None and v is own.get(n)}

    # Every interpreter's node dicts are read as laid out: a wrong reading falls back unseen.
    assert read_by_slot(first) == read_by_slot(plain) == {"first", "second"}
    shared_keys_only = sys.version_info < (3, 11)
    assert read_by_slot(hole) == (set() if shared_keys_only else {"second"})
    assert read_by_slot(other_keys) == (set() if shared_keys_only else {"first", "second"})


def test_the_nodes_of_a_parse_are_read_by_slot(probe):
    learnt, read = ast.parse("def f(a):\n    return a\n\n" * 2).body
    names = tuple(name for name in learnt._fields + learnt._attributes if getattr(read, name))
    values = dict(zip(names, probe.by_slots(vars(learnt), vars(read), names), strict=True))
    by_slot = [name for name, value in values.items() if value is not None]
    assert all(values[name] is getattr(read, name) for name in by_slot)
    # From 3.11 every node's dict is laid out in the order the parse inserts its fields; 3.10's
    # share their keys unless a node of their class was made with others.
    if sys.version_info >= (3, 11):
        assert by_slot == list(names)
