// velnor.services.corlap: finds an application's transactions by parsing its transaction files
// and runs one by name.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>

#include "runtime/runtime.hpp"
#include "velnor/services/parse_warnings.hpp"
#include "velnor/services/syntax_walk.hpp"

namespace velnor::corlap {
namespace {

using namespace rt::literals;
using rt::Args, rt::ExceptClause, rt::Generator, rt::Ref;
using rt::call, rt::call_method, rt::global, rt::kwargs, rt::param;

// ---------------------------------------------------------------------------------------------
// is_transaction(statement: ast.AST) -> bool

// The `ast` names the predicate reads, as it last read them, with the versions of the two
// namespaces it read them from: while neither has changed (a dict's version changes with every
// change to it), the same reads give the same objects, which those namespaces hold, so they are
// kept borrowed. A class is kept only when it came from the namespace's own entry (not the
// builtins, nor a module's `__getattr__`). Most nodes are no definition: these reads were most
// of the predicate's time.
enum AstName : std::size_t { async_function_def, function_def, name_class, call_class, ast_names };

// Whether a node of a class is a function definition, answered once per class (and version
// tag, which changes with the class, its bases and its MRO) while the two function classes
// are the kept ones.
struct ClassAnswer {
    PyTypeObject* type = nullptr;  // identity only
    unsigned int version = 0;
    bool definition = false;
};

struct KeptAstNames {
    PyObject* globals = nullptr;  // identity only
    std::uint64_t globals_version = 0;
    PyObject* ast = nullptr;
    PyObject* ast_dict = nullptr;
    std::uint64_t ast_version = 0;
    std::array<PyObject*, ast_names> classes{};
    std::array<ClassAnswer, 256> answers{};  // more than the node classes, few sharing a slot

