// Holding the cyclic collector back while the host builds a large graph without cycles.
//
// Each collection that the allocations of a syntax tree set off visits more than the tree: a full
// one walks the whole heap of the host, so a process holding a large heap pays for it at every
// parse (on 3.10, in a process holding 50 M list items, most of a discovery's time). A tree holds
// no cycles, so a collection inside its parse has nothing to free.
//
// Kept on every supported version: 3.12 moved collections to the evaluation loop's checks, so none
// runs inside the parse there, but the young collection the parse's allocations ask for still
// runs at the first check after it, over the whole fresh tree. Held back, that request is made
// only by an allocation after the parse and, once the tree is released, finds the young generation
// below its threshold. Measured on a 61-file application (3.12.1 and 3.13.0, 21 interleaved runs
// each), a discovery takes 4 to 10 % less time held back, in an empty process and in one holding
// 50 M items alike.
//
// The host's switch (`gc.isenabled()`, `gc.disable()`) is never touched: code that runs inside a
// parse (a warnings or audit hook, another thread it hands the interpreter to, a child it forks)
// would see it and could change it, and a save-and-restore there would leave the collector off
// for good. Instead the youngest generation's allocation count is moved far below its threshold
// while a hold lasts, and moved back when the last hold ends: the allocations are still counted,
// collections that the host asks for (`gc.collect()`) still run, and the count is as the
// collections held back would have left it (not past the threshold, which would set one off at
// once over a tree still in use). Holds in several threads nest (one count for all), so no parse of ours ever runs a
// collection; a 3.11 tree build that a collection interrupts loses its recursion count to another
// thread's build (SystemError), so this keeps concurrent discoveries apart too. A forked child
// starts with no hold.
#pragma once

#include <utility>

#include "runtime/python.hpp"

namespace velnor::rt {

class CollectorPause {
public:
    CollectorPause() noexcept = default;
    CollectorPause(CollectorPause&& other) noexcept
        : held_(std::exchange(other.held_, false)), epoch_(other.epoch_) {}
    CollectorPause& operator=(CollectorPause&& other) noexcept {
        if (this != &other) {
            end();
            epoch_ = other.epoch_;
            held_ = std::exchange(other.held_, false);
        }
        return *this;
    }
    ~CollectorPause() { end(); }

    // Holds collections back from now on (again for a pause already begun: no effect).
    void begin() noexcept;
    // Lets them run again once no other pause lasts.
    void end() noexcept;
    bool held() const noexcept { return held_; }

private:
    bool held_ = false;
    unsigned epoch_ = 0;  // the process's pauses as this one began (a fork starts new ones)
};

// Makes a forked child start with no pause; once per process, before the first pause.
void prepare_collector_pauses() noexcept;

}  // namespace velnor::rt
