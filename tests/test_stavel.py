"""The deploy action: the prompts, the application archive, the requests and the report."""

import base64
import inspect
import io
import os
import shutil
import sys
import tempfile
import tracemalloc
import zipfile
from collections import OrderedDict
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from pathlib import Path
from types import CodeType, MappingProxyType, SimpleNamespace
from typing import Any

import pytest
from velnor.cloud.services.actions import stavel
from velnor.cloud.services.actions.base import CloudActionBase
from velnor.cloud.services.actions.stavel import StavelAction
from velnor.errors import VelnorCloudAlreadyDeployedError, VelnorError

CREDENTIALS = b"\x00stored credentials\xff"
DATA = base64.b64encode(CREDENTIALS).decode()
DEPLOY_PROMPT = "Do you want to deploy your app? (y/N): "
REDEPLOY_PROMPT = "Deploy already exists. Do you want to redeploy your app? (y/N): "
IN_PROGRESS = (
    "Deploy is in progress now. After a few minutes, you can check the status of your deploy."
)
SOURCES = {"main.py": b"print('hello')\n", "pkg/__init__.py": b"", "pkg/models.py": b"x = 1\n" * 50}
REQUIREMENTS = b"requests==2.31\n"
USER_ARCHIVE = b"the user's own app.zip"


def answer(domain_url: Any = "", application_uuid: Any = "app-7") -> dict[str, Any]:
    return {"details": {"application_uuid": application_uuid, "domain_url": domain_url}}


class Cloud:
    """A transport that records each request and plays back its answers; an exception is raised."""

    def __init__(self, *answers: Any) -> None:
        self.answers = list(answers) or [answer()]
        self.requests: list[tuple[str, dict[str, Any]]] = []  # copies, as each was sent
        self.payloads: list[dict[str, Any]] = []  # the objects themselves

    def __call__(self, name: str, payload: dict[str, Any]) -> Any:
        self.requests.append((name, dict(payload)))
        self.payloads.append(payload)
        outcome = self.answers.pop(0)
        if isinstance(outcome, BaseException):
            raise outcome
        return outcome


class Deploy(StavelAction):
    """Counts the credentials reads, so a test can tell that none happened."""

    credential_reads = 0

    def _credentials_data(self) -> bytes:
        self.credential_reads += 1
        return super()._credentials_data()


class Text(str):
    pass


def tree(root: Path) -> dict[str, bytes | None]:
    return {
        str(path.relative_to(root)): path.read_bytes() if path.is_file() else None
        for path in sorted(root.rglob("*"))
    }


class Project:
    """The working directory of a deploy, and the folder where temporary directories go."""

    def __init__(self, root: Path, scratch: Path) -> None:
        self.root = root
        self.scratch = scratch
        self.settle()

    def settle(self) -> None:
        self.before = tree(self.root)

    def assert_untouched(self) -> None:
        assert Path.cwd() == self.root
        assert tree(self.root) == self.before
        assert list(self.scratch.iterdir()) == []