    bool still_read(PyObject* current_globals) const noexcept {
        return ast != nullptr && current_globals == globals && rt::host::dict_version(globals) == globals_version &&
               PyModule_CheckExact(ast) && rt::host::dict_version(ast_dict) == ast_version;
    }
    ClassAnswer& answer_for(PyTypeObject* type) noexcept { return answers[rt::type_slot(type, answers.size())]; }
};
rt::ProcessWide<KeptAstNames> kept_ast_names;

PyObject* current_globals() noexcept {
    rt::Scope* scope = rt::current_scope();
    return scope != nullptr ? scope->globals : nullptr;
}

// `ast.<name>`, the `ast` global read afresh as each use in the predicate's body reads it,
// unless neither namespace has changed since it was last read so.
Ref ast_class(AstName which, PyObject* name) {
    PyObject* globals = current_globals();
    KeptAstNames& kept = *kept_ast_names;
    if (kept.still_read(globals) && kept.classes[which] != nullptr) return Ref::borrow(kept.classes[which]);
    // Taken before the reads: code they run (a lazy module's attribute) makes them stale.
    const std::uint64_t globals_version = globals ? rt::host::dict_version(globals) : 0;
    Ref ast = global("ast"_id);
    const bool plain = globals != nullptr && PyModule_CheckExact(ast.get()) &&
                       rt::dict_item(globals, "ast"_id).get() == ast.get();
    PyObject* ast_dict = plain ? PyModule_GetDict(ast) : nullptr;
    const std::uint64_t ast_version = plain ? rt::host::dict_version(ast_dict) : 0;
    Ref value = rt::module_attr(ast, name);
    if (!plain || rt::dict_item(ast_dict, name).get() != value.get()) return value;
    if (kept.globals != globals || kept.globals_version != globals_version || kept.ast != ast.get() ||
        kept.ast_version != ast_version) {
        kept = {};
        kept.globals = globals;
        kept.globals_version = globals_version;
        kept.ast = ast.get();
        kept.ast_dict = ast_dict;
        kept.ast_version = ast_version;
    }
    kept.classes[which] = value.get();
    return value;
}

// `transaction` or `transaction(...)`, by bare name only. `decorator.func` is read again for its
// `id`, as `isinstance(decorator.func, ast.Name) and decorator.func.id == ...` reads it.
bool is_marker(PyObject* decorator) {
    if (rt::is_instance(decorator, ast_class(name_class, "Name"_id))) {
        return rt::equal(rt::attr(decorator, "id"_id), "transaction"_id);
    }
    if (!rt::is_instance(decorator, ast_class(call_class, "Call"_id))) return false;
    {
        Ref func = rt::attr(decorator, "func"_id);
        if (!rt::is_instance(func, ast_class(name_class, "Name"_id))) return false;
    }  // let go before it is read again
    Ref func = rt::attr(decorator, "func"_id);
    return rt::equal(rt::attr(func, "id"_id), "transaction"_id);
}

// The answer kept for the statement's class, or nothing: then it is found by running the test.
std::optional<bool> definition_by_class(PyObject* statement) {
    KeptAstNames& kept = *kept_ast_names;
    if (!kept.still_read(current_globals()) || kept.classes[async_function_def] == nullptr ||
        kept.classes[function_def] == nullptr) {
        return std::nullopt;
    }
    PyTypeObject* type = Py_TYPE(statement);
    const ClassAnswer& answer = kept.answer_for(type);
    if (answer.type == type && answer.version == rt::host::type_version(type)) return answer.definition;
    return std::nullopt;
}

// isinstance(statement, (ast.AsyncFunctionDef, ast.FunctionDef)), each class read as the body
// reads it; an answer that its class alone gave (ordinary classes, and a statement that claims
// no other class) is kept for that class.
bool is_function_definition(PyObject* statement) {
    if (const std::optional<bool> kept = definition_by_class(statement)) return *kept;
    // Held: the test may run code (a `__class__` property) that changes the namespaces.
    Ref async_function = ast_class(async_function_def, "AsyncFunctionDef"_id);
    Ref function = ast_class(function_def, "FunctionDef"_id);
    const bool by_class = PyType_CheckExact(async_function.get()) && PyType_CheckExact(function.get()) &&
                          rt::claims_only_its_class(statement);
    const bool definition = rt::is_instance_of_either(statement, async_function, function);
    KeptAstNames& kept = *kept_ast_names;
    PyTypeObject* type = Py_TYPE(statement);
    const unsigned int version = rt::host::type_version(type);
    if (by_class && version != 0 && kept.still_read(current_globals()) &&
        kept.classes[async_function_def] == async_function.get() && kept.classes[function_def] == function.get()) {
        kept.answer_for(type) = {type, version, definition};
    }
    return definition;
}

// The decorators read one index at a time, as a list iterator reads them: a decorator's test
// may run code that changes the list.
bool any_marker(PyObject* decorators) {
    if (!PyList_CheckExact(decorators)) {
        Ref each = rt::iter(decorators);
        while (Ref decorator = rt::next(each)) {
            if (is_marker(decorator)) return true;
        }
        return false;
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(decorators); ++i) {
        Ref decorator = Ref::borrow(PyList_GET_ITEM(decorators, i));
        if (is_marker(decorator)) return true;
    }
    return false;
}

// `decorator_list` is read twice, by the test of its truth and by the loop, as in Python.
bool is_transaction(PyObject* statement) {
    if (!is_function_definition(statement)) return false;
    if (!rt::truthy(rt::attr(statement, "decorator_list"_id))) return false;
    Ref decorators = rt::attr(statement, "decorator_list"_id);
    return any_marker(decorators);
}

constexpr rt::Param is_transaction_params[] = {{.name = "statement", .annotation = "ast.AST"}};

// Most statements are answered by their class alone, which runs no code: the recursion guard
// is held only around the test that may.
Ref is_transaction_impl(const Args& a) {
    PyObject* statement = a[param(is_transaction_params, "statement")];
    if (definition_by_class(statement) == false) return Ref::borrow(Py_False);
    const rt::RecursionGuard guard;
    return Ref::borrow(rt::boolean(is_transaction(statement)));
}

const rt::Operation is_transaction_op{.name = "is_transaction",
                                      .params = is_transaction_params,
                                      .returns = "bool",
                                      .impl = is_transaction_impl,
                                      .guards_itself = true};

// The module's `is_transaction` as it is now (read for every node, as the walk's loop reads it):
// our own predicate runs without a Python call.
rt::ProcessWide<rt::KeptGlobal> kept_predicate;

bool marks_transaction(PyObject* node) {
    Ref predicate = kept_predicate->read("is_transaction"_id);
    if (rt::is_function_of(predicate, is_transaction_op)) return is_transaction(node);
    return rt::truthy(call(predicate, node));
}

// ---------------------------------------------------------------------------------------------
// Discovery: class methods of CorlapService, generators

constexpr const char* definitions_type = "Generator[tuple[ast.FunctionDef | ast.AsyncFunctionDef, Path], None, None]";

// Whether `ast` is the standard module as it was found: then reading its names runs no code.
bool is_standard_module(const StandardAst& standard, PyObject* ast) {
    return ast == standard.module.get() && PyModule_CheckExact(ast);
}

// A name of the standard module as its dict holds it, or nothing: read so, it runs no code. A name
// gone from the dict is read by the generic route alone, through the module's `__getattr__`, as
// often as Python reads it.
Ref standard_entry(PyObject* ast, PyObject* name) { return rt::dict_item(PyModule_GetDict(ast), name); }

// Whether the predicate is the module's own over the standard node classes: then nothing but a
// function definition is a transaction, and testing a node of the standard parse runs no code (a
// class of another's could test a decorator with its own `__instancecheck__`).
bool marks_only_function_definitions(const StandardAst& standard, PyObject* ast) {
    Ref predicate = global("is_transaction"_id);
    if (!rt::is_function_of(predicate, is_transaction_op)) return false;
    const auto holds = [ast](PyObject* name, const Ref& cls) { return cls && standard_entry(ast, name).get() == cls.get(); };
    return holds("FunctionDef"_id, standard.function_def) && holds("AsyncFunctionDef"_id, standard.async_function_def) &&
           holds("Name"_id, standard.name) && holds("Call"_id, standard.call);
}

// Whether `ast.parse(source)` may run here as the standard parse does: the standard `parse` (and
// the builtin compile it calls) in the standard module's dict, and a str that compile takes as it
// stands. What the parse itself runs (an audit or warnings hook, a node class's own `__setattr__`)
// runs as under `ast.parse`.
bool parses_natively(const StandardAst* standard, PyObject* ast, PyObject* source) {
    if (standard == nullptr || !is_standard_module(*standard, ast) || !PyUnicode_CheckExact(source)) return false;
    Ref parse = standard_entry(ast, "parse"_id);
    if (!parse || !standard->parses(parse)) return false;
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(source, &size);
    if (text == nullptr) {
        PyErr_Clear();  // compile raises it again, on the standard route
        return false;
    }
    return std::strlen(text) == static_cast<std::size_t>(size);  // compile refuses null bytes
}

// `compile(source, "<unknown>", "exec", PyCF_ONLY_AST)` for a str, as the builtin runs it (its
// audit event and warnings included), with collections held back from the parse's start.
Ref parse_natively(const StandardAst& standard, PyObject* source, rt::CollectorPause& pause) {
    PyCompilerFlags flags{PyCF_ONLY_AST | PyCF_SOURCE_IS_UTF8 | PyCF_IGNORE_COOKIE, PY_MINOR_VERSION};
    pause.begin();
    PyObject* tree = Py_CompileStringObject(PyUnicode_AsUTF8(source), "<unknown>"_id, Py_file_input, &flags, -1);
    return rt::own(rt::host::checked_result(standard.parse.read("compile"), tree));
}

// The file's syntax tree, as `ast.parse(transactions_content)` gives it. A tree of the parse made
// here is one that no code but the parse's own has seen; `pause` then holds collections back.
Ref parse_file(PyObject* transactions_content, rt::CollectorPause& pause) {
    Ref ast = global("ast"_id);
    const StandardAst* standard = rt::snapshot<StandardAst>();
    if (parses_natively(standard, ast, transactions_content)) return parse_natively(*standard, transactions_content, pause);
    Ref parse = rt::attr(ast, "parse"_id);
    return call(parse, transactions_content);
}

// Whether the tree of the parse made here is still only the standard walk's and predicate's to
// read (code run inside the parse may have changed them): then its definitions sit only under
// statements, and reading it runs no code (a read of the walk through the module's `__getattr__`
// would run code that can see and change the tree).
bool reads_as_standard(const StandardAst* standard) {
    if (standard == nullptr) return false;
    Ref ast = global("ast"_id);
    if (!is_standard_module(*standard, ast)) return false;
    Ref walk = standard_entry(ast, "walk"_id);
    return walk && standard->walks(walk) && standard->node_classes_unchanged() &&
           marks_only_function_definitions(*standard, ast);
}

bool only_statements_hold_definitions(const StandardAst* standard, const rt::CollectorPause& pause) {
    return pause.held() && reads_as_standard(standard);
}

// The service's own lookup by name, as the consumer of a discovery: it reads nothing of a
// definition but its name, which for a definition of a fresh tree runs no code. While it only
// compares names, a file's pause may pass to it over a yield and back, and then no code but
// ours has run, nor seen the tree, in between.
struct NameLookup final : rt::Consumer {
    std::uint64_t serial;       // never the same for two lookups
    rt::CollectorPause pause;  // a suspended file's, while the lookup compares a name
    PyObject* name;            // the name looked up, an exact str: the lookup's argument
    SyntaxWalk* suspended;     // that file's walk, while the lookup compares the name

