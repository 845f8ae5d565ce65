"""Objects that behave oddly where the modules meet them: the right exception, never a crash."""

import ctypes
import gc
import tempfile
from collections.abc import Iterator
from pathlib import Path, PurePath
from types import SimpleNamespace
from typing import Any

import pytest
from corlap_app import SortedPath, transactions_file
from velnor.cloud.services.actions import pellum, quorra, stavel
from velnor.configs.main import settings
from velnor.errors import VelnorCloudAlreadyDeployedError
from velnor.services.corlap import CorlapService


class Boom(Exception):
    pass


def boom(*args: Any, **kwargs: Any) -> Any:
    raise Boom


class Untestable:
    """Refuses to be truth-tested or compared."""

    __bool__ = __eq__ = __ne__ = boom
    __hash__ = object.__hash__


def names() -> list[str]:
    return [definition.name for definition, _ in CorlapService._get_transaction_definitions()]


# -- paths and settings ------------------------------------------------------------------------


class Odd(SortedPath):
    """A path whose answers are set per test; `SortedPath` otherwise."""

    answers: dict[str, Any] = {}

    def answer(self, name: str, real: Any) -> Any:
        return self.answers[name] if name in self.answers else real()

    def exists(self) -> Any:
        return self.answer("exists", super().exists)

    def is_dir(self) -> Any:
        return self.answer("is_dir", super().is_dir)

    def iterdir(self) -> Any:
        return self.answer("iterdir", super().iterdir)

    def read_text(self, *args: Any) -> Any:
        return self.answer("read_text", super().read_text)

    @property
    def suffix(self) -> Any:
        return self.answer("suffix", lambda: PurePath(self).suffix)


@pytest.mark.parametrize(
    "answers, error",
    [
        pytest.param({"exists": Untestable()}, Boom, id="exists not truth-testable"),
        pytest.param({"is_dir": Untestable()}, Boom, id="is_dir not truth-testable"),
        pytest.param({"iterdir": 5}, TypeError, id="iterdir not iterable"),
        pytest.param({"iterdir": ["t.py"]}, AttributeError, id="iterdir gives text"),
        pytest.param({"is_dir": False, "suffix": Untestable()}, Boom, id="suffix not comparable"),
        pytest.param(
            {"is_dir": False, "suffix": ".py", "read_text": 5}, TypeError, id="text not text"
        ),
    ],
)
def test_paths_that_answer_oddly(
    models_root: Path, monkeypatch: pytest.MonkeyPatch, answers: dict, error: type
) -> None:
    transactions_file(models_root, "t.py", "@transaction\ndef t(): pass\n")
    monkeypatch.setattr(Odd, "answers", answers)
    monkeypatch.setattr(settings, "models_root_path", Odd(models_root))
    with pytest.raises(error):
        names()


