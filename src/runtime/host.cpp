#include "runtime/host.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include <frameobject.h>

#include "runtime/names.hpp"
#include "runtime/operation.hpp"
#include "runtime/thread_state.hpp"

// The interpreter's private headers: the runtime state (its "finalizing" word), the collector's
// state in the interpreter's own struct, the call's result check, and (from 3.11) the frame's own
// storage (its locals and stack). They are C: on 3.10 to 3.12 their atomics compile as C++
// through the compiler's builtins, with the same layout.
#undef HAVE_STD_ATOMIC
#undef _PyGC_FINALIZED
#define Py_BUILD_CORE 1
#include <internal/pycore_interp.h>
#include <internal/pycore_runtime.h>
#include <internal/pycore_ceval.h>
#if PY_VERSION_HEX >= 0x030B0000
#include <internal/pycore_frame.h>
#endif
#if PY_VERSION_HEX >= 0x030D0000
#include <internal/pycore_call.h>
#include <internal/pycore_dict.h>
#include <internal/pycore_object.h>
#endif
#undef Py_BUILD_CORE

#if PY_VERSION_HEX >= 0x030D0000
// Exported still, though its declaration moved to the core headers.
extern "C" PyAPI_FUNC(int) _PyObject_GetMethod(PyObject* obj, PyObject* name, PyObject** method);
#endif

namespace velnor::rt::host {

#if PY_VERSION_HEX >= 0x030D0000
constinit const void* const detail::finalizing = &_PyRuntime._finalizing;
#else
constinit const void* const detail::finalizing = &_PyRuntime._finalizing._value;
#endif

// Once finalisation has begun, no thread but the finalising one takes the GIL again, so the
// question is only whether this thread is the one that holds it.
bool detail::holds_thread_state_while_finalizing() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return PyThreadState_GetUnchecked() != nullptr;  // this thread's own, null while detached
#elif PY_VERSION_HEX >= 0x030C0000
    return _PyThreadState_UncheckedGet() != nullptr;
#else
    // One current thread state for the whole process: the GIL holder's, which may be another's.
    PyThreadState* current = _PyThreadState_UncheckedGet();
    return current != nullptr && current == PyGILState_GetThisThreadState();
#endif
}

PyObject* type_lookup(PyTypeObject* type, PyObject* name) { return _PyType_Lookup(type, name); }

unsigned int assign_type_version(PyTypeObject* type) {
#if PY_VERSION_HEX >= 0x030C0000
    PyUnstable_Type_AssignVersionTag(type);
    return type->tp_version_tag;
#else
    if (!(type->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG)) {
        // A lookup through the type cache gives the type a tag when it can have one.
        _PyType_Lookup(type, interned<"__class__">());
    }
    return (type->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) ? type->tp_version_tag : 0;
#endif
}

PyObject* named_code(const char* file, PyObject* qualname, int line) {
    const char* name = PyUnicode_AsUTF8(qualname);
    if (name == nullptr) return nullptr;
    return reinterpret_cast<PyObject*>(PyCode_NewEmpty(file, name, line));
}

PyObject* frame_at(PyObject* code, PyObject* globals, int line, bool follows_caller) {
    Ref empty;
    if (globals == nullptr) {
        empty = Ref::steal(PyDict_New());
        if (!empty) return nullptr;
        globals = empty.get();
    }
    PyFrameObject* frame =
        PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code), globals, nullptr);
#if PY_VERSION_HEX < 0x030B0000
    if (frame != nullptr) {
        frame->f_lineno = line;
        if (!follows_caller) Py_CLEAR(frame->f_back);
    }
#else
    (void)line;            // the code object's line table starts at its first line
    (void)follows_caller;  // a frame made here is linked to no other
#endif
    return reinterpret_cast<PyObject*>(frame);
}

bool traceback_starts_at(PyObject* exception, PyObject* frame) {
    if (exception == nullptr) return false;
    PyObject* traceback = PyException_GetTraceback(exception);
    if (traceback == nullptr) return false;
    const bool starts = reinterpret_cast<PyObject*>(reinterpret_cast<PyTracebackObject*>(traceback)->tb_frame) == frame;
    Py_DECREF(traceback);
    return starts;
}

