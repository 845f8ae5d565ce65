"""Our functions, methods and generators behave as the interpreter's own do for the tools that
inspect them: tracebacks, copy and pickle, weak references, generator state, settable
attributes, and the statements our operations stand for."""

import ast
import copy
import enum
import gc
import inspect
import logging
import pickle
import sys
import traceback
import warnings
import weakref
from pathlib import Path

import pytest
import velnor.services.corlap as corlap
from corlap_app import transactions_file
from velnor.cloud.services.actions import quorra, stavel
from velnor.cloud.services.actions.quorra import QuorraAction
from velnor.cloud.services.actions.stavel import StavelAction
from velnor.configs.main import settings
from velnor.errors import VelnorCloudAlreadyDeployedError
from velnor.mixins import mirrow
from velnor.mixins.mirrow import Mirrow
from velnor.services.corlap import CorlapService, is_transaction

LOGGER = "velnor.services.corlap"
SOURCES = Path(__file__).resolve().parent.parent / "src"


def entries(error: BaseException) -> list[tuple[str, str]]:
    """(file, function) of each traceback entry, outermost first."""
    return [(Path(f.filename).name, f.name) for f in traceback.extract_tb(error.__traceback__)]


def declared_lines(file: str, declaration: str) -> range:
    """The lines of the source below src/ that declare an operation: from the one holding
    `declaration` to the end of its statement."""
    lines = (SOURCES / file).read_text().splitlines()
    [start] = [number for number, line in enumerate(lines, 1) if declaration in line]
    end = start
    while not lines[end - 1].rstrip().endswith(";"):
        end += 1
    return range(start, end + 1)


# ---------------------------------------------------------------------------------------------
# Traceback entries


class TestTracebacks:
    def test_the_log_record_of_a_call_that_does_not_fit_shows_the_operation(
        self, models_root, service, caplog
    ):
        transactions_file(models_root, "t.py", "@transaction\ndef greet(name):\n    return name\n")
        with caplog.at_level(logging.ERROR, logger=LOGGER):
            with pytest.raises(TypeError) as raised:
                service.execute_transaction("greet", {"bogus": 1})
        [record] = [r for r in caplog.records if r.name == LOGGER]
        assert record.exc_info[2] is not None
        names = [f.name for f in traceback.extract_tb(record.exc_info[2])]
        assert names == ["CorlapService.execute_transaction"]
        text = logging.Formatter().format(record)
        assert "Traceback (most recent call last)" in text
        assert 'corlap.cpp", line' in text and "in CorlapService.execute_transaction" in text
        # Leaving the operation adds nothing more: one entry per activation.
        assert entries(raised.value)[-1:] == [("corlap.cpp", "CorlapService.execute_transaction")]
        assert [name for _, name in entries(raised.value)].count(
            "CorlapService.execute_transaction"
        ) == 1

    def test_an_entry_that_is_not_callable(self, service, caplog):
        service._transactions["broken"] = 5
        with pytest.raises(TypeError, match="'int' object is not callable") as raised:
            service.execute_transaction("broken", {})
        assert entries(raised.value)[-1] == ("corlap.cpp", "CorlapService.execute_transaction")

    def test_each_native_frame_a_failure_passes_through_is_shown(self, models_root):
        transactions_file(models_root, "broken.py", "def (:\n")
        with pytest.raises(SyntaxError) as raised:
            list(CorlapService._get_transaction_definitions())
        names = [name for file, name in entries(raised.value) if file == "corlap.cpp"]
        assert names == [
            "CorlapService._get_transaction_definitions",
            "CorlapService._iterate_module",
            "CorlapService._iterate_module",
            "CorlapService._iterate_file",
        ]

    @pytest.mark.parametrize(
        ("call", "shown"),
        [
            (lambda: Mirrow._create_table(object()), ("mirrow.cpp", "Mirrow._create_table")),
            (
                lambda: QuorraAction(b"c", transport=lambda n, p: {}).action(1, "v"),
                ("quorra.cpp", "QuorraAction.action"),
            ),
            (lambda: is_transaction(), ("corlap.cpp", "is_transaction")),
        ],
    )
    def test_failures_of_other_operations(self, call, shown):
        with pytest.raises((TypeError, AttributeError)) as raised:
            call()
        assert entries(raised.value)[-1] == shown

    @pytest.mark.parametrize(
        ("call", "module", "name", "declaration"),
        [
            (lambda: is_transaction(), corlap, "is_transaction", "Operation is_transaction_op{"),
            (
                lambda: CorlapService.execute_transaction(None, "t", []),
                corlap,
                "CorlapService.execute_transaction",
                "Operation execute_transaction_op{",
            ),
            (
                lambda: list(CorlapService._iterate_file(Path("/"))),
                corlap,
                "CorlapService._iterate_file",
                "Operation iterate_file_op{",
            ),
            (
                lambda: Mirrow._create_table(object()),
                mirrow,
                "Mirrow._create_table",
                "Operation create_table_op{",
            ),
            (
                lambda: QuorraAction(b"c", transport=lambda n, p: {}).action(1, "v"),
                quorra,
                "QuorraAction.action",
                "int line = __builtin_LINE();",
            ),
        ],
        ids=["function", "method", "generator", "mixin", "action"],
    )
    def test_each_entry_shows_its_operation_and_runs_in_its_module(
        self, call, module, name, declaration
    ):
        with pytest.raises((TypeError, AttributeError, IsADirectoryError)) as raised:
            call()
        [(frame, line)] = [
            (frame, line)
            for frame, line in traceback.walk_tb(raised.value.__traceback__)
            if frame.f_code.co_name == name
        ]
        assert line in declared_lines(frame.f_code.co_filename, declaration)
        assert frame.f_globals is vars(module)

    def test_entries_keep_the_declared_name_when_qualname_is_set(self, monkeypatch):
        # As a Python function's code keeps its name: the entry names the operation.
        iterate_file = vars(CorlapService)["_iterate_file"].__func__
        monkeypatch.setattr(is_transaction, "__qualname__", "renamed")
        monkeypatch.setattr(iterate_file, "__qualname__", "renamed")
        with pytest.raises(TypeError) as raised:
            is_transaction()
        assert entries(raised.value)[-1] == ("corlap.cpp", "is_transaction")
        with pytest.raises(IsADirectoryError) as raised:
            list(CorlapService._iterate_file(Path("/")))
        assert ("corlap.cpp", "CorlapService._iterate_file") in entries(raised.value)
        assert "renamed" not in [name for _, name in entries(raised.value)]


