// The interpreter's internals that the runtime reads, behind one version-aware wrapper (3.10 to
// 3.13). Nothing else in the code base calls a private CPython function or reads a private field.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/ref.hpp"

namespace velnor::rt::host {

// The attribute `name` of `type` found along its MRO without running any code (borrowed; it
// lives while the type is unchanged), or nullptr.
PyObject* type_lookup(PyTypeObject* type, PyObject* name);

// The type's version tag, which changes whenever the type or one of its bases is modified;
// 0 when the type has none (one is assigned when possible).
unsigned int assign_type_version(PyTypeObject* type);
inline unsigned int type_version(PyTypeObject* type) {
#if PY_VERSION_HEX >= 0x030C0000
    if (type->tp_version_tag != 0) return type->tp_version_tag;
#else
    if (type->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) return type->tp_version_tag;
#endif
    return assign_type_version(type);
}

// The builtins namespace a Python function resolves its builtin names in (borrowed).
inline PyObject* function_builtins(PyObject* function) noexcept {
    return reinterpret_cast<PyFunctionObject*>(function)->func_builtins;
}

// The instance dict of an object whose type keeps it at a fixed offset (owned; empty when the
// object has none yet). Types that keep it elsewhere are not supported: `has_plain_dict` first.
inline bool has_plain_dict(PyTypeObject* type) noexcept {
#if PY_VERSION_HEX >= 0x030B0000
    if (type->tp_flags & Py_TPFLAGS_MANAGED_DICT) return false;
#endif
    return type->tp_dictoffset > 0;
}
// The slot itself (borrowed; null when the object has none yet), for a type of `has_plain_dict`.
inline PyObject* dict_slot(PyObject* object) noexcept {
    return *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(object) + Py_TYPE(object)->tp_dictoffset);
}
inline Ref plain_dict(PyObject* object) noexcept { return Ref::borrow(dict_slot(object)); }

