/*
 * Checks Format's Go-style verbs (%d, %s, %q, %v, %%) and numbered arguments, and the markers it
 * writes into the output for mistakes instead of failing.
 */
#include <gtest/gtest.h>

#include "core/format.hpp"

using orblat::Format;

TEST(Format, VerbsAndNumberedArguments) {
    EXPECT_EQ(Format("%d connections in %d minutes", {12, 5}), "12 connections in 5 minutes");
    // %[n] counts arguments from 1, so %[2]d takes 5 and %[1]d takes 12.
    EXPECT_EQ(Format("%[2]d min, %[1]d times", {12, 5}), "5 min, 12 times");
    // After an index the next plain verb takes the following argument.
    EXPECT_EQ(Format("%[2]s %s %[1]s", {"a", "b", "c"}), "b c a");
    EXPECT_EQ(Format("at %s: %q, 100%%", {std::string("host"), "a\"b"}), "at host: \"a\\\"b\", 100%");
    EXPECT_EQ(Format("%v and %v", {"x", -7}), "x and -7");
    EXPECT_EQ(Format("%d", {int64_t{1} << 40}), "1099511627776");
    EXPECT_EQ(Format("Привет, %s!", {"мир"}), "Привет, мир!");
    EXPECT_EQ(Format("no verbs", {}), "no verbs");
}

TEST(Format, MistakesAreMarkedLikeGo) {
    struct Case {
        std::string format;
        std::initializer_list<orblat::FormatArg> args;
        std::string want;
    };
    // Each mistake becomes a %!verb(...) marker in place: a missing argument, a type the verb
    // rejects, an unknown verb, a bad index, a trailing % with no verb, or leftover arguments
    // listed once as EXTRA.
    const Case cases[] = {
        {"%d %d", {1}, "1 %!d(MISSING)"},
        {"%d", {"x"}, "%!d(string=x)"},
        {"%s", {5}, "%!s(int=5)"},
        {"%z", {5}, "%!z(int=5)"},
        {"%d", {1, "b", 3}, "1%!(EXTRA string=b, int=3)"},
        {"%[2]d", {1}, "%!d(BADINDEX)"},
        {"%[0]d", {1}, "%!d(BADINDEX)"},
        {"%[x]d", {1}, "%!d(BADINDEX)"},
        {"%[1", {1}, "%!(BADINDEX)"},
        {"end %", {}, "end %!(NOVERB)"},
        {"%[1]", {1}, "%!(NOVERB)"},
        {"%[1]d", {1, 2}, "1"},  // reordered formats report no extras
    };
    for (const auto& c : cases) EXPECT_EQ(Format(c.format, c.args), c.want) << c.format;
}
