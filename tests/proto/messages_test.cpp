/*
 * Checks the JSON form of each protocol message by comparing Encode's output with exact expected
 * text, then decoding that text and encoding it again. roundTrip runs a value through Encode and
 * Decode, so every case also shows that decoding keeps everything encoding writes. The cases pin
 * down which keys are left out when empty, key order, escaping, 64-bit integers and float range
 * limits. They also cover case-insensitive key matching, skipping of unknown keys, and rejection
 * of wrong types, non-objects and trailing text.
 */
#include "proto/messages.hpp"

#include <gtest/gtest.h>

namespace proto = orblat::proto;

namespace {

// Encodes and decodes `v`; a decode failure is reported with the decoder's error text rather than
// aborting the test.
template <class T>
T roundTrip(const T& v) {
    auto back = proto::Decode<T>(proto::Encode(v));
    EXPECT_TRUE(back) << back.error().text();
    // On failure a default-built T comes back, so the caller's later comparisons fail visibly
    // instead of dereferencing an empty result.
    return back ? *back : T{};
}

}  // namespace

// The comparison is on exact text, so key order matters as well as presence: "segment" is written
// for every Control even when all its fields are empty, while reason, mac, session, port, sys and
// peers appear only once set.
TEST(Proto, ControlOmitsEmptyKeysButKeepsSegment) {
    struct Case {
        proto::Control in;
        std::string want;
    };
    proto::Control pong;
    pong.T = "pong";
    proto::Control hello;
    hello.T = "hello";
    hello.Segment = {"0123456789abcdef", "office", "10.77.0.0/16", 0};
    hello.MAC = "02:00:00:00:00:01";
    hello.Address = "10.77.0.2";
    hello.MTU = 1400;
    proto::Control bye;
    bye.T = "bye";
    bye.Reason = "replaced by a newer connection";
    proto::Control forward;
    forward.T = "forward";
    forward.Session = "abc";
    forward.Port = 22;
    proto::Control sysinfo;
    sysinfo.T = "sysinfo";
    // A default SysInfo, present but with no fields set, as opposed to Sys holding no value at
    // all.
    sysinfo.Sys = proto::SysInfo{};
    proto::Control peers;
    peers.T = "peers";
    peers.Peers = {{"n1", "alpha", "10.77.0.3", "02:00:00:00:00:03", true}, {"n2", "beta", "", "", false}};

    const Case cases[] = {
        {pong, R"({"t":"pong","segment":{"id":"","name":"","cidr":"","prefix":0}})"},
        {hello, R"({"t":"hello","segment":{"id":"0123456789abcdef","name":"office","cidr":"10.77.0.0/16","prefix":0},)"
                R"("mac":"02:00:00:00:00:01","address":"10.77.0.2","mtu":1400})"},
        {bye,
         R"({"t":"bye","reason":"replaced by a newer connection","segment":{"id":"","name":"","cidr":"","prefix":0}})"},
        {forward, R"({"t":"forward","segment":{"id":"","name":"","cidr":"","prefix":0},"session":"abc","port":22})"},
        // a present but empty report is still written: only "no report" is left out
        {sysinfo, R"({"t":"sysinfo","segment":{"id":"","name":"","cidr":"","prefix":0},"sys":{}})"},
        {peers,
         R"({"t":"peers","peers":[{"nodeId":"n1","name":"alpha","address":"10.77.0.3","mac":"02:00:00:00:00:03","online":true},)"
         R"({"nodeId":"n2","name":"beta","address":"","mac":"","online":false}],"segment":{"id":"","name":"","cidr":"","prefix":0}})"},
    };
    // The second comparison encodes the decoded value, so a key that decoding drops or misreads
    // shows up as a text difference.
    for (const auto& c : cases) {
        EXPECT_EQ(proto::Encode(c.in), c.want);
        auto back = roundTrip(c.in);
        EXPECT_EQ(proto::Encode(back), c.want);
    }
}

