#include "runtime/context.hpp"

#include "runtime/objects.hpp"

namespace velnor::rt {

using namespace literals;

namespace {

// The method `name` of `object` as special-method lookup finds it: on the type, bound to the object.
Ref special_method(PyObject* object, PyObject* name) {
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(object));
    PyObject* found = PyObject_GetAttr(type, name);
    if (found == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) fail();
        PyErr_Clear();
#if PY_VERSION_HEX >= 0x030B0000
        raise(PyExc_TypeError, "'%.200s' object does not support the context manager protocol",
                  type_name(object));
#else
        PyErr_SetObject(PyExc_AttributeError, name);
        fail();
#endif
    }
    Ref method = Ref::steal(found);
    descrgetfunc bind = Py_TYPE(found)->tp_descr_get;
    if (bind == nullptr) return method;
    return own(bind(found, object, type));
}

}  // namespace

ContextManager::ContextManager(Obj manager) {
    Ref enter = special_method(manager, "__enter__"_id);
    exit_ = special_method(manager, "__exit__"_id);
    entered_ = call(enter);
}

void ContextManager::exit() { call(exit_, Py_None, Py_None, Py_None); }

bool ContextManager::exit_on_error() {
    Handling handling;
    PyObject* error = handling.value();
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(error));
    Ref traceback = Ref::steal(PyException_GetTraceback(error));
    Ref swallowed = call(exit_, type, error, traceback ? traceback.get() : Py_None);
    if (truthy(swallowed)) return true;
    handling.reraise();
}

}  // namespace velnor::rt
