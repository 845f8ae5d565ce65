#include "runtime/collector.hpp"

#include <climits>

#include <pthread.h>

#include "runtime/host.hpp"
#include "runtime/thread_state.hpp"

namespace velnor::rt {

namespace {

// Far below any threshold, and far from overflowing: a count is a few hundred, or, while the host
// has the collector disabled, whatever it has allocated since.
constexpr int held_back = INT_MAX / 2 + 1;

// The pauses of the process, guarded by the GIL (the fork handler runs with one thread left).
struct Pauses {
    int depth = 0;
    bool lowered = false;  // the count was moved down and not yet back
    unsigned epoch = 0;
};
Pauses pauses;

void lower(int& count) noexcept {
    if (count >= 0 && count < held_back / 2) {
        count -= held_back;
        pauses.lowered = true;
    }
}

// A collection that the host asked for meanwhile has reset the count: it counts from there.
// Otherwise the count is what the collections held back would have left: the allocations since
// the last of them (each one resets it), so that the next comes as it would have come, and not
// at once over everything allocated meanwhile, a syntax tree still in use among it. While the
// host has automatic collections off, none would have run: the count is all of them.
void raise(int& count) noexcept {
    if (!std::exchange(pauses.lowered, false) || count >= -held_back / 2) return;
    count += held_back;
    const int threshold = host::young_generation_threshold();
    if (threshold > 0 && count > threshold) count %= threshold + 1;
}

void forget_pauses_in_child() noexcept {
    if (pauses.depth > 0) raise(host::young_generation_count());
    pauses.depth = 0;
    ++pauses.epoch;
}

bool prepared = false;

}  // namespace

void prepare_collector_pauses() noexcept {
    if (!std::exchange(prepared, true)) pthread_atfork(nullptr, nullptr, forget_pauses_in_child);
}

void CollectorPause::begin() noexcept {
    if (held_) return;
    held_ = true;
    epoch_ = pauses.epoch;
    if (pauses.depth++ == 0) lower(host::young_generation_count());
}

void CollectorPause::end() noexcept {
    // A thread ended at exit inside a parse leaves its pause to the ending process.
    if (!std::exchange(held_, false) || epoch_ != pauses.epoch || !host::holds_thread_state()) return;
    if (--pauses.depth == 0) raise(host::young_generation_count());
}

}  // namespace velnor::rt
