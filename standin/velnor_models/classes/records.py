"""The framework's class records: `Object` holds the application's own classes, `ClassObject`
the framework's core ones. Each stored row is one version of one class."""

import sqlite3
from dataclasses import dataclass
from datetime import datetime
from typing import Any

from velnor_models.classes.model import Model
from velnor_models.querysets.base_queryset import QuerySetDescriptor


@dataclass
class Address:
    class_name: str
    class_version: str
    object_version: str


@dataclass
class Metadata:
    address: Address
    is_latest: bool
    updated_at: datetime


class ClassRecord(Model):
    objects = QuerySetDescriptor()

    title: str
    class_schema: str

    @classmethod
    def from_row(cls, row: sqlite3.Row) -> "ClassRecord":
        return cls(
            str(row["id"]),
            title=row["title"],
            class_schema=row["class_schema"],
            _class_version=row["class_version"],
            _object_version=row["object_version"],
            _is_latest=bool(row["is_latest"]),
            _updated_at=datetime.fromisoformat(row["updated_at"]),
        )

    def get_metadata(self) -> Metadata:
        # Built anew on every call: callers must not be able to share or alter the record's own.
        fields: dict[str, Any] = vars(self)
        address = Address(type(self).__name__, fields["_class_version"], fields["_object_version"])
        return Metadata(address, fields["_is_latest"], fields["_updated_at"])


class Object(ClassRecord):
    pass


class ClassObject(ClassRecord):
    pass


RECORD_MODELS: dict[str, type[ClassRecord]] = {"Object": Object, "ClassObject": ClassObject}
