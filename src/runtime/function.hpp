// The function object of every operation.
//
// It is called through vectorcall, binds as a method through `__get__`, and offers what a
// Python function offers to the rest of the interpreter: `__name__`, `__qualname__`,
// `__module__`, `__doc__`, `__defaults__`, `__kwdefaults__`, `__annotations__` (declared types as
// text), `__dict__`, a `__signature__`, weak references, and copy and pickle by reference, so
// `inspect.signature`, `help()`, `copy` and `pickle` treat it as they treat a Python function.
#pragma once

#include <span>

#include "runtime/params.hpp"

namespace velnor::rt {

using Impl = Ref (*)(const Args&);

struct Operation {
    const char* name;
    std::span<const Param> params;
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

// The interpreter's recursion guard, as a call of a Python function holds it; a RecursionError
// when the limit is reached.
class RecursionGuard {
public:
    RecursionGuard();
    ~RecursionGuard();
    RecursionGuard(const RecursionGuard&) = delete;
    RecursionGuard& operator=(const RecursionGuard&) = delete;
};

struct Scope;  // module.hpp

class Function {
public:
    PyObject_HEAD
    vectorcallfunc vectorcall;
    const Operation* operation;
    unsigned char positional;  // parameters that may be passed by position
    unsigned char required;    // of those, the ones without a default
    PyObject* names;           // tuple of the interned parameter names
    PyObject* scope;           // the module scope it runs in, as a Python function's __globals__
    PyObject* name;
    PyObject* qualname;
    PyObject* declared_name;      // the names it was made with: exact text, never cleared
    PyObject* declared_qualname;
    PyObject* module;
    PyObject* doc;
    PyObject* annotations;  // made afresh when cleared or deleted
    PyObject* dict;
    PyObject* weakrefs;
};

// A new function object for `operation` in the running module scope, whose `__module__` is the
// module's `__name__`; `qualname` defaults to the operation's name.
Ref function(const Operation& operation, Borrowed qualname = nullptr);

// Whether `object` is the function object made for `operation` in the running module scope, so
// that running the operation directly is what calling it would do (for fast paths that must
// still honour a patched name, or a function of another exec of the module).
bool is_function_of(PyObject* object, const Operation& operation) noexcept;

void init_function_type();  // once per process, from the module frame

}  // namespace velnor::rt
