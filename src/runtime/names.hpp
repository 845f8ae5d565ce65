// Interned names and keyword-name tuples: `"suffix"_id` is the interned str "suffix".
//
// Every name the code spells this way is registered when the extension is loaded (plain C++,
// no Python object) and made by `make_names()` in the module's exec. A call therefore never
// allocates a name: no call can fail or collect while making one, and no thread waits on a C++
// initialisation guard while holding the GIL.
#pragma once

#include <algorithm>
#include <cstddef>

#include "runtime/error.hpp"

namespace velnor::rt {

template <std::size_t N>
struct Literal {
    char text[N];
    constexpr Literal(const char (&source)[N]) { std::copy_n(source, N, text); }
};

// One registered name: its text, and the interned str once the module's exec has made it.
struct NameSlot {
    explicit NameSlot(const char* text) noexcept;
    const char* text;
    PyObject* object = nullptr;  // lives for the process
    NameSlot* next;
};

// One registered tuple of names, as a call's kwnames.
struct NamesTupleSlot {
    NamesTupleSlot(const char* const* names, std::size_t count) noexcept;
    const char* const* names;
    std::size_t count;
    PyObject* object = nullptr;  // lives for the process
    NamesTupleSlot* next;
};

// Makes every registered name and tuple not made yet; from the module's exec.
void make_names();

// The interned str `text`, made now (for names only known at run time, during exec).
Ref intern(const char* text);

// A tuple of interned names, made now.
Ref names_tuple(const char* const* names, std::size_t count);

template <Literal Text>
inline NameSlot name_slot{Text.text};

template <Literal Text>
PyObject* interned() noexcept {
    return name_slot<Text>.object;
}

template <Literal... Names>
struct NamesTuple {
    static constexpr const char* texts[] = {Names.text...};
    static inline NamesTupleSlot slot{texts, sizeof...(Names)};
};

namespace literals {
template <Literal Text>
PyObject* operator""_id() noexcept {
    return interned<Text>();
}
}  // namespace literals

}  // namespace velnor::rt
