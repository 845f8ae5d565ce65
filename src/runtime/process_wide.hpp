// State that lives for the rest of the process. Its destructor never runs: C++ destroys statics
// after the interpreter has finalised, when releasing a reference would touch freed memory.
#pragma once

#include <new>

namespace velnor::rt {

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
