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

Ref fetch_error() {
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

void restore_error(Ref exception) {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(exception.release());
#else
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exception.get()));
    Py_INCREF(type);
    PyObject* traceback = PyException_GetTraceback(exception);
    PyErr_Restore(type, exception.release(), traceback);
#endif
}

SavedError::SavedError() : value_(fetch_error()) {}

SavedError::~SavedError() {
    if (value_ && host::holds_thread_state()) restore_error(std::move(value_));
}

}  // namespace velnor::rt
