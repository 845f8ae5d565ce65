// The owning reference: the only holder of a strong PyObject* in the code base.
//
// The rules every file follows (tests/test_source_rules.py checks what can be checked):
// - A borrowed pointer never lives across anything that can run Python code: a call, getattr,
//   isinstance, a comparison, a hash, even an allocation (it can collect, and a finaliser can
//   release the GIL). Hold a Ref, or read again afterwards. The borrowing lookups of the C API
//   are wrapped once (`dict_item` gives an owned result) and not called elsewhere.
// - Python's order of evaluation: the callee, then the arguments left to right, each in full. C++
//   leaves the order of a call's arguments open (g++ and clang differ), so at most one argument
//   of a call (braced lists included) may run Python code (a lookup, a call, a conversion, a
//   comparison; here an allocation does not count); the others are named statements before it,
//   in Python's order. A helper that looks its callee up itself (`call_method`, the actions'
//   `base64_text`) does so after its arguments, which then may not run Python code.
// - No Python object is made in a function-local static or any other lazy initialiser: names
//   and keyword tuples are registered at load and made in the module's exec (names.hpp), and
//   everything else a module keeps lives in its scope (scope.hpp).
// - Private interpreter internals are read in runtime/host.cpp only.
// - No C API call in a thread that holds no thread state: a destructor or cleanup that calls the
//   C API asks `host::holds_thread_state()` first (a daemon thread ended at exit is unwound
//   without one; thread_state.hpp).
// - A function that can run Python code is not noexcept, and a `catch (...)` lets the forced
//   unwind of an ending thread through (error.hpp): Python code can release the GIL, and a thread
//   that asks for it back at exit is unwound from there through every frame of ours (g++ and
//   glibc end the process at a noexcept frame the unwind crosses). A function the interpreter
//   calls through a table (slots, getters and setters, methods) is noexcept exactly when it runs
//   no Python code; the others catch at their `boundary` or are C-style throughout.
#pragma once

#include <utility>

#include "runtime/python.hpp"
#include "runtime/thread_state.hpp"

namespace velnor::rt {

class Ref {
public:
    Ref() noexcept = default;
    Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    // The release of the old object may run Python code (a finaliser), hence no noexcept here
    // and in reset(), and a destructor that lets an ending thread's unwind out.
    Ref& operator=(Ref&& other) {
        Ref old(std::move(*this));
        object_ = std::exchange(other.object_, nullptr);
        return *this;
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    [[gnu::always_inline]] ~Ref() noexcept(false) {
        if (object_ != nullptr && host::holds_thread_state()) Py_DECREF(object_);
    }

    // Takes over a new reference (may be null).
    static Ref steal(PyObject* object) noexcept {
        Ref ref;
        ref.object_ = object;
        return ref;
    }
    // Adds a reference to a borrowed object (may be null).
    static Ref borrow(PyObject* object) noexcept {
        Py_XINCREF(object);
        return steal(object);
    }

    PyObject* get() const noexcept { return object_; }
    PyObject* release() noexcept { return std::exchange(object_, nullptr); }
    Ref copy() const noexcept { return borrow(object_); }
    void reset() { Ref old(std::move(*this)); }

    explicit operator bool() const noexcept { return object_ != nullptr; }
    // Lvalues pass straight to the C API; a temporary would dangle, so it may not.
    operator PyObject*() const& noexcept { return object_; }
    operator PyObject*() const&& = delete;

private:
    PyObject* object_ = nullptr;
};

// A borrowed argument of a helper: a PyObject* or a Ref, temporaries included (a temporary
// lives until the end of the full expression, which outlasts the call).
class Borrowed {
public:
    Borrowed(PyObject* object) noexcept : object_(object) {}
    Borrowed(const Ref& ref) noexcept : object_(ref.get()) {}
    PyObject* get() const noexcept { return object_; }
    operator PyObject*() const noexcept { return object_; }

private:
    PyObject* object_;
};

}  // namespace velnor::rt
