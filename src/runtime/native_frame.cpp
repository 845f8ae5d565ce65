/*
 * Keeps a per-thread stack of running frames, linked through `previous_`, and adds a frame's
 * traceback entry to the pending exception.
 */
#include "runtime/native_frame.hpp"

#include <utility>

#include "runtime/error.hpp"
#include "runtime/host.hpp"
#include "runtime/module.hpp"
#include "runtime/traceback.hpp"

namespace velnor::rt {

namespace {
// initial-exec: one fixed slot per module, read without a call (the modules are few and small).
[[gnu::tls_model("initial-exec")]] thread_local NativeFrame* innermost = nullptr;
}  // namespace

NativeFrame::NativeFrame(Scope* scope, PyObject* qualname, const Operation* operation) noexcept
    : scope_(scope), qualname_(qualname), operation_(operation), previous_(std::exchange(innermost, this)) {}

// Frames must be destroyed in reverse order of construction, since this restores `previous_`
// without a check.
NativeFrame::~NativeFrame() { innermost = previous_; }

NativeFrame* NativeFrame::current() noexcept { return innermost; }

void NativeFrame::add_traceback_entry() {
    if (operation_ == nullptr || !PyErr_Occurred()) return;
    // Set aside so that an error from making the frame can be cleared without losing this one.
    Ref pending = fetch_error();
    if (!frame_) {
        PyObject* globals = scope_ != nullptr ? scope_->globals : nullptr;
        frame_ = Ref::steal(traceback_frame(qualname_, globals, *operation_));
        if (!frame_) PyErr_Clear();
    }
    // Tested before the restore, which gives `pending` away; PyTraceBack_Here then needs the
    // exception set again.
    const bool has_entry = frame_ && host::traceback_starts_at(pending, frame_);
    restore_error(std::move(pending));
    if (frame_ && !has_entry) PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame_.get()));
}

}  // namespace velnor::rt
