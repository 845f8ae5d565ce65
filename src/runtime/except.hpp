// The `except` clause: what a handler of a Python exception sees and does, apart from the error
// convention it is built on (error.hpp).
#pragma once

#include "runtime/error.hpp"
#include "runtime/host.hpp"

namespace velnor::rt {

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
    } catch (...) {
        // A C++ failure of the body (an allocation's) is its Python exception, as the `with`
        // statement's block has it.
        pass_thread_exit();
        set_error_from_current_exception();
    }
    ExceptClause clause;
    if (!clause.matches(type())) clause.reraise();
    return handler(clause);
}

}  // namespace velnor::rt