// The slots of an instance dict's keys. 3.10 makes the instance dicts of a class split: their
// keys are shared, and each dict keeps its values apart, one slot per shared key, dense (a
// deletion, or an insertion out of the keys' order, makes the dict combined). From 3.11 a node's
// dict is combined: its entries, each a key and its value, sit in its keys object in insertion
// order, and the parse inserts the fields of every node of a class in one order. Either way a
// reader learns a key's slot from one dict and reads another dict's value there only if that slot
// of the keys it holds now is that very key: then the dict's own lookup finds that slot, whatever
// keys object it is.
namespace detail {
#if PY_VERSION_HEX < 0x030B0000
// 3.10's keys object, up to its hash index; the entries follow the index.
struct DictKeys {
    Py_ssize_t refcnt;
    Py_ssize_t size;
    void* lookup;
    Py_ssize_t usable;
    Py_ssize_t entries;
};
struct DictEntry {
    Py_hash_t hash;
    PyObject* key;
    PyObject* value;
};
inline const DictEntry* entries_of(const void* keys) noexcept {
    const Py_ssize_t size = static_cast<const DictKeys*>(keys)->size;
    const Py_ssize_t index_bytes = size <= 0xff ? 1 : size <= 0xffff ? 2 : size <= 0xffffffff ? 4 : 8;
    return reinterpret_cast<const DictEntry*>(static_cast<const char*>(keys) + sizeof(DictKeys) + size * index_bytes);
}
#else
// The keys object of 3.11 to 3.13 up to its hash index (a mutex follows the kind in the
// free-threaded build, which is not read), and the kinds of its entries.
struct DictKeys {
    Py_ssize_t refcnt;
    std::uint8_t log2_size;
    std::uint8_t log2_index_bytes;
    std::uint8_t kind;
    std::uint32_t version;
    Py_ssize_t usable;
    Py_ssize_t entries;
};
constexpr std::uint8_t general_keys = 0;  // {hash, key, value}
constexpr std::uint8_t text_keys = 1;     // {key, value}
// The key of a combined keys object's first entry, its value right after it, with the stride
// from one entry to the next; null for another kind.
inline PyObject** first_entry(DictKeys* keys, Py_ssize_t& stride) noexcept {
    auto* entries = reinterpret_cast<PyObject**>(reinterpret_cast<char*>(keys) + sizeof(DictKeys) +
                                                 (std::size_t{1} << keys->log2_index_bytes));
    if (keys->kind == text_keys) {
        stride = 2;
        return entries;
    }
    if (keys->kind == general_keys) {
        stride = 3;
        return entries + 1;
    }
    return nullptr;
}
// The keys object of an exact combined dict, which holds its entries; null for any other dict
// (the free-threaded build's keys are not read).
inline DictKeys* combined_keys(PyObject* dict) noexcept {
#if defined(Py_GIL_DISABLED)
    (void)dict;
    return nullptr;
#else
    const auto* d = reinterpret_cast<PyDictObject*>(dict);
    if (!PyDict_CheckExact(dict) || d->ma_values != nullptr) return nullptr;
    return reinterpret_cast<DictKeys*>(d->ma_keys);
#endif
}
// The key of entry `slot` of an exact combined dict, its value right after it; null when the
// dict is of another kind, or has fewer entries.
inline PyObject** combined_entry(PyObject* dict, Py_ssize_t slot) noexcept {
    DictKeys* keys = combined_keys(dict);
    if (keys == nullptr) return nullptr;
    Py_ssize_t stride = 0;
    PyObject** first = first_entry(keys, stride);
    return first != nullptr && slot < keys->entries ? first + slot * stride : nullptr;
}
// What every combined dict's slots are learnt against (identity only).
inline constexpr char combined_layout = 0;
#endif
}  // namespace detail
// What the slots of the dict's keys would be learnt against (identity only): the keys an exact
// split dict holds on 3.10, or any exact combined dict from 3.11; null when they cannot be read.
inline const void* slot_layout(PyObject* dict) noexcept {
#if PY_VERSION_HEX < 0x030B0000
    if (!PyDict_CheckExact(dict)) return nullptr;
    const auto* d = reinterpret_cast<PyDictObject*>(dict);
    return d->ma_values != nullptr ? d->ma_keys : nullptr;
#else
    return detail::combined_entry(dict, 0) != nullptr ? &detail::combined_layout : nullptr;
#endif
}
// Whether the dict's keys are laid out as this reader expects (checked against the dict's own
// iteration): then `slot_of` may read them.
bool slots_readable(PyObject* dict) noexcept;
// The slot of `name` itself among the keys of a `slots_readable` dict, or -1 when it is none of
// them.
Py_ssize_t slot_of(PyObject* dict, PyObject* name) noexcept;
// `dict[name]` read by `slot` (borrowed; null when the split dict has no value there): false when
// the dict is neither split nor combined, or that slot of its keys is not `name` itself, and the
// value must be looked up.
inline bool read_slot(PyObject* dict, Py_ssize_t slot, PyObject* name, PyObject*& value) noexcept {
#if PY_VERSION_HEX < 0x030B0000
    if (slot_layout(dict) == nullptr) return false;
    const auto* d = reinterpret_cast<PyDictObject*>(dict);
    const auto* keys = reinterpret_cast<const detail::DictKeys*>(d->ma_keys);
    if (slot >= keys->entries || detail::entries_of(keys)[slot].key != name) return false;
    value = slot < d->ma_used ? d->ma_values[slot] : nullptr;
    return true;
#else
    PyObject** entry = detail::combined_entry(dict, slot);
    // A deleted entry holds no key.
    if (entry == nullptr || entry[0] != name || entry[1] == nullptr) return false;
    value = entry[1];
    return true;
#endif
}

// A combined dict keeps its entries in its keys object, in insertion order, each a key and its
// value. A dict just copied, which no one else holds, may have its values written there: the
// dict that inserting those values under those keys would have made.
// Whether the entries of `dict` are laid out as this reader expects (checked against the dict's
// own iteration): once, on such a copy, before `fill_entries` is trusted with its like.
bool combined_entries_readable(PyObject* dict) noexcept;
// Puts `values[i]` (each gains a reference) in place of the None under `keys[i]` (identity) of
// `dict`, whose entries must be exactly those keys, in that order, with None each: false
// otherwise, and nothing was written. The caller sees to the dict's tracking by the collector.
bool fill_entries(PyObject* dict, PyObject* const* keys, PyObject* const* values, Py_ssize_t count);

