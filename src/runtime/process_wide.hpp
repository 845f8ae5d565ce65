// State that lives for the rest of the process.
//
// The runtime's is all here: the types every module object is of, the `object.__class__`
// descriptor that isinstance compares against, the module loader's own state, and the registries
// of the names the code spells (names.hpp). None of it is a lazy static: the registries are
// linked at load by constant-initialised heads, before any code of ours runs; the types, the
// descriptor and the names are made by the module's first slot, once (`made`), and never
// released. All of it relies on the GIL: every slot, exec and call runs holding it, and a second
// interpreter (with a GIL of its own) is refused by the loader's compare-and-swap before it
// reads or writes anything else here (module.cpp). The caches kept beside the code they serve
// follow the same rules: the recent class reports of isinstance (objects.cpp), the collector
// pauses (collector.cpp, whose fork handler runs with one thread left) and a module's own, such
// as the syntax walk's field plans, in a `ProcessWide`.
//
// Nothing here is destroyed: C++ destroys statics after the interpreter has finalised, when
// releasing a reference would touch freed memory.
#pragma once

#include <atomic>
#include <cstdint>
#include <new>

#include "runtime/python.hpp"

namespace velnor::rt {

class Module;
struct NameSlot;
struct NamesTupleSlot;

struct Process {
    // Made by the module's first slot.
    bool made = false;
    PyTypeObject* scope_type = nullptr;
    PyTypeObject* function_type = nullptr;
    PyTypeObject* generator_type = nullptr;
    PyObject* object_class = nullptr;  // object.__class__, borrowed: it lives as long as `object`

    // The module loader: the module's name and body, the interpreter that owns it, and the module
    // whose exec completed (owned), which the create slot hands back.
    const char* module_name = nullptr;
    void (*module_body)(Module&) = nullptr;
    std::atomic<std::int64_t> interpreter{-1};
    PyObject* module = nullptr;

    // Linked at load, one slot a name.
    NameSlot* names = nullptr;
    NamesTupleSlot* name_tuples = nullptr;
};

inline constinit Process process;

// A module's own process-wide object, made at load and never destroyed.
template <class T>
class ProcessWide {
public:
    ProcessWide() { new (storage_) T(); }
    ProcessWide(const ProcessWide&) = delete;
    ProcessWide& operator=(const ProcessWide&) = delete;

    T& operator*() noexcept { return *std::launder(reinterpret_cast<T*>(storage_)); }
    T* operator->() noexcept { return std::launder(reinterpret_cast<T*>(storage_)); }

private:
    alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace velnor::rt
