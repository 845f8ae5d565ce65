// Interned names: `"suffix"_id` is the interned str "suffix", made once per process.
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

PyObject* intern(const char* text);  // borrowed, lives for the process; throws on failure

template <Literal Text>
PyObject* interned() {
    static PyObject* const name = intern(Text.text);
    return name;
}

namespace literals {
template <Literal Text>
PyObject* operator""_id() {
    return interned<Text>();
}
}  // namespace literals

}  // namespace velnor::rt
