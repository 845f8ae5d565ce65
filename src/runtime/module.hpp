// The module loader: the slots that make and run a module.
//
// Multi-phase initialisation, once per process: the create slot hands back the module already
// made (a re-import after removal from sys.modules gets the same object), exec on that object
// again does nothing, and exec of any other module object raises RuntimeError. Loading into a
// second interpreter raises ImportError. `m_size` is 0: the host resets the state pointer of a
// module that the create slot hands back.
//
// Each exec runs the module's body in a scope of its own (scope.hpp).
//
// A module file defines `void exec_<name>(Module&)`, which binds its names in order, and
// declares `VELNOR_MODULE(name, exec_<name>)`.
#pragma once

#include <initializer_list>
#include <memory>

#include "runtime/objects.hpp"
#include "runtime/scope.hpp"

namespace velnor::rt {

class Module {
public:
    explicit Module(PyObject* module, Scope* scope) noexcept : module_(module), scope_(scope) {}

    // `name = value` at module level.
    void bind(const char* name, Ref value);
    // `import name`
    void import(const char* name);
    // `from module import a, b`
    void import_from(const char* module, std::initializer_list<const char*> names);

    // Keeps the module's snapshot of standard objects, made now.
    template <class T>
    T& keep_snapshot() {
        auto made = std::make_unique<T>();
        T& kept = *made;
        keep(std::move(made));
        return kept;
    }

private:
    void keep(std::unique_ptr<Snapshot> snapshot);
    PyObject* module_;
    Scope* scope_;
};

using ModuleBody = void (*)(Module&);

PyObject* init_module(PyModuleDef& definition, const char* name, ModuleBody body);

}  // namespace velnor::rt

#define VELNOR_MODULE(name, body)                                      \
    static PyModuleDef name##_definition;                              \
    PyMODINIT_FUNC PyInit_##name(void) {                               \
        return ::velnor::rt::init_module(name##_definition, #name, body); \
    }