# ---------------------------------------------------------------------------------------------
# Copy, pickle and weak references


class TestFunctionsAsValues:
    FUNCTIONS = [
        is_transaction,
        CorlapService.execute_transaction,
        CorlapService.get_transaction_func,
    ]

    @pytest.mark.parametrize("function", FUNCTIONS)
    def test_copies_and_pickles_are_the_function_itself(self, function):
        assert copy.copy(function) is function
        assert copy.deepcopy(function) is function
        for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
            assert pickle.loads(pickle.dumps(function, protocol)) is function

    def test_a_registry_holding_them_round_trips(self):
        registry = {"check": is_transaction, "run": CorlapService.execute_transaction}
        assert pickle.loads(pickle.dumps(registry)) == registry
        copied = copy.deepcopy(registry)
        assert copied == registry and copied is not registry

    def test_a_function_that_cannot_be_found_again_is_refused(self, monkeypatch):
        monkeypatch.setattr(is_transaction, "__qualname__", "nowhere")
        with pytest.raises(pickle.PicklingError):
            pickle.dumps(is_transaction)

    def test_weak_references(self, service):
        assert weakref.ref(is_transaction)() is is_transaction
        method = weakref.WeakMethod(service.execute_transaction)
        assert method() == service.execute_transaction
        callbacks = weakref.WeakSet([is_transaction])
        assert is_transaction in callbacks

    def test_module_of_the_type_and_of_the_function(self):
        assert type(is_transaction).__module__ == "velnor"
        assert is_transaction.__module__ == "velnor.services.corlap"
        assert not inspect.isfunction(is_transaction)  # as for any compiled callable


# ---------------------------------------------------------------------------------------------
# Generators


@pytest.fixture
def two_marked(tmp_path) -> Path:
    path = tmp_path / "t.py"
    path.write_text("@transaction\ndef f(): pass\n@transaction\ndef g(): pass\n")
    return path


