// The relay's pure parts: WebSocket framing and upgrade rules, MAC parsing,
// message buffers and the send queue.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "relay/mac.hpp"
#include "relay/out_msg.hpp"
#include "relay/send_queue.hpp"
#include "relay/websocket.hpp"

using namespace orblat;
using namespace orblat::relay;

namespace {

// Each int is truncated to its low eight bits.
std::vector<uint8_t> bytes(std::initializer_list<int> v) {
    std::vector<uint8_t> out;
    for (int b : v) out.push_back(static_cast<uint8_t>(b));
    return out;
}

}  // namespace

TEST(WebSocketWire, ClientHeaders) {
    // Fields after want are checked only when want is Ok, and they default to a final frame.
    struct Case {
        const char* name;
        std::vector<uint8_t> in;
        ws::HeaderStatus want;
        uint8_t opcode = 0;
        uint64_t length = 0;
        size_t size = 0;
        bool fin = true;
    };
    const std::vector<Case> cases = {
        {"short binary", bytes({0x82, 0x85, 1, 2, 3, 4}), ws::HeaderStatus::Ok, ws::kBinary, 5, 6},
        {"text, not final", bytes({0x01, 0x80, 1, 2, 3, 4}), ws::HeaderStatus::Ok, ws::kText, 0, 6, false},
        {"16-bit length", bytes({0x82, 0xFE, 0x01, 0x00, 1, 2, 3, 4}), ws::HeaderStatus::Ok, ws::kBinary, 256, 8},
        {"64-bit length", bytes({0x82, 0xFF, 0, 0, 0, 0, 0, 0x20, 0, 0, 1, 2, 3, 4}), ws::HeaderStatus::Ok, ws::kBinary,
         2 << 20, 14},
        {"ping", bytes({0x89, 0x80, 1, 2, 3, 4}), ws::HeaderStatus::Ok, ws::kPing, 0, 6},
        {"one byte", bytes({0x82}), ws::HeaderStatus::NeedMore},
        {"no mask yet", bytes({0x82, 0x85, 1, 2}), ws::HeaderStatus::NeedMore},
        {"16-bit length cut", bytes({0x82, 0xFE, 0x01}), ws::HeaderStatus::NeedMore},
        {"unmasked", bytes({0x82, 0x05}), ws::HeaderStatus::Bad},
        {"reserved bit", bytes({0xC2, 0x80, 1, 2, 3, 4}), ws::HeaderStatus::Bad},
        {"unknown opcode", bytes({0x83, 0x80, 1, 2, 3, 4}), ws::HeaderStatus::Bad},
        {"fragmented ping", bytes({0x09, 0x80, 1, 2, 3, 4}), ws::HeaderStatus::Bad},
        {"long ping", bytes({0x89, 0xFE, 0x00, 0x7E, 1, 2, 3, 4}), ws::HeaderStatus::Bad},
        {"top length bit", bytes({0x82, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4}), ws::HeaderStatus::Bad},
    };
    for (const auto& c : cases) {
        ws::FrameHeader h;
        // The status is checked for every case. The header fields are compared only when parsing
        // succeeded.
        EXPECT_EQ(ws::parseClientHeader(c.in.data(), c.in.size(), h), c.want) << c.name;
        if (c.want != ws::HeaderStatus::Ok) continue;
        EXPECT_EQ(h.opcode, c.opcode) << c.name;
        EXPECT_EQ(h.length, c.length) << c.name;
        EXPECT_EQ(h.size, c.size) << c.name;
        EXPECT_EQ(h.fin, c.fin) << c.name;
        // Every Ok case carries the mask bytes 1, 2, 3, 4 right after the length.
        EXPECT_EQ(h.mask[0], 1) << c.name;
        EXPECT_EQ(h.mask[3], 4) << c.name;
    }
}