@pytest.fixture
def project(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> Project:
    root = tmp_path / "project"
    for name, content in SOURCES.items():
        path = root / "src" / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(content)
    (root / "requirements.txt").write_bytes(REQUIREMENTS)
    (root / "app.zip").write_bytes(USER_ARCHIVE)
    scratch = tmp_path / "scratch"
    scratch.mkdir()
    monkeypatch.chdir(root)
    monkeypatch.setattr(tempfile, "tempdir", str(scratch))
    return Project(root, scratch)


def entries(payload: dict[str, Any]) -> zipfile.ZipFile:
    return zipfile.ZipFile(io.BytesIO(base64.b64decode(payload["zip_archive"], validate=True)))


# -- the first prompt --------------------------------------------------------------------------


@pytest.mark.parametrize("reply", ["y", "Y"])
def test_yes_deploys(project: Project, reply: str) -> None:
    cloud = Cloud()
    action = Deploy(CREDENTIALS, cloud, [reply])
    assert action.action("api", "postgres") is True
    assert action.console.prompts == [DEPLOY_PROMPT]
    assert [name for name, _ in cloud.requests] == ["CreateAppDeploy"]
    assert action.credential_reads == 1
    project.assert_untouched()


@pytest.mark.parametrize("reply", ["", "n", "yes", " y", "y ", None])
def test_anything_else_declines_without_touching_files(
    project: Project, monkeypatch: pytest.MonkeyPatch, reply: str | None
) -> None:
    monkeypatch.setattr(stavel, "tempfile", None)  # any file activity fails
    cloud = Cloud()
    action = Deploy(CREDENTIALS, cloud, [reply])
    assert action.action("api", "postgres") is False
    assert action.console.prompts == [DEPLOY_PROMPT]
    assert (cloud.requests, action.console.lines, action.credential_reads) == ([], [], 0)
    project.assert_untouched()


@pytest.mark.parametrize(
    ("reply", "type_name"), [(5, "int"), (b"y", "bytes"), (Text("y"), "Text"), (["y"], "list")]
)
def test_an_answer_that_is_not_text_is_refused(
    project: Project, reply: object, type_name: str
) -> None:
    cloud = Cloud()
    action = Deploy(CREDENTIALS, cloud, [reply])
    with pytest.raises(TypeError) as raised:
        action.action("api", "postgres")
    assert raised.value.args == (f"Expected unicode, got {type_name}",)
    assert (cloud.requests, action.credential_reads) == ([], 0)
    project.assert_untouched()


@pytest.mark.parametrize(
    ("operation", "prompt"),
    [("want_deploy_input", DEPLOY_PROMPT), ("want_redeploy_input", REDEPLOY_PROMPT)],
)
@pytest.mark.parametrize("reply", ["Y", " no ", None])
def test_prompts_hand_back_the_answer(operation: str, prompt: str, reply: str | None) -> None:
    action = StavelAction(CREDENTIALS, Cloud(), [reply])
    assert getattr(action, operation)() is reply
    assert action.console.prompts == [prompt]


# -- the request -------------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("args", "kwargs", "application_uuid", "application_name"),
    [
        (("api", "postgres"), {}, None, None),
        (("api", "postgres", "u-1", "shop"), {}, "u-1", "shop"),
        (
            (),
            {"application_name": "shop", "lakehouse_type": "postgres", "deploy_type": "api"},
            None,
            "shop",
        ),
        (("api", "postgres", 42), {}, 42, None),
    ],
)
def test_deploy_request_payload(
    project: Project, args: tuple, kwargs: dict, application_uuid: Any, application_name: Any
) -> None:
    cloud = Cloud()
    Deploy(CREDENTIALS, cloud, ["y"]).action(*args, **kwargs)
    [(name, payload)] = cloud.requests
    assert name == "CreateAppDeploy"
    assert list(payload.items()) == [
        ("data", DATA),
        ("zip_archive", payload["zip_archive"]),
        ("deploy_type", "api"),
        ("lakehouse_type", "postgres"),
        ("application_uuid", application_uuid),
        ("application_name", application_name),
    ]
    project.assert_untouched()


def test_archive_holds_the_sources_and_requirements_under_app(project: Project) -> None:
    (project.root / "src" / "empty").mkdir()
    (project.root / "notes.txt").write_text("not deployed")
    project.settle()
    cloud = Cloud()
    Deploy(CREDENTIALS, cloud, ["y"]).action("api", "postgres")
    archive = entries(cloud.requests[0][1])
    infos = archive.infolist()
    assert sorted(info.filename for info in infos if info.is_dir()) == [
        "app/",
        "app/src/",
        "app/src/empty/",
        "app/src/pkg/",
    ]
    assert {info.filename: archive.read(info) for info in infos if not info.is_dir()} == {
        "app/requirements.txt": REQUIREMENTS,
        **{f"app/src/{name}": content for name, content in SOURCES.items()},
    }
    assert {info.compress_type for info in infos if not info.is_dir()} == {zipfile.ZIP_DEFLATED}
    project.assert_untouched()


def test_archive_is_held_at_most_as_bytes_and_base64_at_once(project: Project) -> None:
    size = 3 * 2**20
    (project.root / "src" / "blob.bin").write_bytes(os.urandom(size))
    project.settle()
    action = Deploy(CREDENTIALS, Cloud(), ["y"])
    tracemalloc.start()
    try:
        start = tracemalloc.get_traced_memory()[0]
        action.action("api", "postgres")
        peak = tracemalloc.get_traced_memory()[1] - start
    finally:
        tracemalloc.stop()
    # Encoding takes three times the size for a moment (the input, and twice it while the Base64
    # is written); the Base64 bytes and their text take 8/3. Keeping the raw bytes until the text
    # exists would take 11/3.
    assert peak < 3.3 * size


