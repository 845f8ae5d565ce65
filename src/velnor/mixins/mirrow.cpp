// velnor.mixins.mirrow: rebuilds the class-version registry from the lakehouse records and, when
// asked, creates the tables of the latest class versions.
//
// Calls evaluate in Python's order, the method looked up before its arguments, so a patched name
// or a hostile record fails at the same point as it would in a Python caller's expression.
#include "runtime/runtime.hpp"

namespace velnor::mirrow {
namespace {

using namespace rt::literals;
using rt::Args, rt::Ref;
using rt::call, rt::call_method, rt::global, rt::kwargs, rt::param;

// Read afresh each time: the record's metadata is never kept.
Ref object_version(PyObject* record) {
    // Walks `record.get_metadata().address.object_version`; a failure at any step leaves the later
    // ones unread.
    return rt::attr(rt::attr(call_method(record, "get_metadata"_id), "address"_id), "object_version"_id);
}
Ref is_latest(PyObject* record) { return rt::attr(call_method(record, "get_metadata"_id), "is_latest"_id); }

// ---------------------------------------------------------------------------------------------
// _create_table(cls, schema_object: Model)

Ref object_schema_of(PyObject* schema_object) {
    // Looked up before the JSON is decoded, so a missing `ObjectSchema` fails ahead of a malformed
    // `class_schema`.
    Ref object_schema = global("ObjectSchema"_id);
    Ref loads = rt::attr(global("json"_id), "loads"_id);
    Ref decoded = call(loads, rt::attr(schema_object, "class_schema"_id));
    // The decoded object's keys become keyword arguments: `{"title": "A"}` is passed as
    // `ObjectSchema(title="A")`.
    return rt::call_with_keywords(object_schema, rt::keywords_from(decoded));
}

constexpr rt::Param create_table_params[] = {{.name = "cls"}, {.name = "schema_object", .annotation = "Model"}};

// Turns the record's JSON schema into an `ObjectSchema`, converts that to a table schema, stamps
// the version on it and registers the result.
Ref create_table(const Args& a) {
    PyObject* schema_object = a[param(create_table_params, "schema_object")];
    Ref object_schema = object_schema_of(schema_object);
    Ref table_schema = call(global("object_schema_to_table_schema"_id), object_schema);
    Ref class_version = object_version(schema_object);
    // The record's object version becomes the table's class version. It has to be set before
    // `register_table`, which is handed this same schema object.
    rt::set_attr(rt::attr(table_schema, "address"_id), "class_version"_id, class_version);
    call_method(call(global("TableSchemasManager"_id)), "register_table"_id, table_schema);
    return Ref::borrow(Py_None);
}

// ---------------------------------------------------------------------------------------------
// init_class_versions(cls, *, create_tables: bool = False)

Ref import_model_class(PyObject* class_manager, PyObject* name, PyObject* schema_type) {
    Ref import = rt::attr(class_manager, "import_model_class"_id);
    // `schema_type` is the name of an enum member, not the member itself: "TYPE" reads
    // `SchemaTypes.TYPE`.
    Ref member = rt::attr(global("SchemaTypes"_id), schema_type);
    return call(import, name, member);
}

Ref all_versions() { return rt::attr(global("Versions"_id), "ALL"_id); }

// Every stored version of the model's records, oldest update first.
Ref stored_records(PyObject* model) {
    Ref objects = rt::attr(model, "objects"_id);
    Ref using_ = rt::attr(objects, "using"_id);
    Ref query = call(using_, global("LAKEHOUSE_DB_ALIAS"_id));
    Ref filter = rt::attr(query, "filter"_id);
    // `Versions.ALL` is read once for each keyword, as an expression naming it twice would read
    // it.
    Ref any_class_version = all_versions();
    Ref any_object_version = all_versions();
    query = call(filter, kwargs<"_address__class_version", "_address__object_version">(any_class_version,
                                                                                         any_object_version));
    query = call_method(query, "order_by"_id, "_metadata__updated_at"_id);
    return call_method(query, "execute"_id);
}

// Adds the record's version alongside those already registered.
void register_version(PyObject* registry, PyObject* record) {
    Ref register_class_version = rt::attr(registry, "register_class_version"_id);
    Ref title = rt::attr(record, "title"_id);
    // The version and the latest flag each come from their own `get_metadata` call, made before
    // anything is registered.
    Ref version = object_version(record);
    Ref latest = is_latest(record);
    call(register_class_version, title, version,
         kwargs<"is_latest", "unregister_previous_versions">(latest, Py_False));
}

// `cls` and `create_tables` are borrowed from the call's arguments, so a Rebuild must not outlive
// that call; the two managers are owned.
struct Rebuild {
    PyObject* cls;
    PyObject* create_tables;
    Ref class_manager;
    Ref registry;
};

// One pass over a model's records: each is registered, then its table created when asked.
void register_stored_versions(const Rebuild& rebuild, PyObject* model_name, PyObject* schema_type) {
    Ref model = import_model_class(rebuild.class_manager, model_name, schema_type);
    Ref records = rt::iter(stored_records(model));
    // An empty Ref marks the end of the records, so a model with none stored registers nothing.
    while (Ref record = rt::next(records)) {
        register_version(rebuild.registry, record);
        // The flag is read again after registration, and `create_tables` is tested only for a
        // latest record. With three records of which one is latest, there are three registrations
        // and at most one table.
        if (rt::truthy(is_latest(record)) && rt::truthy(rebuild.create_tables)) {
            // Called through `cls`, so a subclass that overrides `_create_table` has its own
            // version run.
            call_method(rebuild.cls, "_create_table"_id, record);
        }
    }
}

constexpr rt::Param init_class_versions_params[] = {
    {.name = "cls"},
    {.name = "create_tables",
     .annotation = "bool",
     .default_value = rt::Default::false_,
     .kind = rt::Kind::keyword_only},
};

// Rebuilds in a fixed order: a new, emptied registry first, then the internal classes, then the
// stored records of `Object` and of `ClassObject`.
Ref init_class_versions(const Args& a) {
    constexpr auto& p = init_class_versions_params;
    // The registry stays empty here because it may only be made after the `invalidate` call below.
    Rebuild rebuild{a[param(p, "cls")], a[param(p, "create_tables")], call(global("ClassManager"_id)), Ref()};
    call_method(global("ClassVersionManager"_id), "invalidate"_id);
    rebuild.registry = call(global("ClassVersionManager"_id));
    // Must come before any registration, or it would wipe out what was just registered.
    call_method(rebuild.registry, "clear_versions"_id);
    // Passes no registry: the method calls `ClassVersionManager()` for itself.
    call_method(rebuild.cls, "register_internal_classes"_id);
    register_stored_versions(rebuild, "Object"_id, "TYPE"_id);
    register_stored_versions(rebuild, "ClassObject"_id, "CORE"_id);
    return Ref::borrow(Py_None);
}

// ---------------------------------------------------------------------------------------------
// register_internal_classes()

Ref register_internal_classes(const Args&) {
    Ref registry = call(global("ClassVersionManager"_id));
    // These two are registered from fixed names, with no stored record read and no table created.
    for (PyObject* name : {"Object"_id, "Transaction"_id}) {
        call_method(registry, "register_class_version"_id, name, ""_id,
                    kwargs<"is_latest", "unregister_previous_versions">(Py_True, Py_False));
    }
    return Ref::borrow(Py_None);
}

// The null third field is the return annotation: these operations declare none, though each
// returns None.
const rt::Operation create_table_op{"_create_table", create_table_params, nullptr, create_table};
const rt::Operation init_class_versions_op{"init_class_versions", init_class_versions_params, nullptr,
                                           init_class_versions};
const rt::Operation register_internal_classes_op{"register_internal_classes", {}, nullptr, register_internal_classes};

// ---------------------------------------------------------------------------------------------
// The module

Ref mirrow_class() {
    // `register_internal_classes` is static and its operation has an empty parameter list, so it
    // receives no `cls`; the other two need theirs to call sibling methods.
    return rt::ClassBuilder("Mirrow", {})
        .class_method(create_table_op)
        .class_method(init_class_versions_op)
        .static_method(register_internal_classes_op)
        .build();
}

// The methods look these names up in the module's globals when they run, so each imported name
// must match the text passed to `global`.
void exec_mirrow(rt::Module& m) {
    m.import("json");
    m.import_from("velnor_data.table_schemas.manager", {"TableSchemasManager"});
    m.import_from("velnor_models.classes.manager", {"ClassManager"});
    m.import_from("velnor_models.classes.model", {"Model"});
    m.import_from("velnor_models.querysets.base_queryset", {"QuerySet"});
    m.import_from("velnor_models.querysets.executor", {"LAKEHOUSE_DB_ALIAS"});
    m.import_from("velnor_models.schemas.data_models.schema", {"ObjectSchema"});
    m.import_from("velnor_utils.classes.version_manager", {"ClassVersionManager"});
    m.import_from("velnor_utils.models.enums", {"SchemaTypes", "Versions"});
    m.import_from("velnor.migration.utils", {"object_schema_to_table_schema"});
    m.bind("Mirrow", mirrow_class());
}

}  // namespace
}  // namespace velnor::mirrow

VELNOR_MODULE(mirrow, velnor::mirrow::exec_mirrow)
