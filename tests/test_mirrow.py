"""Rebuilding the class-version registry from the lakehouse, and creating tables on request."""

import inspect
import json
from types import SimpleNamespace
from typing import Any

import pytest
from velnor.mixins import mirrow
from velnor.mixins.mirrow import Mirrow
from velnor_data.table_schemas.manager import TableSchemasManager
from velnor_models import lakehouse
from velnor_models.classes.records import ClassRecord
from velnor_models.querysets import executor
from velnor_models.querysets.executor import LAKEHOUSE_DB_ALIAS
from velnor_utils.classes.version_manager import ClassVersionManager
from velnor_utils.models.enums import Versions

INTERNAL = [("Object", "", True), ("Transaction", "", True)]
INTERNAL_CALLS = [
    ("register_class_version", "Object", "", True, False),
    ("register_class_version", "Transaction", "", True, False),
]


def registration(title: str, version: str, latest: bool) -> tuple:
    return ("register_class_version", title, version, latest, False)


def registered() -> list[tuple]:
    return [tuple(v) for v in ClassVersionManager.registered_versions()]


def tables() -> list[tuple[str, str | None]]:
    return [(t.name, t.address.class_version) for t in TableSchemasManager.registered_tables()]


class Boom(Exception):
    pass


def boom(*args: Any) -> Any:
    raise Boom


class Untestable:
    __bool__ = boom


@pytest.fixture(autouse=True)
def clean_registries():
    ClassVersionManager.reset()
    TableSchemasManager.reset()
    executor.reset()
    yield
    ClassVersionManager.reset()
    TableSchemasManager.reset()
    executor.reset()


@pytest.fixture
def store(tmp_path):
    """An empty lakehouse behind LAKEHOUSE_DB_ALIAS; call it to add a record."""
    path = lakehouse.create_database(tmp_path / "lakehouse.db")
    executor.configure_database(LAKEHOUSE_DB_ALIAS, path)

    def add(model: str, title: str, version: str, updated_at: str, latest: bool = True, **extra):
        lakehouse.add_record(
            path,
            model,
            title=title,
            object_version=version,
            is_latest=latest,
            updated_at=updated_at,
            **extra,
        )

    return add


@pytest.fixture
def seeded(store):
    # Inserted out of update order; the ClassObject record is the oldest of all.
    store("Object", "Car", "2", "2024-03-01T00:00:00", class_schema='{"title": "cars"}')
    store("Object", "Car", "1", "2024-01-01T00:00:00", latest=False)
    store("Object", "Bike", "1", "2024-02-01T00:00:00", class_schema='{"title": "bikes"}')
    store("ClassObject", "Core", "7", "2020-01-01T00:00:00")
    store("ClassObject", "Core", "6", "2019-01-01T00:00:00", latest=False)


SEEDED_CALLS = [
    ("invalidate",),
    ("clear_versions",),
    *INTERNAL_CALLS,
    registration("Car", "1", False),
    registration("Bike", "1", True),
    registration("Car", "2", True),
    registration("Core", "6", False),
    registration("Core", "7", True),
]


class Record:
    """A stored record as the mixin reads it; counts its metadata reads."""

    def __init__(self, title: str, version: str, latest: Any = True, class_schema: Any = None):
        # Straight into the instance dict, so a subclass may turn any of them into a property.
        vars(self).update(
            title=title,
            class_schema=json.dumps({"title": title}) if class_schema is None else class_schema,
        )
        self.version, self.latest = version, latest
        self.metadata_reads = 0

    def get_metadata(self) -> SimpleNamespace:
        self.metadata_reads += 1
        address = SimpleNamespace(object_version=self.version)
        return SimpleNamespace(address=address, is_latest=self.latest)


