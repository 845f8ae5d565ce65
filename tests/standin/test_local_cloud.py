"""The local cloud and the action base that the cloud-action modules run against."""

import base64
import io
import shutil
import zipfile
from pathlib import Path
from typing import Any

import pytest
from velnor.cloud.local import (
    CredentialsRefusedError,
    InvalidArchiveError,
    LocalCloud,
    UnknownResourceError,
)
from velnor.cloud.models.base import DeployResponse
from velnor.cloud.services.actions.base import CloudActionBase, ScriptedConsole
from velnor.errors import VelnorCloudAlreadyDeployedError

CREDENTIALS = b"demo-user:not-a-real-key"


def b64(data: bytes) -> str:
    return base64.b64encode(data).decode()


def app_archive(
    tmp_path: Path, requirements: str = "requests>=2\n", module: str = "x = 1\n"
) -> str:
    """An archive shaped as the deploy action builds it."""
    staging = tmp_path / "staging"
    shutil.rmtree(staging, ignore_errors=True)
    (staging / "app" / "src").mkdir(parents=True)
    (staging / "app" / "src" / "main.py").write_text(module)
    (staging / "app" / "requirements.txt").write_text(requirements)
    zip_path = shutil.make_archive(str(tmp_path / "app"), "zip", root_dir=staging)
    return b64(Path(zip_path).read_bytes())


def raw_archive(entries: dict[str, str]) -> str:
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as archive:
        for name, text in entries.items():
            archive.writestr(name, text)
    return b64(buffer.getvalue())


def deploy_payload(archive: str, **extra: Any) -> dict[str, Any]:
    return {
        "data": b64(CREDENTIALS),
        "zip_archive": archive,
        "deploy_type": "serverless",
        "lakehouse_type": "shared",
        "application_uuid": None,
        "application_name": "shop",
        **extra,
    }


@pytest.fixture
def cloud(tmp_path: Path) -> LocalCloud:
    return LocalCloud(tmp_path / "cloud", CREDENTIALS)


@pytest.fixture
def deployed(cloud: LocalCloud, tmp_path: Path) -> dict[str, Any]:
    return cloud.execute("CreateAppDeploy", deploy_payload(app_archive(tmp_path)))["details"]


def request(cloud: LocalCloud, name: str, **keys: Any) -> dict[str, Any]:
    return cloud.execute(name, {"data": b64(CREDENTIALS), **keys})["details"]


@pytest.mark.parametrize("lookup", ["application_uuid", "application_name"])
def test_deploy_refuses_second_deploy_until_redeploy(
    cloud: LocalCloud, deployed: dict[str, Any], tmp_path: Path, lookup: str
) -> None:
    app_uuid = deployed["application_uuid"]
    response = DeployResponse(**deployed)
    assert (response.application_uuid, response.domain_url) == (app_uuid, "")
    assert (cloud.applications()[app_uuid].folder / "src" / "main.py").read_text() == "x = 1\n"

    key = {"application_uuid": app_uuid, "application_name": None}
    if lookup == "application_name":
        key = {"application_uuid": None, "application_name": "shop"}
    again = deploy_payload(app_archive(tmp_path, module="x = 2\n"), **key)
    with pytest.raises(VelnorCloudAlreadyDeployedError):
        cloud.execute("CreateAppDeploy", again)
    request(cloud, "CreateSecret", secret_name="TOKEN", secret_value="t0k3n", **key)

    redeployed = cloud.execute("CreateAppDeploy", {**again, "redeploy": True})["details"]
    assert redeployed["application_uuid"] == app_uuid
    assert redeployed["deployment_id"] != deployed["deployment_id"]
    # A fresh instance on the same folder sees the redeployed sources, and the secrets survive.
    app = LocalCloud(cloud.folder, CREDENTIALS).applications()[app_uuid]
    assert (app.folder / "src" / "main.py").read_text() == "x = 2\n"
    assert app.secrets["TOKEN"].reveal() == "t0k3n"
    assert len(list((cloud.folder / "apps").iterdir())) == 1


