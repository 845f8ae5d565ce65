// Small operations on objects, each the C API call with the error convention applied.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "runtime/error.hpp"
#include "runtime/names.hpp"

namespace velnor::rt {

inline Ref attr(Borrowed object, Borrowed name) { return own(PyObject_GetAttr(object, name)); }
inline void set_attr(Borrowed object, Borrowed name, Borrowed value) {
    check(PyObject_SetAttr(object, name, value));
}
inline Ref item(Borrowed mapping, Borrowed key) { return own(PyObject_GetItem(mapping, key)); }
inline void set_item(Borrowed mapping, Borrowed key, Borrowed value) {
    check(PyObject_SetItem(mapping, key, value));
}
inline bool truthy(Borrowed object) { return check(PyObject_IsTrue(object)) != 0; }
inline bool contains(Borrowed container, Borrowed value) {
    return check(PySequence_Contains(container, value)) != 0;
}
inline bool is_subclass(Borrowed derived, Borrowed base) {
    return check(PyObject_IsSubclass(derived, base)) != 0;
}
inline Ref text(const char* utf8) { return own(PyUnicode_FromString(utf8)); }
inline Ref str(Borrowed object) { return own(PyObject_Str(object)); }
// `format(value, "")`, as an f-string field without a format spec formats its value.
inline Ref format(Borrowed value) { return own(PyObject_Format(value, nullptr)); }
inline Ref new_dict() { return own(PyDict_New()); }
inline Ref sequence_list(Borrowed iterable) { return own(PySequence_List(iterable)); }
inline PyObject* boolean(bool value) noexcept { return value ? Py_True : Py_False; }
inline const char* type_name(Borrowed object) noexcept { return Py_TYPE(object)->tp_name; }

// The slot of `type` in a direct-mapped table of `slots` answers kept by type: the pointer's
// bits spread, so that types allocated side by side seldom share a slot.
inline std::size_t type_slot(const PyTypeObject* type, std::size_t slots) noexcept {
    const std::uintptr_t spread = (reinterpret_cast<std::uintptr_t>(type) >> 4) * 0x9E3779B97F4A7C15u;
    return (spread >> 32) % slots;
}

// A dict item, or an empty Ref when the key is missing (the key's __eq__ may run, so the
// result is owned).
inline Ref dict_item(Borrowed dict, Borrowed key) {
    PyObject* value = PyDict_GetItemWithError(dict, key);
    if (value == nullptr && PyErr_Occurred()) fail();
    return Ref::borrow(value);
}

// The builtin value types are immutable and define no `__class__` of their own: isinstance of
// one of their values is its type's answer, which runs no code.
inline std::array<PyTypeObject*, 10> builtin_value_types() noexcept {
    return {&PyUnicode_Type, &PyLong_Type, Py_TYPE(Py_None), &PyBool_Type, &PyList_Type,
            &PyTuple_Type,   &PyFloat_Type, &PyBytes_Type, &PyDict_Type, &PyComplex_Type};
}
inline bool is_builtin_value_type(PyTypeObject* type) noexcept {
    for (PyTypeObject* value_type : builtin_value_types()) {
        if (type == value_type) return true;
    }
    return false;
}
// Whether no value of those types is an instance of `type` (any class but their bases).
bool excludes_builtin_values(PyTypeObject* type) noexcept;

// isinstance(object, type), without a call into the host when the answer is plain: `type` is an
// ordinary class and `object` cannot claim another class through `__class__`.
bool is_instance(Borrowed object, Borrowed type);
// Whether isinstance of `object` against ordinary classes is decided by its type alone, which
// runs no code: its class reports itself as `__class__` (no property, nor `__getattribute__`).
bool claims_only_its_class(Borrowed object);
// isinstance(object, (first, second)): the classes tested in that order, as a tuple is.
bool is_instance_of_either(Borrowed object, Borrowed first, Borrowed second);

// `a == b` as Python evaluates it (no identity shortcut), then truth-tested.
bool equal(Borrowed a, Borrowed b);
// `a != b` as Python evaluates it, then truth-tested.
bool not_equal(Borrowed a, Borrowed b);

// `module.name` for a plain module reads its namespace directly; anything else goes through
// getattr (module __getattr__, descriptors, the host's AttributeError).
Ref module_attr(Borrowed module, PyObject* name);

// `{keys[0]: values[0], ...}` for `count` keys (borrowed), inserted in order.
Ref dict_of(PyObject* const* keys, PyObject* const* values, Py_ssize_t count);

// The dicts of one tuple of keys, each as a display of them makes it: `{k0: v0, k1: v1, ...}`.
// Each is a copy of a dict of those keys (to None) with its values written in place, which
// spares inserting every key anew; where the host's dicts are not laid out as expected, the
// values are inserted.
class DictShape {
public:
    // `keys`: a tuple of distinct keys whose hashes and comparisons run no code (texts, numbers).
    void prepare(Ref keys);
    // Whether its dicts are made by writing into a copy (the host's layout was found as expected).
    bool fills_in_place() const noexcept { return fills_; }
    // A new dict of the prepared keys, with `values` (borrowed, one per key, in order).
    Ref make(PyObject* const* values) const;
    int traverse(visitproc visit, void* arg) const;

private:
    Ref keys_;
    Ref model_;  // the keys to None; never handed out, nor reported to the collector
    bool fills_ = false;
};

// Iteration: `next` gives an empty Ref at the end.
inline Ref iter(Borrowed iterable) { return own(PyObject_GetIter(iterable)); }
Ref next(Borrowed iterator);

// A tuple of the given objects (each gains a reference).
Ref tuple_of(std::initializer_list<PyObject*> items);

// Concatenation of texts: "Transaction " + name + " not found".
Ref concat(std::initializer_list<PyObject*> parts);

}  // namespace velnor::rt