@pytest.fixture
def served(monkeypatch):
    """Serves fixed records through a patched `ClassManager`; returns (records, call log)."""
    log: list[tuple] = []
    records: dict[str, Any] = {"Object": [], "ClassObject": []}

    class Query:
        def __init__(self, model_name: str):
            self.model_name = model_name

        def using(self, *args, **kwargs):
            log.append((self.model_name, "using", args, kwargs))
            return self

        def filter(self, *args, **kwargs):
            log.append((self.model_name, "filter", args, list(kwargs.items())))
            return self

        def order_by(self, *args, **kwargs):
            log.append((self.model_name, "order_by", args, kwargs))
            return self

        def execute(self, *args, **kwargs):
            log.append((self.model_name, "execute", args, kwargs))
            return records[self.model_name]

    class Models:
        def __init__(self, *args, **kwargs):
            log.append(("ClassManager", args, kwargs))

        def import_model_class(self, *args, **kwargs):
            log.append(("import_model_class", args, kwargs))
            return SimpleNamespace(objects=Query(args[0]))

    monkeypatch.setattr(mirrow, "ClassManager", Models)
    return records, log


class TestRebuild:
    @pytest.mark.parametrize("options", [{}, {"create_tables": False}, {"create_tables": True}])
    def test_empty_lakehouse_registers_only_the_internal_classes(self, store, options):
        ClassVersionManager().register_class_version("Stale", "9", is_latest=True)
        Mirrow.init_class_versions(**options)
        assert registered() == INTERNAL
        assert tables() == []
        assert ClassVersionManager.call_log()[1:] == [
            ("invalidate",),
            ("clear_versions",),
            *INTERNAL_CALLS,
        ]

    def test_queries_ask_for_every_version_oldest_update_first(self, store):
        Mirrow.init_class_versions()
        every_version = (
            ("_address__class_version", Versions.ALL),
            ("_address__object_version", Versions.ALL),
        )
        assert executor.executed_queries() == [
            (model, LAKEHOUSE_DB_ALIAS, every_version, ("_metadata__updated_at",))
            for model in ["Object", "ClassObject"]
        ]

    def test_object_pass_then_class_object_pass_each_oldest_update_first(self, seeded):
        Mirrow.init_class_versions()
        assert ClassVersionManager.call_log() == SEEDED_CALLS
        assert tables() == []

    def test_tables_of_latest_versions_right_after_their_registration(self, seeded):
        created = []

        class Framework(Mirrow):
            @classmethod
            def _create_table(cls, schema_object):
                created.append((schema_object.title, ClassVersionManager.call_log()[-1]))
                super()._create_table(schema_object)

        Framework.init_class_versions(create_tables=True)
        assert ClassVersionManager.call_log() == SEEDED_CALLS
        assert created == [
            ("Bike", registration("Bike", "1", True)),
            ("Car", registration("Car", "2", True)),
            ("Core", registration("Core", "7", True)),
        ]
        assert tables() == [("bikes", "1"), ("cars", "2"), ("Core", "7")]

    def test_each_call_rebuilds_from_the_lakehouse_as_it_then_is(self, store):
        store("Object", "Car", "1", "2024-01-01T00:00:00")
        Mirrow.init_class_versions(create_tables=True)
        store("Object", "Bike", "1", "2024-02-01T00:00:00")
        Mirrow.init_class_versions(create_tables=True)
        assert registered() == [*INTERNAL, ("Car", "1", True), ("Bike", "1", True)]
        # Tables of the first call are left as they are.
        assert tables() == [("Car", "1"), ("Car", "1"), ("Bike", "1")]
        assert ClassVersionManager.invalidation_count() == 2

    def test_failing_class_object_query_keeps_what_the_object_pass_did(self, seeded, monkeypatch):
        select_records = executor.select_records

        def select(model_name, *args):
            if model_name == "ClassObject":
                raise Boom
            return select_records(model_name, *args)

        monkeypatch.setattr(executor, "select_records", select)
        with pytest.raises(Boom):
            Mirrow.init_class_versions(create_tables=True)
        assert ClassVersionManager.call_log() == SEEDED_CALLS[:-2]
        assert tables() == [("bikes", "1"), ("cars", "2")]


