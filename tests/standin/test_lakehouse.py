import json
import sqlite3

import pytest
from velnor.migration.utils import object_schema_to_table_schema
from velnor_data.table_schemas.manager import TableSchemasManager
from velnor_models import lakehouse
from velnor_models.classes.manager import ClassManager
from velnor_models.querysets import executor
from velnor_models.querysets.base_queryset import FieldError
from velnor_models.querysets.executor import LAKEHOUSE_DB_ALIAS
from velnor_models.schemas.data_models.schema import ObjectSchema
from velnor_utils.classes.version_manager import ClassVersionManager
from velnor_utils.models.enums import SchemaTypes, Versions

# Stored out of update order, so insertion order and update order disagree.
SEED = [
    ("Object", "Car", "2", "c1", True, "2024-03-01T00:00:00"),
    ("Object", "O'Brien", "1", "c1", True, "2024-01-15T00:00:00"),
    ("ClassObject", "Transaction", "1", "c1", True, "2023-12-01T00:00:00"),
    ("Object", "Car", "1", "c0", False, "2024-01-01T00:00:00"),
]


@pytest.fixture(autouse=True)
def clean_registries():
    yield
    executor.reset()
    ClassVersionManager.reset()
    TableSchemasManager.reset()


@pytest.fixture
def seeded(tmp_path):
    path = tmp_path / "lakehouse.db"
    lakehouse.create_database(path)
    for model, title, version, class_version, latest, updated in SEED:
        lakehouse.add_record(
            path,
            model,
            title=title,
            object_version=version,
            class_version=class_version,
            is_latest=latest,
            updated_at=updated,
        )
    executor.configure_database(LAKEHOUSE_DB_ALIAS, path)
    return path


def objects():
    return ClassManager().import_model_class("Object", SchemaTypes.TYPE).objects


def versions(records):
    return [(r.title, r.get_metadata().address.object_version) for r in records]


def test_query_runs_in_sql_and_returns_oldest_update_first(seeded, monkeypatch):
    statements, connections = [], []
    real_connect = sqlite3.connect

    def traced_connect(*args, **kwargs):
        conn = real_connect(*args, **kwargs)
        conn.set_trace_callback(statements.append)
        connections.append(conn)
        return conn

    monkeypatch.setattr(sqlite3, "connect", traced_connect)

    records = (
        objects()
        .using(LAKEHOUSE_DB_ALIAS)
        .filter(_address__class_version=Versions.ALL, _address__object_version=Versions.ALL)
        .order_by("_metadata__updated_at")
        .execute()
    )

    assert versions(records) == [("Car", "1"), ("O'Brien", "1"), ("Car", "2")]
    assert [r.get_metadata().is_latest for r in records] == [False, True, True]
    (select,) = [s for s in statements if s.startswith("SELECT")]
    assert "ORDER BY updated_at ASC" in select
    # No connection outlives the query.
    with pytest.raises(sqlite3.ProgrammingError):
        connections[0].execute("SELECT 1")


@pytest.mark.parametrize(
    ("filters", "ordering", "expected"),
    [
        pytest.param({}, (), [("Car", "2"), ("O'Brien", "1"), ("Car", "1")], id="insertion-order"),
        pytest.param(
            {"_address__object_version": "1"},
            ("-_metadata__updated_at",),
            [("O'Brien", "1"), ("Car", "1")],
            id="object-version-newest-first",
        ),
        pytest.param(
            {"_address__class_version": "c1", "_address__object_version": Versions.ALL},
            ("_metadata__updated_at",),
            [("O'Brien", "1"), ("Car", "2")],
            id="class-version-only",
        ),
        pytest.param({"title": "O'Brien"}, (), [("O'Brien", "1")], id="quoted-value"),
        pytest.param({"_address__object_version": "ALL"}, (), [], id="text-all-is-a-value"),
    ],
)
def test_filters_restrict_only_for_concrete_values(seeded, filters, ordering, expected):
    records = objects().using(LAKEHOUSE_DB_ALIAS).filter(**filters).order_by(*ordering).execute()
    assert versions(records) == expected


