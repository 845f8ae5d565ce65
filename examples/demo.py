"""Runs the example shop through the native service modules, on the framework stand-ins."""

import asyncio
import base64
import functools
import io
import json
import os
import re
import shutil
import sys
import textwrap
import zipfile
from collections.abc import Iterator, Mapping
from contextlib import contextmanager
from pathlib import Path
from typing import Any

EXAMPLES = Path(__file__).resolve().parent
ROOT = EXAMPLES.parent
SHOP = EXAMPLES / "shop"  # the application folder: its src/ and requirements.txt get deployed
STATE = EXAMPLES / ".state"  # git-ignored
# src/ is shipped to the cloud as it is, so keep compiled files out of it.
sys.dont_write_bytecode = True
sys.path[:0] = [str(ROOT / "standin"), str(SHOP / "src")]

from shop_models import Customer, Product  # noqa: E402
from velnor.cloud.local import LocalCloud  # noqa: E402
from velnor.cloud.services.actions.base import CloudActionBase  # noqa: E402
from velnor.cloud.services.actions.brakke import DeleteDepenencyAction  # noqa: E402
from velnor.cloud.services.actions.pellum import PellumAction  # noqa: E402
from velnor.cloud.services.actions.quorra import QuorraAction  # noqa: E402
from velnor.cloud.services.actions.stavel import StavelAction  # noqa: E402
from velnor.cloud.services.actions.tolmet import TolmetAction  # noqa: E402
from velnor.cloud.services.actions.vintor import VintorAction  # noqa: E402
from velnor.configs.main import settings  # noqa: E402
from velnor.mixins.mirrow import Mirrow  # noqa: E402
from velnor.services.corlap import CorlapService  # noqa: E402
from velnor_data.table_schemas.manager import TableSchemasManager  # noqa: E402
from velnor_models.classes.records import ClassObject, Object  # noqa: E402
from velnor_models.lakehouse import open_lakehouse  # noqa: E402
from velnor_models.querysets.executor import LAKEHOUSE_DB_ALIAS  # noqa: E402
from velnor_utils.classes.version_manager import ClassVersionManager  # noqa: E402

LAKEHOUSE = STATE / "lakehouse.db"
CLOUD = STATE / "cloud"

# Placeholders, not real secrets; set the variables to try others. Neither is ever printed.
CREDENTIALS = os.environ.get("VELNOR_DEMO_CREDENTIALS", "demo-credentials-not-real").encode()
SECRET_VALUE = os.environ.get("VELNOR_DEMO_SECRET", "demo-secret-not-real")
MASK = "********"

APPLICATION_NAME = "velnor-shop"
# Fixed so that the API address the deploy prints is the same on every run.
APPLICATION_UUID = "5b2e8c1a-3f4d-4a6b-9c7e-1d2f3a4b5c6d"
SECRET_NAME = "PAYMENT_API_KEY"
CLIENT_IP = "203.0.113.7"  # documentation range
DEPENDENCY = "python-dateutil"


def heading(title: str) -> None:
    print(f"\n== {title} ==")


def table(rows: list[tuple[str, ...]], header: tuple[str, ...]) -> None:
    widths = [max(len(str(cell)) for cell in column) for column in zip(header, *rows, strict=True)]
    for row in [header, tuple("-" * w for w in widths), *rows]:
        print("  ".join(str(cell).ljust(w) for cell, w in zip(row, widths, strict=True)).rstrip())


def relative(path: Path) -> str:
    return str(path.relative_to(ROOT))


# -- transactions -----------------------------------------------------------------------------


def run_transactions() -> None:
    heading("Transactions (velnor.services.corlap)")
    settings.models_root_path = SHOP / "src" / "models"
    ada = Customer("c-1", name="Ada Lovelace").save()
    lamp = Product("p-7", title="Desk lamp", price=24.5).save()
    service = CorlapService()
    found = service._get_transaction_definitions()
    definitions = sorted((d.name, str(p.relative_to(settings.models_root_path))) for d, p in found)
    table(definitions, ("transaction", "file"))
    print()
    asyncio.set_event_loop(asyncio.new_event_loop())
    calls = [
        ("welcome", {"name": "Ada"}),
        ("place_order", {"customer": ada.reference(), "product": lamp.reference(), "quantity": 3}),
        ("daily_total", {"amounts": [24.5, 73.5, 12.25]}),
    ]
    for name, args in calls:
        result = service.execute_transaction(name, args)
        print(f"{name}\n  arguments: {args!r}\n  result:    {result!r}")


# -- class versions ---------------------------------------------------------------------------


def class_schema(title: str, description: str, required: list[str], /, **types: str) -> str:
    properties = {name: {"type": kind} for name, kind in types.items()}
    return json.dumps(
        {"title": title, "description": description, "properties": properties, "required": required}
    )


def record(
    model_name: str, title: str, version: str, updated_at: str, latest: bool, schema: str
) -> dict[str, Any]:
    return {
        "model_name": model_name,
        "title": title,
        "object_version": version,
        "class_version": version,
        "is_latest": latest,
        # Fixed times: the registry follows them, so re-runs must see the same ones.
        "updated_at": updated_at,
        "class_schema": schema,
    }


