// The activation of a native operation: what the interpreter keeps in the frame of a running
// Python function, the module scope it runs in and what its traceback entry shows (the frame
// object, made on the first error). Activations nest per thread like the calls that make them;
// a module's exec has one too, with no operation and so no traceback entry.
//
// An exception gains the activation's entry once, when it first passes through: when an except
// clause of the operation catches it (so a log record made there already shows the operation),
// or else when it leaves the operation. Nothing is made until an error is seen.
#pragma once

#include "runtime/operation.hpp"
#include "runtime/scope.hpp"

namespace velnor::rt {

// Every scope that runs begins in one of these, so the innermost running scope is an activation.
class Activation : public RunningScope {
public:
    // `operation` may be null (a module's exec): no traceback entry is made then. `thread` is
    // the running thread's state.
    Activation(Scope* scope, PyThreadState* thread, PyObject* qualname, const Operation* operation) noexcept
        : RunningScope(scope, thread), qualname_(qualname), operation_(operation) {}

    // The innermost activation of this thread, or nullptr.
    static Activation* current() noexcept { return static_cast<Activation*>(RunningScope::innermost()); }

    // Gives the pending exception this activation's entry unless it already has it; a failure to
    // make the entry leaves the exception as it is.
    void add_traceback_entry();

private:
    PyObject* qualname_;
    const Operation* operation_;
    Ref frame_;  // made on the first error
};

}  // namespace velnor::rt