class TestGeneratorState:
    def test_the_four_states(self, two_marked):
        discovery = CorlapService._iterate_file(two_marked)
        assert inspect.getgeneratorstate(discovery) == inspect.GEN_CREATED
        next(discovery)
        assert inspect.getgeneratorstate(discovery) == inspect.GEN_SUSPENDED
        seen = []

        class Probe(ast.AST):
            pass

        # The predicate, patched, runs while the generator runs.
        def predicate(node):
            seen.append(inspect.getgeneratorstate(discovery))
            return False

        corlap_globals = vars(corlap)
        saved = corlap_globals["is_transaction"]
        corlap_globals["is_transaction"] = predicate
        try:
            assert list(discovery) == []
        finally:
            corlap_globals["is_transaction"] = saved
        assert seen and set(seen) == {inspect.GEN_RUNNING}
        assert inspect.getgeneratorstate(discovery) == inspect.GEN_CLOSED

    def test_closing_ends_it(self, two_marked):
        discovery = CorlapService._iterate_file(two_marked)
        next(discovery)
        discovery.close()
        assert inspect.getgeneratorstate(discovery) == inspect.GEN_CLOSED
        assert discovery.gi_frame is None

    def test_code_frame_and_running(self, two_marked):
        discovery = CorlapService._iterate_file(two_marked)
        assert discovery.gi_code.co_name == "CorlapService._iterate_file"
        assert discovery.gi_code is discovery.gi_code
        assert discovery.gi_frame.f_code is discovery.gi_code
        assert discovery.gi_running is False
        if sys.version_info >= (3, 11):
            assert discovery.gi_suspended is False
            next(discovery)
            assert discovery.gi_suspended is True

    def test_yieldfrom_is_the_delegate_only_while_suspended_in_it(self, models_root):
        transactions_file(models_root, "t.py", "@transaction\ndef f(): pass\n")
        discovery = CorlapService._get_transaction_definitions()
        assert discovery.gi_yieldfrom is None
        next(discovery)
        assert discovery.gi_yieldfrom.__qualname__ == "CorlapService._iterate_module"
        assert list(discovery) == []
        assert discovery.gi_yieldfrom is None

    def test_yieldfrom_is_none_while_it_runs(self, models_root, monkeypatch):
        # As the interpreter's: read from inside, by the code its delegate runs.
        transactions_file(models_root, "t.py", "@transaction\ndef f(): pass\n")
        discovery = CorlapService._get_transaction_definitions()
        seen = []

        def predicate(node):
            seen.append((discovery.gi_running, discovery.gi_yieldfrom))
            return False

        monkeypatch.setattr(corlap, "is_transaction", predicate)
        assert list(discovery) == []
        assert seen and set(seen) == {(True, None)}

    @pytest.mark.parametrize("advanced", [False, True], ids=["created", "suspended"])
    def test_weak_references(self, two_marked, advanced):
        discovery = CorlapService._iterate_file(two_marked)
        if advanced:
            next(discovery)
        died = []
        alive = weakref.ref(discovery, died.append)
        assert alive() is discovery
        del discovery
        assert len(died) == 1 and died[0] is alive  # no repr of a reference left dangling
        assert alive() is None


# ---------------------------------------------------------------------------------------------
# The discovery generators against plain generators of the same shape


class PlainDiscovery:
    """The discovery generators written in Python, with the same parameters and delegation."""

    @classmethod
    def _get_transaction_definitions(cls):
        yield from cls._iterate_module(settings.models_root_path / "transactions")

    @classmethod
    def _iterate_module(cls, module_path):
        if not module_path.exists():
            return
        if module_path.is_dir():
            for entry in module_path.iterdir():
                yield from cls._iterate_module(entry)
            return
        if module_path.suffix == ".py":
            yield from cls._iterate_file(module_path)

    @classmethod
    def _iterate_file(cls, file_path):
        tree = ast.parse(file_path.read_text())
        for node in ast.walk(tree):
            if is_transaction(node):
                yield node, file_path


KINDS = [pytest.param(CorlapService, id="native"), pytest.param(PlainDiscovery, id="plain")]


class LookupFails(Exception):
    pass


class Delegate:
    """An iterator that `yield from` runs, noting what reaches it."""

    def __init__(self):
        self.events = []
        self.outer = None  # the generator delegating to it, once known

    def __iter__(self):
        return self

    def __next__(self):
        return "from the delegate"

    def close(self):
        self.events.append("closed")


class CloseLookupFails(Delegate):
    @property
    def close(self):
        raise LookupFails("close")


class CloseFails(Delegate):
    def close(self):
        raise LookupFails("closing")


class ThrowLookupFails(Delegate):
    @property
    def throw(self):
        outer = self.outer
        self.events.append(("throw looked up", inspect.getgeneratorstate(outer), outer.gi_running))
        raise LookupFails("throw")


class NoThrow(Delegate):
    @property
    def throw(self):
        raise AttributeError("throw")


class ThrowTaken(Delegate):
    def throw(self, *args):
        self.events.append(args)
        return "recovered"


def delegating(kind, method, delegate):
    """A subclass of `kind` whose `method` (a delegate of the discovery) returns `delegate`."""
    return type(kind.__name__, (kind,), {method: classmethod(lambda cls, path: delegate)})


