/*
 * Fills an Args with one owned object per parameter of an operation's table, or raises TypeError.
 * bind takes each slot from the positional arguments, then the keywords, then the default, and
 * checks exact types once all slots are filled. Keywords are examined one by one only if the
 * lookups by parameter left some unconsumed. expect_text and expect_dict apply a similar exact
 * check to a single value, but let None through.
 */
#include "runtime/params.hpp"

#include <bit>

namespace velnor::rt {

// With no thread state the references are left unreleased. Otherwise the first count_ slots are
// released, which is none until bind has filled them all.
Args::~Args() noexcept(false) {
    if (!host::holds_thread_state()) return;
    for (std::size_t i = 0; i < count_; ++i) Py_XDECREF(slots_[i]);
}

// Default::required also lands on None, but bind raises for a missing required parameter before it
// would ask for its default.
PyObject* default_object(Default value) noexcept {
    switch (value) {
        case Default::true_: return Py_True;
        case Default::false_: return Py_False;
        default: return Py_None;
    }
}

namespace {

Ref expect(Ref value, bool has_type, const char* expected) {
    if (!has_type && value.get() != Py_None) {
        raise(PyExc_TypeError, "Expected %s, got %.200s", expected, Py_TYPE(value.get())->tp_name);
    }
    return value;
}

const char* expected_name(Exact exact) noexcept { return exact == Exact::str ? "str" : "dict"; }

bool has_exact_type(PyObject* value, Exact exact) noexcept {
    switch (exact) {
        case Exact::str: return PyUnicode_CheckExact(value);
        case Exact::dict: return PyDict_CheckExact(value);
        default: return true;
    }
}

// The type check must precede PyUnicode_Compare, which takes only str objects; a key that is not
// text simply does not match.
bool same_name(PyObject* key, PyObject* name) noexcept {
    return key == name || (PyUnicode_Check(key) && PyUnicode_Compare(key, name) == 0);
}

// The position among the keywords of the one passed under `name` (interned), or -1. Identity
// first: callers pass interned names, and an interned exact str equal to `name` is `name` itself,
// so only the other keys are compared by value.
Py_ssize_t keyword_index(PyObject* kwnames, PyObject* name) noexcept {
    const Py_ssize_t count = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (PyTuple_GET_ITEM(kwnames, i) == name) return i;
    }
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, i);
        if (PyUnicode_CheckExact(key) && PyUnicode_CHECK_INTERNED(key)) continue;
        // Keys that are not text are passed over here. They are never consumed, so check_keywords
        // gets to report them.
        if (PyUnicode_Check(key) && PyUnicode_Compare(key, name) == 0) return i;
    }
    return -1;
}

// With minimum 1 and maximum 3, 0 given yields "at least 1 positional argument (0 given)" and 4
// given yields "at most 3 positional arguments (4 given)".
[[noreturn]] void raise_count(const char* name, std::size_t minimum, std::size_t maximum, std::size_t given) {
    const bool exact = minimum == maximum;
    const std::size_t expected = given < minimum ? minimum : maximum;
    const char* bound = exact ? "exactly" : given < minimum ? "at least" : "at most";
    raise(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", name, bound,
          static_cast<Py_ssize_t>(expected), expected == 1 ? "" : "s", static_cast<Py_ssize_t>(given));
}

// Every keyword not consumed by a parameter lookup is an error; report the first in call order.
// `taken[i]` is the keyword bound to parameter i (-1 if none): another keyword of the same name
// (reachable with a `str` subclass that hashes differently) is a second value for it.
void check_keywords(const Signature& signature, PyObject* kwnames, std::size_t nargs, const Py_ssize_t* taken) {
    const char* name = signature.operation->name;
    const Py_ssize_t params = PyTuple_GET_SIZE(signature.names);
    for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(kwnames); ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        if (!PyUnicode_Check(key)) raise(PyExc_TypeError, "%.200s() keywords must be strings", name);
        Py_ssize_t index = 0;
        while (index < params && !same_name(key, PyTuple_GET_ITEM(signature.names, index))) ++index;
        if (index == params) raise(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", name, key);
        // The nargs test must come first: taken is zero, not -1, for parameters passed by
        // position. With a optional b, the call (1, a=2) has taken[0] == 0 and k == 0, so the
        // second test alone would accept it.
        if (static_cast<std::size_t>(index) < nargs || taken[index] != k) {
            raise(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", name, key);
        }
    }
}

}  // namespace

