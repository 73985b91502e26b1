#include "terminal/forwards.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "auth/password.hpp"
#include "relay/hub.hpp"

namespace orblat::terminal {

namespace {
// 18 random bytes: 24 characters of URL-safe base64.
constexpr size_t kSessionBytes = 18;
constexpr int kSSHPort = 22;
}  // namespace

ForwardConn::~ForwardConn() {
    Close();
    ::close(fd_);
}

void ForwardConn::Close() {
    // shutdown, not close: the descriptor stays valid for whoever still holds
    // it (the SSH library may have a copy), and its number is not reused.
    std::call_once(close_once_, [this] { ::shutdown(fd_, SHUT_RDWR); });
}

std::shared_ptr<Forwards::Waiter> Forwards::expect(const std::string& session_id, const std::string& node_id,
                                                   asio::any_io_executor ex) {
    auto w = std::make_shared<Waiter>(ex, node_id);
    w->wake.expires_at(asio::steady_timer::time_point::max());
    std::lock_guard lock(mu_);
    waiting_[session_id] = w;
    return w;
}

Forwards::Claim Forwards::claim(const std::string& session_id, const std::string& node_id,
                                std::unique_ptr<ForwardConn>& conn) {
    std::shared_ptr<Waiter> w;
    {
        std::lock_guard lock(mu_);
        auto it = waiting_.find(session_id);
        if (it == waiting_.end()) return Claim::NoSession;
        // Another machine's token must not take over a session: the one
        // asked keeps its chance to answer.
        if (it->second->node_id != node_id) return Claim::WrongNode;
        w = it->second;
        waiting_.erase(it);
        w->conn = std::move(conn);
    }
    asio::post(w->wake.get_executor(), [w] { w->wake.cancel(); });
    return Claim::Delivered;
}

std::unique_ptr<ForwardConn> Forwards::take(const std::string& session_id, Waiter& w) {
    std::lock_guard lock(mu_);
    auto it = waiting_.find(session_id);
    if (it != waiting_.end() && it->second.get() == &w) waiting_.erase(it);
    return std::move(w.conn);
}

size_t Forwards::waiting() const {
    std::lock_guard lock(mu_);
    return waiting_.size();
}

asio::awaitable<Result<std::unique_ptr<ForwardConn>>> OpenForward(Forwards& forwards, relay::Hub& hub,
                                                                 std::string segment_id, std::string node_id,
                                                                 std::chrono::steady_clock::duration limit) {
    auto id = auth::NewToken(kSessionBytes);
    if (!id) co_return Error::New("could not start a session");
    auto ex = co_await asio::this_coro::executor;
    auto w = forwards.expect(*id, node_id, ex);
    if (!hub.RequestForward(segment_id, node_id, *id, kSSHPort)) {
        auto late = forwards.take(*id, *w);
        co_return Error::New("this machine is not connected");
    }
    // The timer is both the time limit and the wake-up: claim cancels it.
    w->wake.expires_after(limit);
    auto [ec] = co_await w->wake.async_wait(asio::as_tuple(asio::use_awaitable));
    auto conn = forwards.take(*id, *w);
    if (conn) co_return std::move(conn);
    if (ec == asio::error::operation_aborted) co_return Error::New("the request was cancelled");
    co_return Error::New("the machine did not answer");
}

}  // namespace orblat::terminal
