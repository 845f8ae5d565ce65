// The module frame.
//
// Multi-phase initialisation, once per process: the create slot hands back the module already
// made (a re-import after removal from sys.modules gets the same object), exec on that object
// again does nothing, and exec of any other module object raises RuntimeError. Loading into a
// second interpreter raises ImportError. The module's state is process-wide, so `m_size` is 0.
//
// A module file defines `void exec_<name>(Module&)`, which binds its names in order, and
// declares `VELNOR_MODULE(name, exec_<name>)`.
#pragma once

#include <initializer_list>

#include "runtime/objects.hpp"

namespace velnor::rt {

class Module {
public:
    explicit Module(PyObject* module) noexcept : module_(module) {}
    PyObject* object() const noexcept { return module_; }

    // `name = value` at module level.
    void bind(const char* name, Ref value);
    // `import name`
    void import(const char* name);
    // `from module import a, b`
    void import_from(const char* module, std::initializer_list<const char*> names);
    // `import module` without binding it, for objects kept aside (such as the standard `ast.walk`).
    Ref import_module(const char* name);

private:
    PyObject* module_;
};

using ModuleBody = void (*)(Module&);

PyObject* init_module(PyModuleDef& definition, const char* name, ModuleBody body);

// A global of the module, looked up at each use as a Python function would (module namespace,
// then builtins; NameError otherwise).
Ref global(PyObject* name);
// The module's `__name__` (borrowed), such as "velnor.services.corlap".
PyObject* module_name() noexcept;

}  // namespace velnor::rt

#define VELNOR_MODULE(name, body)                                      \
    static PyModuleDef name##_definition;                              \
    PyMODINIT_FUNC PyInit_##name(void) {                               \
        return ::velnor::rt::init_module(name##_definition, #name, body); \
    }
