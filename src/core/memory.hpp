#pragma once
// Giving freed memory back to the system. The allocator keeps what a burst
// of connections freed in its per-thread arenas for reuse; a server whose
// load fell would otherwise hold its peak resident size for good.

#include <chrono>
#include <cstddef>

namespace orblat::core {

// Returns free pages of every arena to the system. Takes the allocator's
// locks for a few milliseconds: call it from a background thread.
void ReturnFreeMemory();

// Decides when giving memory back is worth it: after the number of live
// connections fell to half the highest seen since the last time (and by at
// least `min_drop`), and not more often than every `interval`, so a load
// that swings up and down is not made to fault its pages in again and again.
class TrimPolicy {
public:
    using Clock = std::chrono::steady_clock;
    explicit TrimPolicy(size_t min_drop = 64, Clock::duration interval = std::chrono::seconds(10))
        : min_drop_(min_drop), interval_(interval) {}
    // Called with the current count; true when memory should be given back now.
    bool Note(size_t live, Clock::time_point now = Clock::now());

private:
    size_t min_drop_;
    Clock::duration interval_;
    size_t high_ = 0;
    bool due_ = false;
    Clock::time_point last_{};
};

}  // namespace orblat::core
