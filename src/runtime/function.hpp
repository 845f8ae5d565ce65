// The function object of every operation.
//
// It is called through vectorcall, binds as a method through `__get__`, and offers what a
// Python function offers to the rest of the interpreter: `__name__`, `__qualname__`,
// `__module__`, `__doc__`, `__defaults__`, `__kwdefaults__`, `__annotations__` (declared types as
// text), `__dict__`, a `__signature__`, weak references, and copy and pickle by reference, so
// `inspect.signature`, `help()`, `copy` and `pickle` treat it as they treat a Python function.
#pragma once

#include <cstdint>

#include "runtime/activation.hpp"
#include "runtime/operation.hpp"
#include "runtime/params.hpp"
#include "runtime/scope.hpp"

namespace velnor::rt {

namespace detail {
// This thread's stack from its lowest address up to the floor its calls may reach; both 0 until
// found, both 1 when unknown.
[[gnu::tls_model("initial-exec")]] extern constinit thread_local std::uintptr_t stack_low, stack_floor;
void find_stack_floor() noexcept;
bool refuse_deeper_call(const char* where);
}  // namespace detail

// Whether this frame is near the end of the thread's stack. A recursion through C callables (a
// partial of one of our functions, which 3.13 lets nest 10,000 levels deep) would otherwise
// overflow a stack the interpreter's limit leaves too small for our frames: a small thread's, or
// any once the compiler inlines more into them. A frame outside the thread's own stack (a
// coroutine library's stack) is left to the interpreter's limit.
[[gnu::always_inline]] inline bool stack_nearly_exhausted() noexcept {
    if (detail::stack_floor == 0) [[unlikely]] detail::find_stack_floor();
    const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    return here < detail::stack_floor && here >= detail::stack_low;
}

// Py_EnterRecursiveCall for the running thread's `thread`, with the stack's own limit: true with
// the RecursionError set.
[[gnu::always_inline]] inline bool enter_recursive_call(PyThreadState* thread, const char* where) {
    if (stack_nearly_exhausted()) [[unlikely]] return detail::refuse_deeper_call(where);
    return host::enter_recursive_call(thread, where);
}

// The interpreter's recursion guard, as a call of a Python function holds it; a RecursionError
// when the limit is reached, or where the thread's stack nearly ends.
class RecursionGuard {
public:
    RecursionGuard();
    ~RecursionGuard();
    RecursionGuard(const RecursionGuard&) = delete;
    RecursionGuard& operator=(const RecursionGuard&) = delete;
};

class Function {
public:
    PyObject_HEAD
    vectorcallfunc vectorcall;
    Signature signature;  // its operation, and what the binder derives from its table
    PyObject* scope;      // the module scope it runs in, as a Python function's __globals__
    PyObject* name;
    PyObject* qualname;
    PyObject* declared_name;      // the names it was made with: exact text, never cleared
    PyObject* declared_qualname;
    PyObject* module;
    PyObject* doc;
    PyObject* annotations;  // made afresh when cleared or deleted
    PyObject* dict;
    PyObject* weakrefs;
};

// A new function object for `operation` in the running module scope, whose `__module__` is the
// module's `__name__`; `qualname` defaults to the operation's name.
Ref function(const Operation& operation, Borrowed qualname = nullptr);

// Whether `object` is the function object made for `operation` in the running module scope, so
// that running the operation directly is what calling it would do (for fast paths that must
// still honour a patched name, or a function of another exec of the module).
bool is_function_of(PyObject* object, const Operation& operation) noexcept;

inline const Signature& Args::signature() const noexcept { return function_->signature; }

// The scope a function runs in (nullptr once the collector has cleared it).
inline Scope* scope_of(const Function& function) noexcept { return reinterpret_cast<Scope*>(function.scope); }

// Runs `body` (a new reference, or nullptr with the error set) as a Python frame runs code of
// `function`: `owner` held until it returns (a loosely held caller may drop it meanwhile), the
// recursion guard held (`where` ends its message) unless the operation guards itself, the
// function's module scope current, a C++ failure translated, and a traceback entry of its own on
// the way out of a failure. Calls and
// generator steps go in this way alone. Always inlined: a recursion through our functions nests
// here at each level, and 3.13 lets C code recurse 10,000 levels deep, which the thread's stack
// must hold (a separate frame of its own here made the re-entry test overflow it).
template <class Body>
[[gnu::always_inline]] inline PyObject* run_in_activation(const Function& function, PyObject* owner, const char* where, Body&& body) {
    const bool guarded = !function.signature.operation->guards_itself;
    PyThreadState* thread = PyThreadState_Get();
    if (guarded && enter_recursive_call(thread, where)) return nullptr;
    Ref held = Ref::borrow(owner);
    PyObject* result;
    {
        Activation running(scope_of(function), thread, function.declared_qualname, function.signature.operation);
        try {
            result = body();
        } catch (...) {
            pass_thread_exit();
            set_error_from_current_exception();
            result = nullptr;
        }
        if (result == nullptr) running.add_traceback_entry();
    }
    if (guarded) host::leave_recursive_call(thread);
    return result;
}

PyType_Spec& function_spec() noexcept;

}  // namespace velnor::rt
