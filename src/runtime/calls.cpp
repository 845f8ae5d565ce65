#include "runtime/calls.hpp"

namespace velnor::rt {

Method KeptMethod::kept_or_looked_up(Borrowed object, PyObject* name) const {
    PyTypeObject* type = Py_TYPE(object.get());
    if (type == type_ && function_ && type->tp_getattro == PyObject_GenericGetAttr && host::type_version(type) == version_) {
        Py_ssize_t entries = 0;
        const void* keys = host::shared_attribute_keys(object, entries);
        if (keys != nullptr && keys == keys_ && entries == entries_) return {function_.copy(), Ref::borrow(object)};
    }
    return look_up_and_keep(object, name);
}

// The type's version and the instance's keys are read before the lookup, so that anything the
// lookup changes is seen at the next one. Only the last finding is kept: a function released by
// the change runs its finalisers with the new finding (or none) in place.
Method KeptMethod::look_up_and_keep(Borrowed object, PyObject* name) const {
    PyTypeObject* type = Py_TYPE(object.get());
    const unsigned int version = host::type_version(type);
    Py_ssize_t entries = 0;
    const void* keys = host::shared_attribute_keys(object, entries);
    Method found = method(object, name);
    if (!found.self || version == 0 || keys == nullptr || host::shared_keys_hold(keys, name)) {
        function_.reset();
        return found;
    }
    type_ = type;
    version_ = version;
    keys_ = keys;
    entries_ = entries;
    function_ = found.callable.copy();
    return found;
}

int KeptMethod::traverse(visitproc visit, void* arg) const {
    Py_VISIT(function_.get());
    return 0;
}

}  // namespace velnor::rt
