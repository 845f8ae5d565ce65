"""Lookup of the framework's model classes by name and schema type."""

from velnor_models.classes.model import Model
from velnor_models.classes.records import ClassObject, Object
from velnor_utils.models.enums import SchemaTypes

_MODEL_CLASSES: dict[tuple[str, SchemaTypes], type[Model]] = {
    ("Object", SchemaTypes.TYPE): Object,
    ("ClassObject", SchemaTypes.CORE): ClassObject,
}


class ClassManager:
    def import_model_class(self, name: str, schema_type: SchemaTypes, /) -> type[Model]:
        try:
            return _MODEL_CLASSES[(name, schema_type)]
        except KeyError:
            raise LookupError(f"no model class {name!r} of schema type {schema_type!r}") from None
