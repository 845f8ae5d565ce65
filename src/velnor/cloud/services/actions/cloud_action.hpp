// What every cloud action shares: the Base64 text sent in its payloads, the checks on results
// declared as text or as a dict, and the `with` statement.
#pragma once

#include "runtime/runtime.hpp"

namespace velnor::actions {

// `base64.b64encode(raw).decode("utf-8")`, with `base64` looked up in the module now. `raw` is
// released once encoded, so the bytes, their encoding and its text never all live at once.
rt::Ref base64_text(rt::Ref raw);

// A result declared as text (or as a dict): the value when it is exactly that type or None,
// else TypeError "Expected unicode, got <type>" ("Expected dict, ...").
rt::Ref expect_text(rt::Ref value);
rt::Ref expect_dict(rt::Ref value);

// `a != b` as Python evaluates it, then truth-tested.
bool differ(rt::Obj a, rt::Obj b);

// The two halves of a `with` statement around a block.
class ContextManager {
public:
    // Looks `__enter__` and `__exit__` up on the manager's type, as the statement does, and
    // enters.
    explicit ContextManager(rt::Obj manager);

    PyObject* entered() const noexcept { return entered_.get(); }
    // The block ended normally: `__exit__(None, None, None)`.
    void exit();
    // The block raised the pending exception: `__exit__` gets it while it is being handled (so
    // errors raised there carry it as context). True when `__exit__` swallowed it; otherwise it
    // is raised again, unchanged.
    bool exit_on_error();

private:
    rt::Ref exit_;
    rt::Ref entered_;
};

// `with manager as entered: body(entered)`. False when `__exit__` swallowed an exception of the
// block, which then ends early as the statement's block would.
template <class Body>
bool with_statement(rt::Obj manager, Body&& body) {
    ContextManager context(manager);
    try {
        body(context.entered());
    } catch (...) {
        rt::set_error_from_current_exception();
        return !context.exit_on_error();
    }
    context.exit();
    return true;
}

}  // namespace velnor::actions
