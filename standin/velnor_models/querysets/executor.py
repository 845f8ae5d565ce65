"""Database aliases and the SQL that reads lakehouse records.

The lakehouse is an SQLite file; an alias names one. A connection is opened for each statement
and closed before the call returns. Field paths reach SQL only through the `COLUMNS` whitelist;
every value is bound as a parameter.
"""

import os
import sqlite3
from collections.abc import Iterator, Sequence
from contextlib import contextmanager
from pathlib import Path
from typing import Any, NamedTuple

LAKEHOUSE_DB_ALIAS = "lakehouse"
# Queries that never call `using()` land here; nothing configures it unless asked to.
DEFAULT_DB_ALIAS = "default"

RECORDS_DDL = """
CREATE TABLE IF NOT EXISTS records (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    model_name TEXT NOT NULL,
    title TEXT NOT NULL,
    class_schema TEXT NOT NULL,
    class_version TEXT NOT NULL,
    object_version TEXT NOT NULL,
    is_latest INTEGER NOT NULL,
    updated_at TEXT NOT NULL
)
"""

COLUMNS: dict[str, str] = {
    "title": "title",
    "_address__class_version": "class_version",
    "_address__object_version": "object_version",
    "_metadata__is_latest": "is_latest",
    "_metadata__updated_at": "updated_at",
}

_SELECT = (
    "SELECT id, title, class_schema, class_version, object_version, is_latest, updated_at"
    " FROM records WHERE model_name = ?"
)


class ExecutedQuery(NamedTuple):
    model_name: str
    alias: str
    filters: tuple[tuple[str, Any], ...]
    ordering: tuple[str, ...]


_databases: dict[str, Path] = {}
_executed: list[ExecutedQuery] = []


def configure_database(alias: str, path: str | os.PathLike[str]) -> None:
    _databases[alias] = Path(path).resolve()


def database_path(alias: str) -> Path:
    try:
        return _databases[alias]
    except KeyError:
        raise LookupError(f"no database is configured for alias {alias!r}") from None


def executed_queries() -> list[ExecutedQuery]:
    """Queries run so far, in order, with their filters and ordering as given."""
    return list(_executed)


def reset() -> None:
    """Forget every alias and the query log."""
    _databases.clear()
    _executed.clear()


@contextmanager
def connect(path: Path, *, create: bool = False) -> Iterator[sqlite3.Connection]:
    if create:
        conn = sqlite3.connect(path)
    else:
        # Read-write without create: a mistyped path fails instead of yielding an empty database.
        conn = sqlite3.connect(path.resolve().as_uri() + "?mode=rw", uri=True)
    conn.row_factory = sqlite3.Row
    try:
        with conn:
            yield conn
    finally:
        conn.close()


def select_records(
    model_name: str,
    alias: str,
    filters: Sequence[tuple[str, Any]],
    ordering: Sequence[tuple[str, bool]],
) -> list[sqlite3.Row]:
    """Rows of `model_name`; `filters` holds (column, value), `ordering` (column, descending)."""
    sql = _SELECT + "".join(f" AND {_whitelisted(column)} = ?" for column, _ in filters)
    terms = [f"{_whitelisted(column)} {'DESC' if desc else 'ASC'}" for column, desc in ordering]
    # Insertion order settles ties, so equal timestamps still come back in a stable order.
    sql += " ORDER BY " + ", ".join([*terms, "id ASC"])
    params = [model_name, *(value for _, value in filters)]
    with connect(database_path(alias)) as conn:
        return conn.execute(sql, params).fetchall()


def log_query(query: ExecutedQuery) -> None:
    _executed.append(query)


def _whitelisted(column: str) -> str:
    if column not in COLUMNS.values():
        raise ValueError(f"column {column!r} is not queryable")
    return column
