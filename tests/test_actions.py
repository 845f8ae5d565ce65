"""The single-request cloud actions: one request each, from the credentials and the arguments."""

import base64
import gc
import inspect
import sys
import weakref
from collections.abc import Iterator, Mapping
from types import MappingProxyType, SimpleNamespace
from typing import Any

import pytest
from velnor.cloud.services.actions import brakke, pellum, quorra, tolmet, vintor
from velnor.cloud.services.actions.base import CloudActionBase

CREDENTIALS = b"\x00stored credentials\xff"
DATA = base64.b64encode(CREDENTIALS).decode()
DETAILS = {"application_uuid": "u-1", "exposed_ips": ["10.0.0.1"]}

PellumAction = pellum.PellumAction
QuorraAction = quorra.QuorraAction
VintorAction = vintor.VintorAction
DeleteDepenencyAction = brakke.DeleteDepenencyAction
TolmetAction = tolmet.TolmetAction

# Each action with arguments it accepts.
ACTIONS = [
    (PellumAction, ()),
    (QuorraAction, ("TOKEN", "s3cret")),
    (VintorAction, ("TOKEN",)),
    (DeleteDepenencyAction, ("requests",)),
    (TolmetAction, ("d-1",)),
]


class Cloud:
    """A transport that records each request and gives one answer (an exception is raised)."""

    def __init__(self, answer: Any = None) -> None:
        self.answer = {"details": DETAILS} if answer is None else answer
        self.requests: list[tuple[str, list[tuple[str, Any]]]] = []

    def __call__(self, name: str, payload: dict[str, Any]) -> Any:
        self.requests.append((name, list(payload.items())))
        if isinstance(self.answer, BaseException):
            raise self.answer
        return self.answer


class Text(str):
    pass


class Details(dict):
    pass


class Answer(dict):
    """A dict subclass answers through its own subscription."""

    def __missing__(self, key: str) -> dict[str, str]:
        return {"from": "__missing__"}


class Reply(Mapping):
    def __init__(self, failure: Exception) -> None:
        self.failure = failure

    def __getitem__(self, key: str) -> Any:
        raise self.failure

    def __iter__(self) -> Iterator[str]:
        return iter(())

    def __len__(self) -> int:
        return 0


@pytest.mark.parametrize(
    ("cls", "args", "kwargs", "request_name", "keys"),
    [
        pytest.param(PellumAction, (), {}, "ExposeApplicationDB",
                     [("application_uuid", None), ("application_name", None), ("ip_address", None)], id="pellum-defaults"),
        pytest.param(PellumAction, ("shop", "u-1", "10.0.0.1"), {}, "ExposeApplicationDB",
                     [("application_uuid", "u-1"), ("application_name", "shop"), ("ip_address", "10.0.0.1")], id="pellum-positional"),
        pytest.param(PellumAction, (), {"ip_address": "10.0.0.1", "application_uuid": "u-1", "application_name": "shop"},
                     "ExposeApplicationDB",
                     [("application_uuid", "u-1"), ("application_name", "shop"), ("ip_address", "10.0.0.1")], id="pellum-keywords"),
        pytest.param(QuorraAction, ("TOKEN", "s3cret"), {}, "CreateSecret",
                     [("secret_name", "TOKEN"), ("secret_value", "s3cret"), ("application_uuid", None), ("application_name", None)], id="quorra-required"),
        pytest.param(QuorraAction, ("TOKEN", ""), {"application_name": "shop", "application_uuid": 7}, "CreateSecret",
                     [("secret_name", "TOKEN"), ("secret_value", ""), ("application_uuid", 7), ("application_name", "shop")], id="quorra-keywords"),
        pytest.param(VintorAction, ("TOKEN",), {"application_name": "shop"}, "Vintor",
                     [("secret_name", "TOKEN"), ("application_uuid", None), ("application_name", "shop")], id="vintor"),
        pytest.param(DeleteDepenencyAction, ("requests", "shop", "u-1"), {}, "RemoveApplicationDependency",
                     [("dependency_name", "requests"), ("application_uuid", "u-1"), ("application_name", "shop")], id="brakke-positional"),
        pytest.param(DeleteDepenencyAction, (), {"application_uuid": "u-1", "dependency_name": "requests", "application_name": "shop"},
                     "RemoveApplicationDependency",
                     [("dependency_name", "requests"), ("application_uuid", "u-1"), ("application_name", "shop")], id="brakke-keywords"),
        pytest.param(TolmetAction, ("d-1",), {}, "DestroyAppDeploy", [("deployment_id", "d-1")], id="tolmet-positional"),
        pytest.param(TolmetAction, (), {"deployment_id": "d-1"}, "DestroyAppDeploy", [("deployment_id", "d-1")], id="tolmet-keyword"),
    ],
)  # fmt: skip
def test_each_action_sends_one_request(
    cls: type, args: tuple, kwargs: dict, request_name: str, keys: list
) -> None:
    cloud = Cloud()
    result = cls(CREDENTIALS, cloud).action(*args, **kwargs)
    assert cloud.requests == [(request_name, [("data", DATA), *keys])]
    assert result is (DETAILS if cls is PellumAction else True)


