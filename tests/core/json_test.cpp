/*
 * Checks the JSON helpers: Go-like escaping and number output in Encode, and two-blank nesting in
 * EncodeIndent. It also checks that ParseFirst reads one value and ignores what follows, and that
 * Read fills typed variables by a case-insensitive key.
 */
#include <gtest/gtest.h>

#include "core/json.hpp"

namespace json = orblat::json;
namespace bj = boost::json;

TEST(Json, EncodeEscapesHtmlAndControls) {
    bj::object o;
    o["b"] = "<a href=\"x\">&</a>";
    o["a"] = std::string("\x01\n\u2028", 5);
    EXPECT_EQ(json::Encode(o), R"({"b":"\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e","a":"\u0001\n\u2028"})");
    EXPECT_EQ(json::Encode(json::sorted(o)).substr(0, 5), R"({"a":)");
    EXPECT_EQ(json::Encode(bj::value("\xff")), "\"\\ufffd\"");
}

TEST(Json, EncodeNumbers) {
    EXPECT_EQ(json::Encode(bj::value(1.5)), "1.5");
    EXPECT_EQ(json::Encode(bj::value(2.0)), "2");
    EXPECT_EQ(json::Encode(bj::value(-42)), "-42");
    // Very small and very large values switch to exponent form without padded exponents, as in
    // 1e-7 and 1e+21. A whole double prints without a fraction, as 2.
    EXPECT_EQ(json::Encode(bj::value(1e-7)), "1e-7");
    EXPECT_EQ(json::Encode(bj::value(1e21)), "1e+21");
}

TEST(Json, EncodeIndentTwoBlanks) {
    bj::object inner;
    inner["x"] = bj::array{"a", "b"};
    inner["e"] = bj::array{};
    bj::object o;
    o["k"] = inner;
    o["z"] = bj::object{};
    EXPECT_EQ(json::EncodeIndent(o),
              "{\n  \"k\": {\n    \"x\": [\n      \"a\",\n      \"b\"\n    ],\n    \"e\": []\n  },\n  \"z\": {}\n}");
}

TEST(Json, ParseFirstIgnoresTrailingText) {
    auto v = json::ParseFirst(R"({"a":1} trailing garbage)");
    ASSERT_TRUE(v) << v.error().text();
    EXPECT_EQ(v->at("a").as_int64(), 1);
    EXPECT_FALSE(json::ParseFirst(""));
    EXPECT_FALSE(json::ParseFirst("{\"a\":"));
    EXPECT_FALSE(json::ParseFirst("nope"));
}

TEST(Json, ReadFieldsCaseInsensitiveAndTyped) {
    auto v = json::Parse(R"({"DataDir":"x","n":3,"f":1.5,"big":1e3,"s":["a","b"],"nul":null,"b":true})");
    ASSERT_TRUE(v);
    const auto& o = v->as_object();
    std::string s = "keep";
    // Read returns an empty Error on success. A null or absent key also succeeds and leaves the
    // variable unchanged, while a type mismatch fails.
    EXPECT_FALSE(json::Read(o, "dataDir", s));
    EXPECT_EQ(s, "x");
    int64_t n = 0;
    EXPECT_FALSE(json::Read(o, "N", n));
    EXPECT_EQ(n, 3);
    // 1.5 cannot become an integer, but 1e3 converts to 1000 because it is whole.
    EXPECT_TRUE(json::Read(o, "f", n));  // a fraction is no integer
    EXPECT_FALSE(json::Read(o, "big", n));
    EXPECT_EQ(n, 1000);
    std::string untouched = "same";
    EXPECT_FALSE(json::Read(o, "nul", untouched));
    EXPECT_FALSE(json::Read(o, "absent", untouched));
    EXPECT_EQ(untouched, "same");
    EXPECT_TRUE(json::Read(o, "n", untouched));  // number into text
    std::vector<std::string> list;
    EXPECT_FALSE(json::Read(o, "s", list));
    EXPECT_EQ(list, (std::vector<std::string>{"a", "b"}));
    bool b = false;
    EXPECT_FALSE(json::Read(o, "B", b));
    EXPECT_TRUE(b);
}
