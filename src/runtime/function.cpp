/*
 * Builds the Python type whose instances make an `Operation` callable, and the instances
 * themselves. `function` fills an object from the operation's parameter table; a call then arrives
 * by vectorcall or tp_call, and both routes meet in `call_bound`, which binds the arguments and
 * runs the operation inside an activation. Defaults and the signature are computed from the table
 * when read, while names, doc, annotations and module are stored in each object and can be changed
 * from Python. The last part finds each thread's stack floor, which the recursion checks compare
 * frames against.
 */
#include "runtime/function.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstddef>
#include <vector>

#include "runtime/calls.hpp"
#include "runtime/objects.hpp"
#include "runtime/process_wide.hpp"

#include <structmember.h>

namespace velnor::rt {

using namespace literals;

namespace {

Function* as_function(PyObject* object) noexcept { return reinterpret_cast<Function*>(object); }

// A call as a Python frame runs it, with the bound arguments owned until it returns.
PyObject* call_bound(Function* function, PyObject* const* args, std::size_t nargs, PyObject* kwnames) {
    // Binding happens inside the activation, so arguments that do not fit are reported like a
    // failure of the body: translated, and with this function's traceback entry. `bound` is
    // destroyed when the lambda returns, while the function's scope is still current, so
    // finalisers of dropped arguments run under it.
    return run_in_activation(*function, reinterpret_cast<PyObject*>(function), " while calling a Python object",
                             [&]() -> PyObject* {
                                 Args bound(function);
                                 bind(function->signature, args, nargs, kwnames, bound);
                                 return function->signature.operation->impl(bound).release();
                             });
}

PyObject* function_vectorcall(PyObject* self, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
    // `nargsf` may carry the PY_VECTORCALL_ARGUMENTS_OFFSET flag in its top bit;
    // PyVectorcall_NARGS strips it to leave the count.
    return call_bound(as_function(self), args, PyVectorcall_NARGS(nargsf), kwnames);
}

// tp_call hands a keyword dict whose keys may be anything; the binder reports a non-text one.
PyObject* function_call(PyObject* self, PyObject* args, PyObject* kwargs) {
    const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    // Without keywords the tuple's own item array already has the vectorcall layout, so it is
    // passed on with no copy.
    if (kwargs == nullptr || PyDict_GET_SIZE(kwargs) == 0) {
        return call_bound(as_function(self), &PyTuple_GET_ITEM(args, 0), static_cast<std::size_t>(nargs), nullptr);
    }
    return boundary([&] {
        // A caller of the slot may hand its own dict, which the body can reach and empty: the
        // arguments are borrowed from a private copy.
        Ref keywords = own(PyDict_Copy(kwargs));
        const Py_ssize_t nkw = PyDict_GET_SIZE(keywords.get());
        // Vectorcall wants the positional values first, then the keyword values in the order of
        // `kwnames`. For f(1, 2, k=3), `nargs` is 2 and `nkw` is 1, giving the stack [1, 2, 3] and
        // the names ("k",). The stack only borrows: `args` and `keywords` keep its entries alive
        // until the call returns.
        std::vector<PyObject*> stack(static_cast<std::size_t>(nargs + nkw));
        Ref kwnames = own(PyTuple_New(nkw));
        for (Py_ssize_t i = 0; i < nargs; ++i) stack[static_cast<std::size_t>(i)] = PyTuple_GET_ITEM(args, i);
        Py_ssize_t position = 0, index = 0;
        PyObject *key, *value;
        while (PyDict_Next(keywords, &position, &key, &value)) {
            // PyDict_Next lends the key, but PyTuple_SET_ITEM takes over a reference, so one is
            // made for the tuple.
            Py_INCREF(key);
            PyTuple_SET_ITEM(kwnames.get(), index, key);
            stack[static_cast<std::size_t>(nargs + index++)] = value;
        }
        // `steal` and not `own`: on failure the error is already set and translated, so the null
        // goes through `boundary` as it is, without another throw.
        return Ref::steal(call_bound(as_function(self), stack.data(), static_cast<std::size_t>(nargs), kwnames));
    });
}

PyObject* function_get(PyObject* self, PyObject* instance, PyObject*) {
    // Reached through the class there is no instance to bind, so the function itself is the
    // result, as for a Python function.
    if (instance == nullptr || instance == Py_None) {
        Py_INCREF(self);
        return self;
    }
    return PyMethod_New(self, instance);
}

PyObject* function_repr(PyObject* self) {
    return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->qualname, self);
}

int function_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
    Function* f = as_function(self);
    // An instance of a heap type owns a reference to its type, so the collector must be shown that
    // one too. The declared names and the signature's names are left out because plain text, or a
    // tuple of it, cannot close a cycle; `name` and `qualname` are visited because a setter may
    // have stored a str subclass instance that can.
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(f->scope);
    Py_VISIT(f->name);
    Py_VISIT(f->qualname);
    Py_VISIT(f->module);
    Py_VISIT(f->doc);
    Py_VISIT(f->annotations);
    Py_VISIT(f->dict);
    return 0;
}

