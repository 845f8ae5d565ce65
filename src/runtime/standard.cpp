/*
 * Records namespace entries and functions by object identity, then tells whether the live state
 * still matches. Capture stores owning references, and the later checks repeat the same lookups
 * and compare pointers, so rebinding a name to an equal but distinct object counts as a change.
 * Because the captured objects stay alive, their addresses cannot be reused by new ones.
 */
#include "runtime/standard.hpp"

#include <string_view>

#include "runtime/host.hpp"
#include "runtime/names.hpp"
#include "runtime/objects.hpp"

namespace velnor::rt {

namespace {

// `name` as a function body resolves it: its globals, then its builtins; empty if neither.
Ref resolve(PyObject* globals, PyObject* builtins, PyObject* name) {
    if (Ref value = dict_item(globals, name)) return value;
    if (builtins == nullptr || !PyDict_Check(builtins)) return {};
    return dict_item(builtins, name);
}

}  // namespace

KeptName KeptName::capture(PyObject* names, const char* name) {
    KeptName kept;
    if (names == nullptr || !PyDict_Check(names)) return kept;
    try {
        kept.name_ = intern(name);
        kept.value_ = dict_item(names, kept.name_);
        kept.names_ = Ref::borrow(names);
    } catch (...) {
        // catch (...) also catches the forced unwind of glibc's pthread_exit, which must not be
        // swallowed, so this runs before the C API is touched.
        pass_thread_exit();
        PyErr_Clear();
        return KeptName();
    }
    return kept;
}

bool KeptName::holds() const {
    // Without this test a name missing both at capture and now would compare null with null and
    // hold.
    if (!value_) return false;
    return dict_item(names_, name_).get() == value_.get();
}

int KeptName::traverse(visitproc visit, void* arg) const {
    Py_VISIT(names_.get());
    Py_VISIT(value_.get());
    return 0;
}

void StandardFunction::capture(PyObject* function, std::initializer_list<const char*> reads) {
    *this = StandardFunction();
    if (function == nullptr || !PyFunction_Check(function)) return;
    PyObject* globals = PyFunction_GetGlobals(function);
    PyObject* builtins = host::function_builtins(function);
    // Collected locally, so giving up on an unresolved name leaves the members as empty as the
    // reset above made them.
    std::vector<std::pair<Ref, Ref>> resolved;
    try {
        for (const char* text : reads) {
            Ref name = intern(text);
            Ref value = resolve(globals, builtins, name);
            if (!value) return;
            resolved.emplace_back(std::move(name), std::move(value));
        }
    } catch (...) {
        pass_thread_exit();
        PyErr_Clear();
        return;
    }
    reads_ = std::move(resolved);
    function_ = Ref::borrow(function);
    code_ = Ref::borrow(PyFunction_GET_CODE(function));
    defaults_ = Ref::borrow(PyFunction_GET_DEFAULTS(function));
    kwdefaults_ = Ref::borrow(PyFunction_GET_KW_DEFAULTS(function));
    closure_ = Ref::borrow(PyFunction_GET_CLOSURE(function));
    globals_ = Ref::borrow(globals);
    builtins_ = Ref::borrow(builtins);
}

bool StandardFunction::holds(PyObject* candidate) const {
    // Goes first because it rejects an empty capture before its null globals are searched.
    if (!same_function(candidate)) return false;
    for (const auto& [name, value] : reads_) {
        // A new global that shadows a captured builtin resolves to another object and fails here,
        // as does a deleted name.
        if (resolve(globals_, builtins_, name).get() != value.get()) return false;
    }
    return true;
}

PyObject* StandardFunction::read(const char* name) const noexcept {
    for (const auto& [kept_name, value] : reads_) {
        if (std::string_view(PyUnicode_AsUTF8(kept_name)) == name) return value.get();
    }
    return nullptr;
}

// The names and the code object are not visited: neither takes part in the cycle collector's
// tracking.
int StandardFunction::traverse(visitproc visit, void* arg) const {
    Py_VISIT(function_.get());
    Py_VISIT(defaults_.get());
    Py_VISIT(kwdefaults_.get());
    Py_VISIT(closure_.get());
    Py_VISIT(globals_.get());
    Py_VISIT(builtins_.get());
    for (const auto& [name, value] : reads_) Py_VISIT(value.get());
    return 0;
}

}  // namespace velnor::rt