def test_source_read_as_bytes_is_parsed(models_root: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    source = b"@transaction\ndef from_bytes(): pass\n"
    answers = {"exists": True, "is_dir": False, "suffix": ".py", "read_text": source}
    monkeypatch.setattr(Odd, "answers", answers)
    monkeypatch.setattr(settings, "models_root_path", Odd(models_root))
    assert names() == ["from_bytes"]


@pytest.mark.parametrize("joined", ["text/transactions", None])
def test_root_whose_join_is_not_a_path(monkeypatch: pytest.MonkeyPatch, joined: Any) -> None:
    root = type("Root", (), {"__truediv__": lambda self, name: joined})()
    monkeypatch.setattr(settings, "models_root_path", root)
    with pytest.raises(AttributeError):
        names()


def test_paths_whose_names_are_not_text(
    models_root: Path, service: CorlapService, monkeypatch: pytest.MonkeyPatch
) -> None:
    transactions_file(models_root, "t.py", "@transaction\ndef t(): pass\n")
    monkeypatch.setattr(SortedPath, "stem", property(lambda self: 5))
    with pytest.raises(TypeError):
        service.execute_transaction("t", {})


# -- transactions and their annotations --------------------------------------------------------


@pytest.mark.parametrize(
    "annotations, outcome",
    [
        pytest.param("['customer']", "copied", id="a list"),
        pytest.param("Untestable()", "copied", id="membership refused"),
        pytest.param("{'customer': Untestable()}", "copied", id="annotation not a class"),
        pytest.param("KeyboardInterrupt()", KeyboardInterrupt, id="reading interrupted"),
    ],
)
def test_annotations_of_odd_shapes(
    models_root: Path, service: CorlapService, annotations: str, outcome: Any
) -> None:
    transactions_file(
        models_root,
        "t.py",
        f"""
        class Boom(Exception):
            pass

        def boom(*args, **kwargs):
            raise Boom

        class Untestable:
            __contains__ = __bool__ = boom

        class Hostile:
            @property
            def __annotations__(self):
                value = {annotations}
                if isinstance(value, BaseException):
                    raise value
                return value

            def __call__(self, **kwargs):
                return kwargs

        @transaction
        def shout(): pass

        shout = Hostile()
        """,
    )
    reference = {"ref": {"class_name": "Customer", "object_id": "x"}}
    if outcome == "copied":
        assert service.execute_transaction("shout", {"customer": reference}) == {
            "customer": reference
        }
    else:
        with pytest.raises(outcome):
            service.execute_transaction("shout", {"customer": reference})


# -- generators delegating to odd iterators ----------------------------------------------------


class Delegate:
    """An iterator without `throw` or `close`, or with ones set per test."""

    def __init__(self, **methods: Any) -> None:
        self.items = iter([("first", None), ("second", None)])
        vars(self).update(methods)

    def __iter__(self) -> "Delegate":
        return self

    def __next__(self) -> Any:
        return next(self.items)


def discovery_over(delegate: Delegate) -> Iterator[Any]:
    class Service(CorlapService):
        @classmethod
        def _iterate_module(cls, module_path: Any) -> Any:
            return delegate

    return Service._get_transaction_definitions()


def test_throw_into_a_delegate_without_throw_raises_in_the_body(models_root: Path) -> None:
    definitions = discovery_over(Delegate())
    assert next(definitions) == ("first", None)
    with pytest.raises(KeyError):
        definitions.throw(KeyError("thrown"))
    with pytest.raises(StopIteration):
        next(definitions)


def test_delegates_throw_answering_with_a_value(models_root: Path) -> None:
    definitions = discovery_over(Delegate(throw=lambda error: ("recovered", None)))
    next(definitions)
    assert definitions.throw(KeyError("thrown")) == ("recovered", None)
    assert next(definitions) == ("second", None)


def test_delegates_close_raising(models_root: Path) -> None:
    definitions = discovery_over(Delegate(close=boom))
    next(definitions)
    with pytest.raises(Boom):
        definitions.close()
    with pytest.raises(StopIteration):
        next(definitions)


def test_delegate_without_close_is_left_alone_on_close(models_root: Path) -> None:
    definitions = discovery_over(Delegate())
    next(definitions)
    definitions.close()
    with pytest.raises(StopIteration):
        next(definitions)


# -- prompts and answers -----------------------------------------------------------------------


class Lowered:
    """What `lower()` of an odd answer gives: compares by a rule of its own."""

    def __init__(self, equal_to_y: Any) -> None:
        self.equal_to_y = equal_to_y

    def __ne__(self, other: object) -> Any:
        if isinstance(self.equal_to_y, BaseException):
            raise self.equal_to_y
        return not self.equal_to_y


class Answer:
    def __init__(self, lowered: Any) -> None:
        self.lowered = lowered

    def lower(self) -> Any:
        if isinstance(self.lowered, BaseException):
            raise self.lowered
        return self.lowered


@pytest.fixture
def project(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> Path:
    root = tmp_path / "project"
    (root / "src").mkdir(parents=True)
    (root / "src" / "main.py").write_text("print('hello')\n")
    (root / "requirements.txt").write_text("requests\n")
    monkeypatch.chdir(root)
    return root


def deploy_answering(first: Any, second: Any = "y", cloud: Any = None) -> stavel.StavelAction:
    class Action(stavel.StavelAction):
        def want_deploy_input(self) -> Any:
            return first

        def want_redeploy_input(self) -> Any:
            return second

    return Action(b"credentials", cloud or (lambda name, payload: {"details": {}}), [])


@pytest.mark.parametrize(
    "answer, outcome",
    [
        pytest.param(Answer(Lowered(True)), True, id="lowered equals y"),
        pytest.param(Answer(Lowered(False)), False, id="lowered differs"),
        pytest.param(b"y", False, id="bytes"),
        pytest.param(object(), AttributeError, id="no lower"),
        pytest.param(Answer(Boom()), Boom, id="lower raises"),
        pytest.param(Answer(Lowered(Boom())), Boom, id="comparison raises"),
    ],
)
def test_overridden_deploy_prompt_answering_oddly(project: Path, answer: Any, outcome: Any) -> None:
    action = deploy_answering(answer)
    if isinstance(outcome, bool):
        assert action.action("api", "postgres") is outcome
    else:
        with pytest.raises(outcome):
            action.action("api", "postgres")


@pytest.mark.parametrize(
    "answer, outcome",
    [
        pytest.param(Lowered(True), True, id="equals y"),
        pytest.param(Lowered(False), False, id="differs"),
        pytest.param(Lowered(Boom()), Boom, id="comparison raises"),
    ],
)
def test_overridden_redeploy_prompt_answering_oddly(
    project: Path, answer: Any, outcome: Any
) -> None:
    deployed = VelnorCloudAlreadyDeployedError("deployed")
    answers = [deployed, {"details": {}}]

    def cloud(name: str, payload: dict) -> Any:
        answer_or_error = answers.pop(0)
        if isinstance(answer_or_error, BaseException):
            raise answer_or_error
        return answer_or_error

    action = deploy_answering("y", answer, cloud)
    if isinstance(outcome, bool):
        assert action.action("api", "postgres") is outcome
    else:
        with pytest.raises(outcome) as raised:
            action.action("api", "postgres")
        assert raised.value.__context__ is deployed


@pytest.mark.parametrize(
    "response, error",
    [
        pytest.param(None, TypeError, id="not subscriptable"),
        pytest.param({"details": "ab"}, ValueError, id="details text"),
        pytest.param({"details": [("domain_url", "https://x/")]}, None, id="details pairs"),
        pytest.param({"details": {"domain_url": Untestable()}}, Boom, id="domain untestable"),
    ],
)
def test_deploy_answers_of_odd_shapes(project: Path, response: Any, error: Any) -> None:
    action = deploy_answering("y", cloud=lambda name, payload: response)
    if error is None:
        assert action.action("api", "postgres") is True
        assert action.console.lines[-1] == "Your API domain: https://x/"
    else:
        with pytest.raises(error):
            action.action("api", "postgres")


def test_pellum_answer_that_is_not_subscriptable() -> None:
    action = pellum.PellumAction(b"credentials", lambda name, payload: None)
    with pytest.raises(TypeError, match="not subscriptable"):
        action.action()


def unbound_message() -> str:
    """What the host says for a local read before it was bound."""

    def read() -> Any:
        if False:
            zip_archive = None
        return zip_archive  # noqa: F821

    try:
        read()
    except UnboundLocalError as error:
        return str(error)
    raise AssertionError("bound")


def test_temporary_directory_swallowing_the_failure(
    project: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    class Swallowing:
        def __enter__(self) -> str:
            self.inner = tempfile.TemporaryDirectory()
            return self.inner.__enter__()

        def __exit__(self, *exc_info: Any) -> bool:
            self.inner.__exit__(*exc_info)
            return True

    (project / "requirements.txt").unlink()
    monkeypatch.setattr(stavel, "tempfile", SimpleNamespace(TemporaryDirectory=Swallowing))
    with pytest.raises(UnboundLocalError) as raised:
        deploy_answering("y").action("api", "postgres")
    assert str(raised.value) == unbound_message()


# -- callers of the call slot ------------------------------------------------------------------


def test_keyword_dict_emptied_by_the_body_through_the_call_slot() -> None:
    # A C caller may hand its own dict to the call slot; the body reaches it and empties it.
    # The arguments must outlive that (the sanitizer run reports a use after free otherwise).
    keywords: dict[str, Any] = {}
    filler: list[str] = []

    class Emptying(quorra.QuorraAction):
        def _credentials_data(self) -> bytes:
            keywords.clear()
            gc.collect()
            filler.extend("x" * 200 + str(n) for n in range(100))  # takes what was freed
            return b"credentials"

    sent: list[dict] = []
    action = Emptying(b"credentials", lambda name, payload: sent.append(dict(payload)))
    # Texts of their own, held by nothing but the dict.
    keywords.update(
        secret_name="se" * 100 + str(len(sent)), secret_value="v" * 100 + str(len(sent))
    )
    function = vars(quorra.QuorraAction)["action"]
    call = ctypes.pythonapi.PyObject_Call
    call.restype = ctypes.py_object
    call.argtypes = [ctypes.py_object, ctypes.py_object, ctypes.py_object]
    assert call(type(function).__call__, (function, action), keywords) is True
    assert [(p["secret_name"], p["secret_value"]) for p in sent] == [
        ("se" * 100 + "0", "v" * 100 + "0")
    ]
