#include "runtime/error.hpp"

#include <cstdarg>

namespace velnor::rt {

void raise(PyObject* type, const char* format, ...) {
    va_list args;
    va_start(args, format);
    PyErr_FormatV(type, format, args);
    va_end(args);
    fail();
}

void set_error_from_current_exception() noexcept {
    try {
        throw;
    } catch (const Error&) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error return without exception set");
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unexpected C++ exception in a native module");
    }
}

namespace {

Ref take_raised_() noexcept {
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

void restore_raised_(Ref value) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(value.release());
#else
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(value.get()));
    Py_INCREF(type);
    PyObject* traceback = PyException_GetTraceback(value);
    PyErr_Restore(type, value.release(), traceback);
#endif
}

Ref handled_exception() {
#if PY_VERSION_HEX >= 0x030B0000
    return Ref::steal(PyErr_GetHandledException());
#else
    PyObject *type, *value, *traceback;
    PyErr_GetExcInfo(&type, &value, &traceback);
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    return Ref::steal(value);
#endif
}

void set_handled_exception(PyObject* value) {
#if PY_VERSION_HEX >= 0x030B0000
    PyErr_SetHandledException(value);
#else
    if (value == nullptr || value == Py_None) {
        PyErr_SetExcInfo(nullptr, nullptr, nullptr);
        return;
    }
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(value));
    Py_INCREF(type);
    Py_INCREF(value);
    PyErr_SetExcInfo(type, value, PyException_GetTraceback(value));
#endif
}

}  // namespace

Ref fetch_error() noexcept { return take_raised_(); }
void restore_error(Ref exception) noexcept { restore_raised_(std::move(exception)); }

SavedError::SavedError() noexcept : value_(fetch_error()) {}

SavedError::~SavedError() {
    if (value_) restore_error(std::move(value_));
}

Handling::Handling() : value_(fetch_error()), previous_(handled_exception()) {
    set_handled_exception(value_.get());
}

Handling::~Handling() { set_handled_exception(previous_.get()); }

void Handling::reraise() {
    restore_error(value_.copy());
    fail();
}

}  // namespace velnor::rt
