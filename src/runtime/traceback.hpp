// Traceback entries for native operations, as compiled Python modules give them: an exception
// leaving an operation gains one entry naming the operation's qualified name, its module's
// source file and the line of its declaration. Nothing is made until an error leaves.
#pragma once

#include "runtime/ref.hpp"

namespace velnor::rt {

struct Operation;

// A code object standing for `operation` (named `qualname`), as gi_code and tracebacks show it.
Ref code_object(PyObject* qualname, const Operation& operation);

// Adds the entry to the pending exception, its frame's globals `globals` (nullptr: an empty
// namespace); a failure to make it keeps the exception as it is.
void add_traceback_entry(PyObject* qualname, PyObject* globals, const Operation& operation) noexcept;

}  // namespace velnor::rt