# How each discovery generator reaches its delegate: directly, or through two more generators
# (_get_transaction_definitions -> _iterate_module of the directory -> of the file -> delegate).
SHAPES = {
    "definitions": lambda kind, delegate, file: delegating(
        kind, "_iterate_module", delegate
    )._get_transaction_definitions(),
    "module": lambda kind, delegate, file: delegating(
        kind, "_iterate_file", delegate
    )._iterate_module(file),
    "chain": lambda kind, delegate, file: delegating(
        kind, "_iterate_file", delegate
    )._get_transaction_definitions(),
}


@pytest.fixture
def marked(models_root) -> Path:
    return transactions_file(models_root, "t.py", "@transaction\ndef f(): pass\n")


@pytest.fixture
def unraisable(monkeypatch) -> list:
    """(exception type, object) of each error reported as unraisable."""
    reported = []
    monkeypatch.setattr(
        sys, "unraisablehook", lambda u: reported.append((type(u.exc_value), u.object))
    )
    return reported


def suspended_in(kind, shape, delegate, file):
    generator = SHAPES[shape](kind, delegate, file)
    delegate.outer = generator
    assert next(generator) == "from the delegate"
    return generator


def names_of(error: BaseException) -> list[str]:
    """The function of each traceback entry, outermost first, without its class."""
    return [name.rpartition(".")[2] for _, name in entries(error)]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("shape", SHAPES)
class TestDelegation:
    @pytest.mark.parametrize("how", ["close", "throw GeneratorExit", "drop"])
    def test_a_close_lookup_that_fails_is_unraisable_and_closes(
        self, kind, shape, how, marked, unraisable
    ):
        delegate = CloseLookupFails()
        generator = suspended_in(kind, shape, delegate, marked)
        if how == "close":
            assert generator.close() is None
        elif how == "throw GeneratorExit":
            with pytest.raises(GeneratorExit):
                generator.throw(GeneratorExit)
        else:
            delegate.outer = None
            del generator
            gc.collect()
        assert unraisable == [(LookupFails, delegate)]
        if how != "drop":
            assert inspect.getgeneratorstate(generator) == inspect.GEN_CLOSED

    def test_a_throw_lookup_that_fails_leaves_the_generator_suspended(self, kind, shape, marked):
        delegate = ThrowLookupFails()
        generator = suspended_in(kind, shape, delegate, marked)
        thrown = KeyError("thrown")
        with pytest.raises(LookupFails) as raised:
            generator.throw(thrown)
        assert raised.value.__context__ is None
        if shape == "chain":
            # The innermost generator stays where it was, and goes with the two above it, which
            # the error ends.
            assert delegate.events == [("throw looked up", inspect.GEN_RUNNING, True), "closed"]
            assert inspect.getgeneratorstate(generator) == inspect.GEN_CLOSED
            assert names_of(raised.value)[1:] == [
                "_get_transaction_definitions",
                "_iterate_module",
                "throw",
            ]
            return
        # Looked up before the generator runs, as the interpreter's generators do.
        assert delegate.events == [("throw looked up", inspect.GEN_SUSPENDED, False)]
        assert names_of(raised.value)[1:] == ["throw"]  # no entry of the generator's
        assert inspect.getgeneratorstate(generator) == inspect.GEN_SUSPENDED
        assert generator.gi_yieldfrom is delegate
        assert next(generator) == "from the delegate"
        try:
            raise ValueError("handled")
        except ValueError as handled:
            with pytest.raises(LookupFails) as raised:
                generator.throw(thrown)
            assert raised.value.__context__ is handled
        generator.close()
        assert delegate.events[2:] == ["closed"]

    def test_a_delegate_without_throw_has_it_raised_in_the_body(self, kind, shape, marked):
        generator = suspended_in(kind, shape, NoThrow(), marked)
        thrown = KeyError("thrown")
        with pytest.raises(KeyError) as raised:
            generator.throw(thrown)
        assert raised.value is thrown
        assert inspect.getgeneratorstate(generator) == inspect.GEN_CLOSED

    @pytest.mark.parametrize(
        "args",
        [(KeyError,), (KeyError("instance"),), (KeyError, "value"), (KeyError, None, None), (5,)],
        ids=["class", "instance", "class and value", "three", "not an exception"],
    )
    def test_the_delegate_gets_the_arguments_of_throw(self, kind, shape, args, marked):
        delegate = ThrowTaken()
        generator = suspended_in(kind, shape, delegate, marked)
        with warnings.catch_warnings(record=True) as warned:
            warnings.simplefilter("always")
            assert generator.throw(*args) == "recovered"
        assert delegate.events == [args]
        deprecated = sys.version_info >= (3, 12) and len(args) > 1
        assert [w.category for w in warned] == ([DeprecationWarning] if deprecated else [])
        assert inspect.getgeneratorstate(generator) == inspect.GEN_SUSPENDED


