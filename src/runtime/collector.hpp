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
#pragma once

#include <utility>

#include "runtime/python.hpp"
#include "runtime/thread_state.hpp"

namespace velnor::rt {

// Between `begin` and `end` (or its destruction), the collector is held back. A collector that
// the host had disabled stays disabled: only the pause that found it enabled enables it again.
// The state is process-wide, so pauses in several threads overlap; since the one that disabled
// it always enables it, no interleaving leaves it disabled. A pause may end while another
// thread's parse still runs: a collection may then run in that parse, which costs time, not
// correctness.
class CollectorPause {
public:
    CollectorPause() noexcept = default;
    CollectorPause(CollectorPause&& other) noexcept : resume_(std::exchange(other.resume_, false)) {}
    CollectorPause& operator=(CollectorPause&& other) noexcept {
        if (this != &other) {
            end();
            resume_ = std::exchange(other.resume_, false);
        }
        return *this;
    }
    ~CollectorPause() { end(); }

    void begin() noexcept {
        if (!resume_) resume_ = PyGC_Disable() == 1;
    }
    void end() noexcept {
        if (std::exchange(resume_, false) && host::holds_thread_state()) PyGC_Enable();
    }

private:
    bool resume_ = false;  // this pause disabled the collector
};

}  // namespace velnor::rt
