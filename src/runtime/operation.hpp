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

namespace detail {
// The faults of a table: each is a function that is not constexpr, so a constant evaluation that
// reaches one stops, and the compiler's error names it.
void no_parameter_of_that_name();
void more_parameters_than_max_params();
void a_parameter_needs_a_name();
void two_parameters_of_the_same_name();
void a_keyword_only_parameter_needs_a_default();
void a_positional_parameter_after_a_keyword_only_one();
void a_parameter_without_a_default_after_one_with_a_default();

// What the binder relies on.
consteval void check_table(const Param* params, std::size_t count) {
    if (count > max_params) more_parameters_than_max_params();
    bool defaulted = false, keyword_only = false;
    for (std::size_t i = 0; i < count; ++i) {
        const Param& p = params[i];
        if (p.name == nullptr || std::string_view(p.name).empty()) a_parameter_needs_a_name();
        for (std::size_t j = 0; j < i; ++j) {
            if (std::string_view(params[j].name) == p.name) two_parameters_of_the_same_name();
        }
        const bool required = p.default_value == Default::required;
        if (p.kind == Kind::keyword_only) {
            if (required) a_keyword_only_parameter_needs_a_default();
            keyword_only = true;
            continue;
        }
        if (keyword_only) a_positional_parameter_after_a_keyword_only_one();
        if (required && defaulted) a_parameter_without_a_default_after_one_with_a_default();
        defaulted = defaulted || !required;
    }
}
}  // namespace detail

// The position of the parameter `name` in `params`; checks the table too (clang 14 leaves the
// check of an Operation's braced initialiser to run time, never a call's).
template <std::size_t N>
consteval std::size_t param(const Param (&params)[N], std::string_view name) {
    detail::check_table(params, N);
    for (std::size_t i = 0; i < N; ++i) {
        if (std::string_view(params[i].name) == name) return i;
    }
    detail::no_parameter_of_that_name();
    return N;
}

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
    // The body holds the recursion guard itself (`RecursionGuard`), only where it may run Python
    // code: a call that runs none cannot recurse.
    bool guards_itself = false;
};

// What the binder reads of a function: its operation's table and what it derives from it once.
struct Signature {
    const Operation* operation;
    PyObject* names;           // tuple of the interned parameter names (owned by the function)
    unsigned char positional;  // parameters that may be passed by position
    unsigned char required;    // of those, the ones without a default
    unsigned char exact;       // bit i set: parameter i has an exact type to check
};
static_assert(max_params <= 8, "Signature::exact has a bit for each parameter");

}  // namespace velnor::rt