GENERATORS = {
    "definitions": lambda kind, file: kind._get_transaction_definitions(),
    "module": lambda kind, file: kind._iterate_module(file.parent),
    "file": lambda kind, file: kind._iterate_file(file),
}


def arguments_of(name, kind, file) -> dict:
    return {
        "definitions": {"cls": kind},
        "module": {"cls": kind, "module_path": file.parent},
        "file": {"cls": kind, "file_path": file},
    }[name]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("name", GENERATORS)
class TestGeneratorAttributes:
    # (inspect.getgeneratorlocals takes nothing but the interpreter's generators: it reads this.)
    @staticmethod
    def shown(generator) -> dict:
        return {} if generator.gi_frame is None else dict(generator.gi_frame.f_locals)

    def test_names_are_settable_to_text(self, kind, name, marked):
        generator = GENERATORS[name](kind, marked)
        code_name = generator.gi_code.co_name

        class Text(str):
            pass

        generator.__name__ = Text("renamed")
        generator.__qualname__ = "Somewhere.renamed"
        assert type(generator.__name__) is Text and generator.__name__ == "renamed"
        assert repr(generator).startswith("<generator object Somewhere.renamed at ")
        assert generator.gi_code.co_name == code_name
        for attribute in ("__name__", "__qualname__"):
            message = f"{attribute} must be set to a string object"
            for value in (5, None, b"bytes"):
                with pytest.raises(TypeError, match=message):
                    setattr(generator, attribute, value)
            with pytest.raises(TypeError, match=message):
                delattr(generator, attribute)
        assert (generator.__name__, generator.__qualname__) == ("renamed", "Somewhere.renamed")
        list(generator)
        assert (generator.__name__, generator.__qualname__) == ("renamed", "Somewhere.renamed")

    def test_the_frame_shows_the_arguments_as_its_locals(self, kind, name, marked):
        generator = GENERATORS[name](kind, marked)
        arguments = arguments_of(name, kind, marked)
        assert self.shown(generator) == arguments
        code = generator.gi_code
        assert code.co_varnames[: code.co_argcount] == tuple(arguments)
        assert code.co_flags & inspect.CO_GENERATOR
        next(generator)
        shown = self.shown(generator)
        # A Python body shows its own variables too (the loop's, the tree); the arguments stay.
        assert {key: shown[key] for key in arguments} == arguments
        if kind is CorlapService or name == "definitions":
            assert shown == arguments
        plain = GENERATORS[name](PlainDiscovery, marked)
        assert type(generator.gi_frame.f_locals) is type(plain.gi_frame.f_locals)
        list(generator)
        assert self.shown(generator) == {}

    def test_clearing_the_frame_of_a_generator_not_started_closes_it(self, kind, name, marked):
        generator = GENERATORS[name](kind, marked)
        generator.gi_frame.clear()
        assert inspect.getgeneratorstate(generator) == inspect.GEN_CLOSED
        assert generator.gi_frame is None
        assert list(generator) == []


@pytest.mark.parametrize("kind", KINDS)
class TestClearingTheFrameOfASuspendedGenerator:
    # 3.13 refuses to clear it; the frame of ours cannot refuse, and the generator goes on all
    # the same.
    REFUSED = sys.version_info >= (3, 13)

    def clear(self, kind, frame):
        if self.REFUSED and kind is PlainDiscovery:
            with pytest.raises(RuntimeError, match="cannot clear a suspended frame"):
                frame.clear()
        else:
            assert frame.clear() is None

    @pytest.mark.parametrize("shape", SHAPES)
    def test_the_generator_is_closed_there(self, kind, shape, marked):
        delegate = Delegate()
        generator = suspended_in(kind, shape, delegate, marked)
        frame = generator.gi_frame
        self.clear(kind, frame)
        if self.REFUSED:
            assert inspect.getgeneratorstate(generator) == inspect.GEN_SUSPENDED
            assert delegate.events == []
            assert next(generator) == "from the delegate"
            assert "cls" in generator.gi_frame.f_locals
            assert generator.gi_frame is frame
            return
        assert delegate.events == ["closed"]
        assert inspect.getgeneratorstate(generator) == inspect.GEN_CLOSED
        assert generator.gi_frame is None

    def test_a_close_that_fails_is_unraisable(self, kind, marked, unraisable):
        delegate = CloseFails()
        generator = suspended_in(kind, "definitions", delegate, marked)
        self.clear(kind, generator.gi_frame)
        if self.REFUSED:
            assert unraisable == []
            with pytest.raises(LookupFails):
                generator.close()
            return
        assert [(error, object) for error, object in unraisable] == [(LookupFails, generator)]
        assert inspect.getgeneratorstate(generator) == inspect.GEN_CLOSED

    def test_clearing_it_while_it_runs_leaves_it_running(self, kind, marked):
        refused = []

        class Clearing(Delegate):
            def __next__(self):
                try:
                    self.outer.gi_frame.clear()
                except RuntimeError as error:
                    refused.append(str(error))
                return "from the delegate"

        generator = suspended_in(kind, "definitions", Clearing(), marked)
        assert next(generator) == "from the delegate"
        assert inspect.getgeneratorstate(generator) == inspect.GEN_SUSPENDED
        # The interpreter's frame refuses; ours cannot, and has its locals back when next read.
        assert refused == ([] if kind is CorlapService else ["cannot clear an executing frame"] * 2)
        assert list(generator.gi_frame.f_locals) == ["cls"]
        generator.close()
        assert inspect.getgeneratorstate(generator) == inspect.GEN_CLOSED