def test_domain_url_is_the_configured_one(tmp_path: Path) -> None:
    cloud = LocalCloud(tmp_path / "cloud", CREDENTIALS, domain_url="https://shop.example.test/")
    details = cloud.execute("CreateAppDeploy", deploy_payload(app_archive(tmp_path)))["details"]
    assert DeployResponse(**details).domain_url == "https://shop.example.test/"


COMPLETE = {"app/requirements.txt": "", "app/src/main.py": ""}


@pytest.mark.parametrize(
    "entries",
    [
        pytest.param({**COMPLETE, "app/../escaped.txt": "x"}, id="dotdot"),
        pytest.param({**COMPLETE, "app/src/../../escaped.txt": "x"}, id="nested-dotdot"),
        pytest.param({**COMPLETE, "../escaped.txt": "x"}, id="leading-dotdot"),
        pytest.param({**COMPLETE, "app/src\\..\\..\\escaped.txt": "x"}, id="backslash-dotdot"),
        pytest.param({**COMPLETE, "/app/escaped.txt": "x"}, id="absolute"),
        pytest.param({**COMPLETE, "C:/escaped.txt": "x"}, id="drive"),
        pytest.param({**COMPLETE, "elsewhere/escaped.txt": "x"}, id="outside-app"),
        pytest.param({"app/src/main.py": ""}, id="no-requirements"),
        pytest.param({"app/requirements.txt": ""}, id="no-src"),
    ],
)
def test_bad_archive_is_refused_before_anything_is_written(
    cloud: LocalCloud, tmp_path: Path, entries: dict[str, str]
) -> None:
    with pytest.raises(InvalidArchiveError):
        cloud.execute("CreateAppDeploy", deploy_payload(raw_archive(entries)))
    assert list(tmp_path.rglob("escaped.txt")) == []
    assert not (cloud.folder / "apps").exists()
    assert cloud.applications() == {}


def test_archive_that_is_not_a_zip_is_refused(cloud: LocalCloud) -> None:
    with pytest.raises(InvalidArchiveError):
        cloud.execute("CreateAppDeploy", deploy_payload(b64(b"not a zip")))


@pytest.mark.parametrize(
    "data",
    [b64(b"someone-else"), b64(CREDENTIALS)[:-2], "***", "", None, CREDENTIALS],
    ids=["other", "truncated", "not-base64", "empty", "none", "raw-bytes"],
)
def test_unknown_credentials_are_refused(
    cloud: LocalCloud, deployed: dict[str, Any], tmp_path: Path, data: Any
) -> None:
    payload = deploy_payload(app_archive(tmp_path), data=data, application_name="other")
    with pytest.raises(CredentialsRefusedError) as refused:
        cloud.execute("CreateAppDeploy", payload)
    assert "demo-user" not in str(refused.value)
    assert list(cloud.applications()) == [deployed["application_uuid"]]


def test_secrets_are_stored_masked_and_deleted(cloud: LocalCloud, deployed: dict[str, Any]) -> None:
    key = {"application_uuid": deployed["application_uuid"], "application_name": None}
    answer = request(
        cloud, "CreateSecret", secret_name="DB_PASSWORD", secret_value="hunter2", **key
    )
    assert "hunter2" not in repr(answer)
    app = cloud.applications()[deployed["application_uuid"]]
    assert app.secrets["DB_PASSWORD"].reveal() == "hunter2"
    assert "hunter2" not in repr(app) and "hunter2" not in str(app.secrets["DB_PASSWORD"])

    request(cloud, "Vintor", secret_name="DB_PASSWORD", **key)
    assert cloud.applications()[deployed["application_uuid"]].secrets == {}
    with pytest.raises(UnknownResourceError):
        request(cloud, "Vintor", secret_name="DB_PASSWORD", **key)


