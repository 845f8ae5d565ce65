#include "runtime/function.hpp"

#include <cstddef>
#include <vector>

#include "runtime/module.hpp"
#include "runtime/objects.hpp"

#include <structmember.h>

namespace velnor::rt {

using namespace literals;

namespace {

PyTypeObject* function_type = nullptr;

Function* as_function(PyObject* object) noexcept { return reinterpret_cast<Function*>(object); }

PyObject* call_bound(Function* function, PyObject* const* args, std::size_t nargs, PyObject* kwnames) {
    return entry([&] {
        Args bound(function);
        bind(*function, args, nargs, kwnames, bound);
        return function->operation->impl(bound);
    });
}

PyObject* function_vectorcall(PyObject* self, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
    return call_bound(as_function(self), args, PyVectorcall_NARGS(nargsf), kwnames);
}

// tp_call hands a keyword dict whose keys may be anything; the binder reports a non-text one.
PyObject* function_call(PyObject* self, PyObject* args, PyObject* kwargs) {
    const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    if (kwargs == nullptr || PyDict_GET_SIZE(kwargs) == 0) {
        return call_bound(as_function(self), &PyTuple_GET_ITEM(args, 0), static_cast<std::size_t>(nargs), nullptr);
    }
    return entry([&] {
        // A caller of the slot may hand its own dict, which the body can reach and empty: the
        // arguments are borrowed from a private copy.
        Ref keywords = own(PyDict_Copy(kwargs));
        const Py_ssize_t nkw = PyDict_GET_SIZE(keywords.get());
        std::vector<PyObject*> stack(static_cast<std::size_t>(nargs + nkw));
        Ref kwnames = own(PyTuple_New(nkw));
        for (Py_ssize_t i = 0; i < nargs; ++i) stack[static_cast<std::size_t>(i)] = PyTuple_GET_ITEM(args, i);
        Py_ssize_t position = 0, index = 0;
        PyObject *key, *value;
        while (PyDict_Next(keywords, &position, &key, &value)) {
            Py_INCREF(key);
            PyTuple_SET_ITEM(kwnames.get(), index, key);
            stack[static_cast<std::size_t>(nargs + index++)] = value;
        }
        return Ref::steal(call_bound(as_function(self), stack.data(), static_cast<std::size_t>(nargs), kwnames));
    });
}

PyObject* function_get(PyObject* self, PyObject* instance, PyObject*) {
    if (instance == nullptr || instance == Py_None) {
        Py_INCREF(self);
        return self;
    }
    return PyMethod_New(self, instance);
}

PyObject* function_repr(PyObject* self) {
    return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->qualname, self);
}

int function_traverse(PyObject* self, visitproc visit, void* arg) {
    Function* f = as_function(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(f->doc);
    Py_VISIT(f->annotations);
    Py_VISIT(f->dict);
    Py_VISIT(f->signature);
    return 0;
}

int function_clear(PyObject* self) {
    Function* f = as_function(self);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->signature);
    return 0;
}

void function_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    Function* f = as_function(self);
    function_clear(self);
    Py_CLEAR(f->names);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->module);
    type->tp_free(self);
    Py_DECREF(type);
}

Ref defaults_of(const Operation& operation, Pass pass) {
    std::vector<PyObject*> values;
    for (const Param& param : operation.params) {
        if (param.pass == pass && param.fallback != Default::required) values.push_back(default_value(param.fallback));
    }
    if (values.empty()) return Ref::borrow(Py_None);
    if (pass == Pass::positional_or_keyword) {
        Ref tuple = own(PyTuple_New(static_cast<Py_ssize_t>(values.size())));
        for (std::size_t i = 0; i < values.size(); ++i) {
            Py_INCREF(values[i]);
            PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), values[i]);
        }
        return tuple;
    }
    Ref dict = new_dict();
    for (const Param& param : operation.params) {
        if (param.pass == pass && param.fallback != Default::required) {
            check(PyDict_SetItemString(dict, param.name, default_value(param.fallback)));
        }
    }
    return dict;
}

PyObject* get_defaults(PyObject* self, void*) {
    return entry([&] { return defaults_of(*as_function(self)->operation, Pass::positional_or_keyword); });
}

PyObject* get_kwdefaults(PyObject* self, void*) {
    return entry([&] { return defaults_of(*as_function(self)->operation, Pass::keyword_only); });
}

PyObject* get_annotations(PyObject* self, void*) {
    Function* f = as_function(self);
    Py_INCREF(f->annotations);
    return f->annotations;
}