class TestTheFrameOfANativeGenerator:
    @pytest.mark.parametrize("gone", [False, True], ids=["finished", "freed"])
    def test_a_frame_kept_after_its_generator_ended_clears_alone(self, marked, gone):
        generator = CorlapService._iterate_file(marked)
        frame = generator.gi_frame
        assert list(generator)
        if gone:
            alive = weakref.ref(generator)
            del generator
            gc.collect()
            assert alive() is None
        assert dict(frame.f_locals) == {"cls": CorlapService, "file_path": marked}
        frame.clear()
        assert dict(frame.f_locals) == {}
        if not gone:
            assert inspect.getgeneratorstate(generator) == inspect.GEN_CLOSED

    def test_a_cycle_through_the_frame_is_collected(self, marked):
        class Path(type(marked)):
            pass

        path = Path(marked)
        generator = CorlapService._iterate_file(path)
        next(generator)
        path.generator = generator  # generator -> frame -> path -> generator
        assert generator.gi_frame.f_locals["file_path"] is path
        alive = weakref.ref(generator)
        del generator, path
        gc.collect()
        assert alive() is None


# ---------------------------------------------------------------------------------------------
# Attributes a plain function lets you set


class TestSettableAttributes:
    @pytest.fixture
    def function(self):
        function = CorlapService.get_transaction_func
        saved = dict(function.__annotations__)
        yield function
        function.__annotations__ = saved
        vars(function).pop("__signature__", None)

    def test_annotations(self, function):
        function.__annotations__ = {"x": int}
        assert function.__annotations__ == {"x": int}
        function.__annotations__ = None
        assert function.__annotations__ == {}
        del function.__annotations__
        fresh = function.__annotations__
        assert fresh == {} and function.__annotations__ is fresh
        with pytest.raises(TypeError, match="__annotations__ must be set to a dict object"):
            function.__annotations__ = 5

    def test_signature_is_kept_in_the_dict(self, function):
        declared = inspect.signature(function)
        replacement = inspect.Signature()
        function.__signature__ = replacement
        assert vars(function)["__signature__"] is replacement
        assert inspect.signature(function) is replacement
        del function.__signature__
        assert inspect.signature(function) == declared

    def test_deleting_a_signature_that_is_not_set(self, function):
        with pytest.raises(AttributeError, match="__signature__"):
            del function.__signature__
        function.__signature__ = inspect.Signature()
        del function.__signature__
        with pytest.raises(AttributeError, match="__signature__"):
            del function.__signature__
        assert "__signature__" not in vars(function)

    def test_defaults_stay_read_only(self, function):
        with pytest.raises(AttributeError):
            function.__defaults__ = ()


# ---------------------------------------------------------------------------------------------
# The statements the operations stand for, against the same statement in plain Python


class Subdomain(str, enum.Enum):
    DEV = "dev"


class Formatted:
    """A value whose format() and str() differ on every interpreter."""

    def __format__(self, spec):
        return "formatted"

    def __str__(self):
        return "str"


@pytest.fixture
def deployable(tmp_path, monkeypatch):
    project = tmp_path / "p"
    (project / "src").mkdir(parents=True)
    (project / "requirements.txt").write_text("")
    monkeypatch.chdir(project)