// Asks the memory system ahead for what reading an object's instance dict will touch, in the
// stages in which the pointers arrive: the object itself, then (its header read) its dict, then
// (the dict read) the dict's entries, then (the entries read) the objects of up to `count` of its
// first values. They read only memory the object owns (the caller holds it) and never run code.
// The compiler takes a function that only reads and prefetches for one without effect, and drops
// its calls: the empty asm, which takes the address, is the effect that keeps each prefetch.
inline void prefetch(const void* address) noexcept {
    __builtin_prefetch(address);
    asm volatile("" : : "r"(address));
}
namespace detail {
inline PyObject* dict_if_any(PyObject* object) noexcept {
    return has_plain_dict(Py_TYPE(object)) ? dict_slot(object) : nullptr;
}
// The instance dict as the dict it is, or null.
inline PyDictObject* instance_dict(PyObject* object) noexcept {
    PyObject* dict = dict_if_any(object);
    return dict != nullptr && PyDict_Check(dict) ? reinterpret_cast<PyDictObject*>(dict) : nullptr;
}
}  // namespace detail
inline void prefetch_instance_dict(PyObject* object) noexcept {
    if (PyObject* dict = detail::dict_if_any(object)) prefetch(dict);
}
// A split dict keeps its values apart (its keys are its type's, shared and warm); a combined one
// keeps keys and values in its keys object.
inline void prefetch_dict_entries(PyObject* object) noexcept {
    PyDictObject* d = detail::instance_dict(object);
    if (d == nullptr) return;
    if (d->ma_values != nullptr) {
        prefetch(d->ma_values);
    } else {
        prefetch(d->ma_keys);
        prefetch(reinterpret_cast<const char*>(d->ma_keys) + 64);
    }
}
// On 3.10 a node's dict is split: its values array holds a slot for each of its shared keys, at
// least `ma_used` of them, each a value or null. From 3.11 it is combined (and its values are
// fetched with its entries).
inline void prefetch_dict_values(PyObject* object, std::size_t count) noexcept {
#if PY_VERSION_HEX < 0x030B0000
    PyDictObject* d = detail::instance_dict(object);
    if (d == nullptr || d->ma_values == nullptr) return;
    const std::size_t used = count < static_cast<std::size_t>(d->ma_used) ? count : static_cast<std::size_t>(d->ma_used);
    for (std::size_t i = 0; i < used; ++i) {
        if (PyObject* value = d->ma_values[i]) prefetch(value);
    }
#else
    (void)object;
    (void)count;
#endif
}

// An empty code object named `qualname` (its `co_name`, and from 3.11 its `co_qualname`) that
// starts at `line` of `file`, for traceback entries and `gi_code` (a new reference, or nullptr
// with the error set).
PyObject* named_code(const char* file, PyObject* qualname, int line);
// A frame of `code` at `line`, with `globals` (nullptr: an empty namespace), for traceback
// entries and `gi_frame` (a new reference, or nullptr with the error set). On 3.10 the made
// frame's f_back is the running Python frame (the caller) unless `follows_caller` is false, as
// for a suspended generator's; from 3.11 a made frame links to no other frame either way.
PyObject* frame_at(PyObject* code, PyObject* globals, int line, bool follows_caller = true);
// Whether the exception's traceback starts at `frame` (its newest entry is that frame's).
bool traceback_starts_at(PyObject* exception, PyObject* frame);
// Gives a frame of `frame_at` of a code of `count` locals, with room for one value on its stack,
// `locals` as its locals and `guard` as that value (it takes references to them; what the slots
// held before is released last). Clearing the frame (frame.clear(), the collector) or freeing it
// is what releases the guard; nothing else reaches it. False: the frame's code is not of that
// shape, and nothing was done.
bool fill_frame(PyObject* frame, PyObject* const* locals, std::size_t count, PyObject* guard);
// Whether a frame of `frame_at` has begun: `f_lasti` is -1 before (3.10's inspect reads it).
void mark_frame_started(PyObject* frame) noexcept;

// The dict's version: it changes with every change to the dict, and no two dicts share one.
inline std::uint64_t dict_version(PyObject* dict) noexcept {
    // Deprecated from 3.12 in favour of watchers, and still kept up to date through 3.13.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
#pragma GCC diagnostic pop
}

// getattr as the interpreter's own optional lookups run it (`from m import x` first of all): 1 with
// the value, 0 when the attribute is missing (an AttributeError, which a module's lookup then does
// not even word), -1 with the error set.
int optional_attr(PyObject* object, PyObject* name, PyObject** value);

