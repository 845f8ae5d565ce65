// The one error convention.
//
// A failed C API call throws `Error`, which means "the Python exception is already set". Every
// entry point that the interpreter calls catches once, through `entry`, and reports the failure
// the C API way; no C++ exception ever crosses into the interpreter.
#pragma once

#include <new>

#include "runtime/ref.hpp"

namespace velnor::rt {

struct Error {};

[[noreturn]] inline void fail() { throw Error{}; }

// A new reference from the C API, or the exception it set.
inline Ref own(PyObject* object) {
    if (object == nullptr) fail();
    return Ref::steal(object);
}
// A borrowed reference from the C API, or the exception it set.
inline Ref borrowed(PyObject* object) {
    if (object == nullptr) fail();
    return Ref::borrow(object);
}
// A status from the C API (negative on failure).
inline int check(int status) {
    if (status < 0) fail();
    return status;
}

// Sets `type` with a printf-style message and throws.
[[noreturn]] void raise(PyObject* type, const char* format, ...);

// Translates whatever escaped into the pending Python exception.
void set_error_from_current_exception() noexcept;

template <class Body>
PyObject* entry(Body&& body) noexcept {
    try {
        return body().release();
    } catch (...) {
        set_error_from_current_exception();
        return nullptr;
    }
}

template <class Body>
int entry_status(Body&& body) noexcept {
    try {
        body();
        return 0;
    } catch (...) {
        set_error_from_current_exception();
        return -1;
    }
}

// The pending exception as one object (normalised, traceback attached), and back; these work
// alike on every supported interpreter.
Ref fetch_error() noexcept;
void restore_error(Ref exception) noexcept;

// Keeps the pending exception (if any) aside while cleanup that may run Python code happens.
class SavedError {
public:
    SavedError() noexcept;
    ~SavedError();
    SavedError(const SavedError&) = delete;
    SavedError& operator=(const SavedError&) = delete;

private:
    Ref value_;
};

// The exception being handled, as inside an `except` clause: while it lives, the caught
// exception is what `sys.exc_info()` reports, so anything raised meanwhile carries it as its
// context. `reraise` puts it back unchanged (type, value and traceback).
class Handling {
public:
    Handling();  // takes the pending exception
    ~Handling();
    Handling(const Handling&) = delete;
    Handling& operator=(const Handling&) = delete;

    PyObject* value() const noexcept { return value_.get(); }
    [[noreturn]] void reraise();

private:
    Ref value_;
    Ref previous_;
};

// `try: body() except type: handler(handling)`; other exceptions pass through.
template <class Body, class Handler>
auto try_except(PyObject* type, Body&& body, Handler&& handler) -> decltype(body()) {
    try {
        return body();
    } catch (const Error&) {
        if (!PyErr_ExceptionMatches(type)) throw;
    }
    Handling handling;
    return handler(handling);
}

}  // namespace velnor::rt
