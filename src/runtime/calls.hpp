// Calls. Positional arguments are PyObject* (or Ref lvalues); a final `kwargs<"a", "b">(x, y)`
// adds keywords, whose names tuple is made with the module's other names. Arguments go on the
// stack, with the slot before them free for the callee. The keywords are the last argument or
// none, which the compiler enforces: the stack holds the positionals first.
//
// C++ evaluates a call's arguments in an order it leaves open, so at most one of them may run
// Python code (ref.hpp). `call_method` looks the method up after its arguments are evaluated,
// where `object.name(...)` looks it up before: only its object may run Python code; for an
// argument that does, look the method up with `attr` first and `call` it.
#pragma once

#include <array>
#include <cstddef>
#include <type_traits>

#include "runtime/error.hpp"
#include "runtime/host.hpp"
#include "runtime/names.hpp"

namespace velnor::rt {

template <Literal... Names>
struct Keywords {
    std::array<PyObject*, sizeof...(Names)> values;
    static PyObject* names() noexcept { return NamesTuple<Names...>::slot.object; }
};

template <Literal... Names, class... Values>
Keywords<Names...> kwargs(const Values&... values) {
    static_assert(sizeof...(Names) == sizeof...(Values));
    return {{static_cast<PyObject*>(values)...}};
}

namespace detail {
template <class T>
struct keyword_count : std::integral_constant<std::size_t, 0> {};
template <Literal... Names>
struct keyword_count<Keywords<Names...>> : std::integral_constant<std::size_t, sizeof...(Names)> {};

template <class T>
constexpr bool is_keywords = false;
template <Literal... Names>
constexpr bool is_keywords<Keywords<Names...>> = true;

// Whether no argument but the last is a `kwargs<...>`.
template <class... Args>
consteval bool keywords_only_last() {
    constexpr bool keywords[] = {is_keywords<Args>..., false};
    for (std::size_t i = 0; i + 1 < sizeof...(Args); ++i) {
        if (keywords[i]) return false;
    }
    return true;
}

template <class... Args>
struct Layout {
    static_assert(keywords_only_last<Args...>(), "kwargs<...> must be the last argument of a call");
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

template <class T>
PyObject* kwnames_for() noexcept {
    if constexpr (is_keywords<T>) return T::names();
    else return nullptr;
}

template <class... Args>
PyObject* kwnames_of() noexcept {
    PyObject* names = nullptr;
    ((names = is_keywords<Args> ? kwnames_for<Args>() : names), ...);
    return names;
}
}  // namespace detail

// callable(args...)
template <class... Args>
Ref call(Borrowed callable, const Args&... args) {
    using L = detail::Layout<Args...>;
    PyObject* stack[L::total + 1];
    [[maybe_unused]] PyObject** out = stack + 1;
    (detail::push(out, args), ...);
    return own(PyObject_Vectorcall(callable, stack + 1, L::positional | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                   detail::kwnames_of<Args...>()));
}

// `object.name` looked up for a call to come, as `object.name(...)` reads it before its
// arguments: a function that getattr would bind stays unbound, with `object` kept to go first,
// so that no bound method is made.
struct Method {
    Ref callable;
    Ref self;  // empty when `callable` is the attribute getattr gives
};

inline Method method(Borrowed object, PyObject* name) {
    PyObject* found = nullptr;
    const bool unbound = host::method_lookup(object, name, &found) == 1;
    Ref callable = own(found);
    return {std::move(callable), unbound ? Ref::borrow(object) : Ref()};
}

// `f = object.name`, read for a call made later: as `method` finds it, but only a Python function
// stays unbound (binding one can neither fail nor run code); any other descriptor found on the
// type is bound now, as getattr binds it, so that one refusing `object` does so at the read.
Method bound_unless_function(Method found);

// `method(object, name)` for a lookup made at every call of an operation, remembered as the
// interpreter's own method calls remember theirs. While `object`'s type is the one last seen, with
// the version tag it had (its MRO gives the same attribute, which the type holds), and the
// instance keeps its attributes as values of the same shared keys, with the same count, none of
// them `name` (it has no attribute of that name), the lookup finds the same Python function to
// bind. Every other object, and any other finding, is looked up in full. Nothing is held: what
// the lookup found lives and goes with the type, as it would without the lookup remembered.
class KeptMethod {
public:
    // `name`: the same exact text at every lookup. Where the instances' attributes are not read
    // (before 3.13), a plain `method`.
    Method lookup(Borrowed object, PyObject* name) const {
        if constexpr (host::reads_shared_attribute_keys) return kept_or_looked_up(object, name);
        return method(object, name);
    }

private:
    Method kept_or_looked_up(Borrowed object, PyObject* name) const;
    Method look_up_and_keep(Borrowed object, PyObject* name) const;

    // What the last lookup found, kept by a const holder (a module's snapshot) as a cache; all
    // identities, the function borrowed from the type while its version tag holds.
    mutable const void* type_ = nullptr;
    mutable unsigned int version_ = 0;
    mutable const void* keys_ = nullptr;
    mutable Py_ssize_t entries_ = 0;
    mutable PyObject* function_ = nullptr;
};

// method(args...)
template <class... Args>
Ref call(const Method& method, const Args&... args) {
    if (!method.self) return call(method.callable, args...);
    using L = detail::Layout<Args...>;
    PyObject* stack[L::total + 2];
    stack[1] = method.self;
    [[maybe_unused]] PyObject** out = stack + 2;
    (detail::push(out, args), ...);
    return own(PyObject_Vectorcall(method.callable, stack + 1, (L::positional + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                   detail::kwnames_of<Args...>()));
}

// object.name(args...), the way `object.name(...)` looks the method up and calls it.
template <class... Args>
Ref call_method(Borrowed object, PyObject* name, const Args&... args) {
    using L = detail::Layout<Args...>;
    PyObject* stack[L::total + 1];
    stack[0] = object;
    [[maybe_unused]] PyObject** out = stack + 1;
    (detail::push(out, args), ...);
    return own(PyObject_VectorcallMethod(name, stack, (L::positional + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                         detail::kwnames_of<Args...>()));
}

// callable(*(), **kwargs) with a prepared keyword dict.
inline Ref call_with_keywords(Borrowed callable, Borrowed keywords) {
    return own(PyObject_VectorcallDict(callable, nullptr, 0, keywords));
}

}  // namespace velnor::rt