def refuse_credentials() -> bytes:
    pytest.fail("credentials read")


@pytest.mark.parametrize(
    ("cls", "call", "message"),
    [
        (TolmetAction, lambda a: a.action(), "action() takes exactly 2 positional arguments (1 given)"),
        (QuorraAction, lambda a: a.action("a", "b", "c", "d", "e"), "action() takes at most 5 positional arguments (6 given)"),
        (QuorraAction, lambda a: a.action(secret_value="v"), "action() takes at least 3 positional arguments (1 given)"),
        (PellumAction, lambda a: PellumAction.action(), "action() takes at least 1 positional argument (0 given)"),
        (PellumAction, lambda a: a.action("shop", "u-1", "10.0.0.1", "x"), "action() takes at most 4 positional arguments (5 given)"),
        (DeleteDepenencyAction, lambda a: a.action("d", dependency_name="d"), "action() got multiple values for keyword argument 'dependency_name'"),
        (DeleteDepenencyAction, lambda a: a.action("d", application="shop"), "action() got an unexpected keyword argument 'application'"),
        (VintorAction, lambda a: a.action(None), "Argument 'secret_name' has incorrect type (expected str, got NoneType)"),
        (QuorraAction, lambda a: a.action("TOKEN", 5), "Argument 'secret_value' has incorrect type (expected str, got int)"),
        (QuorraAction, lambda a: a.action(5, None), "Argument 'secret_name' has incorrect type (expected str, got int)"),
        (TolmetAction, lambda a: a.action(Text("d-1")), "Argument 'deployment_id' has incorrect type (expected str, got Text)"),
    ],
)  # fmt: skip
def test_binding_failures_come_before_the_credentials(cls: type, call, message: str) -> None:
    cloud = Cloud()
    action = cls(CREDENTIALS, cloud)
    action._credentials_data = refuse_credentials
    with pytest.raises(TypeError) as raised:
        call(action)
    assert raised.value.args == (message,)
    assert cloud.requests == []


@pytest.mark.parametrize(
    ("answer", "expected"),
    [
        ({"details": None}, None),
        (MappingProxyType({"details": DETAILS}), DETAILS),
        (Answer(), {"from": "__missing__"}),
    ],
)
def test_pellum_hands_back_the_details(answer: Any, expected: Any) -> None:
    result = PellumAction(CREDENTIALS, Cloud(answer)).action()
    assert result == expected and type(result) is type(expected)


@pytest.mark.parametrize(
    ("answer", "error", "args"),
    [
        ({"details": [DETAILS]}, TypeError, ("Expected dict, got list",)),
        ({"details": "ok"}, TypeError, ("Expected dict, got str",)),
        ({"details": Details(DETAILS)}, TypeError, ("Expected dict, got Details",)),
        ({"status": "ok"}, KeyError, ("details",)),
        (MappingProxyType({}), KeyError, ("details",)),
        (Reply(LookupError("cloud answered oddly")), LookupError, ("cloud answered oddly",)),
    ],
)
def test_pellum_refuses_what_is_not_a_dict_after_the_request(
    answer: Any, error: type[Exception], args: tuple
) -> None:
    cloud = Cloud(answer)
    with pytest.raises(error) as raised:
        PellumAction(CREDENTIALS, cloud).action()
    assert type(raised.value) is error and raised.value.args == args
    assert len(cloud.requests) == 1