    // Before the lookup runs code: the discovery it leaves could be resumed by that code.
    void leave() {
        if (SyntaxWalk* walk = std::exchange(suspended, nullptr)) walk->catch_up();
        pause.end();
    }
};
std::uint64_t lookups_made = 0;  // guarded by the GIL

NameLookup* name_lookup(const rt::HeldLocals& locals) noexcept { return static_cast<NameLookup*>(locals.consumer()); }

// Whether no definition of the text's tree can bear `name`. An identifier of an ASCII text is
// its own characters (only others are normalised, to NFKC), so a name the text does not hold is
// no definition's. For the lookup, whose walk of a fresh tree runs no code and compares the
// names alone, such a file yields nothing that could stop it: it is not walked.
bool bears_no_definition_named(PyObject* source, PyObject* name) {
    if (!PyUnicode_IS_ASCII(source)) return false;
    const Py_ssize_t at = PyUnicode_Find(source, name, 0, PyUnicode_GET_LENGTH(source), 1);
    if (at == -2) rt::fail();
    return at == -1;
}

// Whether the builder's pending failure may be one that `ast.parse` would not raise: a
// SyntaxError of the symbol table's own (its message alone, where the parser's carries the
// location too) or the builder's recursion limit. Any other failure is the parse's own.
bool symbol_table_refusal() {
    if (PyErr_ExceptionMatches(PyExc_RecursionError)) return true;
    if (!PyErr_ExceptionMatches(PyExc_SyntaxError)) return false;
    Ref error = rt::fetch_error();
    PyObject* args = reinterpret_cast<PyBaseExceptionObject*>(error.get())->args;
    const bool located = PyTuple_Check(args) && PyTuple_GET_SIZE(args) == 2;
    rt::restore_error(std::move(error));
    return !located;
}

// Whether the parse of an ASCII text may warn, and so run code (the warning's display) inside
// the builder, with the budget it holds back, and again in a second parse if the builder refuses.
bool parse_may_warn(PyObject* source) {
    const auto* data = reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(source));
    const std::string_view text(data, static_cast<std::size_t>(PyUnicode_GET_LENGTH(source)));
    return corlap::parse_may_warn(text, rt::host::formatted_fields_nest);
}

// Builds the text's symbol table and drops it: true when built; false when the builder refused
// a text that `ast.parse` may take. The parse's own failure is raised, as `ast.parse` raises it.
bool builds_symbol_table(const StandardAst& standard, PyObject* source) {
    // The parse's conversion to objects counts up to two levels where the builder counts one (a
    // lambda's default sits in its `arguments`): the builder is left half the budget, and a few
    // levels less, so that a tree it takes is one the conversion takes too. And no more than the
    // default limit's budget, whatever limit is set: before 3.12 the budget follows the
    // recursion limit, and the builder's larger frames would overflow the C stack at a tree
    // shallower than one the conversion survives.
    constexpr int depth_margin = 100;
    constexpr int most_left = 1000;
    const int left = rt::host::recursion_left();
    const int budget = std::min(left / 2 - depth_margin, most_left);
    if (budget <= 0) return false;
    rt::host::RecursionReserve reserve(left - budget);
    PyObject* args[] = {source, "<unknown>"_id, "exec"_id};
    Ref table = Ref::steal(PyObject_Vectorcall(standard.symbol_table.get(), args, std::size(args), nullptr));
    if (table) return true;
    if (!symbol_table_refusal()) rt::fail();
    PyErr_Clear();
    return false;
}

// For the lookup, a file that bears no definition of its name yields nothing: all that matters
// of it is whether `ast.parse` takes its text, and what it raises if not. The symbol-table
// builder runs that parse, its errors alike, without making the tree's objects, most of a parse's
// time. Whether it did: true then; false when the file is to be parsed the standard way, also
// after the builder, when it refused the text. Only while nothing can run inside the builder that
// its second parse would run again, or that could see the budget it was left: no audit hook, no
// warning (and collections held back, as for the parse); then nothing can change the standard
// reading of a tree meanwhile either.
bool parsed_without_tree(PyObject* source, PyObject* name, rt::CollectorPause& pause) {
    const StandardAst* standard = rt::snapshot<StandardAst>();
    if (standard == nullptr || !standard->symbol_table || rt::host::audit_hooks_set()) return false;
    if (Ref ast = global("ast"_id); !parses_natively(standard, ast, source)) return false;
    if (!reads_as_standard(standard) || !bears_no_definition_named(source, name) || parse_may_warn(source)) {
        return false;
    }
    pause.begin();  // as for the parse
    return builds_symbol_table(*standard, source);
}

// The file's walk over its yield: a suspended walk keeps skipping and its pause only while its
// consumer is the lookup that held the pause meanwhile, and gives it back.
class Suspension {
public:
    Suspension(const rt::HeldLocals& locals, SyntaxWalk& nodes) : nodes_(nodes) {
        NameLookup* lookup = name_lookup(locals);
        if (lookup == nullptr) {
            nodes.catch_up();
            nodes.skip_statement_free(false);  // the consumer may change the tree
            return;
        }
        lookup->pause = nodes.hand_over_pause();
        lookup->suspended = &nodes;
        if (lookup->pause.held()) serial_ = lookup->serial;
    }

