"""Python's order of evaluation: the callee, then the arguments left to right. When two steps of
one expression fail, the operations raise what the same expression raises in plain Python: the
first step's error, on every compiler (C++ leaves the order of a call's arguments open)."""

import subprocess
import sys
import textwrap
import types
from pathlib import Path

import pytest
import velnor.services.corlap as corlap
from velnor.cloud.services.actions import stavel
from velnor.cloud.services.actions.stavel import StavelAction
from velnor.services.corlap import CorlapService
from velnor_models.classes.model import Model

STANDIN = Path(__file__).resolve().parent.parent / "standin"


class Interrupt(BaseException):
    """Passes every `except Exception`, so it shows where it came from."""


class Namespaces:
    """Changes to the modules' namespaces, undone with their order kept."""

    def __init__(self) -> None:
        self.saved = {module: dict(vars(module)) for module in (corlap, stavel)}

    def drop(self, module: types.ModuleType, name: str) -> None:
        del vars(module)[name]

    def bind(self, module: types.ModuleType, name: str, value: object) -> None:
        vars(module)[name] = value

    def restore(self) -> None:
        for module, names in self.saved.items():
            vars(module).clear()
            vars(module).update(names)


@pytest.fixture
def namespaces():
    changed = Namespaces()
    yield changed
    changed.restore()


def plain_error(module: types.ModuleType, statement: str, **local_values: object) -> BaseException:
    """What `statement` raises in plain Python over the module's namespace as it is now."""
    namespace = dict(vars(module), **local_values)
    try:
        exec(statement, namespace)
    except BaseException as error:  # noqa: BLE001 - the error is what is compared
        return error
    pytest.fail(f"{statement} raised nothing")


def same(ours: BaseException, plain: BaseException) -> bool:
    return (type(ours), ours.args) == (type(plain), plain.args)


# ---------------------------------------------------------------------------------------------
# Argument preparation: only an error outside the Exception family gets past its fallback


class Annotations(dict):
    """Holds every name, and reading one fails."""

    def __getitem__(self, name):
        raise Interrupt(f"annotation of {name}")


class Transaction:
    def __init__(self, annotations) -> None:
        self.__annotations__ = annotations

    def __call__(self, **arguments):
        return arguments


REFERENCE = {"ref": {"class_name": "Customer", "object_id": "c-1"}}


def test_the_annotation_is_read_before_model_is_looked_up(service, namespaces):
    annotations = Annotations(customer=Model)
    service._transactions["take"] = Transaction(annotations)
    namespaces.drop(corlap, "Model")
    statement = "issubclass(annotations[field_name], Model)"
    plain = plain_error(corlap, statement, annotations=annotations, field_name="customer")
    with pytest.raises(Interrupt) as ours:
        service.execute_transaction("take", {"customer": REFERENCE})
    assert same(ours.value, plain)


def test_the_loader_class_is_looked_up_before_the_reference_is_made(service, namespaces):
    def reference(**fields):
        raise Interrupt("reference")

    namespaces.bind(corlap, "Reference", reference)
    namespaces.drop(corlap, "ReferenceLoader")
    service._transactions["take"] = Transaction({"customer": Model})
    statement = "ReferenceLoader(Reference(**value)).load_reference()"
    plain = plain_error(corlap, statement, value=REFERENCE)
    # NameError is an Exception: the preparation falls back to a plain copy of the arguments.
    assert isinstance(plain, NameError)
    assert service.execute_transaction("take", {"customer": REFERENCE}) == {"customer": REFERENCE}


# ---------------------------------------------------------------------------------------------
# Loading the transaction's file


class FilePath:
    """A path whose `stem` and `absolute()` fail when asked to."""

    def __init__(self, failing: set[str]) -> None:
        self.failing = failing

    @property
    def stem(self):
        if "stem" in self.failing:
            raise LookupError("stem")
        return "t"

    def absolute(self):
        if "absolute" in self.failing:
            raise OSError("absolute")
        return "/nowhere/t.py"


class Discovered:
    """A service whose discovery finds the transaction "t" at `path`."""

    def __init__(self, path) -> None:
        self.path = path

    def _get_transaction_definitions(self):
        yield types.SimpleNamespace(name="t"), self.path


@pytest.mark.parametrize(
    ("missing", "failing"),
    [
        ("SourceFileLoader", {"stem"}),
        ("SourceFileLoader", {"absolute"}),
        (None, {"stem", "absolute"}),
    ],
    ids=["no loader, no stem", "no loader, no absolute path", "no stem, no absolute path"],
)
def test_the_loader_is_made_in_order(namespaces, missing, failing):
    if missing:
        namespaces.drop(corlap, missing)
    path = FilePath(failing)
    statement = "SourceFileLoader(file_path.stem, str(file_path.absolute()))"
    plain = plain_error(corlap, statement, file_path=path)
    with pytest.raises(Exception) as ours:
        CorlapService._load_transaction(Discovered(path), "t")
    assert same(ours.value, plain)