@pytest.mark.parametrize(("cls", "args"), ACTIONS)
@pytest.mark.parametrize("failing", ["credentials", "encoding", "request"])
def test_base_failures_pass_through_unchanged(cls: type, args: tuple, failing: str) -> None:
    failure = PermissionError("locked")

    def credentials() -> Any:
        if failing == "credentials":
            raise failure
        return "not bytes" if failing == "encoding" else CREDENTIALS

    cloud = Cloud(failure if failing == "request" else None)
    action = cls(CREDENTIALS, cloud)
    action._credentials_data = credentials
    with pytest.raises((PermissionError, TypeError)) as raised:
        action.action(*args)
    if failing == "encoding":
        assert type(raised.value) is TypeError
    else:
        assert raised.value is failure
    assert len(cloud.requests) == (failing == "request")


@pytest.mark.parametrize(("cls", "args"), ACTIONS)
def test_steps_run_in_order_with_the_module_base64(
    monkeypatch: pytest.MonkeyPatch, cls: type, args: tuple
) -> None:
    log: list[Any] = []

    def b64encode(raw: bytes) -> bytes:
        log.append(("encode", raw))
        return b"ZW5jb2RlZA=="

    def execute(name: str, payload: dict[str, Any]) -> dict[str, Any]:
        log.append(("request", name, payload["data"]))
        return {"details": None}

    class Traced(cls):
        def _credentials_data(self) -> bytes:
            log.append("credentials")
            return CREDENTIALS

        @property
        def execute_transaction(self) -> Any:
            log.append("lookup")
            return execute

    monkeypatch.setattr(sys.modules[cls.__module__], "base64", SimpleNamespace(b64encode=b64encode))
    Traced(CREDENTIALS, Cloud()).action(*args)
    assert log[:3] == ["credentials", "lookup", ("encode", CREDENTIALS)]
    assert log[3][2] == "ZW5jb2RlZA==" and len(log) == 4


@pytest.mark.parametrize(
    ("cls", "signature"),
    [
        (PellumAction, "(self, application_name: 'str | None' = None, application_uuid: 'str | None' = None, ip_address: 'str | None' = None) -> 'dict[str, Any]'"),
        (QuorraAction, "(self, secret_name: 'str', secret_value: 'str', application_uuid: 'str | None' = None, application_name: 'str | None' = None) -> 'bool'"),
        (VintorAction, "(self, secret_name: 'str', application_uuid: 'str | None' = None, application_name: 'str | None' = None) -> 'bool'"),
        (DeleteDepenencyAction, "(self, dependency_name: 'str', application_name: 'str | None' = None, application_uuid: 'str | None' = None) -> 'bool'"),
        (TolmetAction, "(self, deployment_id: 'str') -> 'bool'"),
    ],
)  # fmt: skip
def test_action_declares_its_types(cls: type, signature: str) -> None:
    declared = inspect.signature(cls.action)
    assert str(declared) == signature
    assert cls.action.__annotations__ == {
        **{
            name: p.annotation for name, p in declared.parameters.items() if p.annotation != p.empty
        },
        "return": declared.return_annotation,
    }
    assert cls.action.__qualname__ == f"{cls.__name__}.action"


@pytest.mark.parametrize(
    ("module", "names"),
    [
        (pellum, ["base64", "Any", "CloudActionBase", "PellumAction"]),
        (quorra, ["base64", "CloudActionBase", "QuorraAction"]),
        (vintor, ["base64", "CloudActionBase", "VintorAction"]),
        (brakke, ["base64", "CloudActionBase", "DeleteDepenencyAction"]),
        (tolmet, ["base64", "CloudActionBase", "TolmetAction"]),
    ],
)
def test_module_holds_base64_the_base_and_its_class(module: Any, names: list[str]) -> None:
    assert [name for name in vars(module) if not name.startswith("__")] == names
    cls = getattr(module, names[-1])
    assert cls.__bases__ == (CloudActionBase,) and cls.__module__ == module.__name__
    assert [name for name in vars(cls) if not name.startswith("__")] == ["action"]
    assert cls.__doc__ is None