class TestLatestFlag:
    @pytest.mark.parametrize(
        "flag, tables_created",
        [(0, False), ("", False), (None, False), ([], False), (1, True), ("no", True), ([0], True)],
    )
    def test_create_tables_is_truth_tested(self, store, flag, tables_created):
        store("Object", "Car", "1", "2024-01-01T00:00:00")
        Mirrow.init_class_versions(create_tables=flag)
        assert tables() == ([("Car", "1")] if tables_created else [])

    @pytest.mark.parametrize("value", [False, True])
    def test_flag_read_afresh_then_create_tables_looked_at(self, store, monkeypatch, value):
        store("Object", "Old", "1", "2024-01-01T00:00:00", latest=False)
        store("Object", "New", "2", "2024-02-01T00:00:00")
        events = []
        get_metadata = ClassRecord.get_metadata

        def counted(record):
            events.append(record.title)
            return get_metadata(record)

        class Flag:
            def __bool__(self):
                events.append("create_tables")
                return value

        monkeypatch.setattr(ClassRecord, "get_metadata", counted)
        Mirrow.init_class_versions(create_tables=Flag())
        table_read = ["New"] if value else []
        assert events == ["Old"] * 3 + ["New"] * 3 + ["create_tables", *table_read]

    def test_default_still_reads_the_flag_for_the_table_test(self, served):
        records, _ = served
        records["Object"] = [Record("Car", "1"), Record("Car", "2", latest=False)]
        records["ClassObject"] = [Record("Core", "1")]
        Mirrow.init_class_versions()
        assert [r.metadata_reads for r in records["Object"] + records["ClassObject"]] == [3, 3, 3]

    def test_latest_flag_is_passed_on_as_read(self, served):
        records, _ = served
        records["Object"] = [Record("Car", "1", latest=[])]
        records["ClassObject"] = [Record("Core", "1", latest="yes")]
        Mirrow.init_class_versions(create_tables=True)
        assert registered() == [*INTERNAL, ("Car", "1", []), ("Core", "1", "yes")]
        assert tables() == [("Core", "1")]

    def test_metadata_changing_between_reads_decides_by_the_table_test_read(self, served):
        records, _ = served

        class Flipping(Record):
            def get_metadata(self):
                metadata = super().get_metadata()
                metadata.is_latest = self.metadata_reads < 3
                return metadata

        records["Object"] = [Flipping("Car", "1")]
        Mirrow.init_class_versions(create_tables=True)
        assert registered() == [*INTERNAL, ("Car", "1", True)]
        assert tables() == []


