#include "runtime/traceback.hpp"

#include <cstring>

#include "runtime/error.hpp"
#include "runtime/function.hpp"
#include "runtime/host.hpp"

namespace velnor::rt {

namespace {

// The path below the source tree, as the module's developers know it: "velnor/services/corlap.cpp".
const char* source_path(const char* file) noexcept {
    const char* shown = file;
    for (const char* at = std::strstr(file, "src/"); at != nullptr; at = std::strstr(at + 1, "src/")) shown = at + 4;
    return shown;
}

}  // namespace

Ref code_object(PyObject* qualname, const Operation& operation) {
    return own(host::named_code(source_path(operation.file), qualname, operation.line));
}

PyObject* traceback_frame(PyObject* qualname, PyObject* globals, const Operation& operation) {
    Ref code = Ref::steal(host::named_code(source_path(operation.file), qualname, operation.line));
    return code ? host::frame_at(code, globals, operation.line) : nullptr;
}

}  // namespace velnor::rt
