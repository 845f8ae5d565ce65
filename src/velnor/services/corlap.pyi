"""Finds the application's transactions by parsing its transaction files and runs one by name."""

import ast
import logging
from collections.abc import Callable, Generator
from pathlib import Path
from typing import Any

from velnor_utils.utils.singleton import Singleton

logger: logging.Logger

def is_transaction(statement: ast.AST) -> bool: ...

class CorlapService(metaclass=Singleton):
    _transactions: dict[str, Callable[..., Any]]
    def __init__(self) -> None: ...
    def execute_transaction(
        self, transaction_name: str, args: dict[str, Any], *, load_references: bool = True
    ) -> Any: ...
    def get_transaction_func(self, transaction_name: str) -> Callable[..., Any]: ...
    @staticmethod
    def _run_async_transaction(
        transaction_func: Callable[..., Any], args: dict[str, Any]
    ) -> Any: ...
    def _load_transaction(self, transaction_name: str) -> Callable[..., Any]: ...
    # The discovery generators, annotated as the module declares them (default arguments spelt).
    @classmethod
    def _get_transaction_definitions(
        cls,
    ) -> Generator[tuple[ast.FunctionDef | ast.AsyncFunctionDef, Path], None, None]: ...  # noqa: UP043
    @classmethod
    def _iterate_module(
        cls, module_path: Path
    ) -> Generator[tuple[ast.FunctionDef | ast.AsyncFunctionDef, Path], None, None]: ...  # noqa: UP043
    @classmethod
    def _iterate_file(
        cls, file_path: Path
    ) -> Generator[tuple[ast.FunctionDef | ast.AsyncFunctionDef, Path], None, None]: ...  # noqa: UP043
