"""The marker of transaction functions: the services find them by this name in the source."""

from collections.abc import Callable
from typing import Any, TypeVar

F = TypeVar("F", bound=Callable[..., Any])


def transaction(func: F | None = None, **options: Any) -> Any:
    """Marks a transaction, bare (``@transaction``) or with options (``@transaction(...)``)."""

    def mark(target: F) -> F:
        target.__transaction_options__ = options  # type: ignore[attr-defined]
        return target

    return mark(func) if func is not None else mark
