/*
 * Constructing a slot makes no Python object, it only pushes the slot onto a list headed in
 * `process`; make_names later walks both lists and fills in the objects.
 */
#include "runtime/names.hpp"

#include "runtime/process_wide.hpp"

namespace velnor::rt {

NameSlot::NameSlot(const char* name) noexcept : text(name), next(process.names) { process.names = this; }

NamesTupleSlot::NamesTupleSlot(const char* const* texts, std::size_t size) noexcept
    : names(texts), count(size), next(process.name_tuples) {
    process.name_tuples = this;
}

Ref intern(const char* text) { return own(PyUnicode_InternFromString(text)); }

Ref names_tuple(const char* const* names, std::size_t count) {
    Ref tuple = own(PyTuple_New(static_cast<Py_ssize_t>(count)));
    // PyTuple_SET_ITEM steals the reference, hence the release; filling in place is allowed
    // because the tuple is new and unshared.
    for (std::size_t i = 0; i < count; ++i) PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), intern(names[i]).release());
    return tuple;
}

void make_names() {
    for (NameSlot* slot = process.names; slot != nullptr; slot = slot->next) {
        // Filled slots are skipped, so a call after a partial failure makes only the rest.
        if (slot->object == nullptr) slot->object = intern(slot->text).release();
    }
    for (NamesTupleSlot* slot = process.name_tuples; slot != nullptr; slot = slot->next) {
        if (slot->object == nullptr) slot->object = names_tuple(slot->names, slot->count).release();
    }
}

}  // namespace velnor::rt
