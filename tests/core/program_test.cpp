// Running other programs: arguments reach them unchanged (no shell), both
// output streams come back, exit statuses are reported, and a program that
// outlasts its time is killed with everything it started.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>

#include "core/program.hpp"

namespace orblat {
namespace {

using namespace std::chrono_literals;

TEST(RunProgram, ArgumentsOutputAndStatus) {
    auto r = RunProgram({"sh", "-c", "printf '%s|' \"$@\"; echo oops >&2; exit 3", "sh", "a b", "$(reboot)", "", ";"},
                        10s);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->out, "a b|$(reboot)||;|");
    EXPECT_EQ(r->err, "oops\n");
    EXPECT_EQ(r->status, 3);

    // Standard input is empty, not the caller's.
    auto in = RunProgram({"cat"}, 10s);
    ASSERT_TRUE(in);
    EXPECT_EQ(in->out, "");
    EXPECT_EQ(in->status, 0);

    // Much output on both streams at once does not stall either.
    auto big = RunProgram({"sh", "-c", "head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2"}, 10s);
    ASSERT_TRUE(big);
    EXPECT_EQ(big->out.size(), 300000u);
    EXPECT_EQ(big->err.size(), 300000u);
}

TEST(RunProgram, FailuresToStartAndTimeouts) {
    auto missing = RunProgram({"/nonexistent/program"}, 10s);
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().text().find("running /nonexistent/program"), std::string::npos);
    EXPECT_FALSE(RunProgram({}, 10s));

    const auto started = std::chrono::steady_clock::now();
    auto killed = RunProgram({"sh", "-c", "echo ready >&2; sleep 3 & wait"}, 1s);
    ASSERT_FALSE(killed);
    EXPECT_NE(killed.error().text().find("did not end within 1 seconds"), std::string::npos) << killed.error().text();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);

    auto signalled = RunProgram({"sh", "-c", "kill -TERM $$"}, 10s);
    ASSERT_TRUE(signalled);
    EXPECT_EQ(signalled->status, 128 + SIGTERM);
}

}  // namespace
}  // namespace orblat
