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
unsigned int type_version(PyTypeObject* type);

// The builtins namespace a Python function resolves its builtin names in (borrowed).
PyObject* function_builtins(PyObject* function) noexcept;

// The instance dict of an object whose type keeps it at a fixed offset (owned; empty when the
// object has none yet). Types that keep it elsewhere are not supported: `has_plain_dict` first.
bool has_plain_dict(PyTypeObject* type) noexcept;
Ref plain_dict(PyObject* object) noexcept;

// Asks the memory system ahead for what reading an object's instance dict will touch, in the
// stages in which the pointers arrive: the object itself, then (its header read) its dict, then
// (the dict read) the dict's entries, then (the entries read) the objects of up to `count` of its
// first values. They read only memory the object owns (the caller holds it) and never run code.
inline void prefetch(const void* address) noexcept { __builtin_prefetch(address); }
void prefetch_instance_dict(PyObject* object) noexcept;
void prefetch_dict_entries(PyObject* object) noexcept;
void prefetch_dict_values(PyObject* object, std::size_t count) noexcept;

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
std::uint64_t dict_version(PyObject* dict) noexcept;

// getattr as the interpreter's own optional lookups run it (`from m import x` first of all): 1 with
// the value, 0 when the attribute is missing (an AttributeError, which a module's lookup then does
// not even word), -1 with the error set.
int optional_attr(PyObject* object, PyObject* name, PyObject** value);

// `object.name` as the interpreter's own method calls look it up: 1 when it is a function found
// on the type that getattr would bind to `object` (`*value` is that function, unbound), 0 when
// `*value` is the attribute as getattr gives it, 0 with `*value` null and the error set.
int method_lookup(PyObject* object, PyObject* name, PyObject** value);

// `result` of a call of the builtin `callable` as the interpreter's call checks it: a null
// result without an exception, or a result with one, becomes the SystemError a call reports.
PyObject* checked_result(PyObject* callable, PyObject* result);

// Whether a trace or profile function (sys.settrace, sys.setprofile) follows the running thread:
// it is owed every Python call a plain module would make, so no fast path replaces one.
bool thread_is_traced() noexcept;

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