def test_archive_is_read_with_the_interpreters_own_open(
    project: Project, monkeypatch: pytest.MonkeyPatch
) -> None:
    def refuse(*args: object) -> None:
        raise AssertionError("the module's namespace is not where open comes from")

    monkeypatch.setattr(stavel, "open", refuse, raising=False)
    assert Deploy(CREDENTIALS, Cloud(), ["y"]).action("api", "postgres") is True


@contextmanager
def following(
    set_follower: Callable[[Any], object], seen: Callable[[CodeType], None]
) -> Iterator[None]:
    """sys.settrace or sys.setprofile with a function that passes each Python call's code to
    `seen`."""

    def follower(frame: Any, event: str, arg: Any) -> None:
        if event == "call":
            seen(frame.f_code)

    set_follower(follower)
    try:
        yield
    finally:
        set_follower(None)


@pytest.mark.parametrize("follower", ["tracer", "profiler", "monitoring tool"])
def test_a_traced_deploy_sends_what_an_untraced_one_sends(
    project: Project, monkeypatch: pytest.MonkeyPatch, request: pytest.FixtureRequest, follower: str
) -> None:
    # A traced thread takes the generic route (the tracer sees the encoder called), and still
    # opens the archive with the interpreter's own open.
    monkeypatch.setattr(stavel, "open", None, raising=False)
    untraced = Cloud()
    Deploy(CREDENTIALS, untraced, ["y"]).action("api", "postgres")
    traced, called = Cloud(), set()

    def seen(code: CodeType) -> None:
        if code.co_filename == base64.__file__:
            called.add(code.co_name)

    if follower == "monitoring tool":
        monitor = request.getfixturevalue("monitor")
        follow = monitor({sys.monitoring.events.PY_START: lambda code, offset: seen(code)})
    else:
        follow = following(sys.settrace if follower == "tracer" else sys.setprofile, seen)
    with follow:
        result = Deploy(CREDENTIALS, traced, ["y"]).action("api", "postgres")
    assert result is True
    assert "b64encode" in called
    [(name, payload)] = traced.requests
    assert name == untraced.requests[0][0]
    assert {key: value for key, value in payload.items() if key != "zip_archive"} == {
        key: value for key, value in untraced.requests[0][1].items() if key != "zip_archive"
    }
    archive, expected = entries(payload), entries(untraced.requests[0][1])
    assert {i.filename: archive.read(i) for i in archive.infolist()} == {
        i.filename: expected.read(i) for i in expected.infolist()
    }
    project.assert_untouched()


class Scratch:
    """A TemporaryDirectory that records how it was left, and may swallow the failure."""

    made: list["Scratch"] = []

    def __init__(self, swallow: bool = False) -> None:
        self.inner = tempfile.TemporaryDirectory()
        self.swallow = swallow
        self.exits: list[tuple] = []
        Scratch.made.append(self)

    def __enter__(self) -> str:
        return self.inner.__enter__()

    def __exit__(self, *exc_info: object) -> bool:
        self.exits.append(exc_info)
        self.inner.__exit__(*exc_info)
        return self.swallow


@pytest.mark.parametrize(
    ("missing", "swallow", "raised"),
    [
        (None, False, None),
        ("requirements.txt", False, FileNotFoundError),
        ("requirements.txt", True, UnboundLocalError),
    ],
)
def test_temporary_directory_is_left_as_a_with_statement_leaves_it(
    project: Project,
    monkeypatch: pytest.MonkeyPatch,
    missing: str | None,
    swallow: bool,
    raised: type[BaseException] | None,
) -> None:
    Scratch.made = []
    monkeypatch.setattr(
        stavel, "tempfile", SimpleNamespace(TemporaryDirectory=lambda: Scratch(swallow))
    )
    if missing:
        (project.root / missing).unlink()
        project.settle()
    cloud = Cloud()
    action = Deploy(CREDENTIALS, cloud, ["y"])
    if raised is None:
        action.action("api", "postgres")
        assert Scratch.made[0].exits == [(None, None, None)]
    else:
        with pytest.raises(raised):
            action.action("api", "postgres")
        [(exc_type, exc, traceback)] = Scratch.made[0].exits
        assert exc_type is FileNotFoundError and isinstance(exc, FileNotFoundError)
        assert traceback is not None
        assert cloud.requests == []
    project.assert_untouched()


