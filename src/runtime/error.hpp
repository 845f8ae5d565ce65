// The one error convention.
//
// A failed C API call throws `Error`, which means "the Python exception is already set". Every
// entry point that the interpreter calls catches once, through `entry`, and reports the failure
// the C API way; no C++ exception ever crosses into the interpreter.
//
// One unwind is not an exception of ours: a finalising interpreter ends a daemon thread that asks
// for the GIL back with pthread_exit(), which unwinds the thread's stack by a forced unwind
// (glibc's abi::__forced_unwind). It must reach the thread's start, as it does through the
// interpreter's own frames: every `catch (...)` handler begins with `pass_thread_exit()`, and no
// frame it crosses is noexcept (one that is ends the process). Python code can run, and so release the GIL, at any call, attribute access,
// comparison, decref and allocation of a tracked object (a collection runs finalisers).
#pragma once

#include <exception>
#include <new>

#include "runtime/host.hpp"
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

// Translates whatever escaped into the pending Python exception; an ending thread's unwind goes
// on.
void set_error_from_current_exception();

template <class Body>
PyObject* entry(Body&& body) {
    try {
        return body().release();
    } catch (...) {
        pass_thread_exit();
        set_error_from_current_exception();
        return nullptr;
    }
}

template <class Body>
int entry_status(Body&& body) {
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

// An `except` clause: while it lives, the caught exception is what the current frame handles,
// so `sys.exc_info()` reports it and anything raised meanwhile carries it as its context; on
// leaving, the frame's slot holds again exactly what it held before. `reraise` puts the caught
// exception back unchanged (type, value and traceback).
class ExceptClause {
public:
    ExceptClause();  // takes the pending exception
    ExceptClause(const ExceptClause&) = delete;
    ExceptClause& operator=(const ExceptClause&) = delete;

    PyObject* value() const noexcept { return value_.get(); }
    // `except type:`: whether the caught exception is an instance of `type` (a class or a tuple
    // of classes); anything else raises the host's TypeError.
    bool matches(const Ref& type) const;
    [[noreturn]] void reraise();

private:
    Ref value_;
    host::HandledSlot previous_;
};

// `try: body() except <type>: handler(clause)`; other exceptions pass through. `type()` gives the
// class when an exception arrives, inside the clause, as Python evaluates the clause's
// expression only then.
template <class Body, class Type, class Handler>
auto try_except(Body&& body, Type&& type, Handler&& handler) -> decltype(body()) {
    try {
        return body();
    } catch (const Error&) {
    }
    ExceptClause clause;
    if (!clause.matches(type())) clause.reraise();
    return handler(clause);
}

}  // namespace velnor::rt
