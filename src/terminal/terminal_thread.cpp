/*
 * Runs pushed jobs one at a time, in push order, on one thread that the constructor starts. push
 * and the loop share the deque and the stop flag under a single mutex.
 */
#include "terminal/terminal_thread.hpp"

namespace orblat::terminal {

TerminalThread::TerminalThread() : thread_([this] { loop(); }) {}

TerminalThread::~TerminalThread() {
    {
        std::lock_guard lock(mu_);
        done_ = true;
    }
    cv_.notify_one();
    thread_.join();
}

void TerminalThread::push(std::unique_ptr<Job> job) {
    {
        std::lock_guard lock(mu_);
        jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
}

void TerminalThread::loop() {
    for (;;) {
        std::unique_ptr<Job> job;
        {
            std::unique_lock lock(mu_);
            cv_.wait(lock, [this] { return done_ || !jobs_.empty(); });
            // The wait ends with an empty queue only once done_ is set, so every job queued before
            // destruction still runs before the thread exits.
            if (jobs_.empty()) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        (*job)();
    }
}

}  // namespace orblat::terminal