# Listed class by class; the update times interleave, so the registry order differs from this one.
SEED = [
    record(
        "Object", "Customer", "1", "2024-01-10T09:00:00Z", False,
        class_schema("Customer", "A shop customer.", ["name"], name="string", email="string"),
    ),
    record(
        "Object", "Customer", "2", "2024-03-02T14:30:00Z", True,
        class_schema(
            "Customer", "A shop customer, with loyalty points.", ["name", "email"],
            name="string", email="string", loyalty_points="integer",
        ),
    ),
    record(
        "Object", "Product", "1", "2024-01-12T11:00:00Z", False,
        class_schema(
            "Product", "Something the shop sells.", ["title"], title="string", price="number"
        ),
    ),
    record(
        "Object", "Product", "2", "2024-04-20T08:15:00Z", True,
        class_schema(
            "Product", "Something the shop sells, with tags and stock.", ["title", "price"],
            title="string", price="number", tags="array", in_stock="boolean",
        ),
    ),
    record(
        "Object", "Order", "1", "2024-02-15T16:45:00Z", True,
        class_schema(
            "Order", "One product ordered by one customer.", ["customer", "product", "quantity"],
            customer="string", product="string", quantity="integer", total="number",
        ),
    ),
    record(
        "ClassObject", "AuditEntry", "1", "2024-01-05T07:00:00Z", False,
        class_schema(
            "AuditEntry", "A call of an audited transaction.", ["transaction"], transaction="string"
        ),
    ),
    record(
        "ClassObject", "AuditEntry", "2", "2024-02-01T10:20:00Z", True,
        class_schema(
            "AuditEntry", "A call of an audited transaction, with its arguments.", ["transaction"],
            transaction="string", arguments="object", succeeded="boolean",
        ),
    ),
]  # fmt: skip


class ShopClasses(Mirrow):
    """The shop's class registry, rebuilt from what its lakehouse stores."""


def run_class_versions() -> None:
    heading("Class versions (velnor.mixins.mirrow)")
    STATE.mkdir(exist_ok=True)
    # Seeded only when the file is new; later runs read the same records back.
    open_lakehouse(LAKEHOUSE, seed=SEED, alias=LAKEHOUSE_DB_ALIAS)
    stored = [
        (model.__name__, r.title, m.address.object_version, yes_no(m.is_latest), str(m.updated_at))
        for model in (Object, ClassObject)
        for r in model.objects.using(LAKEHOUSE_DB_ALIAS).execute()
        for m in [r.get_metadata()]
    ]
    print(f"lakehouse {relative(LAKEHOUSE)}, as stored:")
    table(stored, ("model", "class", "version", "latest", "updated"))

    ShopClasses.init_class_versions(create_tables=True)
    print("\nregistry after ShopClasses.init_class_versions(create_tables=True):")
    versions = [
        (v.class_name, v.version or "-", yes_no(v.is_latest))
        for v in ClassVersionManager.registered_versions()
    ]
    table(versions, ("class", "version", "latest"))

    print("\ntables created (? = nullable):")
    tables = [
        (
            t.name,
            str(t.address.class_version),
            ", ".join(f"{c.name} {c.sql_type}{'?' if c.nullable else ''}" for c in t.columns),
        )
        for t in TableSchemasManager.registered_tables()
    ]
    table(tables, ("table", "version", "columns"))


def yes_no(flag: object) -> str:
    return "yes" if flag else "no"


# -- cloud ------------------------------------------------------------------------------------


class RecordingCloud:
    """The local cloud as the actions' transport, keeping each request and what came back."""

    def __init__(self, folder: Path, credentials: bytes) -> None:
        self.cloud = LocalCloud(folder, credentials)
        self.exchanges: list[tuple[str, dict[str, Any], Mapping[str, Any] | Exception]] = []

    def __call__(self, name: str, payload: dict[str, Any]) -> Mapping[str, Any]:
        # Copied: the deploy adds "redeploy" to the same dict before sending it again.
        sent = dict(payload)
        try:
            answer = self.cloud.execute(name, payload)
        except Exception as exc:
            self.exchanges.append((name, sent, exc))
            raise
        self.exchanges.append((name, sent, answer))
        return answer


class Labels:
    """Stable stand-ins for the ids the cloud draws at random, by order of first appearance."""

    DEPLOYMENT_ID = re.compile(r"\b[0-9a-f]{32}\b")

    def __init__(self) -> None:
        self._labels: dict[str, str] = {}

    def __call__(self, text: str) -> str:
        text = self.DEPLOYMENT_ID.sub(self._label, text)
        # A last guard: whatever path a secret took, it does not reach the screen.
        for secret in (SECRET_VALUE, CREDENTIALS.decode(errors="replace")):
            if secret:
                text = text.replace(secret, MASK)
        return text

    def _label(self, match: re.Match[str]) -> str:
        return self._labels.setdefault(match[0], f"<deployment-{len(self._labels) + 1}>")


