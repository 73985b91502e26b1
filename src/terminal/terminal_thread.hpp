#pragma once
// A thread of one terminal's own for its blocking SSH work, so that open
// terminals never hold the worker pool that the store's calls need, and an
// I/O thread never waits on SSH. Jobs run in order; `run` resumes the
// awaiting coroutine on its own executor with the job's result.

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

namespace orblat::terminal {

namespace asio = boost::asio;

class TerminalThread {
public:
    TerminalThread();
    // Finishes the queued jobs, then joins.
    ~TerminalThread();
    TerminalThread(const TerminalThread&) = delete;
    TerminalThread& operator=(const TerminalThread&) = delete;

    // F returns a non-void value.
    template <class F>
    asio::awaitable<std::invoke_result_t<F&>> run(F f) {
        using R = std::invoke_result_t<F&>;
        return asio::async_initiate<const asio::use_awaitable_t<>, void(R)>(
            [this](auto handler, F fn) {
                auto ex = asio::get_associated_executor(handler);
                push(makeJob([h = std::move(handler), fn = std::move(fn), ex]() mutable {
                    R r = fn();
                    asio::post(ex, [h = std::move(h), r = std::move(r)]() mutable { std::move(h)(std::move(r)); });
                }));
            },
            asio::use_awaitable, std::move(f));
    }

private:
    struct Job {
        virtual ~Job() = default;
        virtual void operator()() = 0;
    };
    template <class Fn>
    static std::unique_ptr<Job> makeJob(Fn fn) {
        struct Impl final : Job {
            explicit Impl(Fn f) : f_(std::move(f)) {}
            void operator()() override { f_(); }
            Fn f_;
        };
        return std::make_unique<Impl>(std::move(fn));
    }
    void push(std::unique_ptr<Job> job);
    void loop();

    std::mutex mu_;  // guards jobs_ and done_
    std::condition_variable cv_;
    std::deque<std::unique_ptr<Job>> jobs_;
    bool done_ = false;
    std::thread thread_;
};

}  // namespace orblat::terminal
