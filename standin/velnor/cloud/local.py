"""A cloud that runs in the calling process and keeps its state in a local folder.

The folder holds ``state.json`` (applications, deployments, secrets, database exposures) and
``apps/<folder>/`` with each deployed application's unpacked sources. Every request reads the
state afresh and writes it back on success, so separate instances and processes sharing a folder
see one cloud.
"""

import base64
import binascii
import hmac
import ipaddress
import json
import os
import re
import shutil
import tempfile
import uuid
import zipfile
import zlib
from collections.abc import Callable, Mapping
from dataclasses import dataclass
from io import BytesIO
from pathlib import Path
from typing import Any

from velnor.errors import VelnorCloudAlreadyDeployedError

State = dict[str, Any]
Details = dict[str, Any]


class LocalCloudError(Exception):
    """A request the local cloud refuses."""


class CredentialsRefusedError(LocalCloudError, PermissionError):
    pass


class UnknownResourceError(LocalCloudError, LookupError):
    """No such application, deployment, secret, dependency or request."""


class InvalidRequestError(LocalCloudError, ValueError):
    pass


class InvalidArchiveError(InvalidRequestError):
    pass


class SecretValue:
    """A stored secret; only `reveal()` gives the value, so it cannot leak through repr or str."""

    __slots__ = ("_value",)

    def __init__(self, value: str) -> None:
        self._value = value

    def reveal(self) -> str:
        return self._value

    def __repr__(self) -> str:
        return "SecretValue('********')"

    __str__ = __repr__


@dataclass(frozen=True)
class DeployedApplication:
    application_uuid: str
    application_name: str | None
    deploy_type: str
    lakehouse_type: str
    deployment_id: str
    folder: Path
    secrets: dict[str, SecretValue]
    exposed_ips: tuple[str, ...]


_DRIVE = re.compile(r"^[A-Za-z]:")
_REQUIREMENT_NAME = re.compile(r"\s*([A-Za-z0-9][A-Za-z0-9._-]*)")


