// velnor.services.corlap: finds an application's transactions by parsing its transaction files
// and runs one by name.
#include "runtime/runtime.hpp"
#include "velnor/services/syntax_walk.hpp"

namespace velnor::corlap {
namespace {

using namespace rt::literals;
using rt::Args, rt::ExceptClause, rt::Generator, rt::Ref;
using rt::call, rt::call_method, rt::global, rt::kwargs, rt::param;

// ---------------------------------------------------------------------------------------------
// is_transaction(statement: ast.AST) -> bool

// `transaction` or `transaction(...)`, by bare name only.
bool is_marker(PyObject* decorator, PyObject* ast) {
    if (rt::is_instance(decorator, rt::module_attr(ast, "Name"_id))) {
        return rt::equal(rt::attr(decorator, "id"_id), "transaction"_id);
    }
    if (!rt::is_instance(decorator, rt::module_attr(ast, "Call"_id))) return false;
    Ref func = rt::attr(decorator, "func"_id);
    return rt::is_instance(func, rt::module_attr(ast, "Name"_id)) && rt::equal(rt::attr(func, "id"_id), "transaction"_id);
}

bool is_function_definition(PyObject* statement, PyObject* ast) {
    Ref async_function = rt::module_attr(ast, "AsyncFunctionDef"_id);
    Ref function = rt::module_attr(ast, "FunctionDef"_id);
    return rt::is_instance_of_either(statement, async_function, function);
}

bool is_transaction(PyObject* statement) {
    Ref ast = global("ast"_id);
    if (!is_function_definition(statement, ast)) return false;
    Ref decorators = rt::attr(statement, "decorator_list"_id);
    if (!rt::truthy(decorators)) return false;
    Ref each = rt::iter(decorators);
    while (Ref decorator = rt::next(each)) {
        if (is_marker(decorator, ast)) return true;
    }
    return false;
}

constexpr rt::Param is_transaction_params[] = {{.name = "statement", .annotation = "ast.AST"}};

Ref is_transaction_entry(const Args& a) {
    return Ref::borrow(rt::boolean(is_transaction(a[param(is_transaction_params, "statement")])));
}

const rt::Operation is_transaction_op{"is_transaction", is_transaction_params, "bool", is_transaction_entry};

// The module's `is_transaction` as it is now: our own predicate runs without a Python call.
bool marks_transaction(PyObject* node) {
    Ref predicate = global("is_transaction"_id);
    if (rt::is_function_of(predicate, is_transaction_op)) return is_transaction(node);
    return rt::truthy(call(predicate, node));
}

// ---------------------------------------------------------------------------------------------
// Discovery: class methods of CorlapService, generators

constexpr const char* definitions_type = "Generator[tuple[ast.FunctionDef | ast.AsyncFunctionDef, Path], None, None]";

// Whether the predicate is the module's own over the standard function classes: then nothing
// but a function definition is a transaction.
bool marks_only_function_definitions(const StandardAst& standard) {
    Ref predicate = global("is_transaction"_id);
    if (!rt::is_function_of(predicate, is_transaction_op)) return false;
    Ref ast = global("ast"_id);
    return ast.get() == standard.module.get() &&
           rt::module_attr(ast, "FunctionDef"_id).get() == standard.function_def.get() &&
           rt::module_attr(ast, "AsyncFunctionDef"_id).get() == standard.async_function_def.get();
}

// A fresh tree of the standard parse, read by the standard walk and predicate, holds
// definitions only outside expressions.
bool only_statements_hold_definitions(const StandardAst* standard, PyObject* parse) {
    return standard != nullptr && standard->parses(parse) && standard->node_classes_unchanged() &&
           marks_only_function_definitions(*standard);
}

// The file's syntax tree, as `ast.parse(file_path.read_text())` gives it; `fresh` tells whether it
// is a tree of the standard parse whose definitions only statements hold. The standard parse
// runs with the collector held back (`pause`): a parse makes no cycles, and each collection its
// allocations set off would walk the host's whole heap.
Ref parse_file(PyObject* file_path, rt::CollectorPause& pause, bool& fresh) {
    Ref transactions_content = call_method(file_path, "read_text"_id);
    Ref parse = rt::attr(global("ast"_id), "parse"_id);
    const StandardAst* standard = rt::snapshot<StandardAst>();
    if (standard != nullptr && standard->parses(parse)) pause.begin();
    Ref tree = call(parse, transactions_content);
    fresh = only_statements_hold_definitions(standard, parse);
    return tree;
}

Generator iterate_file(PyObject* file_path) {
    rt::Frame& frame = co_await rt::this_frame;
    rt::CollectorPause pause;
    bool fresh = false;
    Ref tree = parse_file(file_path, pause, fresh);
    // The snapshot lives with the running operation's scope.
    SyntaxWalk nodes(rt::snapshot<StandardAst>(), rt::attr(global("ast"_id), "walk"_id), tree);
    nodes.skip_statement_free(fresh, std::move(pause));
    auto held = frame.hold(tree, nodes);
    for (;;) {
        Ref node = nodes.next();
        if (!node) break;
        if (!marks_transaction(node)) continue;
        Ref definition = rt::tuple_of({node.get(), file_path});
        node.reset();
        // After a yield the consumer may have changed the tree; the collector is the host's again.
        nodes.skip_statement_free(false);
        co_yield std::move(definition);
    }
}

rt::Delegate iterate_entry(PyObject* cls, PyObject* entry) {
    return rt::yield_from(call_method(cls, "_iterate_module"_id, entry));
}

Generator iterate_module(PyObject* cls, PyObject* module_path) {
    rt::Frame& frame = co_await rt::this_frame;
    if (!rt::truthy(call_method(module_path, "exists"_id))) co_return;
    if (rt::truthy(call_method(module_path, "is_dir"_id))) {
        Ref entries = rt::iter(call_method(module_path, "iterdir"_id));
        auto held = frame.hold(entries);
        while (Ref entry = rt::next(entries)) {
            rt::Delegate walk_entry = iterate_entry(cls, entry);
            entry.reset();
            co_yield std::move(walk_entry);
        }
        co_return;
    }
    if (rt::equal(rt::attr(module_path, "suffix"_id), ".py"_id)) {
        rt::Delegate scan_file = rt::yield_from(call_method(cls, "_iterate_file"_id, module_path));
        co_yield std::move(scan_file);
    }
}

Ref transactions_path() {
    Ref models_root_path = rt::attr(global("settings"_id), "models_root_path"_id);
    return rt::own(PyNumber_TrueDivide(models_root_path, "transactions"_id));
}

rt::Delegate walk_transactions(PyObject* cls) {
    Ref path = transactions_path();
    return rt::yield_from(call_method(cls, "_iterate_module"_id, path));
}

Generator get_transaction_definitions(PyObject* cls) {
    rt::Delegate walk = walk_transactions(cls);
    co_yield std::move(walk);
}

constexpr rt::Param cls_only[] = {{.name = "cls"}};
constexpr rt::Param iterate_module_params[] = {{.name = "cls"}, {.name = "module_path", .annotation = "Path"}};
constexpr rt::Param iterate_file_params[] = {{.name = "cls"}, {.name = "file_path", .annotation = "Path"}};

Ref iterate_file_entry(const Args& a) {
    return rt::generator(a, iterate_file(a[param(iterate_file_params, "file_path")]));
}
Ref iterate_module_entry(const Args& a) {
    return rt::generator(a, iterate_module(a[param(iterate_module_params, "cls")],
                                           a[param(iterate_module_params, "module_path")]));
}
Ref get_transaction_definitions_entry(const Args& a) {
    return rt::generator(a, get_transaction_definitions(a[param(cls_only, "cls")]));
}

const rt::Operation get_transaction_definitions_op{"_get_transaction_definitions", cls_only, definitions_type,
                                                   get_transaction_definitions_entry};
const rt::Operation iterate_module_op{"_iterate_module", iterate_module_params, definitions_type,
                                      iterate_module_entry};
const rt::Operation iterate_file_op{"_iterate_file", iterate_file_params, definitions_type, iterate_file_entry};

// ---------------------------------------------------------------------------------------------
// Loading and execution: methods of CorlapService

constexpr rt::Param init_params[] = {{.name = "self"}};

Ref init(const Args& a) {
    rt::set_attr(a[param(init_params, "self")], "_transactions"_id, rt::new_dict());
    return Ref::borrow(Py_None);
}

Ref deepcopy(PyObject* args) { return call_method(global("copy"_id), "deepcopy"_id, args); }

// A dict whose only key is "ref", holding a dict (subclasses included).
bool is_serialised_reference(PyObject* value) {
    if (!PyDict_Check(value)) return false;
    Ref keys = rt::sequence_list(call_method(value, "keys"_id));
    if (PyList_GET_SIZE(keys.get()) != 1) return false;
    Ref key = Ref::borrow(PyList_GET_ITEM(keys.get(), 0));
    if (rt::check(PyObject_RichCompareBool(key, "ref"_id, Py_EQ)) == 0) return false;
    return PyDict_Check(rt::item(value, "ref"_id).get());
}

// `issubclass(annotations[field_name], Model)`
bool annotated_with_model(PyObject* annotations, PyObject* field_name) {
    Ref annotation = rt::item(annotations, field_name);
    Ref model = global("Model"_id);
    return rt::is_subclass(annotation, model);
}

// `ReferenceLoader(Reference(**value)).load_reference()`
Ref load_reference(PyObject* value) {
    Ref reference_loader = global("ReferenceLoader"_id);
    Ref reference_class = global("Reference"_id);
    Ref reference = rt::call_with_keywords(reference_class, rt::keywords_from(value));
    Ref loader = call(reference_loader, reference);
    return call_method(loader, "load_reference"_id);
}

// The arguments as the transaction receives them: a deep copy in which each serialised
// reference for a parameter annotated with a model class is replaced by the loaded object.
Ref prepare_arguments(PyObject* transaction_func, PyObject* args, PyObject* load_references) {
    Ref annotations = rt::attr(transaction_func, "__annotations__"_id);
    Ref args_copy = deepcopy(args);
    Ref items = rt::iter(call_method(args_copy, "items"_id));
    while (Ref entry = rt::next(items)) {
        auto [field_name, value] = rt::unpack_pair(entry);
        if (rt::truthy(load_references) && rt::contains(annotations, field_name) && is_serialised_reference(value) &&
            annotated_with_model(annotations, field_name)) {
            rt::set_item(args_copy, field_name, load_reference(value));
        }
    }
    return args_copy;
}

Ref run_transaction(PyObject* self, PyObject* transaction_func, PyObject* args_copy) {
    if (rt::truthy(call_method(global("asyncio"_id), "iscoroutinefunction"_id, transaction_func))) {
        return call_method(self, "_run_async_transaction"_id, transaction_func, args_copy);
    }
    return rt::call_with_keywords(transaction_func, rt::keywords_from(args_copy));
}

void log_failure(PyObject* transaction_name, PyObject* args) {
    call_method(global("logger"_id), "exception"_id, "Failed to execute transaction=%s, args=%s"_id, transaction_name,
                args, kwargs<"exc_info">(Py_True));
}

Ref exception_class() { return Ref::borrow(PyExc_Exception); }

constexpr rt::Param execute_transaction_params[] = {
    {.name = "self"},
    {.name = "transaction_name", .annotation = "str", .exact = rt::Exact::str},
    {.name = "args", .annotation = "dict[str, Any]", .exact = rt::Exact::dict},
    {.name = "load_references",
     .annotation = "bool",
     .default_value = rt::Default::true_,
     .kind = rt::Kind::keyword_only},
};

Ref execute_transaction(const Args& a) {
    constexpr auto& p = execute_transaction_params;
    PyObject *self = a[param(p, "self")], *transaction_name = a[param(p, "transaction_name")];
    PyObject *args = a[param(p, "args")], *load_references = a[param(p, "load_references")];
    Ref transaction_func = call_method(self, "get_transaction_func"_id, kwargs<"transaction_name">(transaction_name));
    Ref args_copy = rt::try_except(
        [&] { return prepare_arguments(transaction_func, args, load_references); }, exception_class,
        [&](ExceptClause&) { return deepcopy(args); });
    return rt::try_except(
        [&] { return run_transaction(self, transaction_func, args_copy); }, exception_class,
        [&](ExceptClause& failure) -> Ref {
            log_failure(transaction_name, args);
            failure.reraise();
        });
}

constexpr rt::Param transaction_name_params[] = {
    {.name = "self"},
    {.name = "transaction_name", .annotation = "str", .exact = rt::Exact::str},
};

Ref get_transaction_func(const Args& a) {
    constexpr auto& p = transaction_name_params;
    PyObject *self = a[param(p, "self")], *transaction_name = a[param(p, "transaction_name")];
    if (rt::contains(rt::attr(self, "_transactions"_id), transaction_name)) {
        return rt::item(rt::attr(self, "_transactions"_id), transaction_name);
    }
    return call_method(self, "_load_transaction"_id, transaction_name);
}

constexpr rt::Param run_async_transaction_params[] = {
    {.name = "transaction_func", .annotation = "Callable[..., Any]"},
    {.name = "args", .annotation = "dict[str, Any]", .exact = rt::Exact::dict},
};

Ref run_async_transaction(const Args& a) {
    constexpr auto& p = run_async_transaction_params;
    PyObject *transaction_func = a[param(p, "transaction_func")], *args = a[param(p, "args")];
    Ref loop = call_method(global("asyncio"_id), "get_event_loop"_id);
    Ref run_until_complete = rt::attr(loop, "run_until_complete"_id);
    return call(run_until_complete, rt::call_with_keywords(transaction_func, rt::keywords_from(args)));
}

// Executes the file in a fresh module, registered nowhere, and takes the transaction from it.
Ref load_from_file(PyObject* file_path, PyObject* transaction_name) {
    Ref source_file_loader = global("SourceFileLoader"_id);
    Ref stem = rt::attr(file_path, "stem"_id);
    Ref path_text = rt::str(call_method(file_path, "absolute"_id));
    Ref loader = call(source_file_loader, stem, path_text);
    Ref module_type = rt::attr(global("types"_id), "ModuleType"_id);
    Ref transaction_module = call(module_type, rt::attr(loader, "name"_id));
    call_method(loader, "exec_module"_id, transaction_module);
    return rt::attr(transaction_module, transaction_name);
}

Ref load_transaction(const Args& a) {
    constexpr auto& p = transaction_name_params;
    PyObject *self = a[param(p, "self")], *transaction_name = a[param(p, "transaction_name")];
    Ref definitions = rt::iter(call_method(self, "_get_transaction_definitions"_id));
    while (Ref found = rt::next(definitions)) {
        auto [definition, file_path] = rt::unpack_pair(found);
        if (rt::not_equal(rt::attr(definition, "name"_id), transaction_name)) continue;
        return load_from_file(file_path, transaction_name);
    }
    Ref msg = rt::concat({"Transaction "_id, transaction_name, " not found"_id});
    rt::raise_object(call(global("TransactionNotFoundError"_id), msg));
}

const rt::Operation init_op{"__init__", init_params, "None", init};
const rt::Operation execute_transaction_op{"execute_transaction", execute_transaction_params, "Any",
                                           execute_transaction};
const rt::Operation get_transaction_func_op{"get_transaction_func", transaction_name_params, "Callable[..., Any]",
                                            get_transaction_func};
const rt::Operation run_async_transaction_op{"_run_async_transaction", run_async_transaction_params, "Any",
                                             run_async_transaction};
const rt::Operation load_transaction_op{"_load_transaction", transaction_name_params, "Callable[..., Any]",
                                        load_transaction};

// ---------------------------------------------------------------------------------------------
// The module

Ref corlap_service_class() {
    return rt::ClassBuilder("CorlapService", {}, global("Singleton"_id))
        .method(init_op)
        .method(execute_transaction_op)
        .method(get_transaction_func_op)
        .static_method(run_async_transaction_op)
        .method(load_transaction_op)
        .class_method(get_transaction_definitions_op)
        .class_method(iterate_module_op)
        .class_method(iterate_file_op)
        .build();
}

void exec_corlap(rt::Module& m) {
    m.import("ast");
    m.import("asyncio");
    m.import("copy");
    m.import("logging");
    m.import("types");
    m.import_from("collections.abc", {"Callable", "Generator"});
    m.import_from("importlib.machinery", {"SourceFileLoader"});
    m.import_from("pathlib", {"Path"});
    m.import_from("typing", {"Any"});
    m.import_from("velnor_models.classes.helpers.reference_loader", {"ReferenceLoader"});
    m.import_from("velnor_models.classes.model", {"Model"});
    m.import_from("velnor_utils.models.data_models.reference", {"Reference"});
    m.import_from("velnor_utils.utils.singleton", {"Singleton"});
    m.import_from("velnor.configs.main", {"settings"});
    m.import_from("velnor.errors", {"TransactionNotFoundError"});
    Ref get_logger = rt::attr(global("logging"_id), "getLogger"_id);
    m.bind("logger", call(get_logger, global("__name__"_id)));
    m.bind("is_transaction", rt::function(is_transaction_op));
    m.bind("CorlapService", corlap_service_class());
    m.keep_snapshot<StandardAst>().capture(rt::dict_item(rt::current_scope()->globals, "ast"_id).get());
}

}  // namespace
}  // namespace velnor::corlap

VELNOR_MODULE(corlap, velnor::corlap::exec_corlap)
