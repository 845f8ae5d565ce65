// An operation and its parameter table.
//
// Every operation declares its parameters once, in a table: name, kind, default, the exact type
// it must have and its annotation text. The table is checked when the module is compiled (a
// table the binder cannot serve does not compile), and operations read their arguments by
// parameter name, resolved then too: `a[param(table, "x")]`. `self` and `cls` are ordinary first
// parameters.
#pragma once

#include <cstddef>
#include <string_view>

#include "runtime/ref.hpp"

namespace velnor::rt {

enum class Kind : unsigned char { positional_or_keyword, keyword_only };
enum class Exact : unsigned char { any, str, dict };
enum class Default : unsigned char { required, none, true_, false_ };

struct Param {
    const char* name;
    const char* annotation = nullptr;  // declared type as text; nullptr: not annotated
    Exact exact = Exact::any;
    Default default_value = Default::required;  // a keyword-only parameter always has one
    Kind kind = Kind::positional_or_keyword;
};

inline constexpr std::size_t max_params = 8;

// The position of the parameter `name` in `params`.
template <std::size_t N>
consteval std::size_t param(const Param (&params)[N], std::string_view name) {
    for (std::size_t i = 0; i < N; ++i) {
        if (std::string_view(params[i].name) == name) return i;
    }
    throw "no parameter of that name";
}

namespace detail {
// What the binder relies on; each failure is a throw, which ends the constant evaluation with
// its message in the compiler's error.
consteval void check_table(const Param* params, std::size_t count) {
    if (count > max_params) throw "a parameter table holds at most max_params parameters";
    bool defaulted = false, keyword_only = false;
    for (std::size_t i = 0; i < count; ++i) {
        const Param& p = params[i];
        if (p.name == nullptr || std::string_view(p.name).empty()) throw "a parameter needs a name";
        for (std::size_t j = 0; j < i; ++j) {
            if (std::string_view(params[j].name) == p.name) throw "two parameters of the same name";
        }
        const bool required = p.default_value == Default::required;
        if (p.kind == Kind::keyword_only) {
            if (required) throw "a keyword-only parameter needs a default";
            keyword_only = true;
            continue;
        }
        if (keyword_only) throw "a positional parameter after a keyword-only one";
        if (required && defaulted) throw "a parameter without a default after one with a default";
        defaulted = defaulted || !required;
    }
}
}  // namespace detail

// A checked parameter table: made from a constexpr array of Params (or `{}`, no parameters).
class ParamTable {
public:
    consteval ParamTable() noexcept = default;
    template <std::size_t N>
    consteval ParamTable(const Param (&params)[N]) : data_(params), size_(N) {
        detail::check_table(params, N);
    }

    constexpr const Param* begin() const noexcept { return data_; }
    constexpr const Param* end() const noexcept { return data_ + size_; }
    constexpr std::size_t size() const noexcept { return size_; }
    constexpr const Param& operator[](std::size_t index) const noexcept { return data_[index]; }

private:
    const Param* data_ = nullptr;
    std::size_t size_ = 0;
};

class Args;
using Impl = Ref (*)(const Args&);

struct Operation {
    const char* name;
    ParamTable params;
    const char* returns;  // return annotation text, or nullptr
    Impl impl;
    const char* doc = nullptr;
    // Where the operation is declared, for its traceback entries: the table's own line.
    const char* file = __builtin_FILE();
    int line = __builtin_LINE();
};

// What the binder reads of a function: its operation's table and what it derives from it once.
struct Signature {
    const Operation* operation;
    PyObject* names;           // tuple of the interned parameter names (owned by the function)
    unsigned char positional;  // parameters that may be passed by position
    unsigned char required;    // of those, the ones without a default
};

}  // namespace velnor::rt
