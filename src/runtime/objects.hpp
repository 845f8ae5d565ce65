// Small operations on objects, each the C API call with the error convention applied.
#pragma once

#include <array>
#include <initializer_list>
#include <type_traits>

#include "runtime/error.hpp"
#include "runtime/names.hpp"

namespace velnor::rt {

inline Ref attr(Obj object, Obj name) { return own(PyObject_GetAttr(object, name)); }
inline void set_attr(Obj object, Obj name, Obj value) {
    check(PyObject_SetAttr(object, name, value));
}
inline Ref item(Obj mapping, Obj key) { return own(PyObject_GetItem(mapping, key)); }
inline void set_item(Obj mapping, Obj key, Obj value) {
    check(PyObject_SetItem(mapping, key, value));
}
inline bool truthy(Obj object) { return check(PyObject_IsTrue(object)) != 0; }
inline bool contains(Obj container, Obj value) {
    return check(PySequence_Contains(container, value)) != 0;
}
// isinstance(object, type), without a call into the host when the answer is plain: `type` is an
// ordinary class and `object` cannot claim another class through `__class__`.
bool is_instance(Obj object, Obj type);
// isinstance(object, (first, second)), with the same shortcut.
bool is_instance_of_either(Obj object, Obj first, Obj second);
inline bool is_subclass(Obj derived, Obj base) {
    return check(PyObject_IsSubclass(derived, base)) != 0;
}
inline Ref text(const char* utf8) { return own(PyUnicode_FromString(utf8)); }
inline Ref str(Obj object) { return own(PyObject_Str(object)); }
inline Ref new_dict() { return own(PyDict_New()); }
inline Ref sequence_list(Obj iterable) { return own(PySequence_List(iterable)); }
inline PyObject* none() noexcept { return Py_None; }
inline PyObject* boolean(bool value) noexcept { return value ? Py_True : Py_False; }
inline const char* type_name(Obj object) noexcept { return Py_TYPE(object)->tp_name; }

// `a == b` as Python evaluates it (no identity shortcut), then truth-tested.
bool equal(Obj a, Obj b);
// `a != b` as Python evaluates it, then truth-tested.
bool not_equal(Obj a, Obj b);

// Iteration: `next` gives an empty Ref at the end.
// `module.name` for a plain module reads its namespace directly; anything else goes through
// getattr (module __getattr__, descriptors, the host's AttributeError).
Ref module_attr(Obj module, PyObject* name);

inline Ref iter(Obj iterable) { return own(PyObject_GetIter(iterable)); }
Ref next(Obj iterator);

// `a, b = value`, with the host's messages for the wrong number of values.
std::pair<Ref, Ref> unpack_pair(Obj value);

// `**mapping` at a call: None is refused, an exact dict is passed as it is, anything else goes
// through dict().
Ref keywords_from(Obj mapping);

// `raise exception`: a class is instantiated first; anything else is refused as the host does.
[[noreturn]] void raise_object(Obj exception);

// Concatenation of texts: "Transaction " + name + " not found".
Ref concat(std::initializer_list<PyObject*> parts);

// A tuple of interned names (a new reference).
PyObject* make_names_tuple(std::initializer_list<const char*> names);

// Calls. Positional arguments are PyObject* (or Ref lvalues); a final `kwargs<"a", "b">(x, y)`
// adds keywords. Arguments go on the stack, with the slot before them free for the callee.
template <Literal... Names>
struct Keywords {
    std::array<PyObject*, sizeof...(Names)> values;
    static PyObject* names() {  // the kwnames tuple, made once per process
        static PyObject* const tuple = make_names_tuple({Names.text...});
        return tuple;
    }
};

template <Literal... Names, class... Values>
Keywords<Names...> kwargs(const Values&... values) {
    static_assert(sizeof...(Names) == sizeof...(Values));
    return {{static_cast<PyObject*>(values)...}};
}

namespace detail {
template <class T>
PyObject* kwnames_for() {
    if constexpr (requires { T::names(); }) return T::names();
    else return nullptr;
}
template <class T>
struct keyword_count : std::integral_constant<std::size_t, 0> {};
template <Literal... Names>
struct keyword_count<Keywords<Names...>> : std::integral_constant<std::size_t, sizeof...(Names)> {};

template <class T>
constexpr bool is_keywords = keyword_count<T>::value > 0;

template <class... Args>
struct Layout {
    static constexpr std::size_t keywords = (std::size_t{0} + ... + keyword_count<Args>::value);
    static constexpr std::size_t positional = (std::size_t{0} + ... + (is_keywords<Args> ? 0 : 1));
    static constexpr std::size_t total = positional + keywords;
};

template <class T>
void push(PyObject**& out, const T& value) {
    if constexpr (is_keywords<T>) {
        for (PyObject* v : value.values) *out++ = v;
    } else {
        *out++ = static_cast<PyObject*>(value);
    }
}

template <class... Args>
PyObject* kwnames_of() {
    PyObject* names = nullptr;
    ((names = is_keywords<Args> ? kwnames_for<Args>() : names), ...);
    return names;
}
}  // namespace detail

// callable(args...)
template <class... Args>
Ref call(Obj callable, const Args&... args) {
    using L = detail::Layout<Args...>;
    PyObject* stack[L::total + 1];
    [[maybe_unused]] PyObject** out = stack + 1;
    (detail::push(out, args), ...);
    return own(PyObject_Vectorcall(callable, stack + 1, L::positional | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                   detail::kwnames_of<Args...>()));
}

// object.name(args...), the way `object.name(...)` looks the method up and calls it.
template <class... Args>
Ref call_method(Obj object, PyObject* name, const Args&... args) {
    using L = detail::Layout<Args...>;
    PyObject* stack[L::total + 1];
    stack[0] = object;
    [[maybe_unused]] PyObject** out = stack + 1;
    (detail::push(out, args), ...);
    return own(PyObject_VectorcallMethod(name, stack, (L::positional + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                         detail::kwnames_of<Args...>()));
}

// callable(*(), **kwargs) with a prepared keyword dict.
inline Ref call_with_keywords(Obj callable, Obj keywords) {
    return own(PyObject_VectorcallDict(callable, nullptr, 0, keywords));
}

}  // namespace velnor::rt
