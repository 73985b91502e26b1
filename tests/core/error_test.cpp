/*
 * Checks that wrapping keeps an error's identity and text, that quote escapes text the way Go
 * does, and that Result holds either a value or an error.
 */
#include <gtest/gtest.h>

#include "core/error.hpp"
#include "core/result.hpp"

using orblat::Error;

TEST(Error, WrapKeepsIdentityAndText) {
    static const Error kNotFound = Error::New("store: not found");
    const Error other = Error::New("store: not found");
    // Each wrap puts its text and a colon in front, and the last wrap ends up first, which gives
    // "handler: loading node: ...". The wrapped error still matches kNotFound but not another
    // error with the same text.
    const Error wrapped = kNotFound.wrap("loading node").wrap("handler");
    EXPECT_EQ(wrapped.text(), "handler: loading node: store: not found");
    EXPECT_TRUE(wrapped.is(kNotFound));
    EXPECT_FALSE(wrapped.is(other));  // same text, different error
    // A default Error is success and converts to false. Wrapping it stays success, and is()
    // between two successes is false.
    EXPECT_FALSE(Error{}.wrap("x"));  // wrapping success stays success
    EXPECT_FALSE(Error{}.is(Error{}));
}

TEST(Error, QuoteLikeGo) {
    struct Case { std::string in, want; };
    const Case cases[] = {
        {"plain", "\"plain\""},
        {"a \"b\"\\", "\"a \\\"b\\\"\\\\\""},
        {"tab\tnl\n", "\"tab\\tnl\\n\""},
        {std::string("\x01", 1), "\"\\x01\""},
        {"\xff", "\"\\xff\""},
        {"Привет", "\"Привет\""},
        {"\u200b", "\"\\u200b\""},
    };
    for (const auto& c : cases) EXPECT_EQ(orblat::quote(c.in), c.want) << c.in;
}

TEST(Result, HoldsValueOrError) {
    orblat::Result<int> ok = 5;
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, 5);
    orblat::Result<int> bad = Error::New("boom");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), "boom");
}
