#include "runtime/except.hpp"

#include "runtime/activation.hpp"

namespace velnor::rt {

namespace {
// The exception gains the operation's traceback entry before the clause sees it, as it has
// passed through the operation's frame.
Ref caught_exception() {
    if (Activation* frame = Activation::current()) frame->add_traceback_entry();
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