labels = Labels()


def shown(value: object) -> str:
    return repr(MASK) if value == SECRET_VALUE else repr(value)


def archive_files(encoded: str) -> list[str]:
    with zipfile.ZipFile(io.BytesIO(base64.b64decode(encoded))) as archive:
        return sorted(name for name in archive.namelist() if not name.endswith("/"))


def payload_text(payload: Mapping[str, Any]) -> str:
    parts = []
    for key, value in payload.items():
        if key == "data":
            text = "<credentials>"
        elif key == "zip_archive":
            text = f"<zip of {len(archive_files(value))} files>"
        else:
            text = shown(value)
        parts.append(f"{key}={text}")
    return ", ".join(parts)


def say(label: str, text: str, indent: int = 2) -> None:
    print(
        textwrap.fill(
            labels(text),
            width=100,
            initial_indent=" " * indent + (f"{label:<9} " if indent else f"{label} "),
            subsequent_indent=" " * 12,
            break_long_words=False,
            break_on_hyphens=False,
        )
    )


@contextmanager
def working_directory(path: Path) -> Iterator[None]:
    previous = Path.cwd()
    os.chdir(path)
    try:
        yield
    finally:
        os.chdir(previous)


def run_action(
    cloud: RecordingCloud,
    title: str,
    action_class: type[CloudActionBase],
    *args: Any,
    answers: tuple[str, ...] = (),
    show_archive: bool = False,
    **kwargs: Any,
) -> Any:
    # A scripted console even where no prompt is expected: nothing may wait on the terminal.
    action: Any = action_class(CREDENTIALS, transport=cloud, console=list(answers))
    arguments = [*map(shown, args), *(f"{k}={shown(v)}" for k, v in kwargs.items())]
    print()
    say(f"{title}:", f"{action_class.__name__}.action({', '.join(arguments)})", indent=0)
    start = len(cloud.exchanges)
    result = action.action(*args, **kwargs)
    for prompt, answer in zip(action.console.prompts, answers, strict=False):
        say("asked:", f"{prompt}{answer}")
    for line in action.console.lines:
        say("printed:", line)
    for name, payload, answer in cloud.exchanges[start:]:
        say("sent:", f"{name}({payload_text(payload)})")
        if show_archive and "zip_archive" in payload:
            say("archive:", ", ".join(archive_files(payload["zip_archive"])))
        if isinstance(answer, Exception):
            say("answered:", f"{type(answer).__name__}: {answer}")
        else:
            say("answered:", repr(answer["details"]))
    say("returned:", repr(result))
    say("cloud:", cloud_state(cloud.cloud))
    return result


def cloud_state(cloud: LocalCloud) -> str:
    apps = cloud.applications().values()
    if not apps:
        return "no application deployed"
    return "; ".join(
        f"{app.application_name} deployment={app.deployment_id}"
        f" secrets=[{', '.join(sorted(app.secrets))}] exposed=[{', '.join(app.exposed_ips)}]"
        f" requirements=[{', '.join(requirement_names(app.folder / 'requirements.txt'))}]"
        for app in apps
    )


def requirement_names(path: Path) -> list[str]:
    lines = path.read_text(encoding="utf-8").splitlines()
    return [re.split(r"[=<>!~ ]", line, maxsplit=1)[0] for line in lines if line and line[0] != "#"]


def last_deployment_id(cloud: RecordingCloud) -> str:
    answers = [a for name, _, a in cloud.exchanges if name == "CreateAppDeploy"]
    return next(a["details"]["deployment_id"] for a in reversed(answers) if isinstance(a, Mapping))


def run_cloud() -> None:
    heading("Cloud actions (velnor.cloud.services.actions)")
    # A fresh cloud every run: the first deploy must meet no deployment.
    shutil.rmtree(CLOUD, ignore_errors=True)
    cloud = RecordingCloud(CLOUD, CREDENTIALS)
    print(f"local cloud in {relative(CLOUD)}, application folder {relative(SHOP)}")
    app = {"application_uuid": APPLICATION_UUID, "application_name": APPLICATION_NAME}

    step = functools.partial(run_action, cloud)
    # The deploy packs src/ and requirements.txt of the working directory.
    with working_directory(SHOP):
        step("deploy", StavelAction, "api", "postgres", answers=("y",), show_archive=True, **app)
        step("deploy again", StavelAction, "api", "postgres", answers=("y", "y"), **app)
    step("add a secret", QuorraAction, SECRET_NAME, SECRET_VALUE, application_name=APPLICATION_NAME)
    step("delete it", VintorAction, SECRET_NAME, application_uuid=APPLICATION_UUID)
    step(
        "expose the database", PellumAction, application_name=APPLICATION_NAME, ip_address=CLIENT_IP
    )
    step(
        "remove a dependency", DeleteDepenencyAction, DEPENDENCY, application_uuid=APPLICATION_UUID
    )
    step("destroy the deployment", TolmetAction, last_deployment_id(cloud))


def main() -> None:
    run_transactions()
    run_class_versions()
    run_cloud()


if __name__ == "__main__":
    main()