// NodeConfig writes "protocol" and "segment" in every state; "pollSeconds" appears only when
// nonzero, as in the pending and blocked cases.
TEST(Proto, NodeConfigPendingAndApproved) {
    proto::NodeConfig pending;
    pending.State = "pending";
    pending.NodeID = "aaaaaaaaaaaaaaaa";
    pending.Name = "pc";
    pending.PollSeconds = 5;
    EXPECT_EQ(proto::Encode(pending), R"({"protocol":1,"state":"pending","nodeId":"aaaaaaaaaaaaaaaa","name":"pc",)"
                                      R"("segment":{"id":"","name":"","cidr":"","prefix":0},"pollSeconds":5})");

    // approved and alone: no "peers" key at all
    proto::NodeConfig alone;
    alone.State = "approved";
    alone.NodeID = "n";
    alone.Name = "pc";
    alone.Segment = {"s", "office", "10.77.0.0/16", 16};
    alone.Address = "10.77.0.2";
    alone.MAC = "02:aa:bb:cc:dd:ee";
    alone.MTU = 1400;
    EXPECT_EQ(proto::Encode(alone), R"({"protocol":1,"state":"approved","nodeId":"n","name":"pc",)"
                                    R"("segment":{"id":"s","name":"office","cidr":"10.77.0.0/16","prefix":16},)"
                                    R"("address":"10.77.0.2","mac":"02:aa:bb:cc:dd:ee","mtu":1400})");

    proto::NodeConfig blocked;
    blocked.State = "blocked";
    blocked.Reason = "stolen <laptop>";
    blocked.PollSeconds = 5;
    EXPECT_EQ(proto::Encode(blocked), R"({"protocol":1,"state":"blocked","reason":"stolen \u003claptop\u003e",)"
                                      R"("segment":{"id":"","name":"","cidr":"","prefix":0},"pollSeconds":5})");

    // Peers are added only after the encoding check above, so the round trip here covers the peer
    // list, its Online flag and the segment prefix of 16.
    alone.Peers = {{"p", "peer", "10.77.0.3", "02:00:00:00:00:03", true}};
    auto back = roundTrip(alone);
    ASSERT_EQ(back.Peers.size(), 1u);
    EXPECT_EQ(back.Peers[0].Name, "peer");
    EXPECT_TRUE(back.Peers[0].Online);
    EXPECT_EQ(back.Segment.Prefix, 16);
    EXPECT_EQ(proto::Encode(back), proto::Encode(alone));
}

// EnrollRequest writes "protocol" even at 0, while hwidLegacy, segment and previous are written
// only once set.
TEST(Proto, EnrollAndAdapterAndUpdate) {
    proto::EnrollRequest req;
    req.Invite = "ORB-AAAA-BBBB-CCCC";
    req.Name = "pc";
    req.Platform = "linux";
    req.Version = "1.2.3";
    req.HWID = "h";
    EXPECT_EQ(
        proto::Encode(req),
        R"({"protocol":0,"invite":"ORB-AAAA-BBBB-CCCC","name":"pc","platform":"linux","version":"1.2.3","hwid":"h"})");
    req.Protocol = 1;
    req.HWIDLegacy = "old";
    req.Segment = "s";
    req.Previous = "p";
    EXPECT_EQ(
        proto::Encode(req),
        R"({"protocol":1,"invite":"ORB-AAAA-BBBB-CCCC","name":"pc","platform":"linux","version":"1.2.3","hwid":"h",)"
        R"("hwidLegacy":"old","segment":"s","previous":"p"})");
    auto back = roundTrip(req);
    EXPECT_EQ(back.HWIDLegacy, "old");
    EXPECT_EQ(back.Previous, "p");

    // an absent "protocol" reads as 0
    auto noproto = proto::Decode<proto::EnrollRequest>(R"({"invite":"x"})");
    ASSERT_TRUE(noproto);
    EXPECT_EQ(noproto->Protocol, 0);

    // Aggregate order is nodeId, nodeToken, segmentId, segment, state, matching the key order of
    // the expected text.
    proto::EnrollResponse res{"n", "tok", "s", "office", "approved"};
    EXPECT_EQ(proto::Encode(res),
              R"({"nodeId":"n","nodeToken":"tok","segmentId":"s","segment":"office","state":"approved"})");
    EXPECT_EQ(roundTrip(res).NodeToken, "tok");

    // With only the MAC set, mtu and version are left out entirely.
    proto::AdapterReport rep;
    rep.MAC = "02:00:00:00:00:09";
    EXPECT_EQ(proto::Encode(rep), R"({"mac":"02:00:00:00:00:09"})");
    rep.MTU = 1380;
    rep.Version = "2.0";
    EXPECT_EQ(proto::Encode(rep), R"({"mac":"02:00:00:00:00:09","mtu":1380,"version":"2.0"})");

    // UpdateInfo is the opposite case: every key is written even at its default value.
    EXPECT_EQ(proto::Encode(proto::UpdateInfo{}), R"({"version":"","url":"","size":0,"available":false})");
    // A size of 1234567890123 does not fit in 32 bits, so the round trip checks that the full
    // 64-bit value survives.
    proto::UpdateInfo up{"1.4.0", "https://h/download/x.msi", 1234567890123, true};
    EXPECT_EQ(proto::Encode(roundTrip(up)), proto::Encode(up));
}