@pytest.mark.parametrize("missing", ["src", "requirements.txt"])
def test_missing_sources_stop_before_anything_is_sent(project: Project, missing: str) -> None:
    path = project.root / missing
    shutil.rmtree(path) if path.is_dir() else path.unlink()
    project.settle()
    cloud = Cloud()
    action = Deploy(CREDENTIALS, cloud, ["y"])
    with pytest.raises(FileNotFoundError):
        action.action("api", "postgres")
    assert (cloud.requests, action.credential_reads, action.console.lines) == ([], 0, [])
    project.assert_untouched()


@pytest.mark.parametrize("stage", ["copytree", "copy", "make_archive", "credentials", "request"])
def test_failures_pass_through_unchanged(
    project: Project, monkeypatch: pytest.MonkeyPatch, stage: str
) -> None:
    failure = OSError("disk on fire")

    def fail(*args: object, **kwargs: object) -> None:
        raise failure

    cloud = Cloud(failure if stage == "request" else answer())
    action = Deploy(CREDENTIALS, cloud, ["y"])
    if stage == "credentials":
        monkeypatch.setattr(action, "_credentials_data", fail)
    elif stage != "request":
        monkeypatch.setattr(shutil, stage, fail)
    with pytest.raises(OSError) as raised:
        action.action("api", "postgres")
    assert raised.value is failure
    assert len(cloud.requests) == (stage == "request")
    assert action.console.lines == []
    project.assert_untouched()


# -- an existing deployment --------------------------------------------------------------------


class Redeployable(VelnorCloudAlreadyDeployedError):
    pass


@pytest.mark.parametrize("error", [VelnorCloudAlreadyDeployedError("deployed"), Redeployable()])
def test_confirmed_redeploy_resends_the_payload_marked_as_redeploy(
    project: Project, error: Exception
) -> None:
    cloud = Cloud(error, answer("https://shop.example/"))
    action = Deploy(CREDENTIALS, cloud, ["y", "y"])
    assert action.action("api", "postgres", "u-1") is True
    assert action.console.prompts == [DEPLOY_PROMPT, REDEPLOY_PROMPT]
    [(first_name, first), (second_name, second)] = cloud.requests
    assert first_name == second_name == "CreateAppDeploy"
    assert list(second.items()) == [*first.items(), ("redeploy", True)]
    assert cloud.payloads[1] is cloud.payloads[0]
    assert action.credential_reads == 1
    assert action.console.lines == [IN_PROGRESS, "Your API domain: https://shop.example/"]
    project.assert_untouched()


@pytest.mark.parametrize("reply", ["Y", "yes", "", None])
def test_declined_redeploy_returns_false_after_one_request(
    project: Project, reply: str | None
) -> None:
    cloud = Cloud(VelnorCloudAlreadyDeployedError("deployed"))
    action = Deploy(CREDENTIALS, cloud, ["y", reply])
    assert action.action("api", "postgres") is False
    assert action.console.prompts == [DEPLOY_PROMPT, REDEPLOY_PROMPT]
    assert (len(cloud.requests), action.console.lines) == (1, [])
    project.assert_untouched()


@pytest.mark.parametrize("error", [VelnorError("other"), RuntimeError("down")])
def test_other_request_errors_are_not_handled(project: Project, error: Exception) -> None:
    action = Deploy(CREDENTIALS, Cloud(error), ["y", "y"])
    with pytest.raises(type(error)) as raised:
        action.action("api", "postgres")
    assert raised.value is error
    assert action.console.prompts == [DEPLOY_PROMPT]


