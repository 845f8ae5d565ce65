// The module frame.
//
// Multi-phase initialisation, once per process: the create slot hands back the module already
// made (a re-import after removal from sys.modules gets the same object), exec on that object
// again does nothing, and exec of any other module object raises RuntimeError. Loading into a
// second interpreter raises ImportError. `m_size` is 0: the host resets the state pointer of a
// module that the create slot hands back.
//
// Each exec runs the module's body in a `Scope` of its own: the module's namespace, the
// builtins, and the snapshot of standard objects that the fast paths compare against. Every
// function made by the body owns its scope, as a Python function owns its `__globals__`, and
// a call runs in its function's scope; so a failed or nested exec leaves nothing behind that a
// reachable function still uses.
//
// A module file defines `void exec_<name>(Module&)`, which binds its names in order, and
// declares `VELNOR_MODULE(name, exec_<name>)`.
#pragma once

#include <initializer_list>
#include <memory>

#include "runtime/host.hpp"
#include "runtime/objects.hpp"

namespace velnor::rt {

// What a module's fast paths compare against: the standard objects as the module found them at
// load. A module file derives its own and reports every reference it keeps.
class Snapshot {
public:
    virtual ~Snapshot() noexcept(false) = default;  // its references go as a Ref's do
    virtual int traverse(visitproc visit, void* arg) const = 0;
};

struct Scope {
    PyObject_HEAD
    PyObject* globals;   // the module's namespace
    PyObject* builtins;  // the builtins' namespace, as the module found it at load
    Snapshot* snapshot;  // owned; nullptr until the body keeps one
};

// The scope of the operation running on this thread (nullptr outside one).
Scope* current_scope() noexcept;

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

// A global of the running operation's module, looked up at each use as a Python function would
// (module namespace, then builtins; NameError otherwise).
Ref global(PyObject* name);

// The running operation's snapshot as its module kept it (nullptr if it keeps none or its scope
// was cleared): for what the module bound at load, which a traced thread uses too.
template <class T>
const T* kept_snapshot() noexcept {
    Scope* scope = current_scope();
    return scope == nullptr ? nullptr : static_cast<const T*>(scope->snapshot);
}

// The snapshot a fast path compares against. A traced thread gets none: its trace or profile
// function is owed every Python call that a plain module would make (and may change what they
// return), so no fast path replaces one there.
template <class T>
const T* snapshot() noexcept {
    return host::thread_is_traced() ? nullptr : kept_snapshot<T>();
}

}  // namespace velnor::rt

#define VELNOR_MODULE(name, body)                                      \
    static PyModuleDef name##_definition;                              \
    PyMODINIT_FUNC PyInit_##name(void) {                               \
        return ::velnor::rt::init_module(name##_definition, #name, body); \
    }