class Credentials(CloudActionBase):
    """Hands back whatever credentials object it was given, bytes or not."""

    def __init__(self, credentials: Any, transport: Any) -> None:
        super().__init__(b"unused", transport=transport)
        self.raw = credentials

    def _credentials_data(self) -> Any:
        return self.raw


@pytest.mark.parametrize(
    "raw",
    [b"", b"a", b"ab", b"abc", b"abcd", bytes(range(256)) * 3, bytearray(b"\xfa\xfb\xfc\xfd")],
    ids=["empty", "one", "two", "three", "four", "all-bytes", "bytearray"],
)
def test_data_is_the_standard_base64_text(raw: bytes) -> None:
    cloud = Cloud()

    class Action(Credentials, TolmetAction):
        pass

    assert Action(raw, cloud).action("d-1") is True
    [(_, payload)] = cloud.requests
    assert dict(payload)["data"] == base64.b64encode(raw).decode("utf-8")
    assert type(dict(payload)["data"]) is str


def test_credentials_that_are_not_bytes_fail_in_the_encoder() -> None:
    class Action(Credentials, TolmetAction):
        pass

    with pytest.raises(TypeError, match="a bytes-like object is required, not 'str'"):
        Action("text", Cloud()).action("d-1")


def test_the_encoder_behind_base64_is_honoured(monkeypatch: pytest.MonkeyPatch) -> None:
    encoded = []

    def b2a_base64(data: bytes, *, newline: bool = True) -> bytes:
        encoded.append(data)
        return b"Y3VzdG9t"

    monkeypatch.setattr(base64, "binascii", SimpleNamespace(b2a_base64=b2a_base64))
    cloud = Cloud()
    TolmetAction(CREDENTIALS, transport=cloud).action("d-1")
    assert encoded == [CREDENTIALS]
    assert dict(cloud.requests[0][1])["data"] == "Y3VzdG9t"


def encode_custom(s: bytes, altchars: bytes | None = None) -> bytes:
    return b"Y3VzdG9t"


def b2a_custom(data: bytes, *, newline: bool = True) -> bytes:
    return b"Y3VzdG9t"


# Each way to change what `base64.b64encode(raw)` runs, made after calls that took the module's
# own encoding; the next call must run the changed route.
CHANGED_ROUTES = {
    "the module's base64": lambda patch: patch.setattr(
        quorra, "base64", SimpleNamespace(b64encode=encode_custom)
    ),
    "base64.b64encode": lambda patch: patch.setattr(base64, "b64encode", encode_custom),
    "its code": lambda patch: patch.setattr(base64.b64encode, "__code__", encode_custom.__code__),
    "its defaults": lambda patch: patch.setattr(base64.b64encode, "__defaults__", (b"-_",)),
    "base64.binascii": lambda patch: patch.setattr(
        base64, "binascii", SimpleNamespace(b2a_base64=b2a_custom)
    ),
    "binascii.b2a_base64": lambda patch: patch.setattr(
        sys.modules["binascii"], "b2a_base64", b2a_custom
    ),
}


@pytest.mark.parametrize("change", CHANGED_ROUTES.values(), ids=CHANGED_ROUTES.keys())
def test_a_changed_base64_route_is_honoured_on_the_next_call(change: Any) -> None:
    raw = b"\xfb\xff\xfe"
    standard = base64.b64encode(raw).decode()
    cloud = Cloud()
    action = QuorraAction(raw, cloud)
    for _ in range(3):
        action.action("TOKEN", "s3cret")
    with pytest.MonkeyPatch.context() as patch:
        change(patch)
        changed = quorra.base64.b64encode(raw).decode()
        assert changed != standard
        action.action("TOKEN", "s3cret")
        assert dict(cloud.requests[-1][1])["data"] == changed
    action.action("TOKEN", "s3cret")
    assert dict(cloud.requests[-1][1])["data"] == standard


def found_on_instance(action: Any, sent: list) -> None:
    action.__dict__["execute_transaction"] = lambda name, payload: sent.append((name, payload))


class StaticSend(QuorraAction):
    sent: list = []
    execute_transaction = staticmethod(
        lambda name, payload: StaticSend.sent.append((name, payload))
    )


