// Parameter tables and the binder.
//
// Every operation declares its parameters once, in a table: name, kind, default, the exact type
// it must have and its annotation text. The binder maps vectorcall arguments onto the table
// without allocating and raises the exact binding and type errors:
//
//   1. too many positional arguments;
//   2. each required parameter not given by position, looked up among the keywords; the first
//      missing one reports the number bound before it;
//   3. the remaining keywords in the order passed: not text, unknown, given twice (by position
//      and keyword, or by two keywords naming it, which a `str` subclass hashing apart allows);
//   4. the enforced exact types, in declaration order.
//
// `self` and `cls` are ordinary first parameters. Keyword names match by value. Operations read
// their arguments by parameter name, resolved when the module is compiled: `a[param(table, "x")]`.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "runtime/error.hpp"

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

class Function;  // function.hpp

// The arguments of one call, bound onto the table. They are owned for the whole call, as a
// frame owns its arguments: the caller's storage may not outlive the call's first Python code.
class Args {
public:
    explicit Args(const Function* function) noexcept : function_(function) {}
    ~Args() noexcept(false);  // the arguments go as a Ref's objects do
    Args(const Args&) = delete;
    Args& operator=(const Args&) = delete;

    PyObject* operator[](std::size_t index) const noexcept { return slots_[index]; }
    std::size_t size() const noexcept { return count_; }
    const Function& function() const noexcept { return *function_; }

private:
    friend void bind(const Function&, PyObject* const*, std::size_t, PyObject*, Args&);
    const Function* function_;
    std::size_t count_ = 0;
    PyObject* slots_[max_params] = {};
};

// Binds `args`/`kwnames` (kwnames may hold non-text names when they come from a keyword dict).
void bind(const Function& function, PyObject* const* args, std::size_t nargs, PyObject* kwnames, Args& bound);

// A result declared as text or as a dict: the value when it is exactly that type or None, else
// TypeError "Expected unicode, got <type>" ("Expected dict, ...").
Ref expect_text(Ref value);
Ref expect_dict(Ref value);

// The object a Default stands for (borrowed).
PyObject* default_object(Default value) noexcept;

}  // namespace velnor::rt
