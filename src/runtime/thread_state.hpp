// Whether the running thread holds a thread state, and so may use the C API.
//
// A finalising interpreter ends each daemon thread that asks for the GIL back with
// pthread_exit(), and glibc's pthread_exit unwinds the thread's stack with a forced unwind: the
// destructors of our frames run then, in a thread that holds no thread state. Every destructor
// that calls the C API asks here first and, without a thread state, leaves the interpreter alone
// (what it would release is the ending process's to drop). Only finalisation ends threads so:
// until it begins the answer is one load of the interpreter's "finalizing" word; the thread's
// identity is looked at only afterwards.
#pragma once

#include <cstdint>

namespace velnor::rt::host {

namespace detail {
// The interpreter's runtime "finalizing" word, a pointer or an integer as the version keeps it:
// zero until finalisation begins (host.cpp).
extern const void* const finalizing;
typedef std::uintptr_t __attribute__((may_alias)) FinalizingWord;
bool holds_thread_state_while_finalizing() noexcept;
}  // namespace detail

inline bool holds_thread_state() noexcept {
    const auto* word = static_cast<const detail::FinalizingWord*>(detail::finalizing);
    if (__atomic_load_n(word, __ATOMIC_RELAXED) == 0) [[likely]] return true;
    return detail::holds_thread_state_while_finalizing();
}

}  // namespace velnor::rt::host
