#include "runtime/objects.hpp"

namespace velnor::rt {

PyObject* intern(const char* text) {
    PyObject* name = PyUnicode_InternFromString(text);
    if (name == nullptr) fail();
    return name;
}

PyObject* make_names_tuple(std::initializer_list<const char*> names) {
    Ref tuple = own(PyTuple_New(static_cast<Py_ssize_t>(names.size())));
    Py_ssize_t index = 0;
    for (const char* name : names) {
        PyObject* interned_name = intern(name);
        Py_INCREF(interned_name);
        PyTuple_SET_ITEM(tuple.get(), index++, interned_name);
    }
    return tuple.release();
}

using namespace literals;

namespace {

PyObject* object_class_descriptor() {
    static PyObject* const descriptor = _PyType_Lookup(&PyBaseObject_Type, "__class__"_id);
    return descriptor;
}

// The builtin value types are immutable and define no `__class__` of their own.
bool is_builtin_value_type(PyTypeObject* type) noexcept {
    return type == &PyUnicode_Type || type == &PyLong_Type || type == Py_TYPE(Py_None) || type == &PyBool_Type ||
           type == &PyList_Type || type == &PyTuple_Type || type == &PyFloat_Type || type == &PyBytes_Type ||
           type == &PyDict_Type || type == &PyComplex_Type;
}

bool claims_only_its_type(PyObject* object) {
    PyTypeObject* type = Py_TYPE(object);
    if (is_builtin_value_type(type)) return true;
    return type->tp_getattro == PyObject_GenericGetAttr &&
           _PyType_Lookup(type, "__class__"_id) == object_class_descriptor();
}

}  // namespace

bool is_instance(Obj object, Obj type) {
    if (Py_IS_TYPE(object.get(), reinterpret_cast<PyTypeObject*>(type.get()))) return true;
    if (PyType_CheckExact(type.get())) {
        if (PyType_IsSubtype(Py_TYPE(object.get()), reinterpret_cast<PyTypeObject*>(type.get()))) return true;
        if (claims_only_its_type(object)) return false;
    }
    return check(PyObject_IsInstance(object, type)) != 0;
}

bool is_instance_of_either(Obj object, Obj first, Obj second) {
    PyTypeObject* type = Py_TYPE(object.get());
    PyTypeObject* a = reinterpret_cast<PyTypeObject*>(first.get());
    PyTypeObject* b = reinterpret_cast<PyTypeObject*>(second.get());
    if (type == a || type == b) return true;
    if (PyType_CheckExact(first.get()) && PyType_CheckExact(second.get())) {
        if (PyType_IsSubtype(type, a) || PyType_IsSubtype(type, b)) return true;
        if (claims_only_its_type(object)) return false;
    }
    return is_instance(object, first) || is_instance(object, second);
}

Ref module_attr(Obj module, PyObject* name) {
    if (PyModule_CheckExact(module.get())) {
        PyObject* value = PyDict_GetItemWithError(PyModule_GetDict(module), name);
        if (value != nullptr) return Ref::borrow(value);
        if (PyErr_Occurred()) fail();
    }
    return attr(module, name);
}

bool equal(Obj a, Obj b) {
    if (PyUnicode_CheckExact(a) && PyUnicode_CheckExact(b)) return PyUnicode_Compare(a, b) == 0;
    Ref result = own(PyObject_RichCompare(a, b, Py_EQ));
    if (result.get() == Py_True) return true;
    if (result.get() == Py_False) return false;
    return truthy(result);
}

bool not_equal(Obj a, Obj b) {
    if (PyUnicode_CheckExact(a.get()) && PyUnicode_CheckExact(b.get())) return PyUnicode_Compare(a, b) != 0;
    return truthy(own(PyObject_RichCompare(a, b, Py_NE)));
}

Ref next(Obj iterator) {
    PyObject* value = PyIter_Next(iterator);
    if (value == nullptr && PyErr_Occurred()) fail();
    return Ref::steal(value);
}

std::pair<Ref, Ref> unpack_pair(Obj pair) {
    PyObject* value = pair;
    if ((PyTuple_CheckExact(value) && PyTuple_GET_SIZE(value) == 2)) {
        return {Ref::borrow(PyTuple_GET_ITEM(value, 0)), Ref::borrow(PyTuple_GET_ITEM(value, 1))};
    }
    if (PyList_CheckExact(value) && PyList_GET_SIZE(value) == 2) {
        return {Ref::borrow(PyList_GET_ITEM(value, 0)), Ref::borrow(PyList_GET_ITEM(value, 1))};
    }
    PyObject* iterator = PyObject_GetIter(value);
    if (iterator == nullptr) {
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
    if (next(items)) raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    return {std::move(first), std::move(second)};
}

Ref keywords_from(Obj mapping) {
    if (mapping == Py_None) {
        raise(PyExc_TypeError, "argument after ** must be a mapping, not NoneType");
    }
    if (PyDict_CheckExact(mapping)) return Ref::borrow(mapping);
    return own(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), mapping));
}

void raise_object(Obj exception) {
    if (PyExceptionClass_Check(exception.get())) {
        Ref instance = call(exception);
        raise_object(instance);
    }
    if (!PyExceptionInstance_Check(exception.get())) {
        raise(PyExc_TypeError, "exceptions must derive from BaseException");
    }
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.get())), exception);
    fail();
}

Ref concat(std::initializer_list<PyObject*> parts) {
    Ref joined = own(PyUnicode_FromStringAndSize("", 0));
    for (PyObject* part : parts) joined = own(PyUnicode_Concat(joined, part));
    return joined;
}

}  // namespace velnor::rt