bool fill_frame(PyObject* frame, PyObject* const* locals, std::size_t count, PyObject* guard) {
    auto* f = reinterpret_cast<PyFrameObject*>(frame);
#if PY_VERSION_HEX >= 0x030B0000
    _PyInterpreterFrame* data = f->f_frame;
    if (data->owner != FRAME_OWNED_BY_FRAME_OBJECT) return false;
#if PY_VERSION_HEX >= 0x030D0000
    PyCodeObject* code = _PyFrame_GetCode(data);
#else
    PyCodeObject* code = data->f_code;
#endif
    if (count > max_params || static_cast<std::size_t>(code->co_nlocalsplus) != count || code->co_stacksize < 1) {
        return false;
    }
    PyObject** slots = data->localsplus;
    const bool guarded = data->stacktop > code->co_nlocalsplus;  // a cleared frame has stacktop 0
#else
    PyCodeObject* code = f->f_code;
    if (count > max_params || static_cast<std::size_t>(code->co_nlocals) != count ||
        f->f_valuestack != f->f_localsplus + count || code->co_stacksize < 1) {
        return false;
    }
    PyObject** slots = f->f_localsplus;
    const bool guarded = f->f_stackdepth > 0;
#endif
    // A local slot holds a reference or nothing, whatever the frame went through; the stack slot
    // holds one while the stack reaches it.
    PyObject* released[max_params + 1] = {};
    for (std::size_t i = 0; i < count; ++i) {
        released[i] = std::exchange(slots[i], Py_NewRef(locals[i]));
    }
    released[count] = guarded ? slots[count] : nullptr;
    slots[count] = Py_NewRef(guard);
#if PY_VERSION_HEX >= 0x030B0000
    data->stacktop = static_cast<int>(count) + 1;
#else
    f->f_stackdepth = 1;
#endif
    for (PyObject* old : released) Py_XDECREF(old);
    return true;
}

void mark_frame_started(PyObject* frame) noexcept {
#if PY_VERSION_HEX < 0x030B0000
    reinterpret_cast<PyFrameObject*>(frame)->f_lasti = 0;
#else
    (void)frame;  // 3.11's inspect asks the generator (gi_suspended) instead
#endif
}

namespace {

// Where a dict's entries are: the key of entry i at first_key[i * stride] (a combined dict's
// value right after it).
struct Entries {
    PyObject** first_key = nullptr;
    Py_ssize_t stride = 0;
    Py_ssize_t count = 0;
};

#if PY_VERSION_HEX < 0x030B0000
// 3.10's entries are {hash, key, value} in split and combined keys alike.
Entries entries_of(const void* keys) noexcept {
    auto* entries = const_cast<detail::DictEntry*>(detail::entries_of(keys));
    return {&entries->key, 3, static_cast<const detail::DictKeys*>(keys)->entries};
}
#endif

// Whether the dict's own iteration, which reports each entry's position, meets the same keys at
// those entries (and the same values, where the entries hold them): the layout holds.
bool iteration_meets(PyObject* dict, const Entries& entries, bool values_in_entries) noexcept {
    Py_ssize_t position = 0;
    PyObject *key, *value;
    while (PyDict_Next(dict, &position, &key, &value)) {
        if (position > entries.count) return false;
        PyObject** entry = entries.first_key + (position - 1) * entries.stride;
        if (entry[0] != key || (values_in_entries && entry[1] != value)) return false;
    }
    return true;
}

bool combined_entries(PyObject* dict, Entries& found) noexcept {
#if PY_VERSION_HEX < 0x030B0000
    const auto* d = reinterpret_cast<PyDictObject*>(dict);
    if (!PyDict_CheckExact(dict) || d->ma_values != nullptr) return false;
    found = entries_of(d->ma_keys);
    return true;
#else
    detail::DictKeys* keys = detail::combined_keys(dict);
    Py_ssize_t stride = 0;
    PyObject** first = keys != nullptr ? detail::first_entry(keys, stride) : nullptr;
    if (first == nullptr) return false;
    found = {first, stride, keys->entries};
    return true;
#endif
}

// Where the slots of a split (3.10) or combined (3.11 on) dict's keys are, the values beside
// them only in a combined dict.
bool slotted_entries(PyObject* dict, Entries& found, bool& values_in_entries) noexcept {
#if PY_VERSION_HEX < 0x030B0000
    if (const void* keys = slot_layout(dict)) {
        found = entries_of(keys);
        values_in_entries = false;
        return true;
    }
#endif
    values_in_entries = true;
    return combined_entries(dict, found);
}

}  // namespace

bool slots_readable(PyObject* dict) noexcept {
    Entries entries;
    bool values_in_entries = false;
    return slot_layout(dict) != nullptr && slotted_entries(dict, entries, values_in_entries) &&
           iteration_meets(dict, entries, values_in_entries);
}

Py_ssize_t slot_of(PyObject* dict, PyObject* name) noexcept {
    Entries entries;
    bool values_in_entries = false;
    if (!slotted_entries(dict, entries, values_in_entries)) return -1;
    for (Py_ssize_t slot = 0; slot < entries.count; ++slot) {
        if (entries.first_key[slot * entries.stride] == name) return slot;
    }
    return -1;
}

