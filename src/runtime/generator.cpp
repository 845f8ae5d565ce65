#include "runtime/generator.hpp"

#include <structmember.h>

#include "runtime/function.hpp"
#include "runtime/host.hpp"
#include "runtime/module.hpp"
#include "runtime/objects.hpp"
#include "runtime/native_frame.hpp"
#include "runtime/traceback.hpp"

namespace velnor::rt {

using namespace literals;

void* Generator::promise_type::operator new(std::size_t size) {
    void* frame = PyMem_Malloc(size);
    if (frame == nullptr) throw std::bad_alloc();
    return frame;
}

// A frame unwound with its ending thread at exit stays: the thread may not touch the allocator.
void Generator::promise_type::operator delete(void* frame, std::size_t) noexcept {
    if (host::holds_thread_state()) PyMem_Free(frame);
}

// The body's `catch (...)`: an ending thread's unwind leaves it here, at its final suspension.
void Generator::promise_type::unhandled_exception() {
    if (caught_thread_exit()) throw;
    set_error_from_current_exception();
    failed = true;
}

int Frame::traverse(visitproc visit, void* arg) const {
    for (std::size_t i = 0; i < count_; ++i) {
        if (int failed = held_[i].traverse(held_[i].local, visit, arg)) return failed;
    }
    return 0;
}

void Frame::too_many() { raise(PyExc_SystemError, "a generator body holds too many locals"); }

Delegate yield_from(Ref&& iterable) {
    Ref iterator = iter(iterable);
    iterable.reset();
    return {std::move(iterator)};
}

namespace {

PyTypeObject* generator_type = nullptr;

struct GeneratorObject {
    PyObject_HEAD
    Generator::Handle body;  // null once finished
    PyObject* function;      // the operation called: its names, table and module scope
    PyObject* name;
    PyObject* qualname;
    PyObject* weakrefs;
    PyObject* code;   // gi_code, made on first use
    PyObject* frame;  // gi_frame, made on first use
    // The call's arguments, owned here so the collector sees them: the body only borrows them.
    PyObject* arguments[max_params];
    std::size_t argument_count;
    bool started;
    bool running;
};

GeneratorObject* as_generator(PyObject* object) noexcept { return reinterpret_cast<GeneratorObject*>(object); }

Function* function_of(GeneratorObject* g) noexcept { return reinterpret_cast<Function*>(g->function); }

// Ends the generator; destroying the frame releases its references, which may run Python code.
void discard_body(GeneratorObject* g) {
    if (!g->body) return;
    SavedError saved;
    std::exchange(g->body, nullptr).destroy();
}

// A StopIteration escaping a body would look like a normal end to the caller.
void replace_stop_iteration() {
    if (!PyErr_ExceptionMatches(PyExc_StopIteration)) return;
    Ref stop = fetch_error();
    PyErr_SetString(PyExc_RuntimeError, "generator raised StopIteration");
    Ref runtime = fetch_error();
    PyException_SetCause(runtime, stop.copy().release());
    PyException_SetContext(runtime, stop.release());
    restore_error(std::move(runtime));
}

PyObject* finish(GeneratorObject* g) {
    const bool failed = g->body.promise().failed;
    discard_body(g);
    if (failed) replace_stop_iteration();
    return nullptr;
}

// Closes a delegate the way `yield from` does when GeneratorExit reaches it.
int close_delegate(PyObject* delegate) {
    PyObject* close = PyObject_GetAttr(delegate, "close"_id);
    if (close == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
        PyErr_Clear();
        return 0;
    }
    PyObject* result = PyObject_CallNoArgs(close);
    Py_DECREF(close);
    if (result == nullptr) return -1;
    Py_DECREF(result);
    return 0;
}

// Throws the pending exception into a delegate the way `yield from` does. PYGEN_ERROR leaves
// an exception pending for the body: the delegate's, or the thrown one when the delegate has
// no throw().
PySendResult throw_into_delegate(PyObject* delegate, PyObject** result) {
    *result = nullptr;
    Ref exception = fetch_error();
    if (PyErr_GivenExceptionMatches(exception, PyExc_GeneratorExit)) {
        if (close_delegate(delegate) == 0) restore_error(std::move(exception));
        return PYGEN_ERROR;
    }
    PyObject* method = PyObject_GetAttr(delegate, "throw"_id);
    if (method == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return PYGEN_ERROR;
        PyErr_Clear();
        restore_error(std::move(exception));
        return PYGEN_ERROR;
    }
    *result = PyObject_CallOneArg(method, exception);
    Py_DECREF(method);
    if (*result != nullptr) return PYGEN_NEXT;
    if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
        PyErr_Clear();
        return PYGEN_RETURN;
    }
    return PYGEN_ERROR;
}

PySendResult step_delegate(PyObject* delegate, PyObject* sent, bool throwing, PyObject** result) {
    if (throwing) return throw_into_delegate(delegate, result);
    return PyIter_Send(delegate, sent, result);
}

// Runs the body (or its delegate) to the next value. nullptr: finished, with the exception
// pending if it failed.
PyObject* advance(GeneratorObject* g, PyObject* sent, bool throwing) {
    auto& promise = g->body.promise();
    for (;;) {
        if (promise.delegate) {
            PyObject* result = nullptr;
            const PySendResult outcome = step_delegate(promise.delegate, sent, throwing, &result);
            if (outcome == PYGEN_NEXT) return result;
            Py_XDECREF(result);
            {
                SavedError saved;
                promise.delegate.reset();
            }
            throwing = outcome == PYGEN_ERROR;
            sent = Py_None;
        }
        promise.throwing = throwing;
        g->body.resume();
        if (g->body.done()) return finish(g);
        if (!promise.delegate) return promise.value.release();
        sent = Py_None;
        throwing = false;
    }
}

PyObject* scope_globals(GeneratorObject* g) noexcept {
    PyObject* scope = function_of(g)->scope;
    return scope != nullptr ? reinterpret_cast<Scope*>(scope)->globals : nullptr;
}

// One step, as a Python generator frame runs it: in its module's scope, under the recursion
// guard, and with a traceback entry of its own when an exception leaves.
PyObject* step(GeneratorObject* g, PyObject* sent, bool throwing) {
    if (Py_EnterRecursiveCall(" while running a generator")) return nullptr;
    Ref held = Ref::borrow(reinterpret_cast<PyObject*>(g));
    PyObject* result;
    {
        Function* function = function_of(g);
        NativeFrame running(reinterpret_cast<Scope*>(function->scope), function->declared_qualname, function->operation);
        g->running = true;
        result = advance(g, sent, throwing);
        g->running = false;
        if (result == nullptr) running.add_traceback_entry();
    }
    Py_LeaveRecursiveCall();
    return result;
}

PyObject* send_ex(GeneratorObject* g, PyObject* sent, bool throwing) {
    if (g->running) {
        PyErr_SetString(PyExc_ValueError, "generator already executing");
        return nullptr;
    }
    if (!g->body) return nullptr;
    if (!g->started) {
        if (throwing) {
            discard_body(g);
            return nullptr;
        }
        if (sent != Py_None) {
            PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started generator");
            return nullptr;
        }
        g->started = true;
    }
    return step(g, sent, throwing);
}

PyObject* with_stop_iteration(PyObject* result) {
    if (result == nullptr && !PyErr_Occurred()) PyErr_SetNone(PyExc_StopIteration);
    return result;
}

PyObject* gen_iternext(PyObject* self) { return send_ex(as_generator(self), Py_None, false); }

PyObject* gen_send(PyObject* self, PyObject* value) {
    return with_stop_iteration(send_ex(as_generator(self), value, false));
}

PySendResult gen_am_send(PyObject* self, PyObject* value, PyObject** result) {
    *result = send_ex(as_generator(self), value, false);
    if (*result != nullptr) return PYGEN_NEXT;
    if (PyErr_Occurred()) return PYGEN_ERROR;
    *result = Py_NewRef(Py_None);
    return PYGEN_RETURN;
}

// The exception that throw(type[, value[, tb]]) stands for, as the host's generators build it.
Ref thrown_exception(PyObject* type, PyObject* value, PyObject* traceback) {
    if (traceback == Py_None) traceback = nullptr;
    if (traceback != nullptr && !PyTraceBack_Check(traceback)) {
        raise(PyExc_TypeError, "throw() third argument must be a traceback object");
    }
    Ref exception;
    if (PyExceptionClass_Check(type)) {
        if (value != nullptr && PyExceptionInstance_Check(value) && PyObject_TypeCheck(value, reinterpret_cast<PyTypeObject*>(type))) {
            exception = Ref::borrow(value);
        } else if (value == nullptr || value == Py_None) {
            exception = own(PyObject_CallNoArgs(type));
        } else if (PyTuple_Check(value)) {
            exception = own(PyObject_Call(type, value, nullptr));
        } else {
            exception = own(PyObject_CallOneArg(type, value));
        }
        if (!PyExceptionInstance_Check(exception.get())) {
            raise(PyExc_TypeError, "calling %R should have returned an instance of BaseException, not %s", type,
                  type_name(exception));
        }
    } else if (PyExceptionInstance_Check(type)) {
        if (value != nullptr && value != Py_None) {
            raise(PyExc_TypeError, "instance exception may not have a separate value");
        }
        exception = Ref::borrow(type);
    } else {
        raise(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException, not %s",
              type_name(type));
    }
    if (traceback != nullptr) check(PyException_SetTraceback(exception, traceback));
    return exception;
}

PyObject* gen_throw(PyObject* self, PyObject* args) {
    PyObject *type, *value = nullptr, *traceback = nullptr;
    if (!PyArg_UnpackTuple(args, "throw", 1, 3, &type, &value, &traceback)) return nullptr;
    PyObject* exception = entry([&] { return thrown_exception(type, value, traceback); });
    if (exception == nullptr) return nullptr;
    restore_error(Ref::steal(exception));
    return with_stop_iteration(send_ex(as_generator(self), Py_None, true));
}

// Bodies never catch, so GeneratorExit thrown into one would only unwind it: closing is closing
// the delegate, as `yield from` does, then dropping the frame, without an unwinding exception.
// An error of the delegate's close() ends the generator with it, as it would in the body.
PyObject* gen_close(PyObject* self, PyObject*) {
    GeneratorObject* g = as_generator(self);
    if (!g->body) Py_RETURN_NONE;
    if (!g->started) {
        discard_body(g);
        Py_RETURN_NONE;
    }
    if (g->running) {
        PyErr_SetString(PyExc_ValueError, "generator already executing");
        return nullptr;
    }
    PyObject* delegate = g->body.promise().delegate.get();
    g->running = true;
    const int closed = delegate != nullptr ? close_delegate(delegate) : 0;
    g->running = false;
    discard_body(g);
    if (closed == 0 || PyErr_ExceptionMatches(PyExc_GeneratorExit)) {
        PyErr_Clear();
        Py_RETURN_NONE;
    }
    replace_stop_iteration();
    return nullptr;
}

void gen_finalize(PyObject* self) {
    GeneratorObject* g = as_generator(self);
    if (!g->body || !g->started) return;
    SavedError saved;
    PyObject* result = gen_close(self, nullptr);
    if (result == nullptr) PyErr_WriteUnraisable(self);
    Py_XDECREF(result);
}

// What the generator holds that may lead back to it: its function, its arguments, what its
// body keeps across the suspension, the delegate it runs and the value it is about to hand out.
int gen_traverse(PyObject* self, visitproc visit, void* arg) {
    GeneratorObject* g = as_generator(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(g->function);
    Py_VISIT(g->name);
    Py_VISIT(g->qualname);
    Py_VISIT(g->frame);
    for (std::size_t i = 0; i < g->argument_count; ++i) Py_VISIT(g->arguments[i]);
    if (g->body) {
        const auto& promise = g->body.promise();
        Py_VISIT(promise.delegate.get());
        Py_VISIT(promise.value.get());
        if (int failed = promise.frame.traverse(visit, arg)) return failed;
    }
    return 0;
}

// The collector finalises (closes) a generator of a dead cycle before clearing it; the body
// goes before the arguments it borrows. The function stays (it is what the generator is of),
// and the names go back to the ones it was declared with.
int gen_clear(PyObject* self) {
    GeneratorObject* g = as_generator(self);
    if (g->running) return 0;
    discard_body(g);
    for (std::size_t i = 0; i < g->argument_count; ++i) Py_CLEAR(g->arguments[i]);
    g->argument_count = 0;
    Py_CLEAR(g->frame);
    Py_SETREF(g->name, Py_NewRef(function_of(g)->declared_name));
    Py_SETREF(g->qualname, Py_NewRef(function_of(g)->declared_qualname));
    return 0;
}

void gen_dealloc(PyObject* self) {
    GeneratorObject* g = as_generator(self);
    PyObject_GC_UnTrack(self);
    if (g->weakrefs != nullptr) PyObject_ClearWeakRefs(self);
    PyObject_GC_Track(self);
    if (PyObject_CallFinalizerFromDealloc(self) < 0) return;  // resurrected
    PyObject_GC_UnTrack(self);
    PyTypeObject* type = Py_TYPE(self);
    discard_body(g);
    for (std::size_t i = 0; i < g->argument_count; ++i) Py_CLEAR(g->arguments[i]);
    Py_CLEAR(g->frame);
    Py_CLEAR(g->code);
    Py_CLEAR(g->name);
    Py_CLEAR(g->qualname);
    Py_CLEAR(g->function);
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject* gen_repr(PyObject* self) {
    return PyUnicode_FromFormat("<generator object %U at %p>", as_generator(self)->qualname, self);
}

PyObject* get_name(PyObject* self, void*) { return Py_NewRef(as_generator(self)->name); }
PyObject* get_qualname(PyObject* self, void*) { return Py_NewRef(as_generator(self)->qualname); }
PyObject* get_running(PyObject* self, void*) { return PyBool_FromLong(as_generator(self)->running); }

bool suspended(const GeneratorObject* g) noexcept { return g->body && g->started && !g->running; }

#if PY_VERSION_HEX >= 0x030B0000
PyObject* get_suspended(PyObject* self, void*) { return PyBool_FromLong(suspended(as_generator(self))); }
#endif

// As the interpreter's generators report it: the delegate only while suspended in it.
PyObject* get_yieldfrom(PyObject* self, void*) {
    GeneratorObject* g = as_generator(self);
    PyObject* delegate = suspended(g) ? g->body.promise().delegate.get() : nullptr;
    return Py_NewRef(delegate ? delegate : Py_None);
}

PyObject* get_code(PyObject* self, void*) {
    GeneratorObject* g = as_generator(self);
    if (g->code == nullptr) {
        PyObject* made = entry([&] { return code_object(function_of(g)->declared_qualname, *function_of(g)->operation); });
        if (made == nullptr) return nullptr;
        if (g->code == nullptr) g->code = made;
        else Py_DECREF(made);
    }
    return Py_NewRef(g->code);
}

// A frame of the generator's code while it may still run (None once it has finished), telling
// `inspect.getgeneratorstate` whether it has begun.
PyObject* get_frame(PyObject* self, void*) {
    GeneratorObject* g = as_generator(self);
    if (!g->body) Py_RETURN_NONE;
    if (g->frame == nullptr) {
        PyObject* code = get_code(self, nullptr);
        if (code == nullptr) return nullptr;
        PyObject* made = host::frame_at(code, scope_globals(g), function_of(g)->operation->line, false);
        Py_DECREF(code);
        if (made == nullptr) return nullptr;
        if (g->frame == nullptr) g->frame = made;
        else Py_DECREF(made);
    }
    if (g->started) host::mark_frame_started(g->frame);
    return Py_NewRef(g->frame);
}

PyGetSetDef gen_getset[] = {
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_qualname, nullptr, nullptr, nullptr},
    {"gi_running", get_running, nullptr, nullptr, nullptr},
#if PY_VERSION_HEX >= 0x030B0000
    {"gi_suspended", get_suspended, nullptr, nullptr, nullptr},
#endif
    {"gi_yieldfrom", get_yieldfrom, nullptr, nullptr, nullptr},
    {"gi_code", get_code, nullptr, nullptr, nullptr},
    {"gi_frame", get_frame, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef gen_methods[] = {
    {"send", gen_send, METH_O, "send(arg) -> send 'arg' into generator,\nreturn next yielded value or raise StopIteration."},
    {"throw", gen_throw, METH_VARARGS,
     "throw(value)\nthrow(type[,value[,tb]])\n\nRaise exception in generator, return next yielded value or raise\nStopIteration."},
    {"close", gen_close, METH_NOARGS, "close() -> raise GeneratorExit inside generator."},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef gen_members[] = {
    {"__weaklistoffset__", T_PYSSIZET, offsetof(GeneratorObject, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot gen_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(gen_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(gen_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(gen_clear)},
    {Py_tp_finalize, reinterpret_cast<void*>(gen_finalize)},
    {Py_tp_repr, reinterpret_cast<void*>(gen_repr)},
    {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(gen_iternext)},
    {Py_am_send, reinterpret_cast<void*>(gen_am_send)},
    {Py_tp_methods, gen_methods},
    {Py_tp_getset, gen_getset},
    {Py_tp_members, gen_members},
    {0, nullptr},
};

PyType_Spec gen_spec = {
    "velnor.generator",
    sizeof(GeneratorObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    gen_slots,
};

}  // namespace

void init_generator_type() {
    if (generator_type == nullptr) {
        generator_type = reinterpret_cast<PyTypeObject*>(own(PyType_FromSpec(&gen_spec)).release());
    }
}

Ref generator(const Args& args, Generator body) {
    Ref object = own(reinterpret_cast<PyObject*>(PyObject_GC_New(GeneratorObject, generator_type)));
    GeneratorObject* g = as_generator(object);
    const Function& function = args.function();
    g->body = body.release();
    g->function = Py_NewRef(reinterpret_cast<PyObject*>(const_cast<Function*>(&function)));
    g->name = Py_NewRef(function.name);
    g->qualname = Py_NewRef(function.qualname);
    g->weakrefs = nullptr;
    g->code = nullptr;
    g->frame = nullptr;
    g->argument_count = args.size();
    for (std::size_t i = 0; i < g->argument_count; ++i) g->arguments[i] = Py_NewRef(args[i]);
    g->started = false;
    g->running = false;
    PyObject_GC_Track(object);
    return object;
}

}  // namespace velnor::rt