int set_annotations(PyObject* self, PyObject* value, void*) {
    if (value == nullptr || !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    Function* f = as_function(self);
    Py_INCREF(value);
    Py_SETREF(f->annotations, value);
    return 0;
}

// What inspect.signature reports: the declared parameters, kinds, defaults and annotation texts.
Ref make_signature(const Operation& operation) {
    Ref inspect = own(PyImport_ImportModule("inspect"));
    Ref parameter = attr(inspect, "Parameter"_id);
    Ref signature = attr(inspect, "Signature"_id);
    Ref empty = attr(signature, "empty"_id);
    Ref parameters = own(PyList_New(0));
    for (const Param& param : operation.params) {
        Ref kind = attr(parameter, param.pass == Pass::keyword_only ? "KEYWORD_ONLY"_id : "POSITIONAL_OR_KEYWORD"_id);
        Ref annotation = param.annotation ? text(param.annotation) : empty.copy();
        PyObject* fallback = param.fallback == Default::required ? empty.get() : default_value(param.fallback);
        Ref name = text(param.name);
        Ref declared = call(parameter, name, kind, kwargs<"default", "annotation">(fallback, annotation));
        check(PyList_Append(parameters, declared));
    }
    Ref returns = operation.returns ? text(operation.returns) : empty.copy();
    return call(signature, parameters, kwargs<"return_annotation">(returns));
}

PyObject* get_signature(PyObject* self, void*) {
    Function* f = as_function(self);
    return entry([&] {
        if (f->signature == nullptr) {
            Ref made = make_signature(*f->operation);
            // Making it runs Python code, so another thread may have kept one meanwhile.
            if (f->signature == nullptr) f->signature = made.release();
        }
        return Ref::borrow(f->signature);
    });
}

PyObject* get_name(PyObject* self, void*) { return Py_NewRef(as_function(self)->name); }
PyObject* get_qualname(PyObject* self, void*) { return Py_NewRef(as_function(self)->qualname); }

int set_text(PyObject** field, PyObject* value, const char* what) {
    if (value == nullptr || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
        return -1;
    }
    Py_INCREF(value);
    Py_SETREF(*field, value);
    return 0;
}

int set_name(PyObject* self, PyObject* value, void*) { return set_text(&as_function(self)->name, value, "__name__"); }
int set_qualname(PyObject* self, PyObject* value, void*) {
    return set_text(&as_function(self)->qualname, value, "__qualname__");
}

PyGetSetDef function_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__defaults__", get_defaults, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, nullptr, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef function_members[] = {
    {"__module__", T_OBJECT, offsetof(Function, module), 0, nullptr},
    {"__doc__", T_OBJECT, offsetof(Function, doc), 0, nullptr},
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(Function, vectorcall), READONLY, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(Function, dict), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot function_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
    {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
    {Py_tp_call, reinterpret_cast<void*>(function_call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(function_get)},
    {Py_tp_getset, function_getset},
    {Py_tp_members, function_members},
    {0, nullptr},
};

PyType_Spec function_spec = {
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

Ref names_of(const Operation& operation) {
    Ref names = own(PyTuple_New(static_cast<Py_ssize_t>(operation.params.size())));
    for (std::size_t i = 0; i < operation.params.size(); ++i) {
        PyObject* name = intern(operation.params[i].name);
        Py_INCREF(name);
        PyTuple_SET_ITEM(names.get(), static_cast<Py_ssize_t>(i), name);
    }
    return names;
}

}  // namespace

void init_function_type() {
    if (function_type == nullptr) {
        function_type = reinterpret_cast<PyTypeObject*>(own(PyType_FromSpec(&function_spec)).release());
    }
}

Ref function(const Operation& operation) {
    if (operation.params.size() > max_params) raise(PyExc_SystemError, "%s: too many parameters", operation.name);
    Ref names = names_of(operation);
    Ref annotations = annotations_of(operation);
    Ref doc = operation.doc ? text(operation.doc) : Ref::borrow(Py_None);
    Ref qualname = text(operation.qualname);
    Ref object = own(reinterpret_cast<PyObject*>(PyObject_GC_New(Function, function_type)));
    Function* f = as_function(object);
    f->vectorcall = function_vectorcall;
    f->operation = &operation;
    f->positional = 0;
    f->required = 0;
    for (const Param& param : operation.params) {
        if (param.pass != Pass::positional_or_keyword) continue;
        ++f->positional;
        if (param.fallback == Default::required) ++f->required;
    }
    f->names = names.release();
    f->name = Py_NewRef(intern(operation.name));
    f->qualname = qualname.release();
    f->module = Py_NewRef(module_name());
    f->doc = doc.release();
    f->annotations = annotations.release();
    f->dict = nullptr;
    f->signature = nullptr;
    PyObject_GC_Track(object);
    return object;
}

Ref method(const Operation& operation) { return function(operation); }

Ref class_method(const Operation& operation) {
    return call(reinterpret_cast<PyObject*>(&PyClassMethod_Type), function(operation));
}

Ref static_method(const Operation& operation) {
    return call(reinterpret_cast<PyObject*>(&PyStaticMethod_Type), function(operation));
}

bool is_function_of(PyObject* object, const Operation& operation) noexcept {
    return Py_IS_TYPE(object, function_type) && as_function(object)->operation == &operation;
}

}  // namespace velnor::rt
