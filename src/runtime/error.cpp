#include "runtime/error.hpp"

#include "runtime/native_frame.hpp"

#include <cstdarg>

namespace velnor::rt {

void raise(PyObject* type, const char* format, ...) {
    va_list args;
    va_start(args, format);
    PyErr_FormatV(type, format, args);
    va_end(args);
    fail();
}

void set_error_from_current_exception() {
    try {
        throw;
    } catch (const Error&) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error return without exception set");
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (...) {
        if (caught_thread_exit()) throw;
        PyErr_SetString(PyExc_SystemError, "unexpected C++ exception in a native module");
    }
}

namespace {

Ref take_raised_() {
#if PY_VERSION_HEX >= 0x030C0000
    return Ref::steal(PyErr_GetRaisedException());
#else
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback != nullptr) PyException_SetTraceback(value, traceback);
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    return Ref::steal(value);
#endif
}

void restore_raised_(Ref value) {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(value.release());
#else
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(value.get()));
    Py_INCREF(type);
    PyObject* traceback = PyException_GetTraceback(value);
    PyErr_Restore(type, value.release(), traceback);
#endif
}

}  // namespace

Ref fetch_error() { return take_raised_(); }
void restore_error(Ref exception) { restore_raised_(std::move(exception)); }

SavedError::SavedError() : value_(fetch_error()) {}

SavedError::~SavedError() {
    if (value_ && host::holds_thread_state()) restore_error(std::move(value_));
}

namespace {
// The exception gains the operation's traceback entry before the clause sees it, as it has
// passed through the operation's frame.
Ref caught_exception() {
    if (NativeFrame* frame = NativeFrame::current()) frame->add_traceback_entry();
    return fetch_error();
}
}  // namespace

ExceptClause::ExceptClause() : value_(caught_exception()) { host::HandledSlot::set(value_.get()); }

namespace {
bool is_exception_class(PyObject* type) noexcept {
    if (!PyTuple_Check(type)) return PyExceptionClass_Check(type);
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(type); ++i) {
        if (!PyExceptionClass_Check(PyTuple_GET_ITEM(type, i))) return false;
    }
    return true;
}
}  // namespace

bool ExceptClause::matches(const Ref& type) const {
    if (!is_exception_class(type.get())) {
        raise(PyExc_TypeError, "catching classes that do not inherit from BaseException is not allowed");
    }
    return PyErr_GivenExceptionMatches(value_.get(), type.get()) != 0;
}

void ExceptClause::reraise() {
    restore_error(value_.copy());
    fail();
}

}  // namespace velnor::rt
