/*
 * Table-driven tests for the pure helpers the store relies on: parsing and normalising IPv4 CIDR
 * subnets, broadcast and overlap checks, MAC parsing, formatting and derivation from a node ID,
 * and the cleaning and checking of node names, notes, tags and colours. Each table pairs an input
 * with its expected value or exact error text, so message wording is part of what is checked.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/mac.hpp"
#include "store/names.hpp"
#include "store/subnet.hpp"

using namespace orblat;
using namespace orblat::store;

namespace {
// Expected messages carry the store: prefix; notCIDR wraps an input that is already quoted, so the
// tables spell out each escape.
const std::string kRange = "store: the segment subnet must be between /8 and /30";
const std::string kIPv4 = "store: the segment subnet must be IPv4";
std::string notCIDR(const std::string& quoted) {
    return "store: " + quoted + " is not a subnet in CIDR form, such as 10.77.0.0/16";
}
}  // namespace

TEST(Subnet, ParsePrefix) {
    struct Case {
        std::string in, want, err;
    };
    const std::vector<Case> cases = {
        {"10.77.5.9/16", "10.77.0.0/16", ""},
        {" 10.1.0.0/24 \t", "10.1.0.0/24", ""},
        {"10.0.0.0/8", "10.0.0.0/8", ""},
        {"192.168.7.255/30", "192.168.7.252/30", ""},
        {"10.0.0.0/31", "", kRange},
        {"10.0.0.0/32", "", kRange},
        {"10.0.0.0/7", "", kRange},
        {"10.0.0.0/0", "", kRange},
        {"fd00::/64", "", kIPv4},
        {"::ffff:10.0.0.0/104", "", kIPv4},
        {"10.77.0.0", "", notCIDR("\"10.77.0.0\"")},
        {"", "", notCIDR("\"\"")},
        {" bad\"/8", "", notCIDR("\" bad\\\"/8\"")},  // quoted as given, before trimming
        {"10.0.0.0/33", "", notCIDR("\"10.0.0.0/33\"")},
        {"10.0.0.0/08", "", notCIDR("\"10.0.0.0/08\"")},
        {"10.0.0.0/+8", "", notCIDR("\"10.0.0.0/+8\"")},
        {"10.0.0.0/", "", notCIDR("\"10.0.0.0/\"")},
        {"010.0.0.0/8", "", notCIDR("\"010.0.0.0/8\"")},
        {"10.0.0/8", "", notCIDR("\"10.0.0/8\"")},
        {"256.0.0.0/8", "", notCIDR("\"256.0.0.0/8\"")},
        {"10.0.0.0.0/8", "", notCIDR("\"10.0.0.0.0/8\"")},
        {"fd00::/129", "", notCIDR("\"fd00::/129\"")},
        {"fe80::1%eth0/64", "", notCIDR("\"fe80::1%eth0/64\"")},
        {"10.0.0.0/16/16", "", notCIDR("\"10.0.0.0/16/16\"")},
        {"10.0.0.0\n/16", "", notCIDR("\"10.0.0.0\\n/16\"")},
    };
    for (const auto& c : cases) {
        auto p = parsePrefix(c.in);
        if (c.err.empty()) {
            ASSERT_TRUE(p) << c.in << ": " << p.error().text();
            EXPECT_EQ(p->text(), c.want) << c.in;
        } else {
            ASSERT_FALSE(p) << c.in;
            EXPECT_EQ(p.error().text(), c.err) << c.in;
        }
    }
}

TEST(Subnet, BroadcastAndOverlap) {
    auto p = parsePrefix("10.77.0.0/16");
    ASSERT_TRUE(p);
    EXPECT_TRUE(isBroadcast(*p, *parseIPv4("10.77.255.255")));
    EXPECT_FALSE(isBroadcast(*p, *parseIPv4("10.77.255.254")));
    auto p30 = parsePrefix("10.0.0.4/30");
    EXPECT_TRUE(isBroadcast(*p30, *parseIPv4("10.0.0.7")));

    struct Case {
        std::string a, b;
        bool want;
    };
    const std::vector<Case> cases = {
        {"10.0.0.0/8", "10.77.0.0/16", true},     // the larger holds the smaller
        {"10.77.1.0/24", "10.77.0.0/16", true},   // and the other way round
        {"10.77.0.0/16", "10.78.0.0/16", false},  // neighbours
        {"10.77.0.0/16", "10.77.0.0/16", true},
        {"172.16.0.0/12", "172.31.0.0/16", true},
        {"172.16.0.0/12", "172.32.0.0/16", false},
    };
    for (const auto& c : cases) {
        // Each pair is tried both ways, so overlaps must be symmetric.
        EXPECT_EQ(overlaps(*parsePrefix(c.a), *parsePrefix(c.b)), c.want) << c.a << " " << c.b;
        EXPECT_EQ(overlaps(*parsePrefix(c.b), *parsePrefix(c.a)), c.want) << c.b << " " << c.a;
    }
}

TEST(Mac, Notations) {
    struct Case {
        std::string in;
        bool ok;
    };
    // Colon, dash and three dotted groups of four hex digits are accepted in either case; every
    // valid input here is one address, so formatMAC must give its lowercase colon form. Eight-byte
    // forms, mixed or trailing separators, single-digit groups, bare hex and non-hex digits are
    // refused.
    const std::vector<Case> cases = {
        {"02:e1:aa:bb:cc:0d", true},
        {"02:E1:AA:BB:CC:0D", true},
        {"02-e1-aa-bb-cc-0d", true},
        {"02e1.aabb.cc0d", true},
        {"02:e1:aa:bb:cc", false},
        {"02:e1:aa:bb:cc:0d:ee:ff", false},  // EUI-64
        {"02-e1-aa-bb-cc-0d-ee-ff", false},
        {"02e1.aabb.cc0d.eeff", false},
        {"02:e1-aa:bb:cc:0d", false},  // mixed separators
        {"2:e1:aa:bb:cc:0d:", false},
        {"02:e1:aa:bb:cc:0g", false},
        {"02e1aabbcc0d", false},
        {"02e1.aabb-cc0d", false},
        {"", false},
    };
    for (const auto& c : cases) {
        auto m = parseMAC(c.in);
        EXPECT_EQ(m.has_value(), c.ok) << c.in;
        if (m) {
            EXPECT_EQ(formatMAC(*m), "02:e1:aa:bb:cc:0d") << c.in;
        }
    }
}

TEST(Mac, DerivedFromTheNodeID) {
    // The mapping is fixed: this ID always gives this MAC, and changing the last digit of the ID
    // changes the result.
    EXPECT_EQ(macForNode("0123456789abcdef"), "02:e1:5c:e2:07:33");
    EXPECT_NE(macForNode("0123456789abcdee"), macForNode("0123456789abcdef"));
    const auto m = parseMAC(macForNode("fedcba9876543210"));
    ASSERT_TRUE(m);
    // Bit 0 of the first octet clear means unicast; bit 1 set means locally administered.
    EXPECT_EQ((*m)[0] & 1, 0);  // unicast
    EXPECT_EQ((*m)[0] & 2, 2);  // locally administered
}

TEST(Names, SanitizeName) {
    // Characters outside Latin letters, digits, hyphen, underscore and dot are dropped, so pc-Ж-2
    // keeps both hyphens; blanks are trimmed, an empty result becomes node, and the rest is cut to
    // 63.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"My PC #1", "MyPC1"},
        {"  web-01.lan_x  ", "web-01.lan_x"},
        {"#!@ $%", "node"},
        {"", "node"},
        {"Компьютер", "node"},
        {"pc-Ж-2", "pc--2"},
        {std::string(70, 'a'), std::string(63, 'a')},
        {"a\x80\xff" "b", "ab"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(sanitizeName(in), want) << in;
}

TEST(Names, CheckNodeName) {
    // These messages carry no store: prefix; the first bad character is quoted with escapes, so a
    // quote shows as backslash-quote and a tab as backslash-t.
    const std::string bad = "the name may hold only Latin letters, digits, hyphen, underscore and dot — ";
    // Blanks around a name are ignored, and a name of only blanks, including the ideographic space
    // U+3000, counts as empty.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {std::string(63, 'a'), ""},
        {"  web-1  ", ""},
        {std::string(64, 'a'), "the name is too long: 63 characters at most"},
        {"", "the computer needs a name"},
        {" \t\u3000", "the computer needs a name"},
        {"my pc", bad + "\" \" cannot be used"},
        {"pcЖ", bad + "\"Ж\" cannot be used"},
        {"a\"b", bad + "\"\\\"\" cannot be used"},
        {"a\tb", bad + "\"\\t\" cannot be used"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(CheckNodeName(in).text(), want) << in;
    // Characters, not bytes: 63 Cyrillic letters are not too long.
    std::string cyr63, cyr64;
    for (int i = 0; i < 63; ++i) cyr63 += "Ж";
    cyr64 = cyr63 + "Ж";
    // cyr63 passes the length check at 126 bytes and then fails on Ж, while cyr64 reports its
    // length instead of the bad character, so length is checked first.
    EXPECT_EQ(CheckNodeName(cyr63).text(), bad + "\"Ж\" cannot be used");
    EXPECT_EQ(CheckNodeName(cyr64).text(), "the name is too long: 63 characters at most");
}

TEST(Names, NotesAndTags) {
    // Line breaks, tabs, C0 controls, DEL, C1 controls and no-break spaces turn into single
    // spaces; ends are trimmed and at most 120 characters kept.
    EXPECT_EQ(sanitizeNote("first line\nsecond\tline"), "first line second line");
    // Runs collapse: the controls, spaces and U+00A0 between a, b and c each become one space.
    EXPECT_EQ(sanitizeNote("  a \x01\x7f b  \u00a0 c "), "a b c");
    EXPECT_EQ(sanitizeNote("x\u0085y"), "x y");  // C1 control
    EXPECT_EQ(sanitizeNote(std::string(200, 'n')), std::string(120, 'n'));
    // Cut in characters, then trailing blanks go.
    EXPECT_EQ(sanitizeNote(std::string(119, 'n') + " tail"), std::string(119, 'n'));
    std::string cyr;
    for (int i = 0; i < 130; ++i) cyr += "ж";
    std::string cyr120;
    for (int i = 0; i < 120; ++i) cyr120 += "ж";
    // 130 two-byte letters keep 120 letters, not 120 bytes.
    EXPECT_EQ(sanitizeNote(cyr), cyr120);
    EXPECT_EQ(sanitizeNote("bad\xff" "byte"), "bad\uFFFDbyte");  // stays valid UTF-8

    // Tags collapse blank runs the same way but are cut to 24: 23 t's plus " xyz" cut to 24 ends
    // in a space and is trimmed to 23.
    EXPECT_EQ(sanitizeTag("one   two \t three"), "one two three");
    EXPECT_EQ(sanitizeTag(std::string(30, 't')), std::string(24, 't'));
    EXPECT_EQ(sanitizeTag(std::string(23, 't') + " xyz"), std::string(23, 't'));
    EXPECT_EQ(sanitizeTag("\n"), "");
}

TEST(Names, Colours) {
    struct Case {
        std::string in;
        std::optional<std::string> want;
    };
    // Valid colours come back as lowercase #rrggbb; empty or blank input gives an empty string
    // rather than nullopt, while short, long, unprefixed or non-hex values give nullopt.
    const std::vector<Case> cases = {
        {"#A0B1C2", "#a0b1c2"}, {" #a0b1c2 ", "#a0b1c2"}, {"", ""},        {"  ", ""},
        {"red", std::nullopt},  {"#abc", std::nullopt},   {"#a0b1c2f", std::nullopt},
        {"a0b1c2", std::nullopt}, {"#g0b1c2", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(normalizeColor(c.in), c.want) << c.in;
}