class ClassSend(QuorraAction):
    sent: list = []

    @classmethod
    def execute_transaction(cls, name: str, payload: dict) -> None:
        cls.sent.append((cls, name, payload))


class GetattrSend(QuorraAction):
    """Found through __getattr__ once the class lookup fails."""

    sent: list = []

    def __getattribute__(self, name: str) -> Any:
        if name == "execute_transaction":
            raise AttributeError(name)
        return super().__getattribute__(name)

    def __getattr__(self, name: str) -> Any:
        return lambda *args: GetattrSend.sent.append(args)


class CallableSend(QuorraAction):
    """A class attribute that is no function is called as it is, unbound."""

    class Sender:
        def __call__(self, *args: Any) -> None:
            CallableSend.sent.append(args)

    sent: list = []
    execute_transaction = Sender()


@pytest.mark.parametrize(
    ("cls", "expected"),
    [
        (StaticSend, lambda action: ("CreateSecret",)),
        (ClassSend, lambda action: (ClassSend, "CreateSecret")),
        (GetattrSend, lambda action: ("CreateSecret",)),
        (CallableSend, lambda action: ("CreateSecret",)),
    ],
)
def test_execute_transaction_is_called_as_getattr_finds_it(cls: Any, expected: Any) -> None:
    cls.sent.clear()
    action = cls(CREDENTIALS, Cloud())
    assert action.action("TOKEN", "s3cret") is True
    [call] = cls.sent
    assert call[:-1] == expected(action) and list(call[-1])[0] == "data"


def test_an_instance_attribute_shadows_the_method() -> None:
    sent: list = []
    action = QuorraAction(CREDENTIALS, Cloud())
    found_on_instance(action, sent)
    action.action("TOKEN", "s3cret")
    assert [name for name, _ in sent] == ["CreateSecret"]


# Both methods are looked up at every call, as getattr finds them then: a change made between two
# calls, to the instance, its class, a base or the instance's class itself, is seen by the next.

SENT: list[tuple[str, bytes]] = []


def sent_by(tag: str) -> Any:
    """An execute_transaction that records who answered and the credentials sent."""

    def execute_transaction(*args: Any) -> dict:
        SENT.append((tag, base64.b64decode(args[-1]["data"])))
        return {}

    return execute_transaction


def new_classes() -> tuple[type, type]:
    class Base(QuorraAction):
        def _credentials_data(self) -> bytes:
            return b"class"

        execute_transaction = sent_by("class")

    class Action(Base):
        pass

    return Base, Action


def changed_class(base: type, cls: type, action: Any) -> Any:
    class Other(base):
        execute_transaction = sent_by("other class")

    action.__class__ = Other
    return action


def another_instance(base: type, cls: type, action: Any) -> Any:
    other = cls(CREDENTIALS, sent_by("transport"))
    other.execute_transaction = sent_by("other instance")
    return other


def shadowing_getattribute(self: Any, name: str) -> Any:
    if name == "execute_transaction":
        return sent_by("__getattribute__")
    return object.__getattribute__(self, name)


def change_with(make: Any) -> Any:
    def change(base: type, cls: type, action: Any) -> Any:
        make(base, cls, action)
        return action

    return change


METHOD_CHANGES = {
    "instance attribute": (
        change_with(lambda b, c, a: setattr(a, "execute_transaction", sent_by("instance"))),
        ("instance", b"class"),
    ),
    "instance dict entry": (
        change_with(lambda b, c, a: a.__dict__.update(execute_transaction=sent_by("instance"))),
        ("instance", b"class"),
    ),
    "class attribute": (
        change_with(lambda b, c, a: setattr(c, "execute_transaction", sent_by("subclass"))),
        ("subclass", b"class"),
    ),
    "base attribute": (
        change_with(lambda b, c, a: setattr(b, "execute_transaction", sent_by("base"))),
        ("base", b"class"),
    ),
    "deleted from the base": (
        change_with(lambda b, c, a: delattr(b, "execute_transaction")),
        ("transport", b"class"),
    ),
    "__getattribute__ on the class": (
        change_with(lambda b, c, a: setattr(c, "__getattribute__", shadowing_getattribute)),
        ("__getattribute__", b"class"),
    ),
    "the instance's class": (changed_class, ("other class", b"class")),
    "another instance with its own": (another_instance, ("other instance", b"class")),
    "credentials on the instance": (
        change_with(lambda b, c, a: setattr(a, "_credentials_data", lambda: b"instance")),
        ("class", b"instance"),
    ),
    "credentials on the base": (
        change_with(lambda b, c, a: setattr(b, "_credentials_data", lambda self: b"base")),
        ("class", b"base"),
    ),
    "credentials deleted from the base": (
        change_with(lambda b, c, a: delattr(b, "_credentials_data")),
        ("class", CREDENTIALS),
    ),
}


