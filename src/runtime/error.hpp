// The one error convention.
//
// A failed C API call throws `Error`, which means "the Python exception is already set". Every
// function that the interpreter calls catches once, at its `boundary`, and reports the failure
// the C API way; no C++ exception ever crosses into the interpreter.
//
// One unwind is not an exception of ours: a finalising interpreter ends a daemon thread that asks
// for the GIL back with pthread_exit(), which unwinds the thread's stack by a forced unwind
// (glibc's abi::__forced_unwind). It must reach the thread's start, as it does through the
// interpreter's own frames: every `catch (...)` handler begins with `pass_thread_exit()`, and no
// frame it crosses is noexcept (one that is ends the process). Python code can run, and so
// release the GIL, at any call, attribute access, comparison, decref and allocation of a tracked
// object (a collection runs finalisers).
#pragma once

#include <exception>
#include <new>

#include "runtime/ref.hpp"

namespace velnor::rt {

struct Error {};

// In a `catch (...)` handler: lets an ending thread's forced unwind (or another unwind foreign to
// C++) go on, and returns when a C++ exception was caught. Such an unwind carries no C++
// exception object, so no exception_ptr holds it, while every C++ exception has one. (A handler
// of abi::__forced_unwind would bind a reference to no object.)
void pass_thread_exit();

[[noreturn]] inline void fail() { throw Error{}; }

// A new reference from the C API, or the exception it set.
inline Ref own(PyObject* object) {
    if (object == nullptr) fail();
    return Ref::steal(object);
}
// A status from the C API (negative on failure).
inline int check(int status) {
    if (status < 0) fail();
    return status;
}

// Sets `type` with a printf-style message and throws.
[[noreturn]] void raise(PyObject* type, const char* format, ...);

// Translates whatever escaped into the pending Python exception; an ending thread's unwind goes
// on.
void set_error_from_current_exception();

template <class Body>
PyObject* boundary(Body&& body) {
    try {
        return body().release();
    } catch (...) {
        pass_thread_exit();
        set_error_from_current_exception();
        return nullptr;
    }
}

template <class Body>
int boundary_status(Body&& body) {
    try {
        body();
        return 0;
    } catch (...) {
        pass_thread_exit();
        set_error_from_current_exception();
        return -1;
    }
}

// The pending exception as one object (normalised, traceback attached), and back; these work
// alike on every supported interpreter. Normalising may instantiate the exception.
Ref fetch_error();
void restore_error(Ref exception);

// Keeps the pending exception (if any) aside while cleanup that may run Python code happens.
class SavedError {
public:
    SavedError();
    ~SavedError();
    SavedError(const SavedError&) = delete;
    SavedError& operator=(const SavedError&) = delete;

private:
    Ref value_;
};

}  // namespace velnor::rt
