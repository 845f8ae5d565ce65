/*
 * Builds a class in the steps of a class statement. The constructor resolves the bases, picks the
 * metaclass from them and opens the namespace, in that order because each step uses the one
 * before. The method calls then fill the namespace, and build() hands name, bases and namespace to
 * the metaclass.
 */
#include "runtime/classes.hpp"

#include "runtime/calls.hpp"
#include "runtime/scope.hpp"

namespace velnor::rt {

using namespace literals;

namespace {

// A base that is not a class may stand for others through __mro_entries__.
Ref resolve_bases(PyObject* bases) {
    // Bases keep their order, each replacement spliced in where its base stood: for (A, g), with g
    // giving (B, C), the result is (A, B, C). An empty replacement drops the base.
    Ref resolved = own(PyList_New(0));
    bool changed = false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(bases); ++i) {
        PyObject* base = PyTuple_GET_ITEM(bases, i);
        if (!PyType_Check(base)) {
            PyObject* entries = PyObject_GetAttr(base, "__mro_entries__"_id);
            if (entries != nullptr) {
                Ref method = Ref::steal(entries);
                // The hook receives the whole original tuple, not the list resolved so far.
                Ref replacement = call(method, bases);
                if (!PyTuple_Check(replacement.get())) {
                    raise(PyExc_TypeError, "__mro_entries__ must return a tuple");
                }
                for (Py_ssize_t j = 0; j < PyTuple_GET_SIZE(replacement.get()); ++j) {
                    check(PyList_Append(resolved, PyTuple_GET_ITEM(replacement.get(), j)));
                }
                changed = true;
                continue;
            }
            // Only a missing hook is forgiven, and the object then stays among the bases as it is;
            // any other error from the attribute read is passed on.
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) fail();
            PyErr_Clear();
        }
        check(PyList_Append(resolved, base));
    }
    // Returning the same tuple when nothing was replaced lets build() tell the two cases apart by
    // identity.
    if (!changed) return Ref::borrow(bases);
    return own(PyList_AsTuple(resolved));
}

// The metaclass that is a subclass of every base's metaclass.
Ref most_derived_metaclass(PyObject* metaclass, PyObject* bases) {
    // A metaclass may be any callable; one that is not a class has no subclass order to compare,
    // so it is used unchanged.
    if (!PyType_Check(metaclass)) return Ref::borrow(metaclass);
    PyTypeObject* winner = reinterpret_cast<PyTypeObject*>(metaclass);
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(bases); ++i) {
        PyTypeObject* candidate = Py_TYPE(PyTuple_GET_ITEM(bases, i));
        // Starting from type, a base whose metaclass is M makes M the winner, since M derives from
        // type; a later base of plain type leaves M in place. Two metaclasses with neither
        // deriving from the other raise TypeError.
        if (PyType_IsSubtype(winner, candidate)) continue;
        if (PyType_IsSubtype(candidate, winner)) {
            winner = candidate;
            continue;
        }
        raise(PyExc_TypeError,
              "metaclass conflict: the metaclass of a derived class must be a (non-strict) subclass of the "
              "metaclasses of all its bases");
    }
    return Ref::borrow(reinterpret_cast<PyObject*>(winner));
}

// `__name__` as the class body reads it: the prepared namespace first, then the module's globals.
Ref class_body_name(PyObject* namespace_) {
    PyObject* found = PyObject_GetItem(namespace_, "__name__"_id);
    if (found != nullptr) return Ref::steal(found);
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) fail();
    PyErr_Clear();
    return global("__name__"_id);
}

}  // namespace

ClassBuilder::ClassBuilder(const char* name, std::initializer_list<PyObject*> bases, Borrowed metaclass)
    : name_(text(name)), original_bases_(tuple_of(bases)) {
    bases_ = resolve_bases(original_bases_);
    PyObject* chosen = metaclass;
    // With no explicit metaclass the search starts from the first resolved base's type, or from
    // type when no base is left.
    if (chosen == nullptr) {
        chosen = PyTuple_GET_SIZE(bases_.get()) > 0 ? reinterpret_cast<PyObject*>(Py_TYPE(PyTuple_GET_ITEM(bases_.get(), 0)))
                                                    : reinterpret_cast<PyObject*>(&PyType_Type);
    }
    metaclass_ = most_derived_metaclass(chosen, bases_);
    PyObject* prepare = PyObject_GetAttr(metaclass_, "__prepare__"_id);
    if (prepare != nullptr) {
        Ref method = Ref::steal(prepare);
        namespace_ = call(method, name_, bases_);
    } else {
        // A metaclass without `__prepare__` gets a plain dict; other errors from the read are
        // passed on.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) fail();
        PyErr_Clear();
        namespace_ = new_dict();
    }
    if (!PyMapping_Check(namespace_.get())) {
        raise(PyExc_TypeError, "%.200s.__prepare__() must return a mapping, not %.200s",
              PyType_Check(metaclass_.get()) ? reinterpret_cast<PyTypeObject*>(metaclass_.get())->tp_name : "<metaclass>",
              type_name(namespace_));
    }
    set_item(namespace_, "__module__"_id, class_body_name(namespace_));
    set_item(namespace_, "__qualname__"_id, name_);
}

Ref ClassBuilder::function_of(const Operation& operation) const {
    Ref name = intern(operation.name);
    // An operation "visit" in a class "Node" gets the qualified name "Node.visit".
    return function(operation, concat({name_.get(), "."_id, name.get()}));
}

ClassBuilder& ClassBuilder::add(const char* name, Ref value) {
    set_item(namespace_, intern(name), value);
    return *this;
}

ClassBuilder& ClassBuilder::method(const Operation& operation) { return add(operation.name, function_of(operation)); }

ClassBuilder& ClassBuilder::class_method(const Operation& operation) {
    return add(operation.name, call(reinterpret_cast<PyObject*>(&PyClassMethod_Type), function_of(operation)));
}

ClassBuilder& ClassBuilder::static_method(const Operation& operation) {
    return add(operation.name, call(reinterpret_cast<PyObject*>(&PyStaticMethod_Type), function_of(operation)));
}

Ref ClassBuilder::build() {
    // `__orig_bases__` is recorded only when a base was replaced, and after the members, so it
    // overwrites a member of that name.
    if (bases_.get() != original_bases_.get()) set_item(namespace_, "__orig_bases__"_id, original_bases_);
    return call(metaclass_, name_, bases_, namespace_);
}

}  // namespace velnor::rt