class TestOutsideCalls:
    def test_init_class_versions_calls_through_patched_names(self, served, monkeypatch):
        records, log = served
        records["Object"] = [Record("Car", "1"), Record("Car", "2", latest=False)]
        records["ClassObject"] = iter([Record("Core", "1")])

        class Registry:
            def __init__(self, *args, **kwargs):
                log.append(("ClassVersionManager", args, kwargs))

            @classmethod
            def invalidate(cls, *args, **kwargs):
                log.append(("invalidate", args, kwargs))

            def clear_versions(self, *args, **kwargs):
                log.append(("clear_versions", args, kwargs))

            def register_class_version(self, *args, **kwargs):
                log.append(("register_class_version", args, list(kwargs.items())))

        class Framework(Mirrow):
            @classmethod
            def _create_table(cls, *args, **kwargs):
                log.append(("_create_table", [r.title for r in args], kwargs))

        monkeypatch.setattr(mirrow, "ClassVersionManager", Registry)
        monkeypatch.setattr(mirrow, "SchemaTypes", SimpleNamespace(TYPE="type*", CORE="core*"))
        monkeypatch.setattr(mirrow, "Versions", SimpleNamespace(ALL="all*"))
        monkeypatch.setattr(mirrow, "LAKEHOUSE_DB_ALIAS", "alias*")

        assert Framework.init_class_versions(create_tables=True) is None

        def query(model):
            return [
                (model, "using", ("alias*",), {}),
                (
                    model,
                    "filter",
                    (),
                    [("_address__class_version", "all*"), ("_address__object_version", "all*")],
                ),
                (model, "order_by", ("_metadata__updated_at",), {}),
                (model, "execute", (), {}),
            ]

        def register(title, version, latest):
            return (
                "register_class_version",
                (title, version),
                [("is_latest", latest), ("unregister_previous_versions", False)],
            )

        assert log == [
            ("ClassManager", (), {}),
            ("invalidate", (), {}),
            ("ClassVersionManager", (), {}),
            ("clear_versions", (), {}),
            ("ClassVersionManager", (), {}),
            register("Object", "", True),
            register("Transaction", "", True),
            ("import_model_class", ("Object", "type*"), {}),
            *query("Object"),
            register("Car", "1", True),
            ("_create_table", ["Car"], {}),
            register("Car", "2", False),
            ("import_model_class", ("ClassObject", "core*"), {}),
            *query("ClassObject"),
            register("Core", "1", True),
            ("_create_table", ["Core"], {}),
        ]

    def test_create_table_calls_through_patched_names(self, monkeypatch):
        log = []

        class Address:
            def __setattr__(self, name, value):
                log.append(("set address", name, value))

        class TableSchema:
            @property
            def address(self):
                log.append(("read address",))
                return Address()

        class Versioned(Record):
            def get_metadata(self):
                log.append(("get_metadata",))
                return super().get_metadata()

        class Tables:
            def __init__(self, *args, **kwargs):
                log.append(("TableSchemasManager", args, kwargs))

            def register_table(self, *args, **kwargs):
                log.append(("register_table", args, kwargs))

        table_schema = TableSchema()
        fakes = {
            "json": SimpleNamespace(loads=lambda *a, **k: log.append(("loads", a, k)) or {"x": 1}),
            "ObjectSchema": lambda *a, **k: log.append(("ObjectSchema", a, k)) or "schema*",
            "object_schema_to_table_schema": lambda *a, **k: (
                log.append(("convert", a, k)) or table_schema
            ),
            "TableSchemasManager": Tables,
        }
        for name, fake in fakes.items():
            monkeypatch.setattr(mirrow, name, fake)

        assert Mirrow._create_table(Versioned("Car", "3", class_schema="text*")) is None
        assert log == [
            ("loads", ("text*",), {}),
            ("ObjectSchema", (), {"x": 1}),
            ("convert", ("schema*",), {}),
            ("get_metadata",),
            ("read address",),
            ("set address", "class_version", "3"),
            ("TableSchemasManager", (), {}),
            ("register_table", (table_schema,), {}),
        ]

    def test_register_internal_classes_adds_to_the_registry(self):
        ClassVersionManager().register_class_version("Kept", "1", is_latest=False)
        assert Mirrow.register_internal_classes() is None
        assert registered() == [("Kept", "1", False), *INTERNAL]
        assert ClassVersionManager.call_log()[1:] == INTERNAL_CALLS

    def test_overridden_register_internal_classes_is_used(self, store):
        class Framework(SimpleNamespace, Mirrow):
            @staticmethod
            def register_internal_classes():
                ClassVersionManager().register_class_version("Own", "0", is_latest=True)

        store("Object", "Car", "1", "2024-01-01T00:00:00")
        Framework.init_class_versions()
        assert registered() == [("Own", "0", True), ("Car", "1", True)]


