/*
 * A one-shot broadcast: subscribe appends a callback and returns a Subscription holding its list
 * iterator, which removes the callback when the Subscription is dropped; fire swaps the list out
 * under the mutex and runs it.
 */
#include "http/stop_signal.hpp"

namespace orblat::http {

StopSignal::Subscription& StopSignal::Subscription::operator=(Subscription&& o) noexcept {
    if (this != &o) {
        reset();
        owner_ = o.owner_;
        it_ = o.it_;
        o.owner_ = nullptr;
    }
    return *this;
}

void StopSignal::Subscription::reset() {
    if (!owner_) return;
    std::lock_guard lock(owner_->mu_);
    // After firing, callbacks_ has been swapped away and it_ no longer points into it, so nothing
    // is erased.
    if (!owner_->fired_) owner_->callbacks_.erase(it_);
    owner_ = nullptr;
}

StopSignal::Subscription StopSignal::subscribe(Callback cb) const {
    Subscription sub;
    {
        std::lock_guard lock(mu_);
        if (!fired_) {
            callbacks_.push_back(std::move(cb));
            sub.owner_ = this;
            sub.it_ = std::prev(callbacks_.end());
            return sub;
        }
    }
    // The signal has already fired, so the callback runs here, and the empty Subscription returned
    // has nothing to remove.
    cb();
    return sub;
}

void StopSignal::fire() {
    std::list<Callback> run;
    {
        std::lock_guard lock(mu_);
        if (fired_) return;
        fired_ = true;
        run.swap(callbacks_);
    }
    // outside the lock: a callback may unsubscribe or subscribe others
    for (auto& cb : run) cb();
}

bool StopSignal::fired() const {
    std::lock_guard lock(mu_);
    return fired_;
}

}  // namespace orblat::http
