#pragma once
// What the relay holds alive right now, counted where it is made and
// destroyed. Links come and go by the thousand; after they are gone every
// figure here must be back where it was, so tests and the server's figures
// can tell a leak from a busy moment. Relaxed atomics: each figure is read
// on its own, never as a consistent set.

#include <atomic>
#include <cstdint>

namespace orblat::relay {

struct LiveCounts {
    std::atomic<int64_t> sessions{0};  // Session objects; each owns its timers and queue
    std::atomic<int64_t> loops{0};     // a link's reader, writer and keep-alive coroutines
    std::atomic<int64_t> serves{0};    // links admitted by Hub::Serve and not yet gone
};

}  // namespace orblat::relay
