// Building a class the way a class statement does: bases resolved through `__mro_entries__`,
// the most derived metaclass, its `__prepare__` namespace with `__module__` and `__qualname__`
// first, the members in definition order, then the metaclass called with name, bases and
// namespace. Methods are named `<class>.<name>` as their qualified name.
#pragma once

#include <initializer_list>

#include "runtime/function.hpp"
#include "runtime/objects.hpp"

namespace velnor::rt {

class ClassBuilder {
public:
    // `metaclass` is the explicit `metaclass=` of the statement, or nullptr.
    ClassBuilder(const char* name, std::initializer_list<PyObject*> bases, Borrowed metaclass = nullptr);

    // `def name(...)` in the class body, plain, as a classmethod or as a staticmethod.
    ClassBuilder& method(const Operation& operation);
    ClassBuilder& class_method(const Operation& operation);
    ClassBuilder& static_method(const Operation& operation);
    Ref build();

private:
    Ref function_of(const Operation& operation) const;
    ClassBuilder& add(const char* name, Ref value);

    Ref name_;
    Ref original_bases_;
    Ref bases_;
    Ref metaclass_;
    Ref namespace_;
};

}  // namespace velnor::rt