def test_handled_error_is_looked_up_at_each_call(
    project: Project, monkeypatch: pytest.MonkeyPatch
) -> None:
    monkeypatch.setattr(stavel, "VelnorCloudAlreadyDeployedError", LookupError)
    action = Deploy(CREDENTIALS, Cloud(KeyError("deployed")), ["y", "n"])
    assert action.action("api", "postgres") is False
    deployed = VelnorCloudAlreadyDeployedError("deployed")
    with pytest.raises(VelnorCloudAlreadyDeployedError):
        Deploy(CREDENTIALS, Cloud(deployed), ["y", "y"]).action("api", "postgres")


@pytest.mark.parametrize("failing", ["prompt", "request"])
def test_failures_while_redeploying_carry_the_handled_error(project: Project, failing: str) -> None:
    deployed = VelnorCloudAlreadyDeployedError("deployed")
    failure = RuntimeError("down")
    cloud = Cloud(deployed, failure)
    action = Deploy(CREDENTIALS, cloud, ["y", 5 if failing == "prompt" else "y"])
    with pytest.raises((TypeError, RuntimeError)) as raised:
        action.action("api", "postgres")
    assert raised.value.__context__ is deployed
    assert len(cloud.requests) == (2 if failing == "request" else 1)
    project.assert_untouched()


def test_operations_are_looked_up_on_the_instance(project: Project) -> None:
    seen = []

    class Scripted(StavelAction):
        def want_deploy_input(self) -> str:
            return "Y"

        def want_redeploy_input(self) -> str:
            return "y"

        def _redeploy(self, deploy_data: dict[str, Any]) -> str:
            seen.append(deploy_data)
            return "redeployed"

    cloud = Cloud(VelnorCloudAlreadyDeployedError())
    assert Scripted(CREDENTIALS, cloud, []).action("api", "postgres") == "redeployed"
    assert seen == [cloud.payloads[0]] and seen[0] is cloud.payloads[0]


def test_redeploy_marks_the_given_dict_and_reports() -> None:
    cloud = Cloud()
    action = StavelAction(CREDENTIALS, cloud, [])
    deploy_data = {"data": DATA}
    assert action._redeploy(deploy_data) is True
    assert deploy_data == {"data": DATA, "redeploy": True}
    assert cloud.payloads == [deploy_data] and cloud.payloads[0] is deploy_data
    assert action.console.lines == [
        IN_PROGRESS,
        "Your API domain: https://client-app-7.dev.velnor.cloud/",
    ]


# -- the report --------------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("domain_url", "application_uuid", "shown"),
    [
        ("https://shop.example/", "app-7", "https://shop.example/"),
        (7, "app-7", "7"),
        ("", "app-7", "https://client-app-7.dev.velnor.cloud/"),
        (None, "app-7", "https://client-app-7.dev.velnor.cloud/"),
        (None, 42, "https://client-42.dev.velnor.cloud/"),
    ],
)
def test_report_names_the_api_domain(
    project: Project, domain_url: Any, application_uuid: Any, shown: str
) -> None:
    action = Deploy(CREDENTIALS, Cloud(answer(domain_url, application_uuid)), ["y"])
    action.action("api", "postgres", "the-callers-uuid")
    assert action.console.lines == [IN_PROGRESS, f"Your API domain: {shown}"]


def test_built_domain_reads_the_subdomain_at_each_call(
    project: Project, monkeypatch: pytest.MonkeyPatch
) -> None:
    monkeypatch.setattr(stavel, "VELNOR_ENV_SUBDOMAIN", 3)
    action = Deploy(CREDENTIALS, Cloud(), ["y"])
    action.action("api", "postgres")
    assert action.console.lines[1] == "Your API domain: https://client-app-7.3.velnor.cloud/"


def test_details_mapping_becomes_keywords(project: Project) -> None:
    details = MappingProxyType({"application_uuid": "m-1", "status": "queued"})
    action = Deploy(CREDENTIALS, Cloud({"details": details}), ["y"])
    assert action.action("api", "postgres") is True
    assert action.console.lines[1] == "Your API domain: https://client-m-1.dev.velnor.cloud/"


