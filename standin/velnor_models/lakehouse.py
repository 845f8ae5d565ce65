"""Creating and seeding lakehouse databases, for tests and demos.

open_lakehouse("demo/lakehouse.db", seed=[
    {"model_name": "Object", "title": "Car", "object_version": "1"},
])
"""

import json
import os
from collections.abc import Iterable, Mapping
from datetime import datetime, timezone
from pathlib import Path
from typing import Any

from velnor_models.classes.records import RECORD_MODELS
from velnor_models.querysets import executor
from velnor_models.querysets.executor import LAKEHOUSE_DB_ALIAS

PathLike = str | os.PathLike[str]


def create_database(path: PathLike) -> Path:
    """Create the database file and its tables; an existing database is kept as it is."""
    path = Path(path)
    with executor.connect(path, create=True) as conn:
        conn.execute(executor.RECORDS_DDL)
    return path


def add_record(
    database: PathLike,
    model_name: str,
    *,
    title: str,
    object_version: str,
    is_latest: bool = True,
    updated_at: datetime | str | None = None,
    class_schema: str | None = None,
    class_version: str = "",
) -> str:
    """Store one record and return its object id.

    `database` is a configured alias or a path. `class_schema` is stored verbatim (invalid JSON
    included); left out, it is the minimal schema of `title`. `updated_at` defaults to now;
    naive times are taken as UTC.
    """
    if model_name not in RECORD_MODELS:
        raise ValueError(f"unknown lakehouse model {model_name!r}; one of {sorted(RECORD_MODELS)}")
    if class_schema is None:
        class_schema = json.dumps({"title": title})
    path = _resolve(database)
    with executor.connect(path) as conn:
        cursor = conn.execute(
            "INSERT INTO records (model_name, title, class_schema, class_version,"
            " object_version, is_latest, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
            (
                model_name,
                title,
                class_schema,
                class_version,
                object_version,
                int(bool(is_latest)),
                _timestamp(updated_at),
            ),
        )
        return str(cursor.lastrowid)


def open_lakehouse(
    path: PathLike,
    seed: Iterable[Mapping[str, Any]] = (),
    *,
    alias: str = LAKEHOUSE_DB_ALIAS,
) -> bool:
    """Point `alias` at `path`, creating and seeding the database when the file is missing.

    Each seed entry holds the arguments of `add_record` (`model_name` included). Returns whether
    the database was created now. A seed that fails removes the half-made file, so the next run
    starts over.
    """
    path = Path(path)
    created = not path.exists()
    if created:
        create_database(path)
        try:
            for entry in seed:
                add_record(path, **entry)
        except BaseException:
            path.unlink(missing_ok=True)
            raise
    executor.configure_database(alias, path)
    return created


def _resolve(database: PathLike) -> Path:
    if isinstance(database, str):
        try:
            return executor.database_path(database)
        except LookupError:
            pass
    path = Path(database)
    if not path.exists():
        raise FileNotFoundError(f"no lakehouse database at {path}; make it with create_database()")
    return path


def _timestamp(value: datetime | str | None) -> str:
    # One fixed-width UTC form, so ordering the text column orders the instants.
    if value is None:
        value = datetime.now(timezone.utc)
    elif isinstance(value, str):
        value = datetime.fromisoformat(value[:-1] + "+00:00" if value.endswith("Z") else value)
    if value.tzinfo is None:
        value = value.replace(tzinfo=timezone.utc)
    return value.astimezone(timezone.utc).isoformat(timespec="microseconds")
