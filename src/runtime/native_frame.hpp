// The frame of a running native operation, as the interpreter keeps one for a Python function:
// the module scope it runs in, and what its traceback entry shows. Frames nest per thread like
// the calls that make them.
//
// An exception gains the frame's entry once, when it first passes through: when an except
// clause of the operation catches it (so a log record made there already shows the operation),
// or else when it leaves the operation. Nothing is made until an error is seen.
#pragma once

#include "runtime/operation.hpp"
#include "runtime/scope.hpp"

namespace velnor::rt {

// Every scope that runs begins in one of these, so the innermost running scope is a frame.
class NativeFrame : public RunningScope {
public:
    // `operation` may be null (a module's exec): no traceback entry is made then.
    NativeFrame(Scope* scope, PyObject* qualname, const Operation* operation) noexcept
        : RunningScope(scope), qualname_(qualname), operation_(operation) {}

    // The innermost frame of this thread, or nullptr.
    static NativeFrame* current() noexcept { return static_cast<NativeFrame*>(RunningScope::innermost()); }

    // Gives the pending exception this frame's entry unless it already has it; a failure to
    // make the entry leaves the exception as it is.
    void add_traceback_entry();

private:
    PyObject* qualname_;
    const Operation* operation_;
    Ref frame_;  // made on the first error
};

}  // namespace velnor::rt