@pytest.mark.parametrize(
    ("response", "error", "args"),
    [
        ({"details": None}, TypeError, ("argument after ** must be a mapping, not NoneType",)),
        ({"status": "queued"}, KeyError, ("details",)),
    ],
)
def test_unusable_answers_fail_after_the_request(
    project: Project, response: dict, error: type[Exception], args: tuple
) -> None:
    cloud = Cloud(response)
    action = Deploy(CREDENTIALS, cloud, ["y"])
    with pytest.raises(error) as raised:
        action.action("api", "postgres")
    assert raised.value.args == args
    assert (len(cloud.requests), action.console.lines) == (1, [])
    project.assert_untouched()


# -- the interface -----------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("call", "message"),
    [
        (lambda a: a.want_deploy_input(1), "want_deploy_input() takes exactly 1 positional argument (2 given)"),
        (lambda a: StavelAction.want_deploy_input(), "want_deploy_input() takes exactly 1 positional argument (0 given)"),
        (lambda a: a.want_redeploy_input(prompt="?"), "want_redeploy_input() got an unexpected keyword argument 'prompt'"),
        (lambda a: a.action(), "action() takes at least 3 positional arguments (1 given)"),
        (lambda a: a.action("api", application_name="shop"), "action() takes at least 3 positional arguments (2 given)"),
        (lambda a: a.action("api", "pg", "u", "n", "x"), "action() takes at most 5 positional arguments (6 given)"),
        (lambda a: a.action("api", "pg", deploy_type="api"), "action() got multiple values for keyword argument 'deploy_type'"),
        (lambda a: a.action("api", "pg", app_name="shop"), "action() got an unexpected keyword argument 'app_name'"),
        (lambda a: a.action(None, "pg"), "Argument 'deploy_type' has incorrect type (expected str, got NoneType)"),
        (lambda a: a.action("api", Text("pg")), "Argument 'lakehouse_type' has incorrect type (expected str, got Text)"),
        (lambda a: a.action(1, 2), "Argument 'deploy_type' has incorrect type (expected str, got int)"),
        (lambda a: a._redeploy(), "_redeploy() takes exactly 2 positional arguments (1 given)"),
        (lambda a: a._redeploy([]), "Argument 'deploy_data' has incorrect type (expected dict, got list)"),
        (lambda a: a._redeploy(OrderedDict()), "Argument 'deploy_data' has incorrect type (expected dict, got collections.OrderedDict)"),
        (lambda a: a._redeploy(None), "Argument 'deploy_data' has incorrect type (expected dict, got NoneType)"),
    ],
)  # fmt: skip
def test_binding_failures_come_before_anything_else(project: Project, call, message: str) -> None:
    cloud = Cloud()
    action = Deploy(CREDENTIALS, cloud, ["y"])
    with pytest.raises(TypeError) as raised:
        call(action)
    assert raised.value.args == (message,)
    assert (action.console.prompts, cloud.requests, action.credential_reads) == ([], [], 0)
    project.assert_untouched()


@pytest.mark.parametrize(
    ("operation", "signature"),
    [
        ("want_deploy_input", "(self) -> 'str'"),
        ("want_redeploy_input", "(self) -> 'str'"),
        ("action", "(self, deploy_type: 'str', lakehouse_type: 'str', application_uuid: 'str | None' = None, application_name: 'str | None' = None) -> 'bool'"),
        ("_redeploy", "(self, deploy_data: 'dict[str, Any]') -> 'bool'"),
    ],
)  # fmt: skip
def test_operations_declare_their_types(operation: str, signature: str) -> None:
    function = vars(StavelAction)[operation]
    declared = inspect.signature(function)
    assert str(declared) == signature
    assert function.__annotations__ == {
        **{
            name: p.annotation for name, p in declared.parameters.items() if p.annotation != p.empty
        },
        "return": declared.return_annotation,
    }


def test_module_binds_its_names_in_order() -> None:
    assert [name for name in vars(stavel) if not name.startswith("__")] == [
        "base64",
        "shutil",
        "tempfile",
        "Path",
        "Any",
        "VELNOR_ENV_SUBDOMAIN",
        "DeployResponse",
        "CloudActionBase",
        "VelnorCloudAlreadyDeployedError",
        "StavelAction",
    ]
    assert StavelAction.__bases__ == (CloudActionBase,)
    assert [name for name in vars(StavelAction) if not name.startswith("__")] == [
        "want_deploy_input",
        "want_redeploy_input",
        "action",
        "_redeploy",
    ]
