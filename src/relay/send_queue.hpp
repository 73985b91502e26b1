#pragma once
// A link's send queue: many producers (the readers of other links, the
// hub's callers), one consumer (the link's writer). Bounded in messages and
// in bytes; a push never waits, a full queue drops the new message for this
// receiver only. The writer takes everything queued in one swap and writes
// it with one gather write, so the lock is held only for a push or a swap.

#include <cstddef>
#include <mutex>
#include <vector>

#include "relay/out_msg.hpp"

namespace orblat::relay {

class SendQueue {
public:
    SendQueue(size_t max_msgs, size_t max_bytes) : max_msgs_(max_msgs), max_bytes_(max_bytes) {}

    // Queues m unless full or shut; answers false when m was dropped. `wake`
    // is set when the writer sleeps and must be woken for this message.
    bool push(const OutMsgPtr& m, bool& wake);

    // Writer: moves everything queued into `out` (empty on entry). With
    // nothing queued it notes that the writer goes to sleep and answers false.
    bool takeAll(std::vector<OutMsgPtr>& out);

    // Writer: a taken batch of `bytes` wire bytes is written (or abandoned).
    // Until then those bytes still count against the byte limit, so a slow
    // link never holds more than the limit in queue and write together.
    void done(size_t bytes);

    // No more pushes; what is queued is dropped.
    void shut();

private:
    std::mutex mu_;  // guards items_, bytes_, sleeping_, shut_
    std::vector<OutMsgPtr> items_;
    size_t bytes_ = 0;  // wire bytes queued plus taken and not yet done
    bool sleeping_ = false;
    bool shut_ = false;
    const size_t max_msgs_;
    const size_t max_bytes_;
};

}  // namespace orblat::relay
