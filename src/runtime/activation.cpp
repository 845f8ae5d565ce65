/*
 * Adds a native operation's own entry to the pending exception's traceback, making its frame on
 * the first error and reusing it after that.
 */
#include "runtime/activation.hpp"

#include <utility>

#include "runtime/error.hpp"
#include "runtime/host.hpp"
#include "runtime/traceback.hpp"

namespace velnor::rt {

void Activation::add_traceback_entry() {
    if (operation_ == nullptr || !PyErr_Occurred()) return;
    Ref pending = fetch_error();
    if (!frame_) {
        PyObject* globals = scope() != nullptr ? scope()->globals : nullptr;
        frame_ = Ref::steal(traceback_frame(qualname_, globals, *operation_));
        if (!frame_) PyErr_Clear();
    }
    const bool has_entry = frame_ && host::traceback_starts_at(pending, frame_);
    restore_error(std::move(pending));
    // PyTraceBack_Here extends the traceback of the pending error, so the error must be restored
    // first.
    if (frame_ && !has_entry) PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame_.get()));
}

}  // namespace velnor::rt
