"""Builds small applications with a transactions directory for the transaction-service tests."""

import textwrap
from pathlib import Path, PosixPath
from types import ModuleType
from typing import Any

MARKER = "def transaction(func=None, **options):\n    return func if func is not None else (lambda f: f)\n"


class SortedPath(PosixPath):
    """Lists directories in name order, so a test can rely on the walk's order."""

    def iterdir(self):
        return iter(sorted(super().iterdir()))


def write(root: Path, relative: str, source: str) -> Path:
    path = root / relative
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(textwrap.dedent(source))
    return path


def transactions_file(root: Path, relative: str, body: str) -> Path:
    """A transaction file that defines the marker itself, so it executes on its own."""
    return write(root / "transactions", relative, MARKER + textwrap.dedent(body))


def is_transaction_in_python(statement: Any, names: ModuleType) -> bool:
    """The predicate's steps in plain Python, reading the classes from `names` (an `ast`) at
    each call, every field as often as Python reads it."""
    if not isinstance(statement, (names.AsyncFunctionDef, names.FunctionDef)):
        return False
    if not statement.decorator_list:
        return False
    for decorator in statement.decorator_list:
        if isinstance(decorator, names.Name):
            if decorator.id == "transaction":
                return True
        elif isinstance(decorator, names.Call):
            if isinstance(decorator.func, names.Name) and decorator.func.id == "transaction":
                return True
    return False