bool combined_entries_readable(PyObject* dict) noexcept {
    Entries entries;
    return combined_entries(dict, entries) && entries.count == PyDict_GET_SIZE(dict) && iteration_meets(dict, entries, true);
}

bool fill_entries(PyObject* dict, PyObject* const* keys, PyObject* const* values, Py_ssize_t count) {
    Entries entries;
    if (!combined_entries(dict, entries) || entries.count != count || PyDict_GET_SIZE(dict) != count) return false;
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject** entry = entries.first_key + i * entries.stride;
        if (entry[0] != keys[i] || entry[1] != Py_None) return false;
    }
    // Releasing None runs no code.
    for (Py_ssize_t i = 0; i < count; ++i) Py_SETREF(entries.first_key[i * entries.stride + 1], Py_NewRef(values[i]));
    return true;
}

// From 3.13 an instance whose type gives it inline values keeps its attributes there, under the
// type's shared keys, until its values are made a dict of their own (they are then no longer
// valid); the attributes are read so only while no dict has been made for it at all.
const void* shared_attribute_keys([[maybe_unused]] PyObject* object, [[maybe_unused]] Py_ssize_t& entries) noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    PyTypeObject* type = Py_TYPE(object);
    if (!(type->tp_flags & Py_TPFLAGS_INLINE_VALUES) || _PyObject_ManagedDictPointer(object)->dict != nullptr ||
        !_PyObject_InlineValues(object)->valid) {
        return nullptr;
    }
    PyDictKeysObject* keys = reinterpret_cast<PyHeapTypeObject*>(type)->ht_cached_keys;
    if (keys == nullptr || keys->dk_kind != DICT_KEYS_SPLIT) return nullptr;
    entries = keys->dk_nentries;
    return keys;
#else
    return nullptr;
#endif
}

bool shared_keys_hold([[maybe_unused]] const void* keys, [[maybe_unused]] PyObject* name) noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    auto* shared = static_cast<PyDictKeysObject*>(const_cast<void*>(keys));
    const PyDictUnicodeEntry* entries = DK_UNICODE_ENTRIES(shared);
    for (Py_ssize_t i = 0; i < shared->dk_nentries; ++i) {
        // Shared keys are exact texts, compared without running code.
        PyObject* key = entries[i].me_key;
        if (key == name || (key != nullptr && PyUnicode_Compare(key, name) == 0)) return true;
    }
    return false;
#else
    return true;
#endif
}

int optional_attr(PyObject* object, PyObject* name, PyObject** value) {
#if PY_VERSION_HEX >= 0x030D0000
    return PyObject_GetOptionalAttr(object, name, value);
#else
    return _PyObject_LookupAttr(object, name, value);
#endif
}

int method_lookup(PyObject* object, PyObject* name, PyObject** value) {
    return _PyObject_GetMethod(object, name, value);
}

PyObject* checked_result(PyObject* callable, PyObject* result) {
    return _Py_CheckFunctionResult(PyThreadState_Get(), callable, result, nullptr);
}

#if PY_VERSION_HEX >= 0x030C0000
// A tool is in use from use_tool_id to free_tool_id, and only a tool in use sets events, global
// or on one code object; the global ones are read too, as free_tool_id may leave them set.
// Read as words: this runs before every fast path.
bool monitoring_tool_in_use(const PyThreadState* thread) noexcept {
    static_assert(PY_MONITORING_SYS_PROFILE_ID == 6 && PY_MONITORING_SYS_TRACE_ID == 7 && PY_MONITORING_TOOL_IDS == 8);
    const PyInterpreterState* interpreter = thread->interp;
    PyObject* const* names = interpreter->monitoring_tool_names;
    if ((reinterpret_cast<std::uintptr_t>(names[0]) | reinterpret_cast<std::uintptr_t>(names[1]) |
         reinterpret_cast<std::uintptr_t>(names[2]) | reinterpret_cast<std::uintptr_t>(names[3]) |
         reinterpret_cast<std::uintptr_t>(names[4]) | reinterpret_cast<std::uintptr_t>(names[5])) != 0) {
        return true;
    }
    // One byte of tool bits per event: the users' tools are the low six bits of each.
    const std::uint8_t* events = interpreter->monitors.tools;
    static_assert(sizeof interpreter->monitors.tools > 8 && sizeof interpreter->monitors.tools <= 16);
    std::uint64_t head = 0;
    std::uint64_t tail = 0;
    std::memcpy(&head, events, 8);
    std::memcpy(&tail, events + sizeof interpreter->monitors.tools - 8, 8);
    return ((head | tail) & 0x3F3F3F3F3F3F3F3Fu) != 0;
}
#else
bool monitoring_tool_in_use(const PyThreadState*) noexcept { return false; }
#endif

