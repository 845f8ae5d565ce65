// The `with` statement: `__enter__` and `__exit__` found on the manager's type and bound, the
// block run between them, `__exit__` given the block's exception while it is being handled.
#pragma once

#include "runtime/except.hpp"

namespace velnor::rt {

class ContextManager {
public:
    // Looks `__enter__` and `__exit__` up on the manager's type, as the statement does, and
    // enters.
    explicit ContextManager(Borrowed manager);

    PyObject* entered() const noexcept { return entered_.get(); }
    // The block ended normally: `__exit__(None, None, None)`.
    void exit();
    // The block raised the pending exception: `__exit__` gets it while it is being handled (so
    // errors raised there carry it as context). True when `__exit__` swallowed it; otherwise it
    // is raised again, unchanged.
    bool exit_on_error();

private:
    Ref exit_;
    Ref entered_;
};

// `with manager as entered: body(entered)`. False when `__exit__` swallowed an exception of the
// block, which then ends early as the statement's block would.
template <class Body>
bool with_statement(Borrowed manager, Body&& body) {
    ContextManager context(manager);
    try {
        body(context.entered());
    } catch (...) {
        pass_thread_exit();  // the thread ends: no __exit__ runs, as in the interpreter
        set_error_from_current_exception();
        return !context.exit_on_error();
    }
    context.exit();
    return true;
}

}  // namespace velnor::rt
