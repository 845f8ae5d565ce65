#include "velnor/cloud/services/actions/cloud_action.hpp"

namespace velnor::actions {

using namespace rt::literals;
using rt::Ref;

Ref base64_text(Ref raw) {
    Ref encoded = rt::call_method(rt::global("base64"_id), "b64encode"_id, raw);
    raw.reset();
    return rt::call_method(encoded, "decode"_id, "utf-8"_id);
}

namespace {

Ref expect(Ref value, bool has_type, const char* expected) {
    if (!has_type && value.get() != Py_None) {
        rt::raise(PyExc_TypeError, "Expected %s, got %.200s", expected, rt::type_name(value));
    }
    return value;
}

// The method `name` of `object` as special-method lookup finds it: on the type, bound to the object.
Ref special_method(PyObject* object, PyObject* name) {
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(object));
    PyObject* found = PyObject_GetAttr(type, name);
    if (found == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) rt::fail();
        PyErr_Clear();
#if PY_VERSION_HEX >= 0x030B0000
        rt::raise(PyExc_TypeError, "'%.200s' object does not support the context manager protocol",
                  rt::type_name(object));
#else
        PyErr_SetObject(PyExc_AttributeError, name);
        rt::fail();
#endif
    }
    Ref method = Ref::steal(found);
    descrgetfunc bind = Py_TYPE(found)->tp_descr_get;
    if (bind == nullptr) return method;
    return rt::own(bind(found, object, type));
}

}  // namespace

Ref expect_text(Ref value) {
    const bool is_text = PyUnicode_CheckExact(value.get());
    return expect(std::move(value), is_text, "unicode");
}

Ref expect_dict(Ref value) {
    const bool is_dict = PyDict_CheckExact(value.get());
    return expect(std::move(value), is_dict, "dict");
}

bool differ(rt::Obj a, rt::Obj b) { return rt::truthy(rt::own(PyObject_RichCompare(a, b, Py_NE))); }

ContextManager::ContextManager(rt::Obj manager) {
    Ref enter = special_method(manager, "__enter__"_id);
    exit_ = special_method(manager, "__exit__"_id);
    entered_ = rt::call(enter);
}

void ContextManager::exit() { rt::call(exit_, Py_None, Py_None, Py_None); }

bool ContextManager::exit_on_error() {
    rt::Handling handling;
    PyObject* error = handling.value();
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(error));
    Ref traceback = Ref::steal(PyException_GetTraceback(error));
    Ref swallowed = rt::call(exit_, type, error, traceback ? traceback.get() : Py_None);
    if (rt::truthy(swallowed)) return true;
    handling.reraise();
}

}  // namespace velnor::actions
