"""Registry of the class versions known to the process.

Every `ClassVersionManager` reaches the same registry: state lives on the class, so a manager
made anywhere sees what any other registered. Every call is also appended to a log, so callers
can check the order of invalidation, clearing and registration.
"""

from typing import Any, ClassVar, NamedTuple


class ClassVersion(NamedTuple):
    class_name: str
    version: str
    is_latest: Any


class _ClassOnly:
    """Method that may only be called on the class, never through an instance."""

    def __init__(self, func: Any) -> None:
        self.func = func
        self.name = func.__name__

    def __get__(self, instance: object, owner: type) -> Any:
        if instance is not None:
            raise TypeError(
                f"{owner.__name__}.{self.name}() is called on the class, not on an instance"
            )
        return self.func.__get__(owner, type(owner))


class ClassVersionManager:
    _versions: ClassVar[list[ClassVersion]] = []
    _log: ClassVar[list[tuple[Any, ...]]] = []

    @_ClassOnly
    def invalidate(cls) -> None:
        cls._log.append(("invalidate",))

    def clear_versions(self) -> None:
        ClassVersionManager._versions.clear()
        ClassVersionManager._log.append(("clear_versions",))

    def register_class_version(
        self,
        class_name: str,
        version: str,
        /,
        *,
        is_latest: Any = False,
        unregister_previous_versions: bool = True,
    ) -> None:
        # The default drops older versions; a caller that wants to keep history must say so.
        versions = ClassVersionManager._versions
        if unregister_previous_versions:
            versions[:] = [v for v in versions if v.class_name != class_name]
        # The flag is kept as given so callers can see exactly what was passed.
        versions.append(ClassVersion(class_name, version, is_latest))
        ClassVersionManager._log.append(
            ("register_class_version", class_name, version, is_latest, unregister_previous_versions)
        )

    @classmethod
    def registered_versions(cls) -> list[ClassVersion]:
        """(class_name, version, is_latest) entries in registration order."""
        return list(ClassVersionManager._versions)

    @classmethod
    def call_log(cls) -> list[tuple[Any, ...]]:
        """Every call in order: ("invalidate",), ("clear_versions",) or
        ("register_class_version", class_name, version, is_latest, unregister_previous_versions)."""
        return list(ClassVersionManager._log)

    @classmethod
    def invalidation_count(cls) -> int:
        return sum(1 for entry in ClassVersionManager._log if entry[0] == "invalidate")

    @classmethod
    def reset(cls) -> None:
        ClassVersionManager._versions.clear()
        ClassVersionManager._log.clear()
