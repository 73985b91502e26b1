/*
 * Tests the GeoIP range table against small tables built byte by byte here, then gzipped, and
 * against the built-in table and country name map. TableBuilder writes the magic, then a 32-bit
 * count of IPv4 ranges (first, last, two-letter code), then a 32-bit count of IPv6 prefixes (upper
 * 64 bits, one length byte, code), all big-endian. The tests then check the answers: local
 * addresses, ranges, the most specific prefix, the bounded backward walk, damaged input, and first
 * lookups from several threads at once.
 */
#include "geoip/geoip.hpp"
#include "geoip/range_table.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using orblat::geoip::Table;

// Builds range tables in the on-disk format, independently of the generator.
struct TableBuilder {
    // The uncompressed table bytes; the constructor seeds them with the magic so each later
    // section is appended after it.
    std::string raw;

    explicit TableBuilder(std::string magic = "ORBGEO1\n") : raw(std::move(magic)) {}

    // Writes the most significant byte first, so 0x01020304 becomes the bytes 01 02 03 04.
    void u32(uint32_t v) {
        for (int i = 3; i >= 0; --i) raw.push_back(static_cast<char>(v >> (8 * i)));
    }
    void u64(uint64_t v) {
        for (int i = 7; i >= 0; --i) raw.push_back(static_cast<char>(v >> (8 * i)));
    }
    void code(const char* cc) { raw.append(cc, 2); }

    // Returns the address in host order, so u32 then writes it back in network order; a failed
    // parse is reported but still yields zero.
    static uint32_t ip4(const char* text) {
        in_addr a{};
        EXPECT_EQ(inet_pton(AF_INET, text, &a), 1) << text;
        return ntohl(a.s_addr);
    }
    // Keeps only the first eight bytes of the address, which is all the IPv6 section stores per
    // prefix.
    static uint64_t top64(const char* text) {
        unsigned char b[16];
        EXPECT_EQ(inet_pton(AF_INET6, text, b), 1) << text;
        uint64_t v = 0;
        for (int i = 0; i < 8; ++i) v = (v << 8) | b[i];
        return v;
    }

    // An inclusive range: both first and last are meant to match, as the FindsRangesAndPrefixes
    // cases check.
    struct R4 {
        const char* first;
        const char* last;
        const char* cc;
    };
    struct P6 {
        const char* prefix;
        int length;
        const char* cc;
    };

    TableBuilder& v4(const std::vector<R4>& rs) {
        u32(static_cast<uint32_t>(rs.size()));
        for (const auto& r : rs) {
            u32(ip4(r.first));
            u32(ip4(r.last));
            code(r.cc);
        }
        return *this;
    }
    // The prefix length goes out as a single byte, so only lengths 0 to 255 can be written.
    TableBuilder& v6(const std::vector<P6>& ps) {
        u32(static_cast<uint32_t>(ps.size()));
        for (const auto& p : ps) {
            u64(top64(p.prefix));
            raw.push_back(static_cast<char>(p.length));
            code(p.cc);
        }
        return *this;
    }
};