// What the collector breaks; the names go back to the operation's own (interned, never null),
// so a cleared function that is still reached reads as an untouched one.
int function_clear(PyObject* self) {
    Function* f = as_function(self);
    Py_CLEAR(f->scope);
    // Py_SETREF stores the new value before it drops the old one, so code run by that drop finds a
    // valid name here.
    Py_SETREF(f->name, Py_NewRef(f->declared_name));
    Py_SETREF(f->qualname, Py_NewRef(f->declared_qualname));
    Py_CLEAR(f->module);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->dict);
    return 0;
}

void function_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    // Untracked before any field goes, so a collection started by the drops below does not
    // traverse a half-dismantled object.
    PyObject_GC_UnTrack(self);
    Function* f = as_function(self);
    if (f->weakrefs != nullptr) PyObject_ClearWeakRefs(self);
    // This takes new references to the declared names, so they must still be held here; only
    // afterwards are both pairs of names dropped for good.
    function_clear(self);
    Py_CLEAR(f->signature.names);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->declared_name);
    Py_CLEAR(f->declared_qualname);
    type->tp_free(self);
    // The instance's reference to its heap type goes last, since `tp_free` is reached through the
    // type.
    Py_DECREF(type);
}

// Gives the two shapes Python uses: a tuple of values for positional parameters, a dict by name
// for keyword-only ones, and None when no parameter of that kind has a default. For (a, b=x, *,
// c=y) the results are (x,) and {"c": y}.
Ref defaults_of(const Operation& operation, Kind kind) {
    std::vector<const Param*> given;
    for (const Param& param : operation.params) {
        if (param.kind == kind && param.default_value != Default::required) given.push_back(&param);
    }
    if (given.empty()) return Ref::borrow(Py_None);
    if (kind == Kind::positional_or_keyword) {
        Ref tuple = own(PyTuple_New(static_cast<Py_ssize_t>(given.size())));
        for (std::size_t i = 0; i < given.size(); ++i) {
            PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), Py_NewRef(default_object(given[i]->default_value)));
        }
        return tuple;
    }
    Ref dict = new_dict();
    for (const Param* param : given) set_item(dict, intern(param->name), default_object(param->default_value));
    return dict;
}

PyObject* get_defaults(PyObject* self, void*) {
    return boundary([&] { return defaults_of(*as_function(self)->signature.operation, Kind::positional_or_keyword); });
}

PyObject* get_kwdefaults(PyObject* self, void*) {
    return boundary([&] { return defaults_of(*as_function(self)->signature.operation, Kind::keyword_only); });
}

// As a Python function's: a fresh dict when there is none (deleted, or cleared by the collector).
PyObject* get_annotations(PyObject* self, void*) {
    Function* f = as_function(self);
    // The fresh dict is stored, so entries a caller adds to it are still there at the next read.
    // If PyDict_New fails, the field stays null and null is returned with the error set.
    if (f->annotations == nullptr) f->annotations = PyDict_New();
    return Py_XNewRef(f->annotations);
}

