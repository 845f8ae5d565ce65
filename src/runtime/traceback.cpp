/*
 * Builds the code objects and frames that stand for native operations in Python. Each starts from
 * an operation's file, line and qualified name, with the file cut to its path below the source
 * tree.
 */
#include "runtime/traceback.hpp"

#include <cstring>

#include "runtime/calls.hpp"
#include "runtime/error.hpp"
#include "runtime/host.hpp"

namespace velnor::rt {

using namespace literals;

namespace {

// The path below the source tree, as the module's developers know it: "velnor/services/corlap.cpp".
const char* source_path(const char* file) noexcept {
    const char* shown = file;
    // The last "src/" wins: "/a/src/b/src/velnor/x.cpp" gives "velnor/x.cpp". Without a match the
    // whole path is kept.
    for (const char* at = std::strstr(file, "src/"); at != nullptr; at = std::strstr(at + 1, "src/")) shown = at + 4;
    return shown;
}

}  // namespace

Ref code_object(PyObject* qualname, const Operation& operation) {
    return own(host::named_code(source_path(operation.file), qualname, operation.line));
}

Ref generator_code(PyObject* qualname, const Operation& operation, PyObject* names, int positional) {
    Ref code = code_object(qualname, operation);
    const Py_ssize_t count = PyTuple_GET_SIZE(names);
    Ref argcount = own(PyLong_FromLong(positional));
    // With three names and positional 1, this gives 2 keyword-only arguments and 3 locals;
    // co_nlocals has to equal the length of co_varnames.
    Ref kwonlyargcount = own(PyLong_FromSsize_t(count - positional));
    Ref nlocals = own(PyLong_FromSsize_t(count));
    Ref stacksize = own(PyLong_FromLong(1));
    Ref flags = own(PyLong_FromLong(CO_OPTIMIZED | CO_NEWLOCALS | CO_GENERATOR));
    return call_method(code, "replace"_id,
                       kwargs<"co_argcount", "co_kwonlyargcount", "co_nlocals", "co_stacksize", "co_flags", "co_varnames">(
                           argcount, kwonlyargcount, nlocals, stacksize, flags, names));
}

PyObject* traceback_frame(PyObject* qualname, PyObject* globals, const Operation& operation) {
    // Taken with steal and tested, so that a failure is returned as nullptr with its error set.
    Ref code = Ref::steal(host::named_code(source_path(operation.file), qualname, operation.line));
    return code ? host::frame_at(code, globals, operation.line) : nullptr;
}

}  // namespace velnor::rt
