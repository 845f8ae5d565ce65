/*
 * Implements the garbage-collected scope object, the per-thread chain of running scopes and the
 * lookup of globals through it. A RunningScope makes itself the innermost on construction, and
 * global() searches the scope found there. KeptGlobal falls back to the same lookup when its
 * remembered value no longer holds. new_scope needs process.scope_type to be made first.
 */
#include "runtime/scope.hpp"

#include <utility>

#include "runtime/objects.hpp"
#include "runtime/process_wide.hpp"

namespace velnor::rt {

namespace {

Scope* as_scope(PyObject* object) noexcept { return reinterpret_cast<Scope*>(object); }

// The type is visited because an instance of a heap type owns a reference to it, the one
// scope_dealloc drops.
int scope_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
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
    // The field is emptied before the delete, so code run by the snapshot's destructor finds
    // nullptr rather than a half-destroyed object.
    delete std::exchange(scope->snapshot, nullptr);
    return 0;
}

void scope_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    // Untracked first, so that a collection set off by the clearing cannot traverse a scope being
    // torn down. The type is released last, as tp_free still needs it.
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

PyType_Spec scope_type_spec = {
    "velnor.scope",
    sizeof(Scope),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    scope_slots,
};

}  // namespace

PyType_Spec& scope_spec() noexcept { return scope_type_spec; }

Ref new_scope(PyObject* module) {
    Ref builtins = own(PyImport_ImportModule("builtins"));
    Ref object = own(reinterpret_cast<PyObject*>(PyObject_GC_New(Scope, process.scope_type)));
    Scope* scope = as_scope(object);
    scope->globals = Py_NewRef(PyModule_GetDict(module));
    scope->builtins = Py_NewRef(PyModule_GetDict(builtins));
    scope->snapshot = nullptr;
    // Tracked only once every field is set: PyObject_GC_New leaves them uninitialised, and the
    // collector would follow them.
    PyObject_GC_Track(object);
    return object;
}

// initial-exec: one fixed slot per module, read without a call (the modules are few and small).
[[gnu::tls_model("initial-exec")]] constinit thread_local RunningScope* RunningScope::innermost_ = nullptr;

RunningScope::RunningScope(Scope* scope, PyThreadState* thread) noexcept
    : scope_(scope), thread_(thread), previous_(std::exchange(innermost_, this)) {}

// Restores the scope that ran before, so activations on a thread must end in the reverse order of
// their beginning.
RunningScope::~RunningScope() { innermost_ = previous_; }

namespace {

// The lookup a Python function makes of a global, and whether the module's namespace held it.
Ref look_up_global(Scope* scope, PyObject* name, bool& in_globals) {
    // A scope emptied by scope_clear has null globals, and gives a NameError like a missing scope.
    if (scope == nullptr || scope->globals == nullptr) raise(PyExc_NameError, "name '%U' is not defined", name);
    in_globals = true;
    if (Ref value = dict_item(scope->globals, name)) return value;
    in_globals = false;
    if (Ref value = dict_item(scope->builtins, name)) return value;
    raise(PyExc_NameError, "name '%U' is not defined", name);
}

}  // namespace

Ref global(PyObject* name) {
    bool in_globals = false;
    return look_up_global(current_scope(), name, in_globals);
}

// The version is taken before the read: code the read runs (a key's `__eq__`) makes it stale.
Ref KeptGlobal::read_afresh(Scope* scope, PyObject* name) {
    PyObject* globals = scope != nullptr ? scope->globals : nullptr;
    // Forgotten before the lookup, so that a read that raises leaves no old pointer behind.
    value_ = nullptr;
    const std::uint64_t version = globals != nullptr ? host::dict_version(globals) : 0;
    bool in_globals = false;
    Ref value = look_up_global(scope, name, in_globals);
    // A null globals never gets here, since look_up_global raises for it. If the version was 7
    // before the read and is 8 after, the value is returned but not kept.
    if (in_globals && host::dict_version(globals) == version) {
        globals_ = globals;
        version_ = version;
        value_ = value.get();
    }
    return value;
}

}  // namespace velnor::rt
