#pragma once
// Runs blocking work (SQLite, password hashing, SMTP, Telegram, SSH) on the
// worker pool and resumes the calling coroutine on its own executor, so I/O
// threads never wait on a slow library.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <type_traits>
#include <utility>

namespace orblat {

namespace asio = boost::asio;

// g++ 12 may copy a temporary inside a co_await expression bitwise and then
// destroy both copies, so callers name the job first when it captures
// anything with a destructor:
//     auto job = [dir = path()] { return list(dir); };
//     auto files = co_await RunBlocking(pool, std::move(job));
template <class F>
asio::awaitable<std::invoke_result_t<std::decay_t<F>&>> RunBlocking(asio::thread_pool& pool, F&& f) {
    using R = std::invoke_result_t<std::decay_t<F>&>;
    return asio::co_spawn(
        pool.get_executor(),
        [fn = std::forward<F>(f)]() mutable -> asio::awaitable<R> {
            if constexpr (std::is_void_v<R>) {
                fn();
                co_return;
            } else {
                co_return fn();
            }
        },
        asio::use_awaitable);
}

}  // namespace orblat
