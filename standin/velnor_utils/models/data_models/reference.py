"""Serialised pointer to a stored model object."""

from dataclasses import dataclass
from typing import Any


@dataclass(frozen=True)
class Reference:
    ref: dict[str, Any]

    @property
    def class_name(self) -> str:
        return self.ref["class_name"]

    @property
    def object_id(self) -> str:
        return self.ref["object_id"]
