"""JSON object schema of a model class, as stored with its class record."""

from dataclasses import dataclass, field
from typing import Any


@dataclass(kw_only=True)
class ObjectSchema:
    title: str
    type: str = "object"
    description: str | None = None
    properties: dict[str, dict[str, Any]] = field(default_factory=dict)
    required: list[str] = field(default_factory=list)
