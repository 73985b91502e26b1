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

template <class F>
asio::awaitable<std::invoke_result_t<F&>> RunBlocking(asio::thread_pool& pool, F f) {
    using R = std::invoke_result_t<F&>;
    co_return co_await asio::co_spawn(
        pool.get_executor(),
        [fn = std::move(f)]() mutable -> asio::awaitable<R> {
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
