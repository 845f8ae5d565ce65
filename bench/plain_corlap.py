"""The transaction service as a framework developer would write it in Python.

The same steps as `velnor.services.corlap`, written plainly: the baseline its speed is measured
against.
"""

import ast
import asyncio
import copy
import logging
import types
from collections.abc import Callable, Generator
from importlib.machinery import SourceFileLoader
from pathlib import Path
from typing import Any

from velnor.configs.main import settings
from velnor.errors import TransactionNotFoundError
from velnor_models.classes.helpers.reference_loader import ReferenceLoader
from velnor_models.classes.model import Model
from velnor_utils.models.data_models.reference import Reference
from velnor_utils.utils.singleton import Singleton

logger = logging.getLogger(__name__)

Definitions = Generator[tuple[ast.FunctionDef | ast.AsyncFunctionDef, Path], None, None]


def _require(name: str, value: object, expected: type) -> None:
    if type(value) is not expected:
        raise TypeError(
            f"Argument '{name}' has incorrect type "
            f"(expected {expected.__name__}, got {type(value).__name__})"
        )


def is_transaction(statement: ast.AST) -> bool:
    if not isinstance(statement, (ast.AsyncFunctionDef, ast.FunctionDef)):
        return False
    if not statement.decorator_list:
        return False
    for decorator in statement.decorator_list:
        if isinstance(decorator, ast.Name) and decorator.id == "transaction":
            return True
        if (
            isinstance(decorator, ast.Call)
            and isinstance(decorator.func, ast.Name)
            and decorator.func.id == "transaction"
        ):
            return True
    return False


def _is_serialised_reference(value: Any) -> bool:
    return (
        isinstance(value, dict) and list(value.keys()) == ["ref"] and isinstance(value["ref"], dict)
    )


class CorlapService(metaclass=Singleton):
    def __init__(self) -> None:
        self._transactions: dict[str, Callable[..., Any]] = {}

    def execute_transaction(
        self, transaction_name: str, args: dict[str, Any], *, load_references: bool = True
    ) -> Any:
        _require("transaction_name", transaction_name, str)
        _require("args", args, dict)
        transaction_func = self.get_transaction_func(transaction_name=transaction_name)
        try:
            annotations = transaction_func.__annotations__
            args_copy = copy.deepcopy(args)
            for field_name, value in args_copy.items():
                if (
                    load_references
                    and field_name in annotations
                    and _is_serialised_reference(value)
                    and issubclass(annotations[field_name], Model)
                ):
                    reference = Reference(**value)
                    args_copy[field_name] = ReferenceLoader(reference).load_reference()
        except Exception:
            args_copy = copy.deepcopy(args)
        try:
            if asyncio.iscoroutinefunction(transaction_func):
                transaction_result = self._run_async_transaction(transaction_func, args_copy)
            else:
                transaction_result = transaction_func(**args_copy)
        except Exception:
            logger.exception(
                "Failed to execute transaction=%s, args=%s", transaction_name, args, exc_info=True
            )
            raise
        return transaction_result

    def get_transaction_func(self, transaction_name: str) -> Callable[..., Any]:
        _require("transaction_name", transaction_name, str)
        if transaction_name in self._transactions:
            return self._transactions[transaction_name]
        return self._load_transaction(transaction_name)

    @staticmethod
    def _run_async_transaction(transaction_func: Callable[..., Any], args: dict[str, Any]) -> Any:
        _require("args", args, dict)
        loop = asyncio.get_event_loop()
        return loop.run_until_complete(transaction_func(**args))

    def _load_transaction(self, transaction_name: str) -> Callable[..., Any]:
        _require("transaction_name", transaction_name, str)
        for definition, file_path in self._get_transaction_definitions():
            if definition.name != transaction_name:
                continue
            loader = SourceFileLoader(file_path.stem, str(file_path.absolute()))
            transaction_module = types.ModuleType(loader.name)
            loader.exec_module(transaction_module)
            return getattr(transaction_module, transaction_name)
        msg = "Transaction " + transaction_name + " not found"
        raise TransactionNotFoundError(msg)

    @classmethod
    def _get_transaction_definitions(cls) -> Definitions:
        transactions_path = settings.models_root_path / "transactions"
        yield from cls._iterate_module(transactions_path)

    @classmethod
    def _iterate_module(cls, module_path: Path) -> Definitions:
        if not module_path.exists():
            return
        if module_path.is_dir():
            for entry in module_path.iterdir():
                yield from cls._iterate_module(entry)
            return
        if module_path.suffix == ".py":
            yield from cls._iterate_file(module_path)

    @classmethod
    def _iterate_file(cls, file_path: Path) -> Definitions:
        transactions_content = file_path.read_text()
        tree = ast.parse(transactions_content)
        for node in ast.walk(tree):
            if is_transaction(node):
                yield node, file_path