@pytest.mark.parametrize(("change", "expected"), METHOD_CHANGES.values(), ids=METHOD_CHANGES.keys())
def test_a_change_to_the_methods_between_calls_is_seen(change: Any, expected: Any) -> None:
    base, cls = new_classes()
    action = cls(CREDENTIALS, sent_by("transport"))
    SENT.clear()
    for _ in range(3):
        assert action.action("TOKEN", "s3cret") is True
    assert SENT == [("class", b"class")] * 3
    SENT.clear()
    called = change(base, cls, action)
    for _ in range(2):
        assert called.action("TOKEN", "s3cret") is True
    assert SENT == [expected] * 2
    SENT.clear()
    assert action.action("TOKEN", "s3cret") is True  # the first one, changed or not
    assert SENT == [expected if called is action else ("class", b"class")]


def test_a_method_released_between_calls_may_call_again_from_its_finaliser() -> None:
    base, cls = new_classes()
    action = cls(CREDENTIALS, sent_by("transport"))

    class CallsOnRelease:
        def __del__(self) -> None:
            action.action("TOKEN", "from the finaliser")

    def method_holding(held: Any) -> Any:
        def execute_transaction(self: Any, name: str, payload: dict) -> dict:
            SENT.append((repr(held)[:1], payload["secret_value"].encode()))
            return {}

        return execute_transaction

    cls.execute_transaction = method_holding(CallsOnRelease())
    SENT.clear()
    action.action("TOKEN", "first")
    # Held across the class's change (an interpreter before 3.13 crashes when the class's own
    # release of an attribute runs code that looks the attribute up), then left to whatever
    # else holds it: a remembered lookup lets it go during the next call, whose finaliser calls
    # again.
    old = cls.__dict__["execute_transaction"]
    cls.execute_transaction = sent_by("new")
    del old
    action.action("TOKEN", "second")
    gc.collect()
    assert SENT[0] == ("<", b"first")
    assert sorted(SENT[1:]) == [("new", b"class"), ("new", b"class")]


def test_a_method_the_class_lets_go_is_gone_before_the_next_call() -> None:
    base, cls = new_classes()
    action = cls(CREDENTIALS, sent_by("transport"))
    cls.execute_transaction = sent_by("old")
    action.action("TOKEN", "s3cret")
    old = weakref.ref(cls.__dict__["execute_transaction"])
    cls.execute_transaction = sent_by("new")
    assert old() is None


def test_a_class_whose_method_reaches_it_is_freed_once_deleted() -> None:
    class Action(QuorraAction):
        def execute_transaction(self, name: str, payload: dict) -> Any:
            return super().execute_transaction(name, payload)

    Action(CREDENTIALS, sent_by("transport")).action("TOKEN", "s3cret")
    gone = weakref.ref(Action)
    del Action
    gc.collect()
    assert gone() is None


@pytest.mark.parametrize("descriptor", [dict.get, int.__add__], ids=["method", "slot wrapper"])
def test_a_descriptor_that_refuses_the_action_fails_at_the_read(
    monkeypatch: pytest.MonkeyPatch, descriptor: Any
) -> None:
    encoded: list[bytes] = []
    monkeypatch.setattr(
        quorra, "base64", SimpleNamespace(b64encode=lambda raw: encoded.append(raw))
    )

    class Action(QuorraAction):
        execute_transaction = descriptor

    with pytest.raises(TypeError) as refused:
        Action(CREDENTIALS, Cloud()).action("TOKEN", "s3cret")
    owner = descriptor.__objclass__.__name__
    assert str(refused.value) == (
        f"descriptor '{descriptor.__name__}' for '{owner}' objects doesn't apply to a 'Action' object"
    )
    assert encoded == []


