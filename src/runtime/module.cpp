#include "runtime/module.hpp"

#include <atomic>
#include <cstdint>
#include <utility>

#include "runtime/calls.hpp"
#include "runtime/function.hpp"
#include "runtime/generator.hpp"
#include "runtime/host.hpp"
#include "runtime/activation.hpp"
#include "runtime/process_wide.hpp"
#include "runtime/scope.hpp"

namespace velnor::rt {

using namespace literals;

namespace {

// The first interpreter to get here owns the module; one compare-and-swap, so that two
// interpreters with GILs of their own cannot both pass.
void check_interpreter() {
    const std::int64_t current = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (current == -1) fail();
    std::int64_t expected = -1;
    if (process.interpreter.compare_exchange_strong(expected, current) || expected == current) return;
    raise(PyExc_ImportError,
          "Interpreter change detected - this module can only be loaded into one interpreter per process.");
}

PyTypeObject* as_type(Ref type) noexcept { return reinterpret_cast<PyTypeObject*>(type.release()); }

// The names and types every module of the process uses; made by the first slot that runs, so
// that no call ever makes one (process_wide.hpp). All or nothing: a failure leaves the next
// import to make them all.
void prepare_process() {
    make_names();
    if (process.made) return;
    Ref scope = own(PyType_FromSpec(&scope_spec()));
    Ref function = own(PyType_FromSpec(&function_spec()));
    Ref generator = own(PyType_FromSpec(&generator_spec()));
    process.object_class = host::type_lookup(&PyBaseObject_Type, "__class__"_id);
    process.scope_type = as_type(std::move(scope));
    process.function_type = as_type(std::move(function));
    process.generator_type = as_type(std::move(generator));
    process.made = true;
}

PyObject* create(PyObject* spec, PyModuleDef*) {
    return boundary([&] {
        check_interpreter();
        prepare_process();
        if (process.module != nullptr) return Ref::borrow(process.module);
        Ref name = attr(spec, "name"_id);
        return own(PyModule_NewObject(name));
    });
}

// The body runs in a scope of its own, which its functions keep; a failure leaves the module
// to be made afresh by the next import, as the host's import of a failed module does.
void run_body(PyObject* module) {
    Ref scope = new_scope(module);
    Scope* running_scope = reinterpret_cast<Scope*>(scope.get());
    Activation running(running_scope, PyThreadState_Get(), nullptr, nullptr);
    Module body(module, running_scope);
    process.module_body(body);
}

int exec(PyObject* module) {
    return boundary_status([&] {
        check_interpreter();
        if (process.module != nullptr) {
            if (module == process.module) return;
            raise(PyExc_RuntimeError, "Module '%s' has already been imported. Re-initialisation is not supported.",
                  process.module_name);
        }
        prepare_process();
        run_body(module);
        // A nested exec (an import hook run by one of the body's imports) may have completed
        // first; the first module to complete is the one handed back from then on.
        if (process.module == nullptr) process.module = Py_NewRef(module);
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
    // The operations run Python code throughout and rely on the GIL for the process-wide
    // state (process_wide.hpp); a free-threaded build keeps the GIL on while the module is loaded.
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

PyObject* init_module(PyModuleDef& definition, const char* name, ModuleBody body) {
    process.module_name = name;
    process.module_body = body;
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

}  // namespace velnor::rt