TEST(Proto, SysInfoNumbers) {
    proto::SysInfo s;
    // Every SysInfo field is left out at its zero or empty value, so a fresh one encodes as an
    // empty object.
    EXPECT_EQ(proto::Encode(s), "{}");
    s.OSName = "Debian 12";
    // 18446744073709551615 is the largest 64-bit unsigned value, written as an exact integer with
    // no rounding through a double.
    s.MemTotal = 18446744073709551615ull;
    s.MemUsed = 1;
    // 0.1f must come out as 0.1, not as the float's longer decimal expansion.
    s.CPUPct = 0.1f;
    s.At = 1700000000123;
    EXPECT_EQ(proto::Encode(s),
              R"({"osName":"Debian 12","memTotal":18446744073709551615,"memUsed":1,"cpuPct":0.1,"at":1700000000123})");
    EXPECT_EQ(roundTrip(s), s);
    // A whole-number float is written without a decimal point, as "12".
    s.CPUPct = 12;
    EXPECT_EQ(proto::Encode(s).find("\"cpuPct\":12,") != std::string::npos, true);

    // The unsigned field refuses a negative number and a number given as a string.
    EXPECT_FALSE(proto::Decode<proto::SysInfo>(R"({"memTotal":-1})"));
    EXPECT_FALSE(proto::Decode<proto::SysInfo>(R"({"memTotal":"1"})"));

    // a number past the float's range is refused, not converted
    for (const char* text : {R"({"cpuPct":1e300})", R"({"cpuPct":-1e300})", R"({"cpuPct":3.5e38})"}) {
        EXPECT_FALSE(proto::Decode<proto::SysInfo>(text)) << text;
    }
    // The range check also applies inside a nested "sys", and it fails the decode of the whole
    // Control.
    EXPECT_FALSE(proto::Decode<proto::Control>(R"({"t":"sysinfo","sys":{"cpuPct":1e300}})"));
    // 3.4e38 lies just under the largest finite float (about 3.40282e38), so it is accepted, while
    // 3.5e38 above is refused.
    auto edge = proto::Decode<proto::SysInfo>(R"({"cpuPct":3.4e38})");
    ASSERT_TRUE(edge);
    EXPECT_FLOAT_EQ(edge->CPUPct, 3.4e38f);
}

// Keys are matched without regard to case ("T", "SYS"); unknown keys, including nested objects and
// arrays, are skipped; a null "segment" is accepted.
TEST(Proto, ReadersIgnoreUnknownKeysAndMatchCase) {
    auto c = proto::Decode<proto::Control>(
        R"({"T":"sysinfo","extra":{"deep":[1,2]},"SYS":{"osName":"w","future":true,"cpuPct":55.5},"segment":null})");
    ASSERT_TRUE(c) << c.error().text();
    EXPECT_EQ(c->T, "sysinfo");
    ASSERT_TRUE(c->Sys);
    EXPECT_EQ(c->Sys->OSName, "w");
    EXPECT_FLOAT_EQ(c->Sys->CPUPct, 55.5f);

    auto nosys = proto::Decode<proto::Control>(R"({"t":"sysinfo"})");
    ASSERT_TRUE(nosys);
    // When the input has no "sys" key, Sys stays empty rather than becoming a default report.
    EXPECT_FALSE(nosys->Sys);

    // wrong types and non-objects are errors
    for (const char* bad : {R"({"t":5})", "[]", "\"ping\"", R"({"t":"x","peers":{}})", R"({"t":"x","sys":[]})",
                            R"({"t":"x","port":1.5})", "not json", R"({"t":"ping"} trailing)"}) {
        // The inputs cover a number where a string belongs, an array and a string at top level, an
        // object for the peer list, an array for sys, a fraction for an integer port, non-JSON
        // text, and text after a complete object.
        EXPECT_FALSE(proto::Decode<proto::Control>(bad)) << bad;
    }
}
