// The function object of every operation.
//
// It is called through vectorcall, binds as a method through `__get__`, and offers what a
// Python function offers to the rest of the interpreter: `__name__`, `__qualname__`,
// `__module__`, `__doc__`, `__defaults__`, `__kwdefaults__`, `__annotations__` (declared types as
// text), `__dict__` and a `__signature__`, so `inspect.signature` and `help()` show the declared
// parameters.
#pragma once

#include <span>

#include "runtime/params.hpp"

namespace velnor::rt {

using Impl = Ref (*)(const Args&);

struct Operation {
    const char* name;
    const char* qualname;
    std::span<const Param> params;
    const char* returns;  // return annotation text, or nullptr
    Impl impl;
    const char* doc = nullptr;
};

class Function {
public:
    PyObject_HEAD
    vectorcallfunc vectorcall;
    const Operation* operation;
    unsigned char positional;  // parameters that may be passed by position
    unsigned char required;    // of those, the ones without a default
    PyObject* names;           // tuple of the interned parameter names
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* doc;
    PyObject* annotations;
    PyObject* dict;
    PyObject* signature;  // made on first use
};

// A new function object for `operation`, whose `__module__` is the module being initialised.
Ref function(const Operation& operation);

// The class-dict members: a plain function, a classmethod or a staticmethod wrapping one.
Ref method(const Operation& operation);
Ref class_method(const Operation& operation);
Ref static_method(const Operation& operation);

// Whether `object` is the function object made for `operation` (for fast paths that must still
// honour a patched name).
bool is_function_of(PyObject* object, const Operation& operation) noexcept;

void init_function_type();  // once per process, from the module frame

}  // namespace velnor::rt