TEST(WebSocketWire, ServerHeadersAndUnmask) {
    uint8_t h[ws::kMaxServerHeader];
    // The second byte is exactly 125 with no mask bit, because server frames go out unmasked.
    EXPECT_EQ(ws::writeServerHeader(h, ws::kBinary, 125), 2u);
    EXPECT_EQ(h[0], 0x82);
    EXPECT_EQ(h[1], 125);
    EXPECT_EQ(ws::writeServerHeader(h, ws::kText, 126), 4u);
    EXPECT_EQ(h[1], 126);
    EXPECT_EQ(h[2], 0);
    EXPECT_EQ(h[3], 126);
    // 70000 is 0x011170, so its eight length bytes end in 0x01, 0x11, 0x70 at h[7..9], and the
    // header is 2 + 8 = 10 bytes.
    EXPECT_EQ(ws::writeServerHeader(h, ws::kBinary, 70000), 10u);
    EXPECT_EQ(h[1], 127);
    EXPECT_EQ(h[7], 0x01);
    EXPECT_EQ(h[8], 0x11);
    EXPECT_EQ(h[9], 0x70);
    // These values sit on both sides of the 125/126 and 65535/65536 boundaries where the header
    // size changes, and the computed size must match the size actually written.
    for (uint64_t n : {0ull, 125ull, 126ull, 65535ull, 65536ull}) {
        EXPECT_EQ(ws::serverHeaderSize(n), ws::writeServerHeader(h, ws::kBinary, n));
    }

    // against the byte-by-byte definition, at every starting offset and length
    std::mt19937 rng(7);
    std::vector<uint8_t> src(300);
    for (auto& b : src) b = static_cast<uint8_t>(rng());
    const uint8_t key[4] = {0x37, 0xfa, 0x21, 0x3d};
    // offset shifts which key byte comes first. With offset 1, byte 0 is XORed with key[1].
    for (uint64_t offset = 0; offset < 8; ++offset) {
        // The lengths straddle multiples of 16 and include zero and odd sizes.
        for (size_t n : {0u, 1u, 3u, 15u, 16u, 17u, 31u, 64u, 299u}) {
            std::vector<uint8_t> got(n), want(n);
            ws::unmask(got.data(), src.data(), n, key, offset);
            for (size_t i = 0; i < n; ++i) want[i] = src[i] ^ key[(offset + i) % 4];
            EXPECT_EQ(got, want) << "offset " << offset << " n " << n;
            // Unmasking with the destination equal to the source must give the same result.
            std::vector<uint8_t> inplace(src.begin(), src.begin() + static_cast<long>(n));
            ws::unmask(inplace.data(), inplace.data(), n, key, offset);
            EXPECT_EQ(inplace, want);
        }
    }
}

