"""Metaclass giving one shared instance per class."""

from typing import Any


class Singleton(type):
    _instances: dict[type, Any] = {}

    def __call__(cls, *args: Any, **kwargs: Any) -> Any:
        if cls not in Singleton._instances:
            Singleton._instances[cls] = super().__call__(*args, **kwargs)
        return Singleton._instances[cls]

    @classmethod
    def forget(mcs, cls: type) -> None:
        """Drop the shared instance of ``cls`` (tests make a fresh service)."""
        mcs._instances.pop(cls, None)
