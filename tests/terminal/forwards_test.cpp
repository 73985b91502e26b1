// The hand-over table of forwarded connections.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include "terminal/forward_link.hpp"
#include "terminal/forwards.hpp"

namespace orblat::terminal {
namespace {

std::unique_ptr<ForwardConn> someConn() {
    // The table only moves the connection around, so the peer end is closed at once and only the
    // first descriptor is kept.
    auto pair = SmallSocketPair();
    EXPECT_TRUE(pair);
    ::close(pair->second);
    return std::make_unique<ForwardConn>(pair->first);
}

TEST(Forwards, AnIdIsClaimedOnceAndOnlyByTheMachineAsked) {
    boost::asio::io_context ioc;
    Forwards f;
    auto conn = someConn();
    // An id never registered with expect is refused, and the connection stays with its caller.
    EXPECT_EQ(f.claim("never-issued", "node-a", conn), Forwards::Claim::NoSession);
    ASSERT_TRUE(conn);

    // expect registers s1 for node-a and returns the waiter that take later uses.
    auto w = f.expect("s1", "node-a", ioc.get_executor());
    // Another machine's token: refused, and the wait goes on.
    EXPECT_EQ(f.claim("s1", "node-b", conn), Forwards::Claim::WrongNode);
    ASSERT_TRUE(conn) << "a refused connection stays with its caller";
    EXPECT_EQ(f.waiting(), 1u);

    const int fd = conn->fd();
    // Delivery moves ownership out of conn and drops the waiting entry, so a second claim of s1
    // finds no session.
    EXPECT_EQ(f.claim("s1", "node-a", conn), Forwards::Claim::Delivered);
    EXPECT_FALSE(conn);
    EXPECT_EQ(f.waiting(), 0u);
    auto again = someConn();
    EXPECT_EQ(f.claim("s1", "node-a", again), Forwards::Claim::NoSession);

    // The same descriptor shows take returns the very connection that claim delivered.
    auto got = f.take("s1", *w);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->fd(), fd);
    ioc.run();  // the wake-up posted by claim
}

TEST(Forwards, AWaiterThatGaveUpLeavesNothingBehind) {
    boost::asio::io_context ioc;
    Forwards f;
    auto w = f.expect("s2", "node-a", ioc.get_executor());
    // take with nothing delivered returns empty and also removes the entry.
    EXPECT_FALSE(f.take("s2", *w));
    EXPECT_EQ(f.waiting(), 0u);
    auto late = someConn();
    EXPECT_EQ(f.claim("s2", "node-a", late), Forwards::Claim::NoSession);
    EXPECT_TRUE(late) << "the late connection is the caller's to refuse";
}

TEST(ForwardConn, ClosingTwiceEndsTheStreamOnce) {
    auto pair = SmallSocketPair();
    ASSERT_TRUE(pair);
    {
        ForwardConn c(pair->first);
        // The second Close must do nothing; recv returning 0 means an orderly end of stream.
        c.Close();
        c.Close();
        char b;
        EXPECT_EQ(::recv(pair->second, &b, 1, 0), 0) << "the other end reads the end of the stream";
    }
    ::close(pair->second);
}

}  // namespace
}  // namespace orblat::terminal
