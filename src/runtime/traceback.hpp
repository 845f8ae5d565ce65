// Traceback entries for native operations, as compiled Python modules give them: an entry
// naming the operation's qualified name, its module's source file and the line of its
// declaration (see native_frame.hpp for when one is added).
#pragma once

#include "runtime/operation.hpp"

namespace velnor::rt {

// A code object standing for `operation` (named `qualname`), as tracebacks show it.
Ref code_object(PyObject* qualname, const Operation& operation);

// The code of a generator of `operation`, as gi_code shows it: a generator's code whose
// arguments and only locals are the parameters (`names`, the first `positional` of them by
// position, the others by keyword only), with room on its frame's stack for one value.
Ref generator_code(PyObject* qualname, const Operation& operation, PyObject* names, int positional);

// A frame of that code at the declaration's line, with `globals` (nullptr: an empty namespace);
// a new reference, or nullptr with the error set.
PyObject* traceback_frame(PyObject* qualname, PyObject* globals, const Operation& operation);

}  // namespace velnor::rt
