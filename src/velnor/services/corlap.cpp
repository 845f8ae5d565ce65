// velnor.services.corlap: finds an application's transactions by parsing its transaction files
// and runs one by name.
#include "runtime/collector.hpp"
#include "runtime/runtime.hpp"
#include "velnor/services/syntax_walk.hpp"

namespace velnor::corlap {
namespace {

using namespace rt::literals;
using rt::Args, rt::Generator, rt::Handling, rt::Ref;
using rt::call, rt::call_method, rt::global, rt::kwargs;

rt::ProcessWide<StandardWalk> kept_walk;
const StandardWalk& standard_walk = *kept_walk;
rt::ProcessWide<Ref> standard_ast, standard_function_def, standard_async_function_def;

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

bool is_transaction(PyObject* statement) {
    Ref ast = global("ast"_id);
    Ref async_function = rt::module_attr(ast, "AsyncFunctionDef"_id);
    Ref function = rt::module_attr(ast, "FunctionDef"_id);
    if (!rt::is_instance_of_either(statement, async_function, function)) return false;
    Ref decorators = rt::attr(statement, "decorator_list"_id);
    if (!rt::truthy(decorators)) return false;
    Ref each = rt::iter(decorators);
    while (Ref decorator = rt::next(each)) {
        if (is_marker(decorator, ast)) return true;
    }
    return false;
}

Ref is_transaction_entry(const Args& a) { return Ref::borrow(rt::boolean(is_transaction(a[0]))); }

constexpr rt::Param is_transaction_params[] = {{.name = "statement", .annotation = "ast.AST"}};
const rt::Operation is_transaction_op{"is_transaction", "is_transaction", is_transaction_params, "bool",
                                      is_transaction_entry};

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
bool marks_only_function_definitions() {
    Ref predicate = global("is_transaction"_id);
    if (!rt::is_function_of(predicate, is_transaction_op)) return false;
    Ref ast = global("ast"_id);
    return ast.get() == standard_ast->get() &&
           rt::module_attr(ast, "FunctionDef"_id).get() == standard_function_def->get() &&
           rt::module_attr(ast, "AsyncFunctionDef"_id).get() == standard_async_function_def->get();
}

Generator iterate_file(PyObject* file_path) {
    Ref transactions_content = call_method(file_path, "read_text"_id);
    Ref parse = rt::attr(global("ast"_id), "parse"_id);
    Ref tree = [&] {
        rt::CollectorPause pause(standard_walk.parses(parse));
        return call(parse, transactions_content);
    }();
    SyntaxWalk nodes(standard_walk, rt::attr(global("ast"_id), "walk"_id), tree);
    // A fresh tree of the standard parse, read by the standard walk and predicate, holds
    // definitions only outside expressions; after a yield the consumer may have changed it.
    nodes.skip_statement_free(standard_walk.parses(parse) && standard_walk.node_classes_unchanged() &&
                              marks_only_function_definitions());
    while (Ref node = nodes.next()) {
        if (!marks_transaction(node)) continue;
        nodes.skip_statement_free(false);
        co_yield rt::own(PyTuple_Pack(2, node.get(), file_path));
    }
}

Generator iterate_module(PyObject* cls, PyObject* module_path) {
    if (!rt::truthy(call_method(module_path, "exists"_id))) co_return;
    if (rt::truthy(call_method(module_path, "is_dir"_id))) {
        Ref entries = rt::iter(call_method(module_path, "iterdir"_id));
        while (Ref entry = rt::next(entries)) co_yield rt::yield_from(call_method(cls, "_iterate_module"_id, entry));
        co_return;
    }
    if (rt::equal(rt::attr(module_path, "suffix"_id), ".py"_id)) {
        co_yield rt::yield_from(call_method(cls, "_iterate_file"_id, module_path));
    }
}

Generator get_transaction_definitions(PyObject* cls) {
    Ref models_root_path = rt::attr(global("settings"_id), "models_root_path"_id);
    Ref transactions_path = rt::own(PyNumber_TrueDivide(models_root_path, "transactions"_id));
    co_yield rt::yield_from(call_method(cls, "_iterate_module"_id, transactions_path));
}

Ref iterate_file_entry(const Args& a) {
    return rt::generator(a, iterate_file(a[1]));
}
Ref iterate_module_entry(const Args& a) {
    return rt::generator(a, iterate_module(a[0], a[1]));
}
Ref get_transaction_definitions_entry(const Args& a) {
    return rt::generator(a, get_transaction_definitions(a[0]));
}

constexpr rt::Param cls_only[] = {{.name = "cls"}};
constexpr rt::Param iterate_module_params[] = {{.name = "cls"}, {.name = "module_path", .annotation = "Path"}};
constexpr rt::Param iterate_file_params[] = {{.name = "cls"}, {.name = "file_path", .annotation = "Path"}};

const rt::Operation get_transaction_definitions_op{"_get_transaction_definitions",
                                                   "CorlapService._get_transaction_definitions", cls_only,
                                                   definitions_type, get_transaction_definitions_entry};
const rt::Operation iterate_module_op{"_iterate_module", "CorlapService._iterate_module", iterate_module_params,
                                      definitions_type, iterate_module_entry};
const rt::Operation iterate_file_op{"_iterate_file", "CorlapService._iterate_file", iterate_file_params,
                                    definitions_type, iterate_file_entry};

// ---------------------------------------------------------------------------------------------
// Loading and execution: methods of CorlapService

Ref init(const Args& a) {
    rt::set_attr(a[0], "_transactions"_id, rt::new_dict());
    return Ref::borrow(Py_None);
}

Ref deepcopy(PyObject* args) { return call_method(global("copy"_id), "deepcopy"_id, args); }

// A dict whose only key is "ref", holding a dict (subclasses included).
bool is_serialised_reference(PyObject* value) {
    if (!PyDict_Check(value)) return false;
    Ref keys = rt::sequence_list(call_method(value, "keys"_id));
    if (PyList_GET_SIZE(keys.get()) != 1) return false;
    if (rt::check(PyObject_RichCompareBool(PyList_GET_ITEM(keys.get(), 0), "ref"_id, Py_EQ)) == 0) return false;
    return PyDict_Check(rt::item(value, "ref"_id).get());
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
            rt::is_subclass(rt::item(annotations, field_name), global("Model"_id))) {
            Ref reference = rt::call_with_keywords(global("Reference"_id), rt::keywords_from(value));
            Ref loader = call(global("ReferenceLoader"_id), reference);
            rt::set_item(args_copy, field_name, call_method(loader, "load_reference"_id));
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

Ref execute_transaction(const Args& a) {
    PyObject *self = a[0], *transaction_name = a[1], *args = a[2], *load_references = a[3];
    Ref transaction_func = call_method(self, "get_transaction_func"_id, kwargs<"transaction_name">(transaction_name));
    Ref args_copy = rt::try_except(
        PyExc_Exception, [&] { return prepare_arguments(transaction_func, args, load_references); },
        [&](Handling&) { return deepcopy(args); });
    return rt::try_except(
        PyExc_Exception, [&] { return run_transaction(self, transaction_func, args_copy); },
        [&](Handling& failure) -> Ref {
            log_failure(transaction_name, args);
            failure.reraise();
        });
}

Ref get_transaction_func(const Args& a) {
    PyObject *self = a[0], *transaction_name = a[1];
    if (rt::contains(rt::attr(self, "_transactions"_id), transaction_name)) {
        return rt::item(rt::attr(self, "_transactions"_id), transaction_name);
    }
    return call_method(self, "_load_transaction"_id, transaction_name);
}

Ref run_async_transaction(const Args& a) {
    PyObject *transaction_func = a[0], *args = a[1];
    Ref loop = call_method(global("asyncio"_id), "get_event_loop"_id);
    Ref run_until_complete = rt::attr(loop, "run_until_complete"_id);
    return call(run_until_complete, rt::call_with_keywords(transaction_func, rt::keywords_from(args)));
}

// Executes the file in a fresh module, registered nowhere, and takes the transaction from it.
Ref load_from_file(PyObject* file_path, PyObject* transaction_name) {
    Ref path_text = rt::str(call_method(file_path, "absolute"_id));
    Ref loader = call(global("SourceFileLoader"_id), rt::attr(file_path, "stem"_id), path_text);
    Ref transaction_module = call_method(global("types"_id), "ModuleType"_id, rt::attr(loader, "name"_id));
    call_method(loader, "exec_module"_id, transaction_module);
    return rt::attr(transaction_module, transaction_name);
}

Ref load_transaction(const Args& a) {
    PyObject *self = a[0], *transaction_name = a[1];
    Ref definitions = rt::iter(call_method(self, "_get_transaction_definitions"_id));
    while (Ref found = rt::next(definitions)) {
        auto [definition, file_path] = rt::unpack_pair(found);
        if (rt::equal(rt::attr(definition, "name"_id), transaction_name)) return load_from_file(file_path, transaction_name);
    }
    Ref msg = rt::concat({"Transaction "_id, transaction_name, " not found"_id});
    rt::raise_object(call(global("TransactionNotFoundError"_id), msg));
}

constexpr rt::Param init_params[] = {{.name = "self"}};
constexpr rt::Param execute_transaction_params[] = {
    {.name = "self"},
    {.name = "transaction_name", .annotation = "str", .exact = rt::Exact::str},
    {.name = "args", .annotation = "dict[str, Any]", .exact = rt::Exact::dict},
    {.name = "load_references", .annotation = "bool", .fallback = rt::Default::true_, .pass = rt::Pass::keyword_only},
};
constexpr rt::Param transaction_name_params[] = {
    {.name = "self"},
    {.name = "transaction_name", .annotation = "str", .exact = rt::Exact::str},
};
constexpr rt::Param run_async_transaction_params[] = {
    {.name = "transaction_func", .annotation = "Callable[..., Any]"},
    {.name = "args", .annotation = "dict[str, Any]", .exact = rt::Exact::dict},
};

const rt::Operation init_op{"__init__", "CorlapService.__init__", init_params, "None", init};
const rt::Operation execute_transaction_op{"execute_transaction", "CorlapService.execute_transaction",
                                           execute_transaction_params, "Any", execute_transaction};
const rt::Operation get_transaction_func_op{"get_transaction_func", "CorlapService.get_transaction_func",
                                            transaction_name_params, "Callable[..., Any]", get_transaction_func};
const rt::Operation run_async_transaction_op{"_run_async_transaction", "CorlapService._run_async_transaction",
                                             run_async_transaction_params, "Any", run_async_transaction};
const rt::Operation load_transaction_op{"_load_transaction", "CorlapService._load_transaction",
                                        transaction_name_params, "Callable[..., Any]", load_transaction};

// ---------------------------------------------------------------------------------------------
// The module

Ref corlap_service_class() {
    return rt::ClassBuilder("CorlapService", {}, global("Singleton"_id))
        .add("__init__", rt::method(init_op))
        .add("execute_transaction", rt::method(execute_transaction_op))
        .add("get_transaction_func", rt::method(get_transaction_func_op))
        .add("_run_async_transaction", rt::static_method(run_async_transaction_op))
        .add("_load_transaction", rt::method(load_transaction_op))
        .add("_get_transaction_definitions", rt::class_method(get_transaction_definitions_op))
        .add("_iterate_module", rt::class_method(iterate_module_op))
        .add("_iterate_file", rt::class_method(iterate_file_op))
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
    m.bind("logger", call_method(global("logging"_id), "getLogger"_id, global("__name__"_id)));
    m.bind("is_transaction", rt::function(is_transaction_op));
    m.bind("CorlapService", corlap_service_class());
    kept_walk->capture(global("ast"_id));
    *standard_ast = global("ast"_id);
    *standard_function_def = rt::attr(*standard_ast, "FunctionDef"_id);
    *standard_async_function_def = rt::attr(*standard_ast, "AsyncFunctionDef"_id);
}

}  // namespace
}  // namespace velnor::corlap

VELNOR_MODULE(corlap, velnor::corlap::exec_corlap)
