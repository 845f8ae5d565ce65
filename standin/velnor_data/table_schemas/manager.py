"""Registry of the tables created from table schemas.

Registrations are shared by every manager. Each table schema is copied when registered, so a
later change to the caller's object does not show up as if it had been there all along.
"""

import copy
from typing import Any, ClassVar


class TableSchemasManager:
    _tables: ClassVar[list[Any]] = []

    def register_table(self, table_schema: Any, /) -> None:
        TableSchemasManager._tables.append(copy.deepcopy(table_schema))

    @classmethod
    def registered_tables(cls) -> list[Any]:
        """Copies of the registered table schemas, in registration order."""
        return list(TableSchemasManager._tables)

    @classmethod
    def reset(cls) -> None:
        TableSchemasManager._tables.clear()