class UnnamedLoader:
    def __init__(self, name, path) -> None:
        pass

    @property
    def name(self):
        raise LookupError("name")


@pytest.mark.parametrize("types_module", [None, types.SimpleNamespace()], ids=["missing", "bare"])
def test_the_module_class_is_looked_up_before_the_loader_is_asked_its_name(
    namespaces, types_module
):
    namespaces.bind(corlap, "SourceFileLoader", UnnamedLoader)
    if types_module is None:
        namespaces.drop(corlap, "types")
    else:
        namespaces.bind(corlap, "types", types_module)
    plain = plain_error(corlap, "types.ModuleType(loader.name)", loader=UnnamedLoader("t", "t.py"))
    with pytest.raises(Exception) as ours:
        CorlapService._load_transaction(Discovered(Path("/nowhere/t.py")), "t")
    assert same(ours.value, plain)


def test_the_logger_is_asked_for_before_the_module_name_is_read():
    # An import hook sees the module's namespace while it loads: before the logger is made, it
    # takes `getLogger` away and leaves a `__name__` whose lookup fails.
    script = textwrap.dedent(
        f"""
        import builtins, sys
        sys.path.insert(0, {str(STANDIN)!r})

        class Colliding:
            def __hash__(self):
                return hash("__name__")
            def __eq__(self, other):
                raise LookupError("__name__")

        def spoil(namespace):
            del namespace["__name__"]
            namespace[Colliding()] = None
            namespace["logging"] = object()

        real = builtins.__import__
        def hook(name, globals=None, locals=None, fromlist=(), level=0):
            if name == "velnor.errors" and globals and globals.get("__name__") == "velnor.services.corlap":
                spoil(globals)
            return real(name, globals, locals, fromlist, level)

        def shown(error):
            return f"{{type(error).__name__}}{{error.args}}"

        builtins.__import__ = hook
        try:
            import velnor.services.corlap
        except Exception as error:
            print(shown(error))
        builtins.__import__ = real
        # The spoilt names are the statement's locals: on 3.13 running code with them as its
        # globals reads their `__name__` first.
        plain = {{"__name__": "velnor.services.corlap"}}
        spoil(plain)
        try:
            exec("logger = logging.getLogger(__name__)", {{}}, plain)
        except Exception as error:
            print(shown(error))
        """
    )
    done = subprocess.run(
        [sys.executable, "-c", script], capture_output=True, text=True, timeout=60
    )
    assert done.returncode == 0, done.stderr
    ours, plain = done.stdout.splitlines()
    assert ours == plain == "AttributeError(\"'object' object has no attribute 'getLogger'\",)"


# ---------------------------------------------------------------------------------------------
# The deploy action


@pytest.fixture
def deployable(tmp_path, monkeypatch):
    project = tmp_path / "p"
    (project / "src").mkdir(parents=True)
    (project / "requirements.txt").write_text("")
    monkeypatch.chdir(project)


def test_base64_is_looked_up_before_the_archive_is_read(deployable, namespaces):
    unreadable = "/proc/self/mem"  # opens, but reading at its start fails
    archiving = types.SimpleNamespace(
        copytree=lambda *args: None, copy=lambda *args: None, make_archive=lambda *args: unreadable
    )
    namespaces.bind(stavel, "shutil", archiving)
    namespaces.drop(stavel, "base64")
    statement = (
        'with open(archive, "rb") as file:\n    base64.b64encode(file.read()).decode("utf-8")'
    )
    plain = plain_error(stavel, statement, archive=unreadable)
    with pytest.raises(Exception) as ours:
        StavelAction(b"c", lambda name, payload: {}, ["y"]).action("api", "pg")
    assert same(ours.value, plain)


@pytest.mark.parametrize("answer", [{"details": None}, {"status": "queued"}])
def test_the_response_class_is_looked_up_before_the_details(deployable, namespaces, answer):
    namespaces.drop(stavel, "DeployResponse")
    plain = plain_error(stavel, 'DeployResponse(**response["details"])', response=answer)
    with pytest.raises(Exception) as ours:
        StavelAction(b"c", lambda name, payload: answer, ["y"]).action("api", "pg")
    assert same(ours.value, plain)


class Unformattable:
    def __format__(self, spec):
        raise LookupError("format")


class PrintsOnce(StavelAction):
    """Its `_print` can be looked up while nothing has been printed."""

    @property
    def _print(self):
        if self.console.lines:
            raise AttributeError("_print")
        return self.console.print


def test_print_is_looked_up_before_the_domain_is_formatted(deployable):
    answer = {"details": {"application_uuid": "a-1", "domain_url": Unformattable()}}
    action = PrintsOnce(b"c", lambda name, payload: answer, ["y"])
    with pytest.raises(Exception) as ours:
        action.action("api", "pg")
    statement = 'self._print(f"Your API domain: {domain}")'
    plain = plain_error(stavel, statement, self=action, domain=Unformattable())
    assert len(action.console.lines) == 1
    assert same(ours.value, plain)
