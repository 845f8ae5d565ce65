/*
 * Runs the two halves of a `with` statement against a manager object. Construction finds and binds
 * both special methods, then calls `__enter__`; afterwards the block's outcome picks the way out,
 * `exit` after a normal end or `exit_on_error` while an exception is pending. The bound `__exit__`
 * is kept from the start, so a change to the type during the block does not alter which method
 * runs.
 */
#include "runtime/context.hpp"

#include "runtime/calls.hpp"
#include "runtime/host.hpp"
#include "runtime/objects.hpp"

namespace velnor::rt {

using namespace literals;

namespace {

// The method `name` of `object` as special-method lookup finds it: along the type's MRO (never
// through a metaclass or `__getattr__`), bound once through the descriptor protocol.
Ref special_method(PyObject* object, PyObject* name, const char* missing) {
    PyTypeObject* type = Py_TYPE(object);
    Ref found = Ref::borrow(host::type_lookup(type, name));
    if (!found) {
        if (PyErr_Occurred()) fail();
#if PY_VERSION_HEX >= 0x030B0000
        raise(PyExc_TypeError, "'%.200s' object does not support the context manager protocol%s", type_name(object),
              missing);
#else
        (void)missing;
        PyErr_SetObject(PyExc_AttributeError, name);
        fail();
#endif
    }
    descrgetfunc bind = Py_TYPE(found.get())->tp_descr_get;
    if (bind == nullptr) return found;
    return own(bind(found, object, reinterpret_cast<PyObject*>(type)));
}

}  // namespace

ContextManager::ContextManager(Borrowed manager) {
    Ref enter = special_method(manager, "__enter__"_id, "");
    // Found before `__enter__` runs, so a manager without `__exit__` is refused with nothing
    // entered.
    exit_ = special_method(manager, "__exit__"_id, " (missed __exit__ method)");
    entered_ = call(enter);
}

void ContextManager::exit() { call(exit_, Py_None, Py_None, Py_None); }

bool ContextManager::exit_on_error() {
    ExceptClause handling;
    PyObject* error = handling.value();
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(error));
    Ref traceback = Ref::steal(PyException_GetTraceback(error));
    Ref swallowed = call(exit_, type, error, traceback ? traceback.get() : Py_None);
    if (truthy(swallowed)) return true;
    handling.reraise();
}

}  // namespace velnor::rt
