"""Conversion of object schemas into the table schemas the lakehouse creates tables from."""

from dataclasses import dataclass, field

from velnor_models.schemas.data_models.schema import ObjectSchema

_SQL_TYPES = {"string": "TEXT", "integer": "INTEGER", "number": "REAL", "boolean": "INTEGER"}


@dataclass
class TableAddress:
    class_name: str
    # Left unset here: the schema alone does not say which stored version it describes.
    class_version: str | None = None


@dataclass(frozen=True)
class Column:
    name: str
    sql_type: str
    nullable: bool


@dataclass
class TableSchema:
    name: str
    address: TableAddress
    columns: list[Column] = field(default_factory=list)


def object_schema_to_table_schema(object_schema: ObjectSchema, /) -> TableSchema:
    columns = [
        Column(
            name,
            # Arrays, objects and untyped members are kept as JSON text.
            _SQL_TYPES.get(member.get("type", ""), "TEXT"),
            name not in object_schema.required,
        )
        for name, member in object_schema.properties.items()
    ]
    return TableSchema(object_schema.title, TableAddress(object_schema.title), columns)