class LocalCloud:
    def __init__(
        self, folder: str | os.PathLike[str], credentials: bytes, domain_url: str = ""
    ) -> None:
        if not isinstance(credentials, (bytes, bytearray)) or not credentials:
            # Empty credentials would let an empty "data" entry through.
            raise ValueError("the local cloud needs non-empty credentials bytes")
        self.folder = Path(folder)
        self.domain_url = domain_url
        self._credentials = bytes(credentials)
        self._handlers: dict[str, Callable[[State, Mapping[str, Any]], Details]] = {
            "CreateAppDeploy": self._create_app_deploy,
            "ExposeApplicationDB": self._expose_application_db,
            "CreateSecret": self._create_secret,
            "Vintor": self._delete_secret,
            "RemoveApplicationDependency": self._remove_application_dependency,
            "DestroyAppDeploy": self._destroy_app_deploy,
        }

    def __repr__(self) -> str:
        return f"LocalCloud(folder={str(self.folder)!r}, domain_url={self.domain_url!r})"

    def execute(self, name: str, payload: Mapping[str, Any]) -> dict[str, Any]:
        """Serve one named request; the answer is ``{"details": {...}}``."""
        if not isinstance(payload, Mapping):
            raise InvalidRequestError(f"payload must be a mapping, not {type(payload).__name__}")
        # Authenticate before anything else so that refused callers learn nothing.
        self._authenticate(payload.get("data"))
        handler = self._handlers.get(name)
        if handler is None:
            raise UnknownResourceError(f"unknown request {name!r}")
        state = self._load()
        details = handler(state, payload)
        self._save(state)
        return {"details": details}

    def applications(self) -> dict[str, DeployedApplication]:
        """The deployed applications by uuid, for inspection."""
        return {
            app_uuid: DeployedApplication(
                application_uuid=app_uuid,
                application_name=app["application_name"],
                deploy_type=app["deploy_type"],
                lakehouse_type=app["lakehouse_type"],
                deployment_id=app["deployment_id"],
                folder=self._apps_dir / app["folder"],
                secrets={name: SecretValue(value) for name, value in app["secrets"].items()},
                exposed_ips=tuple(app["exposed_ips"]),
            )
            for app_uuid, app in self._load()["applications"].items()
        }

    # -- requests ---------------------------------------------------------------------------

    def _create_app_deploy(self, state: State, payload: Mapping[str, Any]) -> Details:
        archive, members = _open_archive(payload.get("zip_archive"))
        deploy_type = _text(payload, "deploy_type")
        lakehouse_type = _text(payload, "lakehouse_type")
        app_uuid = _optional_text(payload, "application_uuid")
        app_name = _optional_text(payload, "application_name")
        redeploy = payload.get("redeploy") is True
        apps = state["applications"]
        found = _find_application(apps, app_uuid, app_name)
        if found is not None and not redeploy:
            raise VelnorCloudAlreadyDeployedError(f"application {found} is already deployed")
        target_uuid = found or app_uuid or str(uuid.uuid4())
        previous = apps.get(target_uuid)
        # Folder names are ours, never taken from the request.
        folder = self._unpack(archive, members)
        if previous is not None:
            shutil.rmtree(self._apps_dir / previous["folder"], ignore_errors=True)
        app = previous or {"application_name": None, "secrets": {}, "exposed_ips": []}
        app.update(
            application_name=app_name if app_name is not None else app["application_name"],
            deploy_type=deploy_type,
            lakehouse_type=lakehouse_type,
            deployment_id=uuid.uuid4().hex,
            folder=folder,
        )
        apps[target_uuid] = app
        return {
            "application_uuid": target_uuid,
            "application_name": app["application_name"],
            "deployment_id": app["deployment_id"],
            "domain_url": self.domain_url,
            "deploy_type": deploy_type,
            "lakehouse_type": lakehouse_type,
            "redeploy": redeploy,
            "status": "in_progress",
        }

    def _expose_application_db(self, state: State, payload: Mapping[str, Any]) -> Details:
        app_uuid, app = _require_application(state, payload)
        raw_ip = _text(payload, "ip_address")
        try:
            ip = str(ipaddress.ip_address(raw_ip))
        except ValueError:
            raise InvalidRequestError(f"not an IP address: {raw_ip!r}") from None
        if ip not in app["exposed_ips"]:
            app["exposed_ips"].append(ip)
        return {
            "application_uuid": app_uuid,
            "application_name": app["application_name"],
            "ip_address": ip,
            "exposed_ips": list(app["exposed_ips"]),
        }

    def _create_secret(self, state: State, payload: Mapping[str, Any]) -> Details:
        name = _text(payload, "secret_name")
        value = _text(payload, "secret_value", allow_empty=True)
        app_uuid, app = _require_application(state, payload)
        app["secrets"][name] = value
        return {"application_uuid": app_uuid, "secret_name": name}

    def _delete_secret(self, state: State, payload: Mapping[str, Any]) -> Details:
        name = _text(payload, "secret_name")
        app_uuid, app = _require_application(state, payload)
        if app["secrets"].pop(name, None) is None:
            raise UnknownResourceError(f"application {app_uuid} has no secret {name!r}")
        return {"application_uuid": app_uuid, "secret_name": name}

    def _remove_application_dependency(self, state: State, payload: Mapping[str, Any]) -> Details:
        dependency = _text(payload, "dependency_name")
        app_uuid, app = _require_application(state, payload)
        requirements = self._apps_dir / app["folder"] / "requirements.txt"
        lines = requirements.read_text(encoding="utf-8").splitlines(keepends=True)
        wanted = _canonical_name(dependency)
        kept = [line for line in lines if _requirement_name(line) != wanted]
        if len(kept) == len(lines):
            raise UnknownResourceError(f"application {app_uuid} does not depend on {dependency!r}")
        requirements.write_text("".join(kept), encoding="utf-8")
        return {"application_uuid": app_uuid, "dependency_name": dependency}

    def _destroy_app_deploy(self, state: State, payload: Mapping[str, Any]) -> Details:
        deployment_id = _text(payload, "deployment_id")
        apps = state["applications"]
        app_uuid = next(
            (key for key, app in apps.items() if app["deployment_id"] == deployment_id), None
        )
        if app_uuid is None:
            raise UnknownResourceError(f"unknown deployment {deployment_id!r}")
        app = apps.pop(app_uuid)
        shutil.rmtree(self._apps_dir / app["folder"], ignore_errors=True)
        return {"deployment_id": deployment_id, "application_uuid": app_uuid, "status": "destroyed"}

    # -- storage ----------------------------------------------------------------------------

    @property
    def _apps_dir(self) -> Path:
        return self.folder / "apps"

    @property
    def _state_file(self) -> Path:
        return self.folder / "state.json"

    def _authenticate(self, data: object) -> None:
        if not isinstance(data, str):
            raise CredentialsRefusedError("the request carries no credentials")
        try:
            given = base64.b64decode(data, validate=True)
        except (binascii.Error, ValueError):
            raise CredentialsRefusedError("the request's credentials are not Base64") from None
        if not hmac.compare_digest(given, self._credentials):
            raise CredentialsRefusedError("unknown credentials")

    def _load(self) -> State:
        try:
            text = self._state_file.read_text(encoding="utf-8")
        except FileNotFoundError:
            return {"applications": {}}
        return json.loads(text)

    def _save(self, state: State) -> None:
        # The state holds secret values: keep it private to the owner, and replace it whole so
        # that a crash never leaves half a file.
        self.folder.mkdir(mode=0o700, parents=True, exist_ok=True)
        fd, tmp = tempfile.mkstemp(dir=self.folder, prefix=".state-", suffix=".json")
        try:
            with os.fdopen(fd, "w", encoding="utf-8") as file:
                json.dump(state, file, indent=2)
            os.replace(tmp, self._state_file)
        except BaseException:
            os.unlink(tmp)
            raise

    def _unpack(
        self, archive: zipfile.ZipFile, members: list[tuple[zipfile.ZipInfo, tuple[str, ...]]]
    ) -> str:
        self._apps_dir.mkdir(mode=0o700, parents=True, exist_ok=True)
        target = Path(tempfile.mkdtemp(dir=self._apps_dir, prefix="app-"))
        try:
            for info, parts in members:
                path = target.joinpath(*parts)
                if info.is_dir():
                    path.mkdir(parents=True, exist_ok=True)
                    continue
                path.parent.mkdir(parents=True, exist_ok=True)
                with archive.open(info) as source, open(path, "wb") as sink:
                    shutil.copyfileobj(source, sink)
        except BaseException:
            shutil.rmtree(target, ignore_errors=True)
            raise
        return target.name


