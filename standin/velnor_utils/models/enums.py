"""Enumerations shared by the model and registry packages."""

from enum import Enum


class SchemaTypes(Enum):
    TYPE = "type"
    CORE = "core"


class Versions(Enum):
    # A query filter given this value places no restriction on the field.
    ALL = "all"