std::string gzip(const std::string& raw) {
    z_stream z{};
    // A window-bits value of 15 + 16 makes zlib emit a gzip header and trailer, not a raw zlib
    // stream.
    EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // The single Z_FINISH call below must finish in one pass, so the buffer is sized from
    // deflateBound with some slack.
    std::string out(deflateBound(&z, raw.size()) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
    z.avail_in = static_cast<uInt>(raw.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    // total_out is the number of bytes actually written, so the unused tail of the buffer is
    // dropped.
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

const std::vector<TableBuilder::R4> kRanges4 = {
    {"1.0.0.0", "1.0.0.255", "US"},
    {"1.0.1.0", "1.0.1.255", "DE"},
    // gap 1.0.2.0 - 1.9.255.255
    {"2.0.0.0", "2.0.0.10", "QQ"},  // a code without a name
    {"255.255.255.0", "255.255.255.255", "XK"},
};

const std::vector<TableBuilder::P6> kPrefixes6 = {
    {"2001:db8::", 32, "FR"},
    {"2001:db8:1::", 48, "IT"},       // nested in the /32
    {"2001:db8:1:2::", 64, "JP"},     // nested in both
    {"2a00::", 16, "GB"},
};

// The standard table used by most tests: all of kRanges4, then all of kPrefixes6.
std::string fixture() { return gzip(TableBuilder().v4(kRanges4).v6(kPrefixes6).raw); }

TEST(GeoipTable, AnswersLocalAndBadInputWithoutTheTable) {
    // A table that does not even decompress: local answers do not need it.
    const std::string junk = "not gzip at all";
    // Local and malformed addresses are answered before the table is consulted, so the broken
    // table has no effect on these cases.
    Table t(junk);
    for (const char* a : {"127.0.0.1", "::1", "10.1.2.3", "172.31.0.1", "192.168.1.1", "fd12::1",
                          "169.254.3.4", "fe80::1", "0.0.0.0", "::", "  10.0.0.1\t", "::ffff:192.168.0.1",
                          "127.255.255.254", "fc00::"}) {
        // Surrounding whitespace is trimmed and IPv4-mapped IPv6 addresses count as local when
        // their IPv4 part is.
        EXPECT_EQ(t.Lookup(a), "LAN") << a;
    }
    // A prefix in CIDR form, a host name or a wrong octet count is rejected as an empty answer,
    // not as LAN.
    for (const char* a : {"", "  ", "example.com", "1.2.3", "1.2.3.4.5", "256.1.1.1", "::g", "1.2.3.4/24"}) {
        EXPECT_EQ(t.Lookup(a), "") << a;
    }
    // Not local, and the broken table knows nothing.
    for (const char* a : {"172.32.0.1", "172.15.255.255", "169.253.0.1", "8.8.8.8", "fec0::1", "2001:db8::1"}) {
        EXPECT_EQ(t.Lookup(a), "") << a;
    }
}

TEST(GeoipTable, FindsRangesAndPrefixes) {
    const auto gz = fixture();
    Table t(gz);
    struct Case {
        const char* addr;
        const char* want;
    };
    // Codes with a name are turned into the name, while "QQ" has none and comes back as the code
    // itself.
    const Case cases[] = {
        {"1.0.0.0", "United States"},  // first address of a range
        {"1.0.0.255", "United States"},  // last address of a range
        {"1.0.1.7", "Germany"},
        {" 1.0.1.255 ", "Germany"},
        {"1.0.2.0", ""},  // just past a range, in a gap
        {"1.5.0.0", ""},
        {"0.255.255.255", ""},  // before the first range
        {"2.0.0.10", "QQ"},
        {"2.0.0.11", ""},
        {"255.255.255.255", "Kosovo"},
        {"::ffff:1.0.0.9", "United States"},  // IPv4-mapped
        {"::ffff:1.0.2.0", ""},
        {"2001:db8::1", "France"},
        {"2001:db8:ffff:ffff::1", "France"},
        {"2001:db8:1::5", "Italy"},  // most specific prefix wins
        {"2001:db8:1:3::", "Italy"},
        {"2001:db8:1:2:ffff:ffff:ffff:ffff", "Japan"},
        {"2001:db8:2::", "France"},
        {"2001:db9::", ""},
        {"2001:db7:ffff::", ""},
        {"2a00:1450::1", "United Kingdom"},
        {"2a01::1", ""},
        {"::2", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(t.Lookup(c.addr), c.want) << c.addr;
    // The counts equal the fixture sizes, so every entry was read.
    EXPECT_EQ(t.V4Count(), kRanges4.size());
    EXPECT_EQ(t.V6Count(), kPrefixes6.size());
}

// With n /64s after the /16, an address past the last /64 is found through the /16 only if the
// walk reaches back n + 1 entries: 63 entries for n = 62 succeed, 64 for n = 63 fail.
TEST(GeoipTable, BackwardWalkStopsAfter63Entries) {
    // A /16 followed by n /64s inside it: an address after all of them is
    // found through the /16 only while the walk reaches it.
    for (int n : {62, 63}) {
        TableBuilder b;
        // An empty IPv4 section, just a zero count, so the IPv6 section follows it at once.
        b.v4({});
        b.u32(static_cast<uint32_t>(n + 1));
        b.u64(0x2a05000000000000ULL);
        b.raw.push_back(16);
        b.code("NL");
        for (int i = 0; i < n; ++i) {
            // Consecutive upper-64-bit values inside 2a05:1::, so the prefixes are sorted and all
            // sit below 2a05:ffff::.
            b.u64(0x2a05000100000000ULL + static_cast<uint64_t>(i));
            b.raw.push_back(64);
            b.code("BE");
        }
        const auto gz = gzip(b.raw);
        Table t(gz);
        // Addresses that fall on a /64 or below the /64s still find the /16 whatever n is; only
        // the far address depends on the walk length.
        EXPECT_EQ(t.Lookup("2a05:1:0:3::1"), "Belgium");
        EXPECT_EQ(t.Lookup("2a05:ffff::1"), n == 62 ? "Netherlands" : "") << n;
        EXPECT_EQ(t.Lookup("2a05::1"), "Netherlands");
    }
}

TEST(GeoipTable, DamagedTablesGiveEmptyAnswers) {
    // Both raw tables, uncompressed, so cases can cut bytes off them before gzipping.
    const auto full = TableBuilder().v4(kRanges4).v6(kPrefixes6).raw;
    const auto v4only = TableBuilder().v4(kRanges4).raw;

    struct Case {
        const char* name;
        std::string gz;
        bool v4_found;
        bool v6_found;
    };
    std::vector<Case> cases;
    cases.push_back({"intact", gzip(full), true, true});
    cases.push_back({"no ipv6 section", gzip(v4only), true, false});
    // Two bytes are only half of the IPv6 count; the IPv4 section before it still loads.
    cases.push_back({"ipv6 count cut short", gzip(v4only + std::string("\0\0", 2)), true, false});
    // Removing the final byte cuts the last IPv6 code; the whole IPv6 section is then dropped, not
    // just that entry.
    cases.push_back({"ipv6 entries cut short", gzip(full.substr(0, full.size() - 1)), true, false});
    cases.push_back({"wrong magic", gzip(TableBuilder("ORBGEO2\n").v4(kRanges4).v6(kPrefixes6).raw), false, false});
    // A short IPv4 section loses the IPv6 section with it, because the IPv6 section starts after
    // the IPv4 one.
    cases.push_back({"ipv4 entries cut short", gzip(v4only.substr(0, v4only.size() - 1)), false, false});
    cases.push_back({"header only", gzip("ORBGEO1\n"), false, false});
    cases.push_back({"empty data", gzip(""), false, false});
    {
        // Claims far more ranges than the data holds.
        TableBuilder b;
        // A count of 0xffffffff with no entries after it must yield an empty table.
        b.u32(0xffffffffu);
        cases.push_back({"huge ipv4 count", gzip(b.raw), false, false});
    }
    {
        auto gz = gzip(full);
        // substr copies, so this case keeps the intact stream before the byte below is changed.
        cases.push_back({"gzip cut short", gz.substr(0, gz.size() / 2), false, false});
        // The gzip trailer ends with a 4-byte CRC-32 and a 4-byte length, so six bytes from the
        // end falls inside the CRC.
        gz[gz.size() - 6] ^= 0x55;  // the trailer's checksum
        cases.push_back({"gzip checksum wrong", gz, false, false});
    }
    cases.push_back({"not gzip", full, false, false});
    cases.push_back({"nothing", "", false, false});

    for (const auto& c : cases) {
        Table t(c.gz);
        EXPECT_EQ(t.Lookup("1.0.1.1"), c.v4_found ? "Germany" : "") << c.name;
        EXPECT_EQ(t.Lookup("::ffff:1.0.0.1"), c.v4_found ? "United States" : "") << c.name;
        EXPECT_EQ(t.Lookup("2001:db8:1::1"), c.v6_found ? "Italy" : "") << c.name;
        // Local answers hold for every table, however damaged.
        EXPECT_EQ(t.Lookup("10.0.0.1"), "LAN") << c.name;
    }
}

TEST(GeoipTable, ConcurrentFirstLookupsLoadOnce) {
    const auto gz = fixture();
    Table t(gz);
    std::vector<std::thread> threads;
    std::vector<std::string> got(8);
    for (size_t i = 0; i < got.size(); ++i) {
        // Several threads make their first lookup at the same moment, half IPv4 and half IPv6, so
        // both sections are read under contention; each thread writes only its own slot in got.
        threads.emplace_back([&, i] { got[i] = t.Lookup(i % 2 ? "1.0.1.1" : "2001:db8:1::1"); });
    }
    for (auto& th : threads) th.join();
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], i % 2 ? "Germany" : "Italy");
}

TEST(GeoipBuiltin, AnswersWellKnownAddresses) {
    using orblat::geoip::Lookup;
    EXPECT_EQ(Lookup("8.8.8.8"), "United States");
    EXPECT_EQ(Lookup("77.88.8.8"), "Russia");
    EXPECT_EQ(Lookup("193.0.14.129"), "Netherlands");
    EXPECT_EQ(Lookup("::ffff:8.8.8.8"), "United States");
    EXPECT_EQ(Lookup("2001:4860:4860::8888"), "United States");
    EXPECT_EQ(Lookup("2a02:6b8::1"), "Russia");
    EXPECT_EQ(Lookup("127.0.0.1"), "LAN");
    EXPECT_EQ(Lookup("192.168.1.1"), "LAN");
    EXPECT_EQ(Lookup("fe80::1"), "LAN");
    EXPECT_EQ(Lookup("nonsense"), "");

    // BuiltinRangeTable feeds the same Table class, so the counts show the built-in data is parsed
    // in full.
    Table t(orblat::geoip::BuiltinRangeTable());
    EXPECT_GT(t.V4Count(), 100000u);
    EXPECT_GT(t.V6Count(), 50000u);
}

TEST(GeoipNames, CoverIsoCodesAndKosovo) {
    const auto& names = orblat::geoip::CountryNames();
    // 250 entries in all; the loop then checks that every code is two upper-case letters and every
    // name is non-empty.
    EXPECT_EQ(names.size(), 250u);
    EXPECT_EQ(names.at("AD"), "Andorra");
    EXPECT_EQ(names.at("XK"), "Kosovo");
    EXPECT_EQ(names.at("GB"), "United Kingdom");
    EXPECT_EQ(names.at("ZW"), "Zimbabwe");
    for (const auto& [code, name] : names) {
        EXPECT_TRUE(code.size() == 2 && code[0] >= 'A' && code[0] <= 'Z' && code[1] >= 'A' && code[1] <= 'Z') << code;
        EXPECT_FALSE(name.empty()) << code;
    }
}

}  // namespace