class TestCreateTable:
    @pytest.mark.parametrize("call", ["positional", "keyword"])
    def test_table_from_the_stored_schema_stamped_with_the_version(self, call):
        schema = {
            "title": "cars",
            "properties": {"seats": {"type": "integer"}},
            "required": ["seats"],
        }
        record = Record("Car", "4", class_schema=json.dumps(schema))
        if call == "positional":
            Mirrow._create_table(record)
        else:
            Mirrow._create_table(schema_object=record)
        [table] = TableSchemasManager.registered_tables()
        assert (table.name, table.address.class_version) == ("cars", "4")
        assert [(c.name, c.sql_type, c.nullable) for c in table.columns] == [
            ("seats", "INTEGER", False)
        ]

    @pytest.mark.parametrize(
        "class_schema, error, message",
        [
            ("not json", json.JSONDecodeError, "Expecting value"),
            ("", json.JSONDecodeError, "Expecting value"),
            ("null", TypeError, "^argument after \\*\\* must be a mapping, not NoneType$"),
            # Anything but a dict or null is first converted with dict().
            ("[]", TypeError, "missing 1 required keyword-only argument: 'title'"),
            ('"title"', ValueError, "dictionary update sequence element #0 has length 1"),
            ("3", TypeError, "'int' object is not iterable"),
            ("true", TypeError, "'bool' object is not iterable"),
            (
                '{"title": "cars", "colour": "red"}',
                TypeError,
                "unexpected keyword argument 'colour'",
            ),
            ("{}", TypeError, "missing 1 required keyword-only argument: 'title'"),
            (42, TypeError, "the JSON object must be str, bytes or bytearray, not int"),
            (None, TypeError, "the JSON object must be str, bytes or bytearray, not NoneType"),
        ],
    )
    def test_unusable_class_schema_registers_no_table(self, class_schema, error, message):
        record = Record("Car", "1")
        record.class_schema = class_schema
        with pytest.raises(error, match=message):
            Mirrow._create_table(record)
        assert tables() == []
        assert record.metadata_reads == 0

    def test_mapping_from_a_patched_decoder_is_accepted(self, monkeypatch):
        class Schema:
            def keys(self):
                return ["title"]

            def __getitem__(self, key):
                return "from mapping"

        monkeypatch.setattr(mirrow, "json", SimpleNamespace(loads=lambda text: Schema()))
        Mirrow._create_table(Record("Car", "1"))
        assert tables() == [("from mapping", "1")]


@pytest.mark.parametrize(
    "attributes, create_tables, error, registered_titles",
    [
        pytest.param({"title": property(boom)}, False, Boom, [], id="title raises"),
        pytest.param({"get_metadata": boom}, False, Boom, [], id="get_metadata raises"),
        pytest.param(
            {"get_metadata": lambda self: SimpleNamespace(is_latest=True)},
            False,
            AttributeError,
            [],
            id="metadata without address",
        ),
        pytest.param(
            {"get_metadata": lambda self: SimpleNamespace(address=None, is_latest=True)},
            False,
            AttributeError,
            [],
            id="address without version",
        ),
        pytest.param(
            {"latest": Untestable()},
            False,
            Boom,
            ["Car"],
            id="flag not truth-testable",
        ),
        pytest.param(
            {"class_schema": property(boom)}, True, Boom, ["Car"], id="class_schema raises"
        ),
        pytest.param(
            {"class_schema": property(lambda self: b"\xff")},
            True,
            UnicodeDecodeError,
            ["Car"],
            id="schema undecodable bytes",
        ),
    ],
)
def test_hostile_records_raise_the_hosts_error(
    served, attributes, create_tables, error, registered_titles
):
    records, _ = served
    hostile = type("Hostile", (Record,), {k: v for k, v in attributes.items() if k != "latest"})
    record = hostile("Car", "1", latest=attributes.get("latest", True))
    records["Object"] = [record]
    with pytest.raises(error):
        Mirrow.init_class_versions(create_tables=create_tables)
    assert [title for title, _, _ in registered()] == ["Object", "Transaction", *registered_titles]
    assert tables() == []


@pytest.mark.parametrize(
    "stored, error",
    [
        pytest.param(5, TypeError, id="not iterable"),
        pytest.param((r for r in [Record("Car", "1"), None]), AttributeError, id="fails midway"),
    ],
)
def test_unusable_query_results_raise(served, stored, error):
    records, _ = served
    records["Object"] = stored
    with pytest.raises(error):
        Mirrow.init_class_versions()
    expected = [*INTERNAL, ("Car", "1", True)] if error is AttributeError else INTERNAL
    assert registered() == expected


