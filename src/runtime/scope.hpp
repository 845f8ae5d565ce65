// The scope an operation runs in: its module's namespace, the builtins, and the snapshot of
// standard objects that the fast paths compare against.
//
// Each exec of a module runs its body in a scope of its own. Every function made by the body
// owns its scope, as a Python function owns its `__globals__`, and a call runs in its function's
// scope; so a failed or nested exec leaves nothing behind that a reachable function still uses.
// The scopes that run on a thread nest like the calls that enter them: each activation
// (activation.hpp) is where one begins.
#pragma once

#include <cstdint>

#include "runtime/host.hpp"
#include "runtime/ref.hpp"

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

// A new scope for the body of `module` (a module object), with the builtins as they are now.
Ref new_scope(PyObject* module);
PyType_Spec& scope_spec() noexcept;

// Where a scope begins to run on this thread, until it ends: the base of an activation.
class RunningScope {
public:
    RunningScope(const RunningScope&) = delete;
    RunningScope& operator=(const RunningScope&) = delete;

    // The innermost of this thread, or nullptr.
    static RunningScope* innermost() noexcept { return innermost_; }
    Scope* scope() const noexcept { return scope_; }
    // The thread state it runs under, the running thread's own while it runs: read once, where
    // the interpreter's own accessor reads thread-local storage at each call.
    PyThreadState* thread() const noexcept { return thread_; }

protected:
    RunningScope(Scope* scope, PyThreadState* thread) noexcept;
    ~RunningScope();

private:
    [[gnu::tls_model("initial-exec")]] static constinit thread_local RunningScope* innermost_;
    Scope* scope_;
    PyThreadState* thread_;
    RunningScope* previous_;
};

// The scope of the operation running on this thread (nullptr outside one).
inline Scope* current_scope() noexcept {
    RunningScope* running = RunningScope::innermost();
    return running != nullptr ? running->scope() : nullptr;
}

// A global of the running operation's module, looked up at each use as a Python function would
// (module namespace, then builtins; NameError otherwise).
Ref global(PyObject* name);

// `global(name)` for a read made at every node of a walk, remembered with the version of the
// namespace it came from: while that dict is unchanged (its version changes with every change to
// it and is never another dict's), the same read finds the same object, which the dict holds, so
// it is kept borrowed. A name found in the builtins, or behind code run by the read, is read
// afresh each time.
class KeptGlobal {
public:
    Ref read(PyObject* name) {
        Scope* scope = current_scope();
        PyObject* globals = scope != nullptr ? scope->globals : nullptr;
        if (value_ != nullptr && globals == globals_ && host::dict_version(globals) == version_) return Ref::borrow(value_);
        return read_afresh(scope, name);
    }

private:
    Ref read_afresh(Scope* scope, PyObject* name);

    PyObject* globals_ = nullptr;  // identity only
    std::uint64_t version_ = 0;
    PyObject* value_ = nullptr;  // borrowed from globals_ while its version holds
};

// The running operation's snapshot as its module kept it (nullptr if it keeps none or its scope
// was cleared): for what the module bound at load, which a traced thread uses too.
template <class T>
const T* kept_snapshot() noexcept {
    Scope* scope = current_scope();
    return scope == nullptr ? nullptr : static_cast<const T*>(scope->snapshot);
}

// The snapshot a fast path compares against. A traced thread gets none: its trace or profile
// function, or a monitoring tool, is owed every Python call that a plain module would make (and
// may change what they return), so no fast path replaces one there.
template <class T>
const T* snapshot() noexcept {
    const RunningScope* running = RunningScope::innermost();
    if (running == nullptr || host::thread_is_traced(running->thread())) return nullptr;
    return kept_snapshot<T>();
}

}  // namespace velnor::rt