    void resume(const rt::HeldLocals& locals) noexcept {
        NameLookup* lookup = name_lookup(locals);
        if (lookup != nullptr) lookup->suspended = nullptr;
        rt::CollectorPause pause;
        if (serial_ != 0 && lookup != nullptr && lookup->serial == serial_) pause = std::move(lookup->pause);
        const bool held = pause.held();
        nodes_.skip_statement_free(held, std::move(pause));
    }

private:
    SyntaxWalk& nodes_;
    std::uint64_t serial_ = 0;
};

Generator iterate_file(PyObject* file_path) {
    rt::HeldLocals& locals = co_await rt::held_locals;
    rt::CollectorPause pause;
    Ref transactions_content = call_method(file_path, "read_text"_id);
    if (const NameLookup* lookup = name_lookup(locals);
        lookup != nullptr && parsed_without_tree(transactions_content, lookup->name, pause)) {
        co_return;
    }
    Ref tree = parse_file(transactions_content, pause);
    // The snapshot lives with the running operation's scope.
    const StandardAst* standard = rt::snapshot<StandardAst>();
    const bool fresh = only_statements_hold_definitions(standard, pause);
    if (!fresh) pause.end();  // before any code of the host's runs
    const NameLookup* lookup = name_lookup(locals);
    if (fresh && lookup != nullptr && bears_no_definition_named(transactions_content, lookup->name)) {
        tree.reset();  // then the pause ends, as after a whole walk
        co_return;
    }
    transactions_content.reset();
    Ref walk = fresh ? Ref::borrow(standard->walk.function()) : rt::attr(global("ast"_id), "walk"_id);
    SyntaxWalk nodes(standard, walk, tree);
    nodes.skip_statement_free(fresh, std::move(pause));
    walk.reset();
    auto held = locals.hold(tree, nodes);
    for (;;) {
        Ref node = nodes.next();
        if (!node) break;
        if (!marks_transaction(node)) continue;
        Ref definition = rt::tuple_of({node.get(), file_path});
        node.reset();
        Suspension suspended(locals, nodes);
        co_yield std::move(definition);
        suspended.resume(locals);
    }
    // A pause that lasted the whole walk ends once the tree has gone, which runs no code: a
    // collection then would visit every node of it.
    rt::CollectorPause walked = nodes.hand_over_pause();
    tree.reset();
}

rt::Delegate iterate_entry(PyObject* cls, PyObject* entry) {
    return rt::yield_from(call_method(cls, "_iterate_module"_id, entry));
}

Generator iterate_module(PyObject* cls, PyObject* module_path) {
    rt::HeldLocals& locals = co_await rt::held_locals;
    if (!rt::truthy(call_method(module_path, "exists"_id))) co_return;
    if (rt::truthy(call_method(module_path, "is_dir"_id))) {
        Ref entries = rt::iter(call_method(module_path, "iterdir"_id));
        auto held = locals.hold(entries);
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

Ref iterate_file_impl(const Args& a) {
    return rt::generator(a, iterate_file(a[param(iterate_file_params, "file_path")]));
}
Ref iterate_module_impl(const Args& a) {
    return rt::generator(a, iterate_module(a[param(iterate_module_params, "cls")],
                                           a[param(iterate_module_params, "module_path")]));
}
Ref get_transaction_definitions_impl(const Args& a) {
    return rt::generator(a, get_transaction_definitions(a[param(cls_only, "cls")]));
}

const rt::Operation get_transaction_definitions_op{"_get_transaction_definitions", cls_only, definitions_type,
                                                   get_transaction_definitions_impl};
const rt::Operation iterate_module_op{"_iterate_module", iterate_module_params, definitions_type,
                                      iterate_module_impl};
const rt::Operation iterate_file_op{"_iterate_file", iterate_file_params, definitions_type, iterate_file_impl};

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
    NameLookup lookup{.serial = ++lookups_made, .pause = {}, .name = transaction_name, .suspended = nullptr};
    while (Ref found = rt::next_for(definitions, &lookup)) {
        auto [definition, file_path] = rt::unpack_pair(found);
        if (rt::not_equal(rt::attr(definition, "name"_id), transaction_name)) continue;
        lookup.leave();  // the loading runs the host's code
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

// The host's own `_symtable.symtable`, a builtin function of the builtin module, or none: a host
// without the module, or with another module in its place, has the files parsed the standard way.
Ref symbol_table_builder() {
    Ref module = Ref::steal(PyImport_ImportModule("_symtable"));
    if (!module) {
        if (!PyErr_ExceptionMatches(PyExc_ImportError)) rt::fail();
        PyErr_Clear();
        return {};
    }
    const PyModuleDef* definition = PyModule_CheckExact(module.get()) ? PyModule_GetDef(module.get()) : nullptr;
    if (definition == nullptr || std::strcmp(definition->m_name, "_symtable") != 0) return {};
    Ref builder = rt::dict_item(PyModule_GetDict(module.get()), "symtable"_id);
    if (!builder || !PyCFunction_CheckExact(builder.get()) || PyCFunction_GET_SELF(builder.get()) != module.get()) return {};
    return builder;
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
    Ref builder = symbol_table_builder();
    m.keep_snapshot<StandardAst>().capture(rt::dict_item(rt::current_scope()->globals, "ast"_id).get(),
                                           std::move(builder));
    rt::prepare_collector_pauses();
}

}  // namespace
}  // namespace velnor::corlap

VELNOR_MODULE(corlap, velnor::corlap::exec_corlap)