class TestInterface:
    @pytest.mark.parametrize(
        "call, message",
        [
            (
                lambda: Mirrow.init_class_versions(True),
                "init_class_versions() takes exactly 1 positional argument (2 given)",
            ),
            (
                lambda: Mirrow().init_class_versions(True),
                "init_class_versions() takes exactly 1 positional argument (2 given)",
            ),
            (
                lambda: Mirrow.init_class_versions(create_table=True),
                "init_class_versions() got an unexpected keyword argument 'create_table'",
            ),
            (
                lambda: Mirrow.init_class_versions(cls=Mirrow),
                "init_class_versions() got multiple values for keyword argument 'cls'",
            ),
            (
                lambda: Mirrow._create_table(),
                "_create_table() takes exactly 2 positional arguments (1 given)",
            ),
            (
                lambda: Mirrow._create_table(Record("Car", "1"), Record("Car", "2")),
                "_create_table() takes exactly 2 positional arguments (3 given)",
            ),
            (
                lambda: Mirrow._create_table(Record("Car", "1"), schema_object=None),
                "_create_table() got multiple values for keyword argument 'schema_object'",
            ),
            (
                lambda: Mirrow._create_table(record=Record("Car", "1")),
                "_create_table() takes exactly 2 positional arguments (1 given)",
            ),
            (
                lambda: Mirrow.register_internal_classes(Mirrow),
                "register_internal_classes() takes exactly 0 positional arguments (1 given)",
            ),
            (
                lambda: Mirrow.register_internal_classes(cls=Mirrow),
                "register_internal_classes() got an unexpected keyword argument 'cls'",
            ),
        ],
    )
    def test_binding_errors_come_before_anything_is_done(self, call, message):
        with pytest.raises(TypeError) as raised:
            call()
        assert str(raised.value) == message
        assert ClassVersionManager.call_log() == []
        assert tables() == []

    @pytest.mark.parametrize(
        "name, kind, annotations, signature, bound_signature, kwdefaults",
        [
            (
                "_create_table",
                classmethod,
                {"schema_object": "Model"},
                "(cls, schema_object: 'Model')",
                "(schema_object: 'Model')",
                None,
            ),
            (
                "init_class_versions",
                classmethod,
                {"create_tables": "bool"},
                "(cls, *, create_tables: 'bool' = False)",
                "(*, create_tables: 'bool' = False)",
                {"create_tables": False},
            ),
            ("register_internal_classes", staticmethod, {}, "()", "()", None),
        ],
    )
    def test_operation_metadata(
        self, name, kind, annotations, signature, bound_signature, kwdefaults
    ):
        member = vars(Mirrow)[name]
        assert type(member) is kind
        function = member.__func__
        assert (function.__name__, function.__qualname__) == (name, f"Mirrow.{name}")
        assert function.__module__ == "velnor.mixins.mirrow"
        assert function.__annotations__ == annotations
        assert (function.__defaults__, function.__kwdefaults__) == (None, kwdefaults)
        assert str(inspect.signature(function)) == signature
        assert str(inspect.signature(getattr(Mirrow, name))) == bound_signature
        assert inspect.signature(function).return_annotation is inspect.Signature.empty

    def test_module_binds_the_framework_names_in_order_then_the_class(self):
        from velnor.migration import utils
        from velnor_data.table_schemas import manager as tables_manager
        from velnor_models.classes import manager, model
        from velnor_models.querysets import base_queryset
        from velnor_models.schemas.data_models import schema
        from velnor_utils.classes import version_manager
        from velnor_utils.models import enums

        expected = {
            "json": json,
            "TableSchemasManager": tables_manager.TableSchemasManager,
            "ClassManager": manager.ClassManager,
            "Model": model.Model,
            "QuerySet": base_queryset.QuerySet,
            "LAKEHOUSE_DB_ALIAS": executor.LAKEHOUSE_DB_ALIAS,
            "ObjectSchema": schema.ObjectSchema,
            "ClassVersionManager": version_manager.ClassVersionManager,
            "SchemaTypes": enums.SchemaTypes,
            "Versions": enums.Versions,
            "object_schema_to_table_schema": utils.object_schema_to_table_schema,
            "Mirrow": Mirrow,
        }
        bound = {k: v for k, v in vars(mirrow).items() if not k.startswith("__")}
        assert list(bound) == list(expected)
        assert all(bound[name] is value for name, value in expected.items())

    def test_mixin_class_shape(self):
        assert Mirrow.__bases__ == (object,)
        assert type(Mirrow) is type
        assert (Mirrow.__module__, Mirrow.__qualname__) == ("velnor.mixins.mirrow", "Mirrow")
        members = [k for k in vars(Mirrow) if not k.startswith("__")]
        assert members == ["_create_table", "init_class_versions", "register_internal_classes"]
