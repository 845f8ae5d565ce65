#include "runtime/objects.hpp"

#include <array>
#include <cstdint>

#include "runtime/host.hpp"
#include "runtime/process_wide.hpp"

namespace velnor::rt {

using namespace literals;

namespace {

bool reports_its_own_class(PyTypeObject* type) noexcept {
    return process.object_class != nullptr && type->tp_getattro == PyObject_GenericGetAttr &&
           host::type_lookup(type, "__class__"_id) == process.object_class;
}

// The answer for recent types, each kept while the type is unchanged (its version tag, which
// changes with the type or a base and is never given to another type): isinstance tests a
// node of a few classes again and again.
struct ClassReport {
    PyTypeObject* type = nullptr;  // identity only
    unsigned int version = 0;
    bool own = false;
};
std::array<ClassReport, 64> recent_reports;

bool claims_only_its_type(PyObject* object) {
    PyTypeObject* type = Py_TYPE(object);
    if (is_builtin_value_type(type)) return true;
    const unsigned int version = host::type_version(type);
    ClassReport& recent = recent_reports[type_slot(type, recent_reports.size())];
    if (version != 0 && recent.type == type && recent.version == version) return recent.own;
    const bool own = reports_its_own_class(type);
    if (version != 0) recent = {type, version, own};
    return own;
}

}  // namespace

bool claims_only_its_class(Borrowed object) { return claims_only_its_type(object); }

bool excludes_builtin_values(PyTypeObject* type) noexcept {
    for (PyTypeObject* value_type : builtin_value_types()) {
        if (PyType_IsSubtype(value_type, type)) return false;
    }
    return true;
}

// The interpreter's own shortcut first (the exact type), then ours for an ordinary class.
bool is_instance(Borrowed object, Borrowed type) {
    if (Py_IS_TYPE(object.get(), reinterpret_cast<PyTypeObject*>(type.get()))) return true;
    if (PyType_CheckExact(type.get())) {
        if (PyType_IsSubtype(Py_TYPE(object.get()), reinterpret_cast<PyTypeObject*>(type.get()))) return true;
        if (claims_only_its_type(object)) return false;
    }
    return check(PyObject_IsInstance(object, type)) != 0;
}

// When both are ordinary classes and the object claims no other class, neither test can run
// code or fail, so they are made at once; otherwise each runs as isinstance would, in order.
bool is_instance_of_either(Borrowed object, Borrowed first, Borrowed second) {
    if (PyType_CheckExact(first.get()) && PyType_CheckExact(second.get()) && claims_only_its_type(object)) {
        PyTypeObject* type = Py_TYPE(object.get());
        return PyType_IsSubtype(type, reinterpret_cast<PyTypeObject*>(first.get())) ||
               PyType_IsSubtype(type, reinterpret_cast<PyTypeObject*>(second.get()));
    }
    return is_instance(object, first) || is_instance(object, second);
}

Ref module_attr(Borrowed module, PyObject* name) {
    if (PyModule_CheckExact(module.get())) {
        if (Ref value = dict_item(PyModule_GetDict(module), name)) return value;
    }
    return attr(module, name);
}

bool equal(Borrowed a, Borrowed b) {
    if (PyUnicode_CheckExact(a) && PyUnicode_CheckExact(b)) return PyUnicode_Compare(a, b) == 0;
    Ref result = own(PyObject_RichCompare(a, b, Py_EQ));
    if (result.get() == Py_True) return true;
    if (result.get() == Py_False) return false;
    return truthy(result);
}

bool not_equal(Borrowed a, Borrowed b) {
    if (PyUnicode_CheckExact(a.get()) && PyUnicode_CheckExact(b.get())) return PyUnicode_Compare(a, b) != 0;
    return truthy(own(PyObject_RichCompare(a, b, Py_NE)));
}

Ref next(Borrowed iterator) {
    PyObject* value = PyIter_Next(iterator);
    if (value == nullptr && PyErr_Occurred()) fail();
    return Ref::steal(value);
}

Ref tuple_of(std::initializer_list<PyObject*> items) {
    Ref tuple = own(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
    Py_ssize_t index = 0;
    for (PyObject* item : items) PyTuple_SET_ITEM(tuple.get(), index++, Py_NewRef(item));
    return tuple;
}

Ref concat(std::initializer_list<PyObject*> parts) {
    Ref joined = own(PyUnicode_FromStringAndSize("", 0));
    for (PyObject* part : parts) joined = own(PyUnicode_Concat(joined, part));
    return joined;
}

Ref dict_of(PyObject* const* keys, PyObject* const* values, Py_ssize_t count) {
    Ref dict = new_dict();
    for (Py_ssize_t i = 0; i < count; ++i) check(PyDict_SetItem(dict, keys[i], values[i]));
    return dict;
}

namespace {

// An insertion has the collector track a dict once it holds a value that may be in a cycle: an
// object the collector handles (PyObject_IS_GC, read inline), but a tuple it has found holds none.
bool may_be_tracked(PyObject* value) noexcept {
    PyTypeObject* type = Py_TYPE(value);
    if (!PyType_IS_GC(type) || (type->tp_is_gc != nullptr && !type->tp_is_gc(value))) return false;
    return !PyTuple_CheckExact(value) || PyObject_GC_IsTracked(value);
}

void track_as_inserted(PyObject* dict, PyObject* const* values, Py_ssize_t count) noexcept {
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (may_be_tracked(values[i])) {
            if (!PyObject_GC_IsTracked(dict)) PyObject_GC_Track(dict);
            return;
        }
    }
}

}  // namespace

void DictShape::prepare(Ref keys) {
    Ref model = new_dict();
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(keys.get()); ++i) check(PyDict_SetItem(model, PyTuple_GET_ITEM(keys.get(), i), Py_None));
    const Ref copy = own(PyDict_Copy(model));
    fills_ = host::combined_entries_readable(copy);
    keys_ = std::move(keys);
    model_ = std::move(model);
}

Ref DictShape::make(PyObject* const* values) const {
    const Py_ssize_t count = PyTuple_GET_SIZE(keys_.get());
    PyObject* const* keys = &PyTuple_GET_ITEM(keys_.get(), 0);
    if (fills_) {
        Ref dict = own(PyDict_Copy(model_));
        if (host::fill_entries(dict, keys, values, count)) {
            track_as_inserted(dict, values, count);
            return dict;
        }
    }
    return dict_of(keys, values, count);
}

// The model is not reported: it holds texts and None alone, so it is in no cycle and the
// collector never tracks it, and unreported it is out of the reach of code (through the
// collector's referents), which could change it and every copy after.
int DictShape::traverse(visitproc visit, void* arg) const {
    Py_VISIT(keys_.get());
    return 0;
}

}  // namespace velnor::rt