// `object.name` as the interpreter's own method calls look it up: 1 when it is a function found
// on the type that getattr would bind to `object` (`*value` is that function, unbound), 0 when
// `*value` is the attribute as getattr gives it, 0 with `*value` null and the error set.
int method_lookup(PyObject* object, PyObject* name, PyObject** value);

// Where `object` keeps its instance attributes when they are only the values of its type's shared
// keys (3.13 on, no dict made for it): those keys (identity only), with their count of entries in
// `entries`; nullptr when it keeps them otherwise, and always before 3.13. A shared key is never
// removed, so a name absent from the same keys with the same count is absent still.
inline constexpr bool reads_shared_attribute_keys = PY_VERSION_HEX >= 0x030D0000;
const void* shared_attribute_keys(PyObject* object, Py_ssize_t& entries) noexcept;
// Whether `name` (exact text) is one of those keys.
bool shared_keys_hold(const void* keys, PyObject* name) noexcept;

// `result` of a call of the builtin `callable` as the interpreter's call checks it: a null
// result without an exception, or a result with one, becomes the SystemError a call reports.
PyObject* checked_result(PyObject* callable, PyObject* result);

// Whether a sys.monitoring tool of users (not the two that carry sys.settrace and sys.setprofile)
// is in use in `thread`'s interpreter or watches an event there: a tool watches every thread of
// it (3.12 on; false before).
inline constexpr bool has_monitoring_tools = PY_VERSION_HEX >= 0x030C0000;
bool monitoring_tool_in_use(const PyThreadState* thread) noexcept;

// Whether a trace or profile function (sys.settrace, sys.setprofile) follows `thread`, or a
// monitoring tool watches it: either is owed every Python call a plain module would make, so no
// fast path replaces one.
inline bool thread_is_traced(const PyThreadState* thread) noexcept {
    if (thread->c_tracefunc != nullptr || thread->c_profilefunc != nullptr) return true;
    if constexpr (has_monitoring_tools) return monitoring_tool_in_use(thread);
    return false;
}

// Whether an audit hook (sys.addaudithook, PySys_AddAuditHook) is set for the running
// interpreter: without one, an audit event raised twice is seen by nobody.
bool audit_hooks_set();

// Whether an f-string's replacement fields may hold strings of its own quote, comments and
// backslashes, which the tokenizer reads as code (3.12 on); before, an f-string is one string
// token whose fields are compiled apart.
inline constexpr bool formatted_fields_nest = PY_VERSION_HEX >= 0x030C0000;

// The running thread's recursion budget left, in calls, as the host's compiler stages measure
// it (the symbol table, the parse's conversion of a tree to objects).
int recursion_left();

// While it lives, the running thread has `levels` fewer calls of that budget left: a stage run
// under it gives up on a shallower tree than outside.
class RecursionReserve {
public:
    explicit RecursionReserve(int levels) noexcept;
    ~RecursionReserve();
    RecursionReserve(const RecursionReserve&) = delete;
    RecursionReserve& operator=(const RecursionReserve&) = delete;

private:
    PyThreadState* thread_;
    int levels_;
};

// Py_EnterRecursiveCall and Py_LeaveRecursiveCall for the running thread's `thread`: the
// interpreter's own count, without looking the thread state up again.
bool enter_recursive_call(PyThreadState* thread, const char* where);
void leave_recursive_call(PyThreadState* thread) noexcept;

// The youngest generation's allocation count of the (main) interpreter: an allocation sets off a
// collection when it passes the generation's threshold, and a collection resets it. Readable and
// writable without a thread state (a forked child's handler), as it is plain memory.
int& young_generation_count() noexcept;
// The allocations past which the youngest generation is collected, while automatic collections
// are on (`gc.isenabled()`); 0 while they are off.
int young_generation_threshold() noexcept;

// The exception the current frame is handling, exactly as its own exc_info slot holds it (not
// the topmost one of the stack, which `sys.exc_info()` reports), and back.
class HandledSlot {
public:
    HandledSlot() noexcept;  // takes the slot's content
    ~HandledSlot();          // restores it (in a thread that holds a thread state)
    HandledSlot(const HandledSlot&) = delete;
    HandledSlot& operator=(const HandledSlot&) = delete;

    // Puts `exception` into the slot (the previous content is kept for the restore).
    static void set(PyObject* exception);

private:
#if PY_VERSION_HEX < 0x030B0000
    Ref type_, traceback_;
#endif
    Ref value_;
};

}  // namespace velnor::rt::host
