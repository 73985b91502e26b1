/*
 * Bounds a link's outgoing messages by count and wire bytes under one mutex; sleeping_ makes only
 * the first push after the writer found the queue empty ask for a wake-up.
 */
#include "relay/send_queue.hpp"

namespace orblat::relay {

bool SendQueue::push(const OutMsgPtr& m, bool& wake) {
    wake = false;
    const size_t n = m->wireSize();
    std::lock_guard lock(mu_);
    if (shut_ || items_.size() >= max_msgs_ || bytes_ + n > max_bytes_) return false;
    items_.push_back(m);
    bytes_ += n;
    wake = sleeping_;
    sleeping_ = false;
    return true;
}

bool SendQueue::takeAll(std::vector<OutMsgPtr>& out) {
    std::lock_guard lock(mu_);
    if (items_.empty()) {
        sleeping_ = true;
        return false;
    }
    // swapping keeps both vectors' capacity, so a busy link stops allocating
    items_.swap(out);
    return true;
}

void SendQueue::done(size_t bytes) {
    std::lock_guard lock(mu_);
    // Clamped at zero, because shut resets bytes_ while a taken batch may still be reported.
    bytes_ -= bytes < bytes_ ? bytes : bytes_;
}

void SendQueue::shut() {
    std::vector<OutMsgPtr> dropped;
    {
        std::lock_guard lock(mu_);
        shut_ = true;
        items_.swap(dropped);
        bytes_ = 0;
    }
}

}  // namespace orblat::relay
