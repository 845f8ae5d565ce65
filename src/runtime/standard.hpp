// What fast paths compare against: standard objects as a module found them at load.
//
// A fast path may replace a call of a standard Python function only while a call of it would
// run exactly what it ran at load: the same function object with the same code, defaults,
// keyword defaults and closure, and the same objects behind each global or builtin name it
// reads (resolved as the function resolves them: its globals first, then its builtins).
// Capturing never fails: anything missing or odd leaves the capture empty, and an empty capture
// never holds, so the fast path is off and the standard route runs.
#pragma once

#include <initializer_list>
#include <utility>
#include <vector>

#include "runtime/host.hpp"
#include "runtime/ref.hpp"

namespace velnor::rt {

// The entry `name` of a namespace (a dict), bound to the object it held at capture.
class KeptName {
public:
    // Empty when the namespace is not a dict or lacks the name.
    static KeptName capture(PyObject* names, const char* name);
    // Whether the name still holds that object (its lookup may run a key's __eq__).
    bool holds() const;
    PyObject* value() const noexcept { return value_.get(); }
    PyObject* names() const noexcept { return names_.get(); }
    int traverse(visitproc visit, void* arg) const;

private:
    Ref names_, name_, value_;
};

class StandardFunction {
public:
    // `reads`: the global and builtin names a call of the function reads.
    void capture(PyObject* function, std::initializer_list<const char*> reads);
    // Whether `candidate` is the captured function and a call of it would run what it ran then.
    bool holds(PyObject* candidate) const;
    // The part of `holds` that reads no namespace: the same function with the same code,
    // defaults, keyword defaults, closure, globals and builtins.
    bool same_function(PyObject* candidate) const noexcept {
        return function_ && candidate == function_.get() && PyFunction_GET_CODE(candidate) == code_.get() &&
               PyFunction_GET_DEFAULTS(candidate) == defaults_.get() &&
               PyFunction_GET_KW_DEFAULTS(candidate) == kwdefaults_.get() &&
               PyFunction_GET_CLOSURE(candidate) == closure_.get() &&
               PyFunction_GET_GLOBALS(candidate) == globals_.get() &&
               host::function_builtins(candidate) == builtins_.get();
    }
    PyObject* function() const noexcept { return function_.get(); }
    // The object a read name resolved to at capture (borrowed), or nullptr.
    PyObject* read(const char* name) const noexcept;
    int traverse(visitproc visit, void* arg) const;

private:
    Ref function_, code_, defaults_, kwdefaults_, closure_, globals_, builtins_;
    std::vector<std::pair<Ref, Ref>> reads_;  // name, object it resolved to
};

}  // namespace velnor::rt
