#include "runtime/module.hpp"

#include <atomic>
#include <cstdint>

#include "runtime/calls.hpp"
#include "runtime/function.hpp"
#include "runtime/generator.hpp"
#include "runtime/native_frame.hpp"
#include "runtime/process_wide.hpp"

namespace velnor::rt {

using namespace literals;

namespace {

// ---------------------------------------------------------------------------------------------
// Scopes

PyTypeObject* scope_type = nullptr;

Scope* as_scope(PyObject* object) noexcept { return reinterpret_cast<Scope*>(object); }

int scope_traverse(PyObject* self, visitproc visit, void* arg) {
    Scope* scope = as_scope(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(scope->globals);
    Py_VISIT(scope->builtins);
    return scope->snapshot != nullptr ? scope->snapshot->traverse(visit, arg) : 0;
}

int scope_clear(PyObject* self) {
    Scope* scope = as_scope(self);
    Py_CLEAR(scope->globals);
    Py_CLEAR(scope->builtins);
    delete std::exchange(scope->snapshot, nullptr);
    return 0;
}

void scope_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    scope_clear(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyType_Slot scope_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(scope_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(scope_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(scope_clear)},
    {0, nullptr},
};

PyType_Spec scope_spec = {
    "velnor.scope",
    sizeof(Scope),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    scope_slots,
};

Ref new_scope(PyObject* module) {
    Ref builtins = own(PyImport_ImportModule("builtins"));
    Ref object = own(reinterpret_cast<PyObject*>(PyObject_GC_New(Scope, scope_type)));
    Scope* scope = as_scope(object);
    scope->globals = Py_NewRef(PyModule_GetDict(module));
    scope->builtins = Py_NewRef(PyModule_GetDict(builtins));
    scope->snapshot = nullptr;
    PyObject_GC_Track(object);
    return object;
}

// ---------------------------------------------------------------------------------------------
// The process-wide frame

struct State {
    const char* name = nullptr;
    ModuleBody body = nullptr;
    std::atomic<std::int64_t> interpreter{-1};
    Ref module;  // the module whose exec completed; handed back by the create slot
    bool types_made = false;
};

ProcessWide<State> process_state;
State& state = *process_state;

// The first interpreter to get here owns the module; one compare-and-swap, so that two
// interpreters with GILs of their own cannot both pass.
void check_interpreter() {
    const std::int64_t current = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (current == -1) fail();
    std::int64_t expected = -1;
    if (state.interpreter.compare_exchange_strong(expected, current) || expected == current) return;
    raise(PyExc_ImportError,
          "Interpreter change detected - this module can only be loaded into one interpreter per process.");
}

// The names and types every module of the process uses; made by the first slot that runs, so
// that no call ever makes one.
void prepare_process() {
    make_names();
    if (state.types_made) return;
    init_objects();
    if (scope_type == nullptr) scope_type = reinterpret_cast<PyTypeObject*>(own(PyType_FromSpec(&scope_spec)).release());
    init_function_type();
    init_generator_type();
    state.types_made = true;
}

PyObject* create(PyObject* spec, PyModuleDef*) {
    return entry([&] {
        check_interpreter();
        prepare_process();
        if (state.module) return state.module.copy();
        Ref name = attr(spec, "name"_id);
        return own(PyModule_NewObject(name));
    });
}

// The body runs in a scope of its own, which its functions keep; a failure leaves the module
// to be made afresh by the next import, as the host's import of a failed module does.
void run_body(PyObject* module) {
    Ref scope = new_scope(module);
    NativeFrame running(as_scope(scope), nullptr, nullptr);
    Module frame(module, as_scope(scope));
    state.body(frame);
}

int exec(PyObject* module) {
    return entry_status([&] {
        check_interpreter();
        if (state.module) {
            if (module == state.module.get()) return;
            raise(PyExc_RuntimeError, "Module '%s' has already been imported. Re-initialisation is not supported.",
                  state.name);
        }
        prepare_process();
        run_body(module);
        // A nested exec (an import hook run by one of the body's imports) may have completed
        // first; the first module to complete is the one handed back from then on.
        if (!state.module) state.module = Ref::borrow(module);
    });
}

PyModuleDef_Slot slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(create)},
    {Py_mod_exec, reinterpret_cast<void*>(exec)},
#if PY_VERSION_HEX >= 0x030C0000
    // Refused in create with our own message rather than the host's generic one; the
    // interpreter check is one compare-and-swap, so this declaration holds.
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
#endif
#if PY_VERSION_HEX >= 0x030D0000
    // The operations run Python code throughout and rely on the GIL for the process-wide frame
    // state; a free-threaded build keeps the GIL on while the module is loaded.
    {Py_mod_gil, Py_MOD_GIL_USED},
#endif
    {0, nullptr},
};

// The statement's lookups on the way to its ImportError: up to 3.12 any failure of one counts as
// the attribute missing; from 3.13 only an AttributeError does, and any other error is raised.
Ref lookup_for_import_error(PyObject* object, PyObject* name) {
#if PY_VERSION_HEX >= 0x030D0000
    PyObject* value = nullptr;
    if (check(host::optional_attr(object, name, &value)) == 0) return {};
    return Ref::steal(value);
#else
    Ref value = Ref::steal(PyObject_GetAttr(object, name));
    if (!value) PyErr_Clear();
    return value;
#endif
}

// Whether a module is still being imported (a circular import reached it), as its spec tells.
bool is_initializing(PyObject* module) {
    Ref spec = lookup_for_import_error(module, "__spec__"_id);
    Ref flag = spec ? lookup_for_import_error(spec, "_initializing"_id) : Ref();
    const int initializing = flag ? PyObject_IsTrue(flag) : 0;
#if PY_VERSION_HEX >= 0x030D0000
    check(initializing);
#endif
    PyErr_Clear();
    return initializing > 0;
}

// The statement's ImportError when neither the attribute nor the submodule is there. `package`
// is the module's `__name__`, or null when it has none that is text.
[[noreturn]] void raise_cannot_import(PyObject* module, PyObject* name, PyObject* package) {
    Ref file = Ref::steal(PyModule_GetFilenameObject(module));  // fails for anything but a module
    if (!file || !PyUnicode_Check(file)) {
        PyErr_Clear();
        file.reset();
    }
    Ref shown = package != nullptr ? Ref::borrow(package) : text("<unknown module name>");
    Ref message;
    if (!file) {
        message = own(PyUnicode_FromFormat("cannot import name %R from %R (unknown location)", name, shown.get()));
    } else if (is_initializing(module)) {
        message = own(PyUnicode_FromFormat(
            "cannot import name %R from partially initialized module %R (most likely due to a circular import) (%S)",
            name, shown.get(), file.get()));
    } else {
        message = own(PyUnicode_FromFormat("cannot import name %R from %R (%S)", name, shown.get(), file.get()));
    }
    PyErr_SetImportError(message, package, file.get());
    fail();
}

// `from module import name`: the attribute, else the submodule registered under the module's
// `__name__`, else the statement's ImportError. `module` is whatever the import gave, module or
// not; a failure to read its `__name__` ends in that ImportError, as it does for the statement
// (from 3.13 only an AttributeError). The attribute is looked up as the statement does, so a
// module does not word (nor read its spec for) an AttributeError that nobody sees.
Ref import_name(PyObject* module, PyObject* name) {
    PyObject* value = nullptr;
    if (check(host::optional_attr(module, name, &value)) == 1) return Ref::steal(value);
    Ref package = lookup_for_import_error(module, "__name__"_id);
    if (!package || !PyUnicode_Check(package)) raise_cannot_import(module, name, nullptr);
    Ref full_name = own(PyUnicode_FromFormat("%U.%U", package.get(), name));
    PyObject* submodule = PyImport_GetModule(full_name);
    if (submodule != nullptr) return Ref::steal(submodule);
    if (PyErr_Occurred()) fail();
    raise_cannot_import(module, name, package);
}

// `import` as the statement runs it: through the `__import__` of the builtins, so an installed
// import hook sees (and may replace) what the module imports.
Ref import_statement(PyObject* name, PyObject* fromlist) {
    Scope* scope = current_scope();
    Ref import = dict_item(scope->builtins, "__import__"_id);
    if (!import) raise(PyExc_ImportError, "__import__ not found");
    Ref level = own(PyLong_FromLong(0));
    return call(import, name, scope->globals, scope->globals, fromlist, level);
}

}  // namespace

Scope* current_scope() noexcept {
    NativeFrame* frame = NativeFrame::current();
    return frame != nullptr ? frame->scope() : nullptr;
}

PyObject* init_module(PyModuleDef& definition, const char* name, ModuleBody body) {
    state.name = name;
    state.body = body;
    definition = {PyModuleDef_HEAD_INIT, name, nullptr, 0, nullptr, slots, nullptr, nullptr, nullptr};
    return PyModuleDef_Init(&definition);
}

void Module::bind(const char* name, Ref value) { check(PyObject_SetAttrString(module_, name, value)); }

void Module::keep(std::unique_ptr<Snapshot> snapshot) {
    delete std::exchange(scope_->snapshot, snapshot.release());
}

void Module::import(const char* name) {
    Ref text_name = text(name);
    bind(name, import_statement(text_name, Py_None));
}

void Module::import_from(const char* module, std::initializer_list<const char*> names) {
    Ref fromlist = names_tuple(names.begin(), names.size());
    Ref module_text = text(module);
    Ref source = import_statement(module_text, fromlist);
    for (const char* name : names) {
        Ref attribute = intern(name);
        bind(name, import_name(source, attribute));
    }
}

Ref global(PyObject* name) {
    Scope* scope = current_scope();
    if (scope == nullptr || scope->globals == nullptr) raise(PyExc_NameError, "name '%U' is not defined", name);
    if (Ref value = dict_item(scope->globals, name)) return value;
    if (Ref value = dict_item(scope->builtins, name)) return value;
    raise(PyExc_NameError, "name '%U' is not defined", name);
}

}  // namespace velnor::rt
