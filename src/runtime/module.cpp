#include "runtime/module.hpp"

#include <cstdint>

#include "runtime/function.hpp"
#include "runtime/generator.hpp"
#include "runtime/process_wide.hpp"

namespace velnor::rt {

using namespace literals;

namespace {

struct State {
    const char* name = nullptr;
    ModuleBody body = nullptr;
    std::int64_t interpreter = -1;
    Ref module;
    PyObject* globals = nullptr;   // the module's dict, owned by the module
    Ref builtins;
    Ref qualified_name;
    bool executed = false;
};

ProcessWide<State> process_state;
State& state = *process_state;

void check_interpreter() {
    const std::int64_t current = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (current == -1) fail();
    if (state.interpreter == -1) {
        state.interpreter = current;
    } else if (state.interpreter != current) {
        raise(PyExc_ImportError,
              "Interpreter change detected - this module can only be loaded into one interpreter per process.");
    }
}

PyObject* create(PyObject* spec, PyModuleDef*) {
    return entry([&] {
        check_interpreter();
        if (state.module) return state.module.copy();
        Ref name = attr(spec, "name"_id);
        Ref module = own(PyModule_NewObject(name));
        state.module = module.copy();
        return module;
    });
}

void run_body(PyObject* module) {
    state.module = Ref::borrow(module);
    state.globals = PyModule_GetDict(module);
    state.qualified_name = own(PyModule_GetNameObject(module));
    Ref builtins = own(PyImport_ImportModule("builtins"));
    state.builtins = Ref::borrow(PyModule_GetDict(builtins));
    init_function_type();
    init_generator_type();
    Module frame(module);
    state.body(frame);
}

int exec(PyObject* module) {
    return entry_status([&] {
        check_interpreter();
        if (state.executed) {
            if (module == state.module.get()) return;
            raise(PyExc_RuntimeError, "Module '%s' has already been imported. Re-initialisation is not supported.",
                  state.name);
        }
        try {
            run_body(module);
        } catch (...) {
            // A later import starts afresh, as the host's import of a failed module does.
            state.module.reset();
            state.globals = nullptr;
            throw;
        }
        state.executed = true;
    });
}

PyModuleDef_Slot slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(create)},
    {Py_mod_exec, reinterpret_cast<void*>(exec)},
#if PY_VERSION_HEX >= 0x030C0000
    // Refused in create with our own message rather than the host's generic one.
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
#endif
    {0, nullptr},
};

// `from module import name`: the attribute, else the submodule, else the host's ImportError.
Ref import_name(PyObject* module, PyObject* name) {
    PyObject* value = PyObject_GetAttr(module, name);
    if (value != nullptr) return Ref::steal(value);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) fail();
    PyErr_Clear();
    Ref package = own(PyModule_GetNameObject(module));
    Ref full_name = own(PyUnicode_FromFormat("%U.%U", package.get(), name));
    PyObject* submodule = PyImport_GetModule(full_name);
    if (submodule != nullptr) return Ref::steal(submodule);
    if (PyErr_Occurred()) fail();
    PyObject* path = PyModule_GetFilenameObject(module);
    if (path == nullptr) PyErr_Clear();
    Ref file = Ref::steal(path);
    Ref message = file ? own(PyUnicode_FromFormat("cannot import name %R from %R (%S)", name, package.get(), file.get()))
                       : own(PyUnicode_FromFormat("cannot import name %R from %R (unknown location)", name, package.get()));
    PyErr_SetImportError(message, package, file ? file.get() : Py_None);
    fail();
}

}  // namespace

PyObject* init_module(PyModuleDef& definition, const char* name, ModuleBody body) {
    state.name = name;
    state.body = body;
    definition = {PyModuleDef_HEAD_INIT, name, nullptr, 0, nullptr, slots, nullptr, nullptr, nullptr};
    return PyModuleDef_Init(&definition);
}

void Module::bind(const char* name, Ref value) { check(PyObject_SetAttrString(module_, name, value)); }

Ref Module::import_module(const char* name) { return own(PyImport_ImportModule(name)); }

void Module::import(const char* name) {
    Ref text_name = text(name);
    bind(name, own(PyImport_ImportModuleLevelObject(text_name, state.globals, nullptr, nullptr, 0)));
}

void Module::import_from(const char* module, std::initializer_list<const char*> names) {
    Ref fromlist = Ref::steal(make_names_tuple(names));
    Ref module_text = text(module);
    Ref source = own(PyImport_ImportModuleLevelObject(module_text, state.globals, nullptr, fromlist, 0));
    for (const char* name : names) bind(name, import_name(source, intern(name)));
}

Ref global(PyObject* name) {
    PyObject* value = PyDict_GetItemWithError(state.globals, name);
    if (value == nullptr && !PyErr_Occurred()) value = PyDict_GetItemWithError(state.builtins, name);
    if (value != nullptr) return Ref::borrow(value);
    if (!PyErr_Occurred()) raise(PyExc_NameError, "name '%U' is not defined", name);
    fail();
}

PyObject* module_name() noexcept { return state.qualified_name.get(); }

}  // namespace velnor::rt
