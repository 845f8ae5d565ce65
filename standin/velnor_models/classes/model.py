"""Base of every model class.

Objects that a reference may designate are kept in a per-process store keyed by class name and
object id; `save()` puts an object there and `ReferenceLoader` reads it back.
"""

from typing import Any, ClassVar


class Model:
    _store: ClassVar[dict[tuple[str, str], "Model"]] = {}
    _classes: ClassVar[dict[str, type["Model"]]] = {}

    def __init_subclass__(cls, **kwargs: Any) -> None:
        super().__init_subclass__(**kwargs)
        Model._classes[cls.__name__] = cls

    def __init__(self, object_id: str, **fields: Any) -> None:
        self.object_id = object_id
        self.__dict__.update(fields)

    def save(self) -> "Model":
        Model._store[(type(self).__name__, self.object_id)] = self
        return self

    def reference(self) -> dict[str, Any]:
        return {"ref": {"class_name": type(self).__name__, "object_id": self.object_id}}

    @classmethod
    def class_named(cls, name: str) -> type["Model"]:
        return Model._classes[name]

    @classmethod
    def load(cls, object_id: str) -> "Model":
        try:
            return Model._store[(cls.__name__, object_id)]
        except KeyError:
            raise LookupError(f"{cls.__name__} {object_id} is not stored") from None

    def __repr__(self) -> str:
        fields = ", ".join(f"{k}={v!r}" for k, v in vars(self).items())
        return f"{type(self).__name__}({fields})"
