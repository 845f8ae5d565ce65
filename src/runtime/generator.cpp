#include "runtime/generator.hpp"

#include <structmember.h>

#include "runtime/function.hpp"
#include "runtime/host.hpp"
#include "runtime/objects.hpp"
#include "runtime/process_wide.hpp"
#include "runtime/scope.hpp"
#include "runtime/traceback.hpp"

namespace velnor::rt {

using namespace literals;

void* Generator::promise_type::operator new(std::size_t size) {
    void* state = PyMem_Malloc(size);
    if (state == nullptr) throw std::bad_alloc();
    return state;
}

// A body unwound with its ending thread at exit stays: the thread may not touch the allocator.
void Generator::promise_type::operator delete(void* state, std::size_t) noexcept {
    if (host::holds_thread_state()) PyMem_Free(state);
}

// The body's `catch (...)`: an ending thread's unwind leaves it here, at its final suspension.
void Generator::promise_type::unhandled_exception() {
    pass_thread_exit();
    set_error_from_current_exception();
    failed = true;
}

int HeldLocals::traverse(visitproc visit, void* arg) const {
    for (std::size_t i = 0; i < count_; ++i) {
        if (int failed = held_[i].traverse(held_[i].local, visit, arg)) return failed;
    }
    return 0;
}

void HeldLocals::too_many() { raise(PyExc_SystemError, "a generator body holds too many locals"); }

Delegate yield_from(Ref&& iterable) {
    Ref iterator = iter(iterable);
    iterable.reset();
    return {std::move(iterator)};
}

namespace {

struct GeneratorObject {
    PyObject_HEAD
    Generator::Handle body;  // null once finished
    PyObject* function;      // the operation called: its names, table and module scope
    PyObject* name;
    PyObject* qualname;
    PyObject* weakrefs;
    PyObject* code;   // gi_code, made on first use
    PyObject* frame;  // gi_frame, made on first use
    PyObject* guard;  // on the frame's stack while it is intact (the frame owns it), or null
    bool clearing_frame;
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

// object.name as the interpreter looks an optional method up: 1 found, 0 it has none (the
// lookup raised AttributeError), -1 the lookup failed with the error pending.
int optional_attr(PyObject* object, PyObject* name, Ref& found) {
    found = Ref::steal(PyObject_GetAttr(object, name));
    if (found) return 1;
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    return 0;
}

// Closes a delegate the way `yield from` does when GeneratorExit reaches it. A failure to look
// close() up (other than its absence) is reported as unraisable, and the delegate counts as closed.
int close_delegate(PyObject* delegate) {
    Ref close;
    const int found = optional_attr(delegate, "close"_id, close);
    if (found < 0) PyErr_WriteUnraisable(delegate);
    if (found <= 0) return 0;
    Ref result = Ref::steal(PyObject_CallNoArgs(close));
    return result ? 0 : -1;
}

// A generator of ours runs the advances made while this lasts for `consumer`; anything else
// is left alone. The body may end meanwhile, and its frame with it.
class ConsumerMark {
public:
    ConsumerMark(PyObject* iterator, Consumer* consumer) noexcept {
        if (!Py_IS_TYPE(iterator, process.generator_type) || !as_generator(iterator)->body) return;
        g_ = Ref::borrow(iterator);
        previous_ = locals()->mark_consumer(consumer);
    }
    ~ConsumerMark() {
        if (g_ && as_generator(g_)->body) locals()->mark_consumer(previous_);
    }
    ConsumerMark(const ConsumerMark&) = delete;
    ConsumerMark& operator=(const ConsumerMark&) = delete;

private:
    HeldLocals* locals() const noexcept { return &as_generator(g_)->body.promise().locals; }
    Ref g_;
    Consumer* previous_ = nullptr;
};

void drop_delegate(Generator::promise_type& promise) {
    if (!promise.delegate) return;
    SavedError saved;
    promise.delegate.reset();
}

// Runs the body (or its delegate) to the next value: a value is sent to the delegate, an
// exception (pending) goes into the body, past the delegate. nullptr: finished, with the
// exception pending if it failed.
PyObject* advance(GeneratorObject* g, PyObject* sent, bool throwing) {
    auto& promise = g->body.promise();
    for (;;) {
        if (promise.delegate && !throwing) {
            PyObject* result = nullptr;
            const ConsumerMark mark(promise.delegate, promise.locals.consumer());
            const PySendResult outcome = PyIter_Send(promise.delegate, sent, &result);
            if (outcome == PYGEN_NEXT) return result;
            Py_XDECREF(result);
            throwing = outcome == PYGEN_ERROR;
        }
        drop_delegate(promise);
        promise.throwing = throwing;
        g->body.resume();
        if (g->body.done()) return finish(g);
        if (!promise.delegate) return promise.value.release();
        sent = Py_None;
        throwing = false;
    }
}

// What the delegate's throw() gave back: its next value, or it has ended, and the body goes
// on past it, with the delegate's error when it failed (a StopIteration is its return).
PyObject* after_delegate_throw(GeneratorObject* g, PyObject* result) {
    if (result != nullptr) return result;
    const bool failed = PyErr_Occurred() && !PyErr_ExceptionMatches(PyExc_StopIteration);
    if (!failed) PyErr_Clear();
    drop_delegate(g->body.promise());
    return advance(g, Py_None, failed);
}

PyObject* scope_globals(GeneratorObject* g) noexcept {
    Scope* scope = scope_of(*function_of(g));
    return scope != nullptr ? scope->globals : nullptr;
}

// One step, as a Python generator frame runs it, marked running meanwhile.
template <class Run>
PyObject* step(GeneratorObject* g, Run&& run) {
    return run_in_activation(*function_of(g), reinterpret_cast<PyObject*>(g), " while running a generator", [&] {
        g->running = true;
        PyObject* result = run();
        g->running = false;
        return result;
    });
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
    return step(g, [&] { return advance(g, sent, throwing); });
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

bool suspended(const GeneratorObject* g) noexcept { return g->body && g->started && !g->running; }

PyObject* throw_in(GeneratorObject* g, PyObject* args);

// A throw() passed on to the delegate the body is suspended in: to its `method`, or for one of
// ours, straight in. The generator lets go of the delegate before it goes on, as the
// interpreter's does. nullptr without an error: the generator ended.
PyObject* throw_to_delegate(GeneratorObject* g, Ref delegate, Ref method, PyObject* args) {
    return step(g, [&] {
        PyObject* result = method ? PyObject_Call(method, args, nullptr) : throw_in(as_generator(delegate), args);
        {
            SavedError saved;
            method.reset();
            delegate.reset();
        }
        return after_delegate_throw(g, result);
    });
}

// throw(type[, value[, traceback]]): into the delegate the body is suspended in (its close() for
// GeneratorExit, else its throw() with the caller's own arguments), or else into the body. As
// the interpreter's generators do, it looks the delegate's throw up before it runs: a failed
// lookup raises and leaves the generator suspended where it was.
PyObject* throw_in(GeneratorObject* g, PyObject* args) {
    PyObject* type = PyTuple_GET_ITEM(args, 0);
    for (;;) {
        Ref delegate = Ref::borrow(suspended(g) ? g->body.promise().delegate.get() : nullptr);
        if (!delegate) break;
        if (PyErr_GivenExceptionMatches(type, PyExc_GeneratorExit)) {
            g->running = true;
            const int closed = close_delegate(delegate);
            g->running = false;
            if (closed == 0) break;
            {
                SavedError saved;
                delegate.reset();
            }
            return send_ex(g, Py_None, true);  // the close() error goes into the body
        }
        // Ours, like the interpreter's own, takes the throw without a lookup.
        if (Py_IS_TYPE(delegate.get(), process.generator_type)) return throw_to_delegate(g, std::move(delegate), Ref(), args);
        Ref method;
        const int found = optional_attr(delegate, "throw"_id, method);
        if (found == 0) break;
        if (found < 0) {
            SavedError saved;
            delegate.reset();
            return nullptr;
        }
        // The lookup ran Python code, which may have moved the generator on: throw again, there.
        if (suspended(g) && g->body.promise().delegate.get() == delegate.get()) {
            return throw_to_delegate(g, std::move(delegate), std::move(method), args);
        }
    }
    PyObject* value = PyTuple_GET_SIZE(args) > 1 ? PyTuple_GET_ITEM(args, 1) : nullptr;
    PyObject* traceback = PyTuple_GET_SIZE(args) > 2 ? PyTuple_GET_ITEM(args, 2) : nullptr;
    PyObject* exception = boundary([&] { return thrown_exception(type, value, traceback); });
    if (exception == nullptr) return nullptr;
    restore_error(Ref::steal(exception));
    return send_ex(g, Py_None, true);
}

PyObject* gen_throw(PyObject* self, PyObject* args) {
    PyObject *type, *value, *traceback;
    if (!PyArg_UnpackTuple(args, "throw", 1, 3, &type, &value, &traceback)) return nullptr;
#if PY_VERSION_HEX >= 0x030C0000
    if (PyTuple_GET_SIZE(args) > 1 &&
        PyErr_WarnEx(PyExc_DeprecationWarning,
                     "the (type, exc, tb) signature of throw() is deprecated, use the single-arg signature instead.",
                     1) < 0) {
        return nullptr;
    }
#endif
    return with_stop_iteration(throw_in(as_generator(self), args));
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

// The guard on the stack of the generator's frame goes when the frame is cleared: frame.clear()
// ends the generator there, as it ends an interpreter generator, with a failure to close
// reported as unraisable. The interpreter refuses to clear the frame of a running generator,
// and from 3.13 that of a suspended one; that frame cannot refuse, so those go on, and the
// frame has its locals back when gi_frame is next read.
void frame_cleared(PyObject* guard) {
    auto* g = static_cast<GeneratorObject*>(PyCapsule_GetContext(guard));
    if (g == nullptr) return;  // the generator let its frame go
    g->guard = nullptr;
    if (!g->body || g->running) return;
#if PY_VERSION_HEX >= 0x030D0000
    if (g->started) return;
#endif
    PyObject* self = reinterpret_cast<PyObject*>(g);
    Ref held = Ref::borrow(self);
    SavedError saved;
    g->clearing_frame = true;  // the frame is still being cleared: leave it alone
    Ref closed = Ref::steal(gen_close(self, nullptr));
    g->clearing_frame = false;
    if (!closed) PyErr_WriteUnraisable(self);
}

// The frame's locals are the call's arguments, and a guard on its stack tells the generator when
// the frame is cleared.
void guard_frame(GeneratorObject* g) {
    Ref guard = own(PyCapsule_New(g, "velnor.generator.frame", frame_cleared));
    g->guard = guard.get();
    // Armed only once in place: releasing what the frame held may run code that clears it.
    if (!host::fill_frame(g->frame, g->arguments, g->argument_count, guard)) {
        g->guard = nullptr;
        return;
    }
    check(PyCapsule_SetContext(guard, g));
}

// The generator lets its frame go, which others may still hold: clearing it is nothing to the
// generator any more.
void release_frame(GeneratorObject* g) {
    if (g->guard != nullptr) PyCapsule_SetContext(std::exchange(g->guard, nullptr), nullptr);
    Py_CLEAR(g->frame);
}

// What the generator holds that may lead back to it: its function, its arguments, what its
// body keeps across the suspension, the delegate it runs and the value it is about to hand out.
int gen_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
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
        if (int failed = promise.locals.traverse(visit, arg)) return failed;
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
    release_frame(g);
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
    release_frame(g);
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

PyObject* get_name(PyObject* self, void*) noexcept { return Py_NewRef(as_generator(self)->name); }
PyObject* get_qualname(PyObject* self, void*) noexcept { return Py_NewRef(as_generator(self)->qualname); }
PyObject* get_running(PyObject* self, void*) noexcept { return PyBool_FromLong(as_generator(self)->running); }

// Any str (never deleted), as the interpreter's generators take them; the traceback entries keep
// the declared name.
int set_text(PyObject*& slot, PyObject* value, const char* message) {
    if (value == nullptr || !PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, message);
        return -1;
    }
    Py_SETREF(slot, Py_NewRef(value));
    return 0;
}

int set_name(PyObject* self, PyObject* value, void*) {
    return set_text(as_generator(self)->name, value, "__name__ must be set to a string object");
}
int set_qualname(PyObject* self, PyObject* value, void*) {
    return set_text(as_generator(self)->qualname, value, "__qualname__ must be set to a string object");
}

#if PY_VERSION_HEX >= 0x030B0000
PyObject* get_suspended(PyObject* self, void*) noexcept { return PyBool_FromLong(suspended(as_generator(self))); }
#endif

// As the interpreter's generators report it: the delegate only while suspended in it.
PyObject* get_yieldfrom(PyObject* self, void*) noexcept {
    GeneratorObject* g = as_generator(self);
    PyObject* delegate = suspended(g) ? g->body.promise().delegate.get() : nullptr;
    return Py_NewRef(delegate ? delegate : Py_None);
}

PyObject* get_code(PyObject* self, void*) {
    GeneratorObject* g = as_generator(self);
    if (g->code == nullptr) {
        Function* function = function_of(g);
        PyObject* made = boundary([&] {
            return generator_code(function->declared_qualname, *function->signature.operation, function->signature.names,
                                  function->signature.positional);
        });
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
        PyObject* made = host::frame_at(code, scope_globals(g), function_of(g)->signature.operation->line, false);
        Py_DECREF(code);
        if (made == nullptr) return nullptr;
        if (g->frame == nullptr) g->frame = made;
        else Py_DECREF(made);
    }
    if (g->guard == nullptr && !g->clearing_frame && boundary_status([&] { guard_frame(g); }) < 0) return nullptr;
    if (g->started) host::mark_frame_started(g->frame);
    return Py_NewRef(g->frame);
}

PyGetSetDef gen_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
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

PyType_Spec generator_type_spec = {
    "velnor.generator",
    sizeof(GeneratorObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    gen_slots,
};

}  // namespace

PyType_Spec& generator_spec() noexcept { return generator_type_spec; }

Ref next_for(Borrowed iterator, Consumer* consumer) {
    const ConsumerMark mark(iterator, consumer);
    return next(iterator);
}

Ref generator(const Args& args, Generator body) {
    Ref object = own(reinterpret_cast<PyObject*>(PyObject_GC_New(GeneratorObject, process.generator_type)));
    GeneratorObject* g = as_generator(object);
    const Function& function = args.function();
    g->body = body.release();
    g->function = Py_NewRef(reinterpret_cast<PyObject*>(const_cast<Function*>(&function)));
    g->name = Py_NewRef(function.name);
    g->qualname = Py_NewRef(function.qualname);
    g->weakrefs = nullptr;
    g->code = nullptr;
    g->frame = nullptr;
    g->guard = nullptr;
    g->clearing_frame = false;
    g->argument_count = args.size();
    for (std::size_t i = 0; i < g->argument_count; ++i) g->arguments[i] = Py_NewRef(args[i]);
    g->started = false;
    g->running = false;
    PyObject_GC_Track(object);
    return object;
}

}  // namespace velnor::rt