@pytest.mark.parametrize(
    "build",
    [
        pytest.param(lambda qs: qs.filter(**{"title = title OR 1": 1}), id="filter"),
        pytest.param(lambda qs: qs.order_by("title; DROP TABLE records"), id="order_by"),
        pytest.param(lambda qs: qs.order_by("-id"), id="unlisted-column"),
    ],
)
def test_field_paths_outside_whitelist_are_refused(seeded, build):
    with pytest.raises(FieldError):
        build(objects().using(LAKEHOUSE_DB_ALIAS))
    assert len(objects().using(LAKEHOUSE_DB_ALIAS).execute()) == 3


def test_query_needs_a_configured_alias_and_an_existing_file(seeded, tmp_path):
    with pytest.raises(LookupError):
        objects().execute()  # never bound to the lakehouse
    executor.configure_database(LAKEHOUSE_DB_ALIAS, tmp_path / "missing.db")
    with pytest.raises(sqlite3.OperationalError):
        objects().using(LAKEHOUSE_DB_ALIAS).execute()
    assert not (tmp_path / "missing.db").exists()


def test_version_registry_is_shared_across_constructions():
    first = ClassVersionManager()
    first.register_class_version("Car", "1", is_latest=False, unregister_previous_versions=False)
    ClassVersionManager().register_class_version(
        "Car", "2", is_latest=True, unregister_previous_versions=False
    )
    assert ClassVersionManager.registered_versions() == [("Car", "1", False), ("Car", "2", True)]

    ClassVersionManager().clear_versions()
    first.register_class_version("Car", "3", is_latest=True)  # default drops earlier versions
    first.register_class_version("Bus", "1", is_latest=True)
    assert ClassVersionManager.registered_versions() == [("Car", "3", True), ("Bus", "1", True)]

    ClassVersionManager.invalidate()
    with pytest.raises(TypeError):
        first.invalidate()
    assert ClassVersionManager.invalidation_count() == 1
    assert [entry[0] for entry in ClassVersionManager.call_log()][-3:] == [
        "register_class_version",
        "register_class_version",
        "invalidate",
    ]


def test_table_registration_records_the_schema_as_registered():
    stored = (
        '{"title": "Car", "properties": {"wheels": {"type": "integer"}}, "required": ["wheels"]}'
    )
    table = object_schema_to_table_schema(ObjectSchema(**json.loads(stored)))
    assert table.address.class_version is None
    table.address.class_version = "2"

    TableSchemasManager().register_table(table)
    table.address.class_version = "changed later"

    (registered,) = TableSchemasManager.registered_tables()
    assert (registered.name, registered.address.class_version) == ("Car", "2")
    assert [(c.name, c.sql_type, c.nullable) for c in registered.columns] == [
        ("wheels", "INTEGER", False)
    ]


@pytest.mark.parametrize(
    "call",
    [
        pytest.param(lambda: ObjectSchema(title="Car", colour="red"), id="unknown-schema-member"),
        pytest.param(lambda: ObjectSchema("Car"), id="positional-schema"),
        pytest.param(
            lambda: ClassManager().import_model_class("Object", SchemaTypes.CORE), id="swapped-type"
        ),
    ],
)
def test_strict_construction(call):
    with pytest.raises((TypeError, LookupError)):
        call()


def test_open_lakehouse_seeds_only_on_first_run(tmp_path):
    path = tmp_path / "app" / "lakehouse.db"
    path.parent.mkdir()
    seed = [{"model_name": "ClassObject", "title": "Car", "object_version": "1"}]

    assert lakehouse.open_lakehouse(path, seed) is True
    assert lakehouse.open_lakehouse(path, seed) is False

    model = ClassManager().import_model_class("ClassObject", SchemaTypes.CORE)
    (record,) = model.objects.using(LAKEHOUSE_DB_ALIAS).execute()
    assert json.loads(record.class_schema) == {"title": "Car"}
    first = record.get_metadata()
    first.address.object_version = "tampered"
    assert record.get_metadata().address.object_version == "1"


def test_failed_seed_leaves_no_database(tmp_path):
    path = tmp_path / "lakehouse.db"
    with pytest.raises(ValueError):
        lakehouse.open_lakehouse(
            path, [{"model_name": "Nope", "title": "x", "object_version": "1"}]
        )
    assert not path.exists()
