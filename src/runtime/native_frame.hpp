// The frame of a running native operation, as the interpreter keeps one for a Python function:
// the module scope it runs in, and what its traceback entry shows. Frames nest per thread like
// the calls that make them.
//
// An exception gains the frame's entry once, when it first passes through: when an except
// clause of the operation catches it (so a log record made there already shows the operation),
// or else when it leaves the operation. Nothing is made until an error is seen.
#pragma once

#include "runtime/ref.hpp"

namespace velnor::rt {

struct Scope;
struct Operation;

class NativeFrame {
public:
    // `operation` may be null (a module's exec): no traceback entry is made then.
    NativeFrame(Scope* scope, PyObject* qualname, const Operation* operation) noexcept;
    ~NativeFrame();
    NativeFrame(const NativeFrame&) = delete;
    NativeFrame& operator=(const NativeFrame&) = delete;

    // The innermost frame of this thread, or nullptr.
    static NativeFrame* current() noexcept;
    Scope* scope() const noexcept { return scope_; }

    // Gives the pending exception this frame's entry unless it already has it; a failure to
    // make the entry leaves the exception as it is.
    void add_traceback_entry();

private:
    Scope* scope_;
    PyObject* qualname_;
    const Operation* operation_;
    Ref frame_;  // made on the first error
    NativeFrame* previous_;
};

}  // namespace velnor::rt
