// The binder.
//
// It maps vectorcall arguments onto a function's signature (its operation's table) without
// allocating and raises the exact binding and type errors:
//
//   1. too many positional arguments;
//   2. each required parameter not given by position, looked up among the keywords; the first
//      missing one reports the number bound before it;
//   3. the remaining keywords in the order passed: not text, unknown, given twice (by position
//      and keyword, or by two keywords naming it, which a `str` subclass hashing apart allows);
//   4. the enforced exact types, in declaration order.
//
// Keyword names match by value.
#pragma once

#include <cstddef>

#include "runtime/error.hpp"
#include "runtime/operation.hpp"

namespace velnor::rt {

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
    const Signature& signature() const noexcept;  // function.hpp

private:
    friend void bind(const Signature&, PyObject* const*, std::size_t, PyObject*, Args&);
    const Function* function_;
    std::size_t count_ = 0;
    PyObject* slots_[max_params] = {};
};

// Binds `args`/`kwnames` (kwnames may hold non-text names when they come from a keyword dict).
void bind(const Signature& signature, PyObject* const* args, std::size_t nargs, PyObject* kwnames, Args& bound);

// A result declared as text or as a dict: the value when it is exactly that type or None, else
// TypeError "Expected unicode, got <type>" ("Expected dict, ...").
Ref expect_text(Ref value);
Ref expect_dict(Ref value);

// The object a Default stands for (borrowed).
PyObject* default_object(Default value) noexcept;

}  // namespace velnor::rt