int set_annotations(PyObject* self, PyObject* value, void*) {
    // None and deletion (a null value) are treated alike: the field is emptied, and the next read
    // makes a new dict.
    if (value == Py_None) value = nullptr;
    if (value != nullptr && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    Py_XSETREF(as_function(self)->annotations, Py_XNewRef(value));
    return 0;
}

// What inspect.signature reports: the declared parameters, kinds, defaults and annotation texts.
Ref make_signature(const Operation& operation) {
    Ref inspect = own(PyImport_ImportModule("inspect"));
    Ref parameter = attr(inspect, "Parameter"_id);
    Ref signature = attr(inspect, "Signature"_id);
    // In `inspect`, Signature.empty and Parameter.empty are the same marker, so this one serves
    // for missing defaults, parameter annotations and the return annotation.
    Ref empty = attr(signature, "empty"_id);
    Ref parameters = own(PyList_New(0));
    for (const Param& param : operation.params) {
        Ref kind = attr(parameter, param.kind == Kind::keyword_only ? "KEYWORD_ONLY"_id : "POSITIONAL_OR_KEYWORD"_id);
        Ref annotation = param.annotation ? text(param.annotation) : empty.copy();
        PyObject* otherwise = param.default_value == Default::required ? empty.get() : default_object(param.default_value);
        Ref name = text(param.name);
        Ref declared = call(parameter, name, kind, kwargs<"default", "annotation">(otherwise, annotation));
        check(PyList_Append(parameters, declared));
    }
    Ref returns = operation.returns ? text(operation.returns) : empty.copy();
    return call(signature, parameters, kwargs<"return_annotation">(returns));
}

// A `__signature__` set by the caller lives in the function's `__dict__`, as it would for a
// Python function; otherwise it is made from the table at each read.
PyObject* get_signature(PyObject* self, void*) {
    Function* f = as_function(self);
    return boundary([&] {
        if (Ref dict = Ref::borrow(f->dict)) {
            if (Ref kept = dict_item(dict, "__signature__"_id)) return kept;
        }
        return make_signature(*f->signature.operation);
    });
}

int set_signature(PyObject* self, PyObject* value, void*) {
    return boundary_status([&] {
        // Creates the instance dict if there is none yet, so assignment and deletion both have one
        // to work on.
        Ref dict = own(PyObject_GenericGetDict(self, nullptr));
        if (value != nullptr) {
            set_item(dict, "__signature__"_id, value);
        } else if (PyDict_DelItem(dict, "__signature__"_id) < 0) {
            // Deleting a signature that was not set must look like deleting any missing attribute,
            // so the dict's KeyError becomes an AttributeError; another error passes unchanged.
            if (!PyErr_ExceptionMatches(PyExc_KeyError)) fail();
            PyErr_Clear();
            PyErr_SetObject(PyExc_AttributeError, "__signature__"_id);
            fail();
        }
    });
}

PyObject* get_name(PyObject* self, void*) noexcept { return Py_NewRef(as_function(self)->name); }
PyObject* get_qualname(PyObject* self, void*) noexcept { return Py_NewRef(as_function(self)->qualname); }
PyObject* get_doc(PyObject* self, void*) noexcept {
    PyObject* doc = as_function(self)->doc;
    return Py_NewRef(doc != nullptr ? doc : Py_None);
}

int set_text(PyObject** field, PyObject* value, const char* what) {
    // A null value means deletion. Refusing it keeps both name fields non-null, which the getters
    // rely on when they take a reference without a test.
    if (value == nullptr || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
        return -1;
    }
    Py_SETREF(*field, Py_NewRef(value));
    return 0;
}

int set_name(PyObject* self, PyObject* value, void*) { return set_text(&as_function(self)->name, value, "__name__"); }
int set_qualname(PyObject* self, PyObject* value, void*) {
    return set_text(&as_function(self)->qualname, value, "__qualname__");
}
int set_doc(PyObject* self, PyObject* value, void*) {
    Py_XSETREF(as_function(self)->doc, Py_XNewRef(value != nullptr ? value : Py_None));
    return 0;
}

// `__module__` is the instance's own; the type's dict keeps the type's `__module__` as text, so a
// descriptor there cannot serve both: the attribute is read and written here first.
bool is_module_name(PyObject* name) noexcept {
    // Identity settles the usual match at once; the text comparison catches an equal string that
    // is a different object.
    return name == "__module__"_id ||
           (PyUnicode_CheckExact(name) && PyUnicode_Compare(name, "__module__"_id) == 0);
}

PyObject* function_getattro(PyObject* self, PyObject* name) {
    if (!is_module_name(name)) return PyObject_GenericGetAttr(self, name);
    PyObject* module = as_function(self)->module;
    return Py_NewRef(module != nullptr ? module : Py_None);
}

int function_setattro(PyObject* self, PyObject* name, PyObject* value) {
    if (!is_module_name(name)) return PyObject_GenericSetAttr(self, name, value);
    // Deletion stores null, which `function_getattro` reads back as None.
    Py_XSETREF(as_function(self)->module, Py_XNewRef(value));
    return 0;
}

// Copies are the function itself, and pickling is by reference (module and qualified name), as
// for a Python function: the pickler looks the name up and refuses an object it cannot find.
PyObject* function_reduce(PyObject* self, PyObject*) noexcept { return Py_NewRef(as_function(self)->qualname); }
PyObject* function_copy(PyObject* self, PyObject*) noexcept { return Py_NewRef(self); }

// `copy.deepcopy` passes its memo as the second argument, which `function_copy` ignores, so one
// function serves both copy entries.
PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {"__copy__", function_copy, METH_NOARGS, nullptr},
    {"__deepcopy__", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(function_copy)), METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef function_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__doc__", get_doc, set_doc, nullptr, nullptr},
    {"__defaults__", get_defaults, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, nullptr, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__signature__", get_signature, set_signature, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// PyType_FromSpec treats these three names specially: it takes their offsets as the type's own for
// the vectorcall pointer, the instance dict and the weak reference list.
PyMemberDef function_members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(Function, vectorcall), READONLY, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(Function, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(Function, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot function_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
    {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
    {Py_tp_call, reinterpret_cast<void*>(function_call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(function_get)},
    {Py_tp_getattro, reinterpret_cast<void*>(function_getattro)},
    {Py_tp_setattro, reinterpret_cast<void*>(function_setattro)},
    {Py_tp_methods, function_methods},
    {Py_tp_getset, function_getset},
    {Py_tp_members, function_members},
    {0, nullptr},
};

// The method-descriptor flag lets the interpreter call obj.f(x) by passing `obj` as the first
// argument without creating a bound method, which holds because `function_get` binds in just that
// way. Instantiation from Python is disallowed because an object is usable only once `function`
// has filled its fields.
PyType_Spec function_type_spec = {
    "velnor.function",
    sizeof(Function),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_HAVE_VECTORCALL |
        Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    function_slots,
};

Ref annotations_of(const Operation& operation) {
    Ref annotations = new_dict();
    for (const Param& param : operation.params) {
        if (param.annotation) set_item(annotations, intern(param.name), text(param.annotation));
    }
    if (operation.returns) set_item(annotations, "return"_id, text(operation.returns));
    return annotations;
}

// The tuple follows table order, so entry i names parameter i, the same index that picks its bit
// in `signature.exact`.
Ref names_of(const Operation& operation) {
    Ref names = own(PyTuple_New(static_cast<Py_ssize_t>(operation.params.size())));
    for (std::size_t i = 0; i < operation.params.size(); ++i) {
        PyTuple_SET_ITEM(names.get(), static_cast<Py_ssize_t>(i), intern(operation.params[i].name).release());
    }
    return names;
}

}  // namespace

PyType_Spec& function_spec() noexcept { return function_type_spec; }

Ref function(const Operation& operation, Borrowed qualname) {
    Scope* scope = current_scope();
    if (scope == nullptr || scope->globals == nullptr) raise(PyExc_SystemError, "%s: made outside a module", operation.name);
    Ref module = global("__name__"_id);
    Ref names = names_of(operation);
    Ref annotations = annotations_of(operation);
    Ref doc = operation.doc ? text(operation.doc) : Ref::borrow(Py_None);
    Ref name = intern(operation.name);
    Ref qualified = qualname.get() ? Ref::borrow(qualname) : name.copy();
    // Whatever can fail has been done by now. PyObject_GC_New leaves the fields after the header
    // uninitialised, so an exception thrown before they are filled would make the deallocator drop
    // garbage pointers. Keep new fallible steps above this line.
    Ref object = own(reinterpret_cast<PyObject*>(PyObject_GC_New(Function, process.function_type)));
    Function* f = as_function(object);
    f->vectorcall = function_vectorcall;
    f->signature = {&operation, names.release(), 0, 0, 0};
    // Derives the counts from the table. For (a, b=x, *, c) with only `c` of an exact type,
    // `positional` becomes 2, `required` 1 and `exact` binary 100. `c` must be given too, but it
    // is not counted, as `required` covers positional parameters only.
    for (std::size_t i = 0; i < operation.params.size(); ++i) {
        const Param& param = operation.params[i];
        if (param.exact != Exact::any) f->signature.exact |= static_cast<unsigned char>(1u << i);
        if (param.kind != Kind::positional_or_keyword) continue;
        ++f->signature.positional;
        if (param.default_value == Default::required) ++f->signature.required;
    }
    f->scope = Py_NewRef(reinterpret_cast<PyObject*>(scope));
    // Each of the four name fields owns a reference: the copies go to the changeable pair, the
    // originals to the declared pair.
    f->name = name.copy().release();
    f->qualname = qualified.copy().release();
    f->declared_name = name.release();
    f->declared_qualname = qualified.release();
    f->module = module.release();
    f->doc = doc.release();
    f->annotations = annotations.release();
    f->dict = nullptr;
    f->weakrefs = nullptr;
    // Tracked last, since from here on a collection may traverse the fields.
    PyObject_GC_Track(object);
    return object;
}

namespace detail {

constinit thread_local std::uintptr_t stack_low = 0, stack_floor = 0;

// The floor leaves room below it for what a failing call still runs (raising, unwinding, a
// handler's C code). A thread whose stack is unknown is left to the interpreter's limit.
void find_stack_floor() noexcept {
    constexpr std::size_t most_room = 256 * 1024;
    // Set before the queries, so that after a failure the value is no longer 0 and the search is
    // not repeated at each call. With both at 1 no address is below the floor and at or above the
    // low end, so the stack check never refuses.
    stack_low = stack_floor = 1;
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) != 0) return;
    void* low = nullptr;
    std::size_t size = 0;
    if (pthread_attr_getstack(&attributes, &low, &size) == 0 && low != nullptr) {
        stack_low = reinterpret_cast<std::uintptr_t>(low);
        // The room is a quarter of the stack, up to 256 KiB: an 8 MiB stack keeps 256 KiB, a 512
        // KiB one keeps 128 KiB.
        stack_floor = stack_low + std::min(most_room, size / 4);
    }
    pthread_attr_destroy(&attributes);
}

bool refuse_deeper_call(const char* where) {
    PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", where);
    // True tells the caller that the level was refused. The interpreter's count was not raised, so
    // there is nothing to give back.
    return true;
}

}  // namespace detail

RecursionGuard::RecursionGuard() {
    // When the constructor throws, the destructor does not run, so a refused level is not given
    // back.
    if (enter_recursive_call(PyThreadState_Get(), " while calling a Python object")) fail();
}

// An ending thread's unwind at exit holds no thread state, nor a count to give back.
RecursionGuard::~RecursionGuard() {
    if (host::holds_thread_state()) Py_LeaveRecursiveCall();
}

bool is_function_of(PyObject* object, const Operation& operation) noexcept {
    // The type is compared first, as only then may the object be read as a `Function`.
    if (!Py_IS_TYPE(object, process.function_type) || as_function(object)->signature.operation != &operation) {
        return false;
    }
    PyObject* scope = as_function(object)->scope;
    // A function cleared by the collector has a null scope; without the null test it would match
    // when no scope is current.
    return scope != nullptr && scope == reinterpret_cast<PyObject*>(current_scope());
}

}  // namespace velnor::rt