Ref expect_text(Ref value) {
    // Computed before the call, since C++ may move value into the parameter before it evaluates
    // the other arguments, leaving nothing to test.
    const bool is_text = PyUnicode_CheckExact(value.get());
    return expect(std::move(value), is_text, "unicode");
}

Ref expect_dict(Ref value) {
    const bool is_dict = PyDict_CheckExact(value.get());
    return expect(std::move(value), is_dict, "dict");
}

void bind(const Signature& signature, PyObject* const* args, std::size_t nargs, PyObject* kwnames, Args& bound) {
    const Operation& operation = *signature.operation;
    const ParamTable& params = operation.params;
    const std::size_t positional = signature.positional, required = signature.required;
    if (nargs > positional) raise_count(operation.name, required, positional, nargs);

    PyObject** slots = bound.slots_;
    const std::size_t count = params.size();
    const std::size_t keywords = kwnames == nullptr ? 0 : static_cast<std::size_t>(PyTuple_GET_SIZE(kwnames));
    if (keywords == 0) {
        // The required parameters come first, so the first missing one is the first not passed.
        if (nargs < required) raise_count(operation.name, required, positional, nargs);
        for (std::size_t i = 0; i < nargs; ++i) slots[i] = Py_NewRef(args[i]);
        for (std::size_t i = nargs; i < count; ++i) slots[i] = Py_NewRef(default_object(params[i].default_value));
    } else {
        std::size_t consumed = 0;
        Py_ssize_t taken[max_params] = {};
        for (std::size_t i = nargs; i < count; ++i) {
            taken[i] = keyword_index(kwnames, PyTuple_GET_ITEM(signature.names, i));
            if (taken[i] >= 0) {
                ++consumed;
            } else if (params[i].default_value == Default::required) {
                // Parameters before i are all bound, so i is the number given. With a, b and c
                // required, the call (1, c=3) stops at i == 1: "exactly 3 positional arguments (1
                // given)".
                raise_count(operation.name, required, positional, i);  // tables give keyword-only ones a default
            }
        }
        // Parameter names differ, so no keyword is consumed twice; equal counts mean each keyword
        // found its parameter.
        if (consumed < keywords) check_keywords(signature, kwnames, nargs, taken);
        for (std::size_t i = 0; i < count; ++i) {
            // Vectorcall puts keyword values right after the positional ones: with nargs 2,
            // keyword 1 is args[3].
            PyObject* value = i < nargs        ? args[i]
                              : taken[i] >= 0 ? args[nargs + static_cast<std::size_t>(taken[i])]
                                              : default_object(params[i].default_value);
            slots[i] = Py_NewRef(value);
        }
    }
    // Set only now, so that an earlier raise leaves the destructor nothing to release, while a
    // failed type check below still releases every slot.
    bound.count_ = count;
    // Each step clears the lowest set bit: 0b101 checks parameter 0, then 0b100 checks parameter
    // 2, then the loop ends.
    for (unsigned int checked = signature.exact; checked != 0; checked &= checked - 1) {
        const auto i = static_cast<std::size_t>(std::countr_zero(checked));
        if (has_exact_type(slots[i], params[i].exact)) continue;
        raise(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", params[i].name,
              expected_name(params[i].exact), Py_TYPE(slots[i])->tp_name);
    }
}

}  // namespace velnor::rt
