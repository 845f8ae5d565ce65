#include "runtime/error.hpp"

#include <cstdarg>
#include <cstddef>
#include <exception>
#include <utility>

#include <cxxabi.h>
#if defined(_LIBCPPABI_VERSION)
#include <unwind.h>
#endif

namespace velnor::rt {

#if defined(_LIBCPPABI_VERSION)
// LLVM's C++ runtime (the portable wheels link it in) rethrows an unwind foreign to it by raising
// it anew: glibc's forced unwind then finds no handler and the process aborts. The unwinder
// (libgcc's, the one glibc's pthread_exit runs) goes on with it when asked to resume it instead.
// The unwind is first taken off the thread's record of caught exceptions, as that runtime's own
// rethrow does, so that the end of each handler it leaves deletes nothing.
namespace {

struct CaughtExceptions {  // the C++ ABI's per-thread __cxa_eh_globals
    void* innermost;
    unsigned int uncaught;
};

extern "C" CaughtExceptions* __cxa_get_globals();

struct Probe {};

// The bytes from a caught exception's record to the object thrown (the ABI's __cxa_exception,
// whose unwind header it ends with), measured on one thrown when the module is loaded.
std::ptrdiff_t measure_exception_record() {
    try {
        throw Probe{};
    } catch (Probe& probe) {
        return reinterpret_cast<char*>(&probe) - static_cast<char*>(__cxa_get_globals()->innermost);
    }
}

const std::ptrdiff_t exception_record_size = measure_exception_record();

[[noreturn]] void resume_foreign_unwind() {
    char* record = static_cast<char*>(std::exchange(__cxa_get_globals()->innermost, nullptr));
    _Unwind_Resume_or_Rethrow(reinterpret_cast<_Unwind_Exception*>(record + exception_record_size) - 1);
    std::terminate();
}

}  // namespace

void pass_thread_exit() {
    if (!std::current_exception()) resume_foreign_unwind();
}
#else
void pass_thread_exit() {
    if (!std::current_exception()) throw;
}
#endif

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
        pass_thread_exit();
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
