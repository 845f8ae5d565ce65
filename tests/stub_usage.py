"""Code written against the native modules the way the framework's developers write it.

Never run: tests/test_stubs.py type-checks it against the installed stubs. Each misuse carries the
error the checker must report, and unused ignores are errors, so a stub that lets a misuse
through fails as surely as one that rejects correct code.
"""

import ast
from collections.abc import Callable
from pathlib import Path
from typing import Any

from typing_extensions import assert_type
from velnor.cloud.services.actions.base import CloudActionBase
from velnor.cloud.services.actions.brakke import DeleteDepenencyAction
from velnor.cloud.services.actions.pellum import PellumAction
from velnor.cloud.services.actions.quorra import QuorraAction
from velnor.cloud.services.actions.stavel import StavelAction
from velnor.cloud.services.actions.tolmet import TolmetAction
from velnor.cloud.services.actions.vintor import VintorAction
from velnor.mixins.mirrow import Mirrow
from velnor.services.corlap import CorlapService, is_transaction, logger
from velnor_models.classes.model import Model


def run_transactions(tree: ast.Module) -> None:
    service = CorlapService()
    assert_type(service, CorlapService)
    assert_type([node for node in ast.walk(tree) if is_transaction(node)], list[ast.AST])
    assert_type(is_transaction(statement=tree), bool)
    assert_type(service.execute_transaction("place_order", {"quantity": 3}), Any)
    assert_type(service.execute_transaction("t", {}, load_references=False), Any)
    assert_type(service.get_transaction_func(transaction_name="t"), Callable[..., Any])
    assert_type(service._load_transaction("t"), Callable[..., Any])
    assert_type(service._transactions, dict[str, Callable[..., Any]])
    assert_type(CorlapService._run_async_transaction(print, {}), Any)
    for definition, file_path in CorlapService._get_transaction_definitions():
        assert_type(definition, ast.FunctionDef | ast.AsyncFunctionDef)
        assert_type(file_path, Path)
    assert_type(
        next(CorlapService._iterate_module(Path("models"))),
        tuple[ast.FunctionDef | ast.AsyncFunctionDef, Path],
    )
    assert_type(next(CorlapService._iterate_file(file_path=Path("t.py")))[1], Path)
    logger.info("ran %s", "place_order")

    service.execute_transaction("t", {}, False)  # type: ignore[call-arg]
    service.execute_transaction(1, {})  # type: ignore[arg-type]
    service.execute_transaction("t", [])  # type: ignore[arg-type]
    service.execute_transaction("t", {}, load_refs=True)  # type: ignore[call-arg]
    service.get_transaction_func()  # type: ignore[call-arg]
    CorlapService._iterate_file("t.py")  # type: ignore[arg-type]
    is_transaction()  # type: ignore[call-arg]


class Application(Mirrow):
    pass


def rebuild_class_versions(record: Model) -> None:
    Application.init_class_versions()
    Application.init_class_versions(create_tables=True)
    Application._create_table(record)
    Application._create_table(schema_object=record)
    Application.register_internal_classes()

    Application.init_class_versions(True)  # type: ignore[call-arg]
    Application._create_table("record")  # type: ignore[arg-type]
    Application.register_internal_classes(Application)  # type: ignore[call-arg]


def deploy(credentials: bytes) -> None:
    action = StavelAction(credentials, console=["y"])
    base: CloudActionBase = action
    assert_type(base._credentials_data(), bytes)
    assert_type(action.want_deploy_input(), str)
    assert_type(action.want_redeploy_input(), str)
    assert_type(action.action("standard", "shared"), bool)
    assert_type(action.action("standard", "shared", application_name="shop"), bool)
    assert_type(action._redeploy({"data": "", "redeploy": True}), bool)

    action.action("standard")  # type: ignore[call-arg]
    action.action("standard", "shared", 7)  # type: ignore[arg-type]
    action._redeploy(None)  # type: ignore[arg-type]


def manage(credentials: bytes) -> None:
    assert_type(PellumAction(credentials).action(), dict[str, Any])
    assert_type(PellumAction(credentials).action(ip_address="10.0.0.1"), dict[str, Any])
    assert_type(QuorraAction(credentials).action("TOKEN", "s3cret", application_uuid="u-1"), bool)
    assert_type(VintorAction(credentials).action("TOKEN", None, "shop"), bool)
    assert_type(
        DeleteDepenencyAction(credentials).action("requests", application_name="shop"), bool
    )
    assert_type(TolmetAction(credentials).action(deployment_id="d-1"), bool)

    PellumAction(credentials).action(ip="10.0.0.1")  # type: ignore[call-arg]
    QuorraAction(credentials).action("TOKEN")  # type: ignore[call-arg]
    VintorAction(credentials).action(secret_name=None)  # type: ignore[arg-type]
    DeleteDepenencyAction(credentials).action("requests", "shop", "u-1", "extra")  # type: ignore[call-arg]
    TolmetAction(credentials).action(7)  # type: ignore[arg-type]
