/*
 * Checks the key=value logger. Each line starts with time=, then level and msg, and values that
 * are empty or contain '=' or blanks are quoted. Records below the logger's level are dropped, and
 * ParseLevel maps names without regard to case, with Info for anything unknown.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "core/log.hpp"

namespace log = orblat::log;

namespace {
// Runs f against a logger that writes into a pipe and returns all it wrote. The logger is
// destroyed and the write end closed before reading, so read reaches end of file instead of
// waiting.
std::string capture(const std::function<void(const log::Logger&)>& f, log::Level level) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    {
        log::Logger l(level, fds[1]);
        f(l);
    }
    close(fds[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    return out;
}
}  // namespace

TEST(Log, LineShape) {
    auto out = capture([](const log::Logger& l) {
        l.info("ORB-Lattice server starting", {{"version", "1.0.0"}, {"n", 3}, {"empty", ""}, {"q", "a=b"}});
    }, log::Level::Info);
    ASSERT_EQ(out.substr(0, 5), "time=");
    EXPECT_NE(out.find(" level=INFO msg=\"ORB-Lattice server starting\" version=1.0.0 n=3 empty=\"\" q=\"a=b\"\n"),
              std::string::npos) << out;
}

TEST(Log, LevelsFilter) {
    auto out = capture([](const log::Logger& l) {
        l.debug("d");
        l.info("i");
        l.warn("w");
        l.error("e");
    }, log::Level::Warn);
    EXPECT_EQ(out.find("msg=d"), std::string::npos);
    EXPECT_EQ(out.find("msg=i"), std::string::npos);
    EXPECT_NE(out.find("level=WARN msg=w"), std::string::npos);
    EXPECT_NE(out.find("level=ERROR msg=e"), std::string::npos);
}

TEST(Log, ParseLevel) {
    EXPECT_EQ(log::ParseLevel("WARNING"), log::Level::Warn);
    EXPECT_EQ(log::ParseLevel("warn"), log::Level::Warn);
    EXPECT_EQ(log::ParseLevel("Debug"), log::Level::Debug);
    EXPECT_EQ(log::ParseLevel("error"), log::Level::Error);
    EXPECT_EQ(log::ParseLevel("verbose"), log::Level::Info);
    EXPECT_EQ(log::ParseLevel(""), log::Level::Info);
}
