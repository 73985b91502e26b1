#pragma once
// The process's stop signal: fired once on SIGINT/SIGTERM. Long-lived
// request handlers (terminals, forwards) subscribe to end at once when the
// server stops, as every request's context is cancelled together.

#include <functional>
#include <list>
#include <mutex>

namespace orblat::http {

class StopSignal {
public:
    using Callback = std::function<void()>;

    class Subscription {
    public:
        Subscription() = default;
        Subscription(Subscription&& o) noexcept : owner_(o.owner_), it_(o.it_) { o.owner_ = nullptr; }
        Subscription& operator=(Subscription&& o) noexcept;
        ~Subscription() { reset(); }
        void reset();

    private:
        friend class StopSignal;
        const StopSignal* owner_ = nullptr;
        std::list<Callback>::iterator it_;
    };

    // Runs `cb` once when the signal fires (at once, on this thread, if it already has).
    // Listening changes nothing that a handler holding a const reference may rely on.
    [[nodiscard]] Subscription subscribe(Callback cb) const;
    void fire();
    bool fired() const;

private:
    mutable std::mutex mu_;  // guards fired_ and callbacks_
    bool fired_ = false;
    mutable std::list<Callback> callbacks_;
};

}  // namespace orblat::http
