/*
 * Reproduces unpacking, `**` arguments and `raise` through the C API. Exact built-in types take a
 * short path where no user code can intervene, and other objects go through the general protocol.
 * Failures leave as a pending Python error.
 */
#include "runtime/statements.hpp"

#include "runtime/calls.hpp"

namespace velnor::rt {

std::pair<Ref, Ref> unpack_pair(Borrowed pair) {
    PyObject* value = pair;
    // Exact types only, since a subclass may override __iter__. A tuple of another length goes on
    // to the iterator, which produces the count errors.
    if ((PyTuple_CheckExact(value) && PyTuple_GET_SIZE(value) == 2)) {
        return {Ref::borrow(PyTuple_GET_ITEM(value, 0)), Ref::borrow(PyTuple_GET_ITEM(value, 1))};
    }
    if (PyList_CheckExact(value) && PyList_GET_SIZE(value) == 2) {
        return {Ref::borrow(PyList_GET_ITEM(value, 0)), Ref::borrow(PyList_GET_ITEM(value, 1))};
    }
    PyObject* iterator = PyObject_GetIter(value);
    if (iterator == nullptr) {
        // Only a type with neither tp_iter nor the sequence protocol gets the new message; a
        // TypeError raised inside an object's own __iter__ passes unchanged.
        if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(value)->tp_iter == nullptr &&
            !PySequence_Check(value)) {
            PyErr_Clear();
            raise(PyExc_TypeError, "cannot unpack non-iterable %.200s object", type_name(value));
        }
        fail();
    }
    Ref items = Ref::steal(iterator);
    Ref first = next(items);
    if (!first) raise(PyExc_ValueError, "not enough values to unpack (expected 2, got 0)");
    Ref second = next(items);
    if (!second) raise(PyExc_ValueError, "not enough values to unpack (expected 2, got 1)");
    // A third item is requested just to detect excess, so even an endless iterator is advanced
    // only three times.
    if (next(items)) raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    return {std::move(first), std::move(second)};
}

Ref keywords_from(Borrowed mapping) {
    if (mapping == Py_None) {
        raise(PyExc_TypeError, "argument after ** must be a mapping, not NoneType");
    }
    if (PyDict_CheckExact(mapping)) return Ref::borrow(mapping);
    return own(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), mapping));
}

void raise_object(Borrowed exception) {
    if (PyExceptionClass_Check(exception.get())) {
        Ref instance = call(exception);
        // The second pass checks what the class returned: a result that is not an exception ends
        // in the TypeError below.
        raise_object(instance);
    }
    if (!PyExceptionInstance_Check(exception.get())) {
        raise(PyExc_TypeError, "exceptions must derive from BaseException");
    }
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.get())), exception);
    fail();
}

}  // namespace velnor::rt