class TestStatements:
    @pytest.mark.parametrize("subdomain", [Subdomain.DEV, Formatted()])
    @pytest.mark.parametrize("domain_url", ["", Formatted()])
    def test_report_texts_are_formatted_as_f_string_fields(
        self, deployable, monkeypatch, subdomain, domain_url
    ):
        monkeypatch.setattr(stavel, "VELNOR_ENV_SUBDOMAIN", subdomain)
        uuid = Formatted()
        answer = {"details": {"application_uuid": uuid, "domain_url": domain_url}}
        action = StavelAction(b"c", lambda n, p: answer, ["y"])
        action.action("api", "postgres")
        domain = domain_url or f"https://client-{uuid}.{subdomain}.velnor.cloud/"
        assert action.console.lines[1] == f"Your API domain: {domain}"

    def test_with_binds_special_methods_as_the_statement_does(self, deployable, monkeypatch):
        import tempfile

        real = tempfile.TemporaryDirectory
        calls = []

        class Meta(type):
            def __getattr__(cls, name):  # never consulted by special-method lookup
                calls.append(name)
                raise AttributeError(name)

        class Directory(metaclass=Meta):
            def __init__(self):
                self.inner = real()

            @staticmethod
            def __enter__(*args):  # bound as a staticmethod: no argument
                calls.append(("enter", args))
                return Directory.current.inner.__enter__()

            def __exit__(self, *exc):
                return self.inner.__exit__(*exc)

        def make():
            Directory.current = Directory()
            return Directory.current

        monkeypatch.setattr(tempfile, "TemporaryDirectory", make)
        answer = {"details": {"application_uuid": "app-7", "domain_url": "x"}}
        assert StavelAction(b"c", lambda n, p: answer, ["y"]).action("api", "pg")
        assert calls == [("enter", ())]

    def test_a_manager_without_the_protocol(self, deployable, monkeypatch):
        import tempfile

        class NoProtocol:
            pass

        monkeypatch.setattr(tempfile, "TemporaryDirectory", NoProtocol)
        action = StavelAction(b"c", lambda n, p: {}, ["y"])
        with pytest.raises((TypeError, AttributeError)) as ours:
            action.action("api", "pg")
        with pytest.raises(type(ours.value)) as plain:
            with NoProtocol():
                pass
        assert str(ours.value) == str(plain.value)

    @pytest.fixture
    def stavel_names(self):
        """The module's namespace put back as it was, order included."""
        names = dict(vars(stavel))
        yield
        vars(stavel).clear()
        vars(stavel).update(names)

    def test_the_handled_class_is_looked_up_when_the_error_arrives(
        self, deployable, stavel_names, monkeypatch
    ):
        looked_up = []

        def transport(name, payload):
            looked_up.append("request")
            monkeypatch.setattr(stavel, "VelnorCloudAlreadyDeployedError", KeyError)
            raise KeyError("rebound while the request ran")

        action = StavelAction(b"c", transport, ["y", "n"])
        assert action.action("api", "pg") is False  # caught as the class bound now
        monkeypatch.delattr(stavel, "VelnorCloudAlreadyDeployedError")
        action = StavelAction(
            b"c", lambda n, p: (_ for _ in ()).throw(VelnorCloudAlreadyDeployedError()), ["y"]
        )
        with pytest.raises(NameError) as raised:
            action.action("api", "pg")
        assert isinstance(raised.value.__context__, VelnorCloudAlreadyDeployedError)

    def test_a_handled_name_that_is_not_an_exception_class(self, deployable, monkeypatch):
        monkeypatch.setattr(stavel, "VelnorCloudAlreadyDeployedError", "not a class")
        deployed = VelnorCloudAlreadyDeployedError("deployed")

        def transport(name, payload):
            raise deployed

        with pytest.raises(TypeError) as ours:
            StavelAction(b"c", transport, ["y"]).action("api", "pg")
        with pytest.raises(TypeError) as plain:
            try:
                raise deployed
            except "not a class":  # type: ignore[misc]  # noqa: B030
                pass
        assert str(ours.value) == str(plain.value)
        assert ours.value.__context__ is deployed

    def test_imports_at_load_go_through_the_import_hook(self):
        import subprocess
        import textwrap

        standin = Path(__file__).resolve().parent.parent / "standin"
        script = textwrap.dedent(
            f"""
            import builtins, sys
            sys.path.insert(0, {str(standin)!r})
            seen = []
            real = builtins.__import__
            def hook(name, globals=None, locals=None, fromlist=(), level=0):
                if globals and globals.get("__name__") == "velnor.mixins.mirrow":
                    seen.append((name, tuple(fromlist or ())))
                return real(name, globals, locals, fromlist, level)
            builtins.__import__ = hook
            import velnor.mixins.mirrow
            print(seen[:2])
            """
        )
        done = subprocess.run(
            [sys.executable, "-c", script], capture_output=True, text=True, timeout=60
        )
        assert done.returncode == 0, done.stderr
        assert done.stdout.strip() == (
            "[('json', ()), ('velnor_data.table_schemas.manager', ('TableSchemasManager',))]"
        )

    SPEC_READS = (
        "class Spec:\n"
        "    reads = 0\n"
        "    @property\n"
        "    def _initializing(self):\n"
        "        Spec.reads += 1\n"
        "        return Spec.reads > 1 and {after_import}\n"
        "main.__spec__ = Spec()\n"
        "def before_each():\n"
        "    Spec.reads = 0\n"
        "def after_each():\n"
        "    return Spec.reads"
    )
    # How `velnor.configs.main` stands when corlap's `from velnor.configs.main import settings`
    # runs, with `settings` gone from it: whether the submodule registered under its name is found.
    FROM_IMPORTS = {
        "registered": ('sys.modules["velnor.configs.main.settings"] = settings', True),
        "missing": ("", False),
        "circular": ("main.__spec__._initializing = True", False),
        "not a module": (
            'sys.modules["velnor.configs.main"] = types.SimpleNamespace(__name__=main.__name__)\n'
            'sys.modules["velnor.configs.main.settings"] = settings',
            True,
        ),
        "nameless": ("main.__name__ = 5", False),
        # From 3.13 the statement raises what a lookup on its way to the ImportError raises
        # (other than AttributeError); before, it ends in the ImportError all the same.
        "name fails": (
            "class Nameless:\n"
            "    __name__ = property(lambda self: {}['no name'])\n"
            'sys.modules["velnor.configs.main"] = Nameless()',
            False,
        ),
        # The module's __spec__ is read by the import, then by the statement; the statement's
        # failed lookup of the name reads it to word its AttributeError only up to 3.11.
        "spec read": (SPEC_READS.format(after_import="False"), False),
        "spec fails": (SPEC_READS.format(after_import="{}['spec read again']"), False),
    }

    @pytest.mark.parametrize("case", FROM_IMPORTS)
    def test_a_from_import_falls_back_as_the_statement_does(self, case):
        import subprocess
        import textwrap

        standin = Path(__file__).resolve().parent.parent / "standin"
        setup, found = self.FROM_IMPORTS[case]
        script = textwrap.dedent(
            f"""
            import sys, types
            sys.path.insert(0, {str(standin)!r})
            import velnor.configs.main as main
            settings = main.settings
            del main.settings
            exec({setup!r})

            def plain():
                from velnor.configs.main import settings as found
                return found

            def ours():
                import velnor.services.corlap as corlap
                return corlap.settings

            for load in (plain, ours):
                globals().get("before_each", lambda: None)()
                try:
                    print(load() is settings, end=" ")
                except Exception as error:
                    print(repr(error), getattr(error, "name", "-"), getattr(error, "path", "-"), end=" ")
                print(globals().get("after_each", lambda: "")())
            """
        )
        done = subprocess.run(
            [sys.executable, "-c", script], capture_output=True, text=True, timeout=60
        )
        assert done.returncode == 0, done.stderr
        plain, ours = done.stdout.splitlines()
        assert ours == plain
        assert plain.startswith("True ") is found

    def test_the_class_module_is_read_as_a_class_body_reads_name(self):
        import subprocess
        import textwrap

        standin = Path(__file__).resolve().parent.parent / "standin"
        script = textwrap.dedent(
            f"""
            import sys
            sys.path.insert(0, {str(standin)!r})
            import velnor_utils.utils.singleton as singleton
            class Naming(singleton.Singleton):
                @classmethod
                def __prepare__(mcls, name, bases, **kw):
                    return {{"__name__": "prepared"}}
            singleton.Singleton = Naming
            from velnor.services.corlap import CorlapService
            class Plain(metaclass=Naming):
                pass
            print(CorlapService.__module__, Plain.__module__)
            """
        )
        done = subprocess.run(
            [sys.executable, "-c", script], capture_output=True, text=True, timeout=60
        )
        assert done.returncode == 0, done.stderr
        assert done.stdout.split() == ["prepared", "prepared"]


def test_a_ref_holding_no_dict_reaches_the_transaction_unchanged(models_root, service):
    transactions_file(
        models_root,
        "t.py",
        """
        from velnor_models.classes.model import Model

        @transaction
        def take(customer: Model, probe=None):
            return customer
        """,
    )

    class Probe:
        copies = 0

        def __deepcopy__(self, memo):
            Probe.copies += 1
            return self

    for value in ("c-1", ["class_name", "object_id"], None):
        Probe.copies = 0
        assert service.execute_transaction(
            "take", {"customer": {"ref": value}, "probe": Probe()}
        ) == {"ref": value}
        assert Probe.copies == 1  # not a reference: nothing was tried, nothing fell back