# ---------------------------------------------------------------------------------------------
# The payload: a new dict at each call, as a display of its keys makes one


def test_each_payload_is_a_new_dict_the_transport_may_keep_and_change() -> None:
    kept: list[dict[str, Any]] = []
    sent: list[list[tuple[str, Any]]] = []

    def transport(name: str, payload: dict[str, Any]) -> Any:
        sent.append(list(payload.items()))
        kept.append(payload)
        for key in payload:
            payload[key] = None
        return {"details": None}

    action = QuorraAction(CREDENTIALS, transport)
    for uuid in ("u-1", "u-2", "u-3"):
        action.action("TOKEN", "s3cret", application_uuid=uuid)
    assert sent == [
        [("data", DATA), ("secret_name", "TOKEN"), ("secret_value", "s3cret"), ("application_uuid", uuid), ("application_name", None)]
        for uuid in ("u-1", "u-2", "u-3")
    ]  # fmt: skip
    assert [type(payload) for payload in kept] == [dict] * 3
    assert len({id(payload) for payload in kept}) == 3
    kept[0]["data"] = "changed"
    kept[0].pop("secret_name")
    action.action("TOKEN", "s3cret")
    assert sent[-1] == [("data", DATA), ("secret_name", "TOKEN"), ("secret_value", "s3cret"), ("application_uuid", None), ("application_name", None)]  # fmt: skip


class Node:
    pass


def untracked_tuple() -> tuple:
    made = tuple([1, 2])
    gc.collect()  # finds it holds nothing the collector need see
    assert not gc.is_tracked(made)
    return made


# Values of each kind the collector tells apart when a dict is given them.
TRACKING_CASES = {
    "text": lambda: "u-1",
    "none": lambda: None,
    "number": lambda: 7,
    "list": lambda: [1],
    "dict": lambda: {"k": 1},
    "instance": Node,
    "new tuple": lambda: tuple([1, 2]),
    "tuple found untracked": untracked_tuple,
}


@pytest.mark.parametrize("make", TRACKING_CASES.values(), ids=TRACKING_CASES.keys())
def test_the_payload_is_tracked_and_sized_as_a_display_is(make: Any) -> None:
    seen: list[tuple[bool, int]] = []

    def transport(name: str, payload: dict[str, Any]) -> Any:
        seen.append((gc.is_tracked(payload), sys.getsizeof(payload)))
        return {"details": None}

    value = make()
    enabled = gc.isenabled()
    gc.disable()  # no collection between the two dicts
    try:
        QuorraAction(CREDENTIALS, transport).action("TOKEN", "s3cret", application_uuid=value)
        display = {
            "data": DATA,
            "secret_name": "TOKEN",
            "secret_value": "s3cret",
            "application_uuid": value,
            "application_name": None,
        }
    finally:
        if enabled:
            gc.enable()
    assert seen == [(gc.is_tracked(display), sys.getsizeof(display))]


def test_the_dict_the_payloads_are_copied_from_is_out_of_reach() -> None:
    # Were it among the collector's referents, code could change it, and every payload after.
    keys = ["data", "secret_name", "secret_value", "application_uuid", "application_name"]
    seen: set[int] = set()
    frontier: list[Any] = [QuorraAction.action]
    for _ in range(3):  # the function, its scope, what the scope holds
        reached = []
        for found in frontier:
            if id(found) not in seen:
                seen.add(id(found))
                reached.extend(gc.get_referents(found))
        frontier = reached
        assert not [found for found in frontier if type(found) is dict and list(found) == keys]


def test_a_cycle_through_the_payload_is_collected() -> None:
    node = Node()
    alive = weakref.ref(node)

    def transport(name: str, payload: dict[str, Any]) -> Any:
        payload["application_uuid"].payload = payload
        return {"details": None}

    QuorraAction(CREDENTIALS, transport).action("TOKEN", "s3cret", application_uuid=node)
    del node
    gc.collect()
    assert alive() is None