def _open_archive(
    encoded: object,
) -> tuple[zipfile.ZipFile, list[tuple[zipfile.ZipInfo, tuple[str, ...]]]]:
    """Decode and check the whole archive before anything is written."""
    if not isinstance(encoded, str):
        raise InvalidArchiveError("zip_archive must be Base64 text")
    try:
        archive = zipfile.ZipFile(BytesIO(base64.b64decode(encoded, validate=True)))
    except (binascii.Error, ValueError, zipfile.BadZipFile):
        raise InvalidArchiveError("zip_archive is not a Base64 ZIP archive") from None
    members = []
    for info in archive.infolist():
        name = info.filename.replace("\\", "/")
        if name.startswith("/") or _DRIVE.match(name):
            raise InvalidArchiveError(f"absolute path in archive: {info.filename!r}")
        parts = [part for part in name.split("/") if part not in ("", ".")]
        if ".." in parts:
            raise InvalidArchiveError(f"'..' in archive entry: {info.filename!r}")
        if not parts or parts[0] != "app" or (len(parts) == 1 and not info.is_dir()):
            raise InvalidArchiveError(f"archive entry outside app/: {info.filename!r}")
        members.append((info, tuple(parts[1:])))
    if not any(parts == ("requirements.txt",) and not info.is_dir() for info, parts in members):
        raise InvalidArchiveError("archive has no app/requirements.txt")
    if not any(
        parts[:1] == ("src",) and (info.is_dir() or len(parts) > 1) for info, parts in members
    ):
        raise InvalidArchiveError("archive has no app/src/")
    try:
        broken = archive.testzip()
    except (zipfile.BadZipFile, RuntimeError, NotImplementedError, EOFError, zlib.error) as exc:
        raise InvalidArchiveError(f"archive cannot be read: {exc}") from None
    if broken is not None:
        raise InvalidArchiveError(f"corrupt archive entry: {broken!r}")
    return archive, members


def _text(payload: Mapping[str, Any], key: str, allow_empty: bool = False) -> str:
    value = payload.get(key)
    if not isinstance(value, str) or not (value or allow_empty):
        raise InvalidRequestError(f"{key} must be a{'' if allow_empty else ' non-empty'} text")
    return value


def _optional_text(payload: Mapping[str, Any], key: str) -> str | None:
    value = payload.get(key)
    if value is not None and not isinstance(value, str):
        raise InvalidRequestError(f"{key} must be a text or None, not {type(value).__name__}")
    return value


def _find_application(
    apps: dict[str, Any], app_uuid: str | None, app_name: str | None
) -> str | None:
    if app_uuid is not None:
        return app_uuid if app_uuid in apps else None
    if app_name is None:
        return None
    matches = [key for key, app in apps.items() if app["application_name"] == app_name]
    if len(matches) > 1:
        raise InvalidRequestError(f"several applications are named {app_name!r}; give the uuid")
    return matches[0] if matches else None


def _require_application(state: State, payload: Mapping[str, Any]) -> tuple[str, dict[str, Any]]:
    app_uuid = _optional_text(payload, "application_uuid")
    app_name = _optional_text(payload, "application_name")
    if app_uuid is None and app_name is None:
        raise InvalidRequestError("application_uuid or application_name is required")
    found = _find_application(state["applications"], app_uuid, app_name)
    if found is None:
        raise UnknownResourceError(f"unknown application {app_uuid or app_name!r}")
    return found, state["applications"][found]


def _canonical_name(name: str) -> str:
    return re.sub(r"[-_.]+", "-", name).lower()


def _requirement_name(line: str) -> str | None:
    # Comments and pip options ("-r", "--index-url") name no dependency.
    if line.lstrip().startswith(("#", "-")):
        return None
    match = _REQUIREMENT_NAME.match(line)
    return _canonical_name(match.group(1)) if match else None
