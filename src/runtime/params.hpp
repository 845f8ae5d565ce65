// Parameter tables and the binder.
//
// Every operation declares its parameters once, in a table: name, how it may be passed, its
// default, the exact type it must have and its annotation text. The binder maps vectorcall
// arguments onto the table without allocating and raises the exact binding and type errors:
//
//   1. too many positional arguments;
//   2. each required parameter not given by position, looked up among the keywords; the first
//      missing one reports the number bound before it;
//   3. the remaining keywords in the order passed: not text, unknown, given twice (by position
//      and keyword, or by two keywords naming it, which a `str` subclass hashing apart allows);
//   4. the enforced exact types, in declaration order.
//
// `self` and `cls` are ordinary first parameters. Keyword names match by value.
#pragma once

#include <cstddef>
#include <span>

#include "runtime/error.hpp"

namespace velnor::rt {

enum class Pass : unsigned char { positional_or_keyword, keyword_only };
enum class Exact : unsigned char { any, str, dict };
enum class Default : unsigned char { required, none, true_, false_ };

struct Param {
    const char* name;
    const char* annotation = nullptr;  // declared type as text; nullptr: not annotated
    Exact exact = Exact::any;
    Default fallback = Default::required;
    Pass pass = Pass::positional_or_keyword;
};

inline constexpr std::size_t max_params = 8;

class Function;  // function.hpp

// The arguments of one call, bound onto the table (borrowed for the duration of the call).
class Args {
public:
    explicit Args(const Function* function) noexcept : function_(function) {}
    PyObject* operator[](std::size_t index) const noexcept { return slots_[index]; }
    PyObject** slots() noexcept { return slots_; }
    const Function& function() const noexcept { return *function_; }

private:
    const Function* function_;
    PyObject* slots_[max_params] = {};
};


// Binds `args`/`kwnames` (kwnames may hold non-text names when they come from a keyword dict).
void bind(const Function& function, PyObject* const* args, std::size_t nargs, PyObject* kwnames,
          Args& bound);

// A result declared as text or as a dict: the value when it is exactly that type or None, else
// TypeError "Expected unicode, got <type>" ("Expected dict, ...").
Ref expect_text(Ref value);
Ref expect_dict(Ref value);

// The object a Default stands for (borrowed).
PyObject* default_value(Default fallback) noexcept;

}  // namespace velnor::rt
