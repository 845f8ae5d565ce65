/*
 * Finds methods for calls made later, keeping plain functions unbound beside their object, and
 * remembers the last one found so that a like instance needs only a few comparisons.
 */
#include "runtime/calls.hpp"

namespace velnor::rt {

Method bound_unless_function(Method found) {
    PyObject* callable = found.callable.get();
    if (!found.self || PyFunction_Check(callable)) return found;
    descrgetfunc bind = Py_TYPE(callable)->tp_descr_get;
    // Without tp_descr_get there is nothing to bind: the attribute is the value itself, and the
    // empty self keeps call() from passing the object first.
    if (bind == nullptr) return {std::move(found.callable), {}};
    return {own(bind(callable, found.self, reinterpret_cast<PyObject*>(Py_TYPE(found.self.get())))), {}};
}

Method KeptMethod::kept_or_looked_up(Borrowed object, PyObject* name) const {
    PyTypeObject* type = Py_TYPE(object.get());
    if (type == type_ && function_ != nullptr && type->tp_getattro == PyObject_GenericGetAttr &&
        host::type_version(type) == version_) {
        Py_ssize_t entries = 0;
        const void* keys = host::shared_attribute_keys(object, entries);
        if (keys != nullptr && keys == keys_ && entries == entries_) return {Ref::borrow(function_), Ref::borrow(object)};
    }
    return look_up_and_keep(object, name);
}

// The type's version and the instance's keys are read before the lookup, so that anything the
// lookup changes is seen at the next one.
Method KeptMethod::look_up_and_keep(Borrowed object, PyObject* name) const {
    PyTypeObject* type = Py_TYPE(object.get());
    const unsigned int version = host::type_version(type);
    Py_ssize_t entries = 0;
    const void* keys = host::shared_attribute_keys(object, entries);
    Method found = method(object, name);
    // function_ is borrowed, so it is kept only when a nonzero version and the keys can vouch for
    // it later. Keys that hold the name may mean an instance attribute hides the method. A null
    // function_ sends the next lookup the full way.
    const bool keep = found.self && PyFunction_Check(found.callable.get()) && version != 0 && keys != nullptr &&
                      !host::shared_keys_hold(keys, name);
    type_ = type;
    version_ = version;
    keys_ = keys;
    entries_ = entries;
    function_ = keep ? found.callable.get() : nullptr;
    return found;
}

}  // namespace velnor::rt