def test_remove_dependency_edits_the_deployed_requirements(
    cloud: LocalCloud, tmp_path: Path
) -> None:
    requirements = "# pinned\nRequests[socks]>=2.0\nfoo_bar==1\nrequests-mock\n-r extra.txt\n"
    archive = app_archive(tmp_path, requirements=requirements)
    details = cloud.execute("CreateAppDeploy", deploy_payload(archive))["details"]
    key = {"application_uuid": None, "application_name": "shop"}
    request(cloud, "RemoveApplicationDependency", dependency_name="requests", **key)
    request(cloud, "RemoveApplicationDependency", dependency_name="Foo.Bar", **key)
    folder = cloud.applications()[details["application_uuid"]].folder
    assert (folder / "requirements.txt").read_text() == "# pinned\nrequests-mock\n-r extra.txt\n"
    with pytest.raises(UnknownResourceError):
        request(cloud, "RemoveApplicationDependency", dependency_name="requests", **key)


def test_expose_records_the_address(cloud: LocalCloud, deployed: dict[str, Any]) -> None:
    key = {"application_uuid": deployed["application_uuid"], "application_name": None}
    details = request(cloud, "ExposeApplicationDB", ip_address="203.0.113.7", **key)
    assert details["ip_address"] == "203.0.113.7"
    assert cloud.applications()[deployed["application_uuid"]].exposed_ips == ("203.0.113.7",)


@pytest.mark.parametrize(
    ("name", "keys"),
    [
        ("ExposeApplicationDB", {"ip_address": "203.0.113.7"}),
        ("CreateSecret", {"secret_name": "S", "secret_value": "v"}),
        ("Vintor", {"secret_name": "S"}),
        ("RemoveApplicationDependency", {"dependency_name": "requests"}),
    ],
)
@pytest.mark.parametrize(
    "application",
    [
        {"application_uuid": "no-such-uuid", "application_name": "shop"},
        {"application_uuid": None, "application_name": "no-such-app"},
    ],
    ids=["by-uuid", "by-name"],
)
def test_unknown_application_fails(
    cloud: LocalCloud, deployed: dict[str, Any], name: str, keys: dict[str, str], application: dict
) -> None:
    with pytest.raises(UnknownResourceError):
        request(cloud, name, **keys, **application)


def test_unknown_request_fails(cloud: LocalCloud) -> None:
    with pytest.raises(UnknownResourceError):
        request(cloud, "CreateAppDeployment")


def test_destroy_removes_the_deployment(
    cloud: LocalCloud, deployed: dict[str, Any], tmp_path: Path
) -> None:
    folder = cloud.applications()[deployed["application_uuid"]].folder
    request(cloud, "DestroyAppDeploy", deployment_id=deployed["deployment_id"])
    assert cloud.applications() == {} and not folder.exists()
    with pytest.raises(UnknownResourceError):
        request(cloud, "DestroyAppDeploy", deployment_id=deployed["deployment_id"])
    # Gone means a plain deploy of the same name is accepted again.
    cloud.execute("CreateAppDeploy", deploy_payload(app_archive(tmp_path)))


def test_base_reaches_a_local_cloud_in_its_folder(tmp_path: Path) -> None:
    base = CloudActionBase(CREDENTIALS, console=["y"], cloud_folder=tmp_path / "cloud")
    payload = deploy_payload(app_archive(tmp_path))
    payload["data"] = b64(base._credentials_data())
    details = base.execute_transaction("CreateAppDeploy", payload)["details"]
    assert list(LocalCloud(tmp_path / "cloud", CREDENTIALS).applications()) == [
        details["application_uuid"]
    ]
    assert "demo-user" not in repr(base)

    assert (base._input("Go? (y/N): "), base._input("Again? (y/N): ")) == ("y", None)
    base._print("done")
    assert isinstance(base.console, ScriptedConsole)
    assert (base.console.prompts, base.console.lines) == (
        ["Go? (y/N): ", "Again? (y/N): "],
        ["done"],
    )