#if PY_VERSION_HEX >= 0x030B0000
bool enter_recursive_call(PyThreadState* thread, const char* where) { return _Py_EnterRecursiveCallTstate(thread, where) != 0; }
void leave_recursive_call(PyThreadState* thread) noexcept { _Py_LeaveRecursiveCallTstate(thread); }
#else
bool enter_recursive_call(PyThreadState* thread, const char* where) { return _Py_EnterRecursiveCall(thread, where) != 0; }
void leave_recursive_call(PyThreadState* thread) noexcept { _Py_LeaveRecursiveCall(thread); }
#endif

bool audit_hooks_set() {
#if PY_VERSION_HEX >= 0x030C0000
    const void* process_hooks = _PyRuntime.audit_hooks.head;
#else
    const void* process_hooks = _PyRuntime.audit_hook_head;
#endif
    return process_hooks != nullptr || PyInterpreterState_Get()->audit_hooks != nullptr;
}

namespace {
// The count each version's compiler stages start their depth from, moved by `calls` more left.
int add_recursion_left(PyThreadState* thread, int calls) {
#if PY_VERSION_HEX >= 0x030C0000
    return thread->c_recursion_remaining += calls;
#elif PY_VERSION_HEX >= 0x030B0000
    return thread->recursion_remaining += calls;
#else
    return Py_GetRecursionLimit() - (thread->recursion_depth -= calls);
#endif
}
}  // namespace

int recursion_left() { return add_recursion_left(PyThreadState_Get(), 0); }

RecursionReserve::RecursionReserve(int levels) noexcept : thread_(PyThreadState_Get()), levels_(levels) {
    add_recursion_left(thread_, -levels_);
}

RecursionReserve::~RecursionReserve() { add_recursion_left(thread_, levels_); }

int& young_generation_count() noexcept { return PyInterpreterState_Main()->gc.generations[0].count; }

int young_generation_threshold() noexcept {
    const auto& gc = PyInterpreterState_Main()->gc;
    return gc.enabled ? gc.generations[0].threshold : 0;
}

#if PY_VERSION_HEX >= 0x030B0000
HandledSlot::HandledSlot() noexcept {
    _PyErr_StackItem* slot = PyThreadState_Get()->exc_info;
    value_ = Ref::steal(slot->exc_value);
    slot->exc_value = nullptr;
}

HandledSlot::~HandledSlot() {
    if (!holds_thread_state()) return;
    _PyErr_StackItem* slot = PyThreadState_Get()->exc_info;
    Ref current = Ref::steal(slot->exc_value);
    slot->exc_value = value_.release();
}

void HandledSlot::set(PyObject* exception) {
    _PyErr_StackItem* slot = PyThreadState_Get()->exc_info;
    Ref previous = Ref::steal(slot->exc_value);
    slot->exc_value = Py_XNewRef(exception);
}
#else
HandledSlot::HandledSlot() noexcept {
    _PyErr_StackItem* slot = PyThreadState_Get()->exc_info;
    type_ = Ref::steal(std::exchange(slot->exc_type, nullptr));
    value_ = Ref::steal(std::exchange(slot->exc_value, nullptr));
    traceback_ = Ref::steal(std::exchange(slot->exc_traceback, nullptr));
}

HandledSlot::~HandledSlot() {
    if (!holds_thread_state()) return;
    _PyErr_StackItem* slot = PyThreadState_Get()->exc_info;
    Ref type = Ref::steal(std::exchange(slot->exc_type, type_.release()));
    Ref value = Ref::steal(std::exchange(slot->exc_value, value_.release()));
    Ref traceback = Ref::steal(std::exchange(slot->exc_traceback, traceback_.release()));
}

void HandledSlot::set(PyObject* exception) {
    _PyErr_StackItem* slot = PyThreadState_Get()->exc_info;
    PyObject* type = exception ? reinterpret_cast<PyObject*>(Py_TYPE(exception)) : nullptr;
    Ref old_type = Ref::steal(std::exchange(slot->exc_type, Py_XNewRef(type)));
    Ref old_value = Ref::steal(std::exchange(slot->exc_value, Py_XNewRef(exception)));
    Ref old_traceback =
        Ref::steal(std::exchange(slot->exc_traceback, exception ? PyException_GetTraceback(exception) : nullptr));
}
#endif

}  // namespace velnor::rt::host