TEST(WebSocketWire, AcceptKeyOfTheStandardExample) {
    // The expected value is fixed text, checked both directly and inside the full 101 response.
    EXPECT_EQ(ws::acceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    const auto answer = ws::switchingProtocols("dGhlIHNhbXBsZSBub25jZQ==");
    EXPECT_EQ(answer.rfind("HTTP/1.1 101 Switching Protocols\r\n", 0), 0u);
    EXPECT_NE(answer.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos);
    // The response must end with the blank line that closes an HTTP header.
    EXPECT_EQ(answer.substr(answer.size() - 4), "\r\n\r\n");
}

TEST(WebSocketWire, OriginMustNameTheHostAndPort) {
    struct Case {
        const char* origin;
        const char* host;
        bool ok;
    };
    // From the cases: scheme and host compare case-insensitively, an omitted port means 80 for
    // http and 443 for https, and a path is ignored. A host suffix, userinfo, "null" and an empty
    // Host are all refused.
    const Case cases[] = {
        {"http://example.org", "example.org", true},
        {"https://Example.ORG", "example.org", true},
        {"http://example.org:8080", "EXAMPLE.org:8080", true},
        {"http://example.org", "example.org:80", true},
        {"https://example.org:443", "example.org", true},
        {"http://[::1]:8080", "[::1]:8080", true},
        {"http://example.org/some/path", "example.org", true},
        {"http://example.org:8080", "example.org:9090", false},
        {"http://example.org:8080", "example.org", false},
        {"https://example.org", "example.org:80", false},
        {"http://evil.example", "example.org", false},
        {"http://example.org.evil.example", "example.org", false},
        {"null", "example.org", false},
        {"http://user@example.org", "example.org", false},
        {"http://example.org", "", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ws::originAllowed(c.origin, c.host), c.ok) << c.origin << " vs " << c.host;
    }
}

TEST(WebSocketWire, UpgradeChecks) {
    auto good = [] {
        // HTTP version 11 means 1.1. The request is built fresh for each use, so spoiling one case
        // leaves the others intact.
        http::Request req{http::bhttp::verb::get, "/api/v1/stream", 11};
        req.set(http::bhttp::field::host, "relay.example:8443");
        req.set(http::bhttp::field::connection, "keep-alive, Upgrade");
        req.set(http::bhttp::field::upgrade, "websocket");
        req.set(http::bhttp::field::sec_websocket_version, "13");
        req.set(http::bhttp::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
        return req;
    };
    // An empty result means the upgrade is accepted. Connection is checked as a token list, so
    // "keep-alive, Upgrade" passes.
    EXPECT_FALSE(ws::checkUpgrade(good()));
    auto with_origin = good();
    with_origin.set(http::bhttp::field::origin, "https://relay.example:8443");
    // An Origin that matches the Host, including its port, is allowed.
    EXPECT_FALSE(ws::checkUpgrade(with_origin));

    struct Case {
        const char* name;
        std::function<void(http::Request&)> spoil;
        unsigned status;
    };
    // The status depends on the fault: 405 for the method, 400 for the version or key, 426 for a
    // missing upgrade or protocol version, and 403 for a foreign origin.
    const std::vector<Case> cases = {
        {"post", [](http::Request& r) { r.method(http::bhttp::verb::post); }, 405},
        {"http/1.0", [](http::Request& r) { r.version(10); }, 400},
        {"no connection upgrade", [](http::Request& r) { r.set(http::bhttp::field::connection, "keep-alive"); }, 426},
        {"no upgrade", [](http::Request& r) { r.erase(http::bhttp::field::upgrade); }, 426},
        {"version 8", [](http::Request& r) { r.set(http::bhttp::field::sec_websocket_version, "8"); }, 426},
        {"short key", [](http::Request& r) { r.set(http::bhttp::field::sec_websocket_key, "c2hvcnQ="); }, 400},
        {"no key", [](http::Request& r) { r.erase(http::bhttp::field::sec_websocket_key); }, 400},
        {"foreign origin", [](http::Request& r) { r.set(http::bhttp::field::origin, "https://evil.example"); }, 403},
        {"other port", [](http::Request& r) { r.set(http::bhttp::field::origin, "https://relay.example:9"); }, 403},
    };
    for (const auto& c : cases) {
        auto req = good();
        c.spoil(req);
        auto r = ws::checkUpgrade(req);
        ASSERT_TRUE(r) << c.name;
        EXPECT_EQ(r->status, c.status) << c.name;
        // Every refusal carries explanatory text along with the status.
        EXPECT_FALSE(r->text.empty()) << c.name;
    }
}

TEST(RelayMac, Notations) {
    // The first octet lands in the highest bits of the key, as macKey of the raw bytes confirms.
    const MacKey want = 0x02e15a001122ull;
    // Colon-separated, dash-separated in upper case, and dotted groups of four hex digits all
    // parse to the same key.
    for (const char* text : {"02:e1:5a:00:11:22", "02-E1-5A-00-11-22", "02e1.5a00.1122"}) {
        auto k = parseMAC(text);
        ASSERT_TRUE(k) << text;
        EXPECT_EQ(*k, want) << text;
    }
    const uint8_t raw[6] = {0x02, 0xe1, 0x5a, 0x00, 0x11, 0x22};
    EXPECT_EQ(macKey(raw), want);

    // Eight-byte addresses get their own message rather than the generic invalid one.
    for (const char* longer : {"02:00:5e:10:00:00:00:01", "0200.5e10.0000.0001"}) {
        auto k = parseMAC(longer);
        ASSERT_FALSE(k) << longer;
        EXPECT_EQ(k.error().text(), "relay: only 48-bit MAC addresses are supported");
    }
    // Mixed separators, too few groups and non-hex digits are all refused with the generic
    // message.
    for (const char* bad : {"", "02:e1:5a:00:11", "02:e1:5a:00:11:zz", "02:e1-5a:00:11:22", "hello"}) {
        auto k = parseMAC(bad);
        ASSERT_FALSE(k) << bad;
        EXPECT_EQ(k.error().text(), "address " + std::string(bad) + ": invalid MAC address");
    }
}

TEST(RelayMessages, SealedFrameIsContiguousAndShared) {
    // The lengths cross the 125/126 and 65535/65536 header boundaries.
    for (size_t n : {0u, 14u, 125u, 126u, 1514u, 2000u, 65535u, 65536u, 200000u}) {
        auto m = OutMsg::Make(n);
        for (size_t i = 0; i < n; ++i) m->payload()[i] = static_cast<uint8_t>(i);
        m->seal(ws::kBinary);
        ASSERT_EQ(m->wireSize(), ws::serverHeaderSize(n) + n);
        EXPECT_EQ(m->wire()[0], 0x82);
        // The payload sits directly after the header in one buffer, so the frame can be sent with
        // one write.
        EXPECT_EQ(m->wire() + ws::serverHeaderSize(n), m->payload());
        // Copying the pointer shares the same message instead of duplicating it.
        OutMsgPtr copy = m;
        EXPECT_EQ(copy.get(), m.get());
    }
    auto t = OutMsg::Make(ws::kText, "{\"t\":\"pong\"}");
    // A 12-byte text payload gets a two-byte header, so it starts at wire()+2, and the first byte
    // 0x81 marks a final text frame.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(t->wire() + 2), t->wireSize() - 2), "{\"t\":\"pong\"}");
    EXPECT_EQ(t->wire()[0], 0x81);

    // growing keeps what was assembled
    auto a = OutMsg::Make(100);
    std::memset(a->payload(), 'x', 100);
    // The first 100 assembled bytes must survive the move into the larger buffer.
    auto b = OutMsg::Grow(*a, 100, 5000);
    EXPECT_GE(b->capacity(), 5000u);
    EXPECT_EQ(b->payload()[99], 'x');
}

TEST(RelaySendQueue, BoundedByMessagesAndBytes) {
    auto msg = [](size_t n) {
        auto m = OutMsg::Make(n);
        m->seal(ws::kBinary);
        return m;
    };
    // by messages
    SendQueue q(2, 1 << 20);
    std::vector<OutMsgPtr> batch;
    EXPECT_FALSE(q.takeAll(batch));  // nothing: the writer goes to sleep
    bool wake = false;
    EXPECT_TRUE(q.push(msg(10), wake));
    // wake is set only by the push that finds the writer idle, and is cleared on later pushes.
    EXPECT_TRUE(wake);  // the sleeping writer must be woken once
    EXPECT_TRUE(q.push(msg(10), wake));
    EXPECT_FALSE(wake);
    EXPECT_FALSE(q.push(msg(10), wake));  // full: dropped
    ASSERT_TRUE(q.takeAll(batch));
    EXPECT_EQ(batch.size(), 2u);
    // Taken messages no longer count against the message limit, even though their bytes are still
    // being written.
    EXPECT_TRUE(q.push(msg(10), wake));  // room again while the batch is written
    // Two 10-byte payloads with 2-byte headers make 24 wire bytes.
    q.done(24);
    batch.clear();

    // by bytes, counting what is being written
    SendQueue b(100, 3000);
    EXPECT_TRUE(b.push(msg(1400), wake));
    EXPECT_TRUE(b.push(msg(1400), wake));
    EXPECT_FALSE(b.push(msg(1400), wake));
    ASSERT_TRUE(b.takeAll(batch));
    // Bytes taken by takeAll keep counting until done reports them written.
    EXPECT_FALSE(b.push(msg(1400), wake));  // still being written
    b.done(2 * (1400 + 4));
    batch.clear();
    EXPECT_TRUE(b.push(msg(1400), wake));

    // After shut, pushes are refused and takeAll returns nothing.
    b.shut();
    EXPECT_FALSE(b.push(msg(1), wake));
    EXPECT_FALSE(b.takeAll(batch));
}
