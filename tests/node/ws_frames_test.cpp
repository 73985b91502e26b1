// The relay link's own WebSocket framing: what the client reads from the
// server, fed in pieces of every size (a read may end anywhere in a frame),
// and the violations that end a link.

#include "ws_frames.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orblat::node::wsf {
namespace {

// A server frame: unmasked, as the server writes them.
std::string ServerFrame(uint8_t first, const std::string& payload) {
    std::string f(1, static_cast<char>(first));
    const size_t n = payload.size();
    if (n <= 125) {
        f += static_cast<char>(n);
    } else if (n <= 0xFFFF) {
        f += static_cast<char>(126);
        f += static_cast<char>(n >> 8);
        f += static_cast<char>(n & 0xFF);
    } else {
        f += static_cast<char>(127);
        for (int i = 0; i < 8; ++i) f += static_cast<char>(static_cast<uint64_t>(n) >> (56 - 8 * i));
    }
    return f + payload;
}

struct Recorder final : Reader::Sink {
    std::vector<std::string> got;
    void message(uint8_t op, const uint8_t* p, size_t n) override {
        got.push_back((op == kBinary ? "bin:" : "text:") + std::string(reinterpret_cast<const char*>(p), n));
    }
    void control(uint8_t op, const uint8_t* p, size_t n) override {
        got.push_back("ctl" + std::to_string(op) + ":" + std::string(reinterpret_cast<const char*>(p), n));
    }
};

std::string Fill(size_t n, char c) { return std::string(n, c); }

// Each expected string comes from one delivered message or control frame, so the list also checks
// the order in which the Reader hands them over.
TEST(WsFrames, MessagesSurviveAnySplitOfTheStream) {
    // text, a 16-bit length, a fragmented message with a ping between its
    // pieces, an empty frame, a pong and a 64-bit length
    const std::string small = ServerFrame(0x81, R"({"t":"hello"})") + ServerFrame(0x82, Fill(300, 'a')) +
                              ServerFrame(0x02, "frag-one ") + ServerFrame(0x89, "p1") + ServerFrame(0x00, "") +
                              ServerFrame(0x80, "frag-two") + ServerFrame(0x82, "") + ServerFrame(0x8A, "p2");
    // The ping comes out before the fragmented message because it is whole before the final
    // fragment arrives. The empty non-final continuation adds nothing to "frag-one frag-two". The
    // empty binary frame still yields a "bin:" entry.
    const std::vector<std::string> want_small = {R"(text:{"t":"hello"})", "bin:" + Fill(300, 'a'), "ctl9:p1",
                                                 "bin:frag-one frag-two", "bin:", "ctl10:p2"};
    // Feeds s to a fresh Reader in consecutive slices ending at each cut, then the rest. The cuts
    // must be nondecreasing and no larger than s.size(). Equal cuts give zero-length feeds, which
    // must also succeed.
    auto feedPieces = [](const std::string& s, const std::vector<size_t>& cuts) {
        // The limit of 1 << 20 bytes is far above the 70000-byte frame used below, so no case here
        // trips the size check.
        Reader r(1 << 20);
        Recorder rec;
        size_t at = 0;
        for (size_t cut : cuts) {
            EXPECT_TRUE(r.feed(reinterpret_cast<const uint8_t*>(s.data()) + at, cut - at, rec));
            at = cut;
        }
        EXPECT_TRUE(r.feed(reinterpret_cast<const uint8_t*>(s.data()) + at, s.size() - at, rec));
        return rec.got;
    };
    // Every single split point is tried. Cut 0 and cut small.size() make the first or the last
    // feed empty.
    for (size_t cut = 0; cut <= small.size(); ++cut) ASSERT_EQ(feedPieces(small, {cut}), want_small) << cut;
    // Every pair of cuts within the first 24 bytes is tried. This covers splits inside the first
    // frame (2 header bytes plus 13 payload bytes) and inside the 4-byte header of the 300-byte
    // frame that starts at byte 15.
    for (size_t a = 0; a < 24; ++a) {
        for (size_t b = a; b < 24; ++b) ASSERT_EQ(feedPieces(small, {a, b}), want_small) << a << "," << b;
    }

    const std::string big = small + ServerFrame(0x82, Fill(70000, 'b')) + ServerFrame(0x81, "after");
    auto want_big = want_small;
    want_big.push_back("bin:" + Fill(70000, 'b'));
    want_big.push_back("text:after");
    // Regular slices from one byte up to more than the whole stream. With 1 << 20 the loop adds no
    // cut, so the stream goes in a single feed. With 65536 there is one cut, inside the 70000-byte
    // frame.
    for (size_t piece : {1u, 3u, 7u, 64u, 4096u, 65536u, 1u << 20}) {
        std::vector<size_t> cuts;
        for (size_t at = piece; at < big.size(); at += piece) cuts.push_back(at);
        ASSERT_EQ(feedPieces(big, cuts), want_big) << piece;
    }
}

// Each case is a complete stream that must make feed return false and leave the matching close
// code: 1002 for protocol errors and 1009 for a message that is too big.
TEST(WsFrames, ViolationsEndTheLinkWithTheirCode) {
    struct Case {
        const char* what;
        std::string stream;
        uint16_t code;
    };
    std::string masked = ServerFrame(0x82, "abcd");
    // Setting the top bit of the second byte raises the mask flag. The payload bytes are left as
    // they were, so only the flag can cause the rejection.
    masked[1] = static_cast<char>(masked[1] | 0x80);
    // 0xC2 sets a reserved bit beside FIN. 0x83 uses reserved opcode 3. 0x80 continues a message
    // that never began. 0x09 is a ping without FIN. 126 bytes exceeds the 125 allowed in a control
    // frame.
    const Case cases[] = {
        {"masked by the server", masked, 1002},
        {"reserved bit", ServerFrame(0xC2, "x"), 1002},
        {"unknown opcode", ServerFrame(0x83, "x"), 1002},
        {"continuation without a start", ServerFrame(0x80, "x"), 1002},
        {"new message inside a fragmented one", ServerFrame(0x02, "a") + ServerFrame(0x82, "b"), 1002},
        {"fragmented control frame", ServerFrame(0x09, "x"), 1002},
        {"control frame too long", ServerFrame(0x89, Fill(126, 'x')), 1002},
        {"message over the limit", ServerFrame(0x82, Fill(1025, 'x')), 1009},
        {"fragments over the limit", ServerFrame(0x02, Fill(600, 'x')) + ServerFrame(0x80, Fill(600, 'x')), 1009},
    };
    for (const auto& c : cases) {
        // The limit of 1024 bytes is exceeded by one 1025-byte frame, and also by two 600-byte
        // fragments whose sum is 1200, though each fits alone.
        Reader r(1024);
        Recorder rec;
        EXPECT_FALSE(r.feed(reinterpret_cast<const uint8_t*>(c.stream.data()), c.stream.size(), rec)) << c.what;
        EXPECT_EQ(r.closeCode(), c.code) << c.what;
        // No part of a rejected stream reaches the sink, not even a frame that came before the
        // violation.
        EXPECT_TRUE(rec.got.empty()) << c.what;
    }
}

TEST(WsFrames, ClientFramesAreMaskedAndCarryTheirLength) {
    MaskSource masks;
    // The sizes sit on the length-form boundaries. 125 is the last length held in the second byte,
    // 126 and 65535 take the 16-bit form, and 65536 takes the 64-bit form.
    for (size_t n : {0u, 125u, 126u, 65535u, 65536u}) {
        Buffer out{0xEE};  // frames are appended after what is there
        const std::string payload = Fill(n, 'q');
        const uint32_t key = masks.next();
        AppendFrame(out, kBinary, payload.data(), n, key);
        ASSERT_EQ(out[0], 0xEE);
        // 0x82 means FIN set and the binary opcode. out[0] is the 0xEE byte that was already in
        // the buffer.
        EXPECT_EQ(out[1], 0x82) << n;
        // Every client frame must carry the mask flag, even with an empty payload.
        ASSERT_TRUE(out[2] & 0x80) << n;
        // hs is the header size before the key: 2, 4 or 10 bytes, depending on the length form.
        size_t len = out[2] & 0x7F, hs = 2;
        if (len == 126) {
            len = size_t{out[3]} << 8 | out[4];
            hs = 4;
        } else if (len == 127) {
            len = 0;
            for (int i = 0; i < 8; ++i) len = len << 8 | out[3 + i];
            hs = 10;
        }
        ASSERT_EQ(len, n);
        // The total is the leading 0xEE byte, the header, the four key bytes and the masked
        // payload.
        ASSERT_EQ(out.size(), 1 + hs + 4 + n);
        const uint8_t* k = out.data() + 1 + hs;
        // The key is stored big-endian, so its top byte masks payload byte 0.
        EXPECT_EQ(uint32_t{k[0]} << 24 | uint32_t{k[1]} << 16 | uint32_t{k[2]} << 8 | k[3], key);
        // XOR with key byte i mod 4 must give back each 'q'. This checks both the masking and
        // where it starts.
        for (size_t i = 0; i < n; ++i) ASSERT_EQ(out[1 + hs + 4 + i] ^ k[i & 3], 'q') << n << " at " << i;
    }
}

// A payload given in pieces (odd lengths, so the mask's phase moves) frames
// exactly as the same bytes given whole.
TEST(WsFrames, PiecesFrameAsTheWholePayload) {
    // The length is past 65535, so the 64-bit length form is exercised as well.
    const std::string whole = Fill(70001, 'p');
    Buffer a, b;
    AppendFrame(a, kBinary, whole.data(), whole.size(), 0x12345678);
    // The pieces have lengths 13, 0, 3 and the rest. The second real piece therefore starts at key
    // phase 13 mod 4 = 1, and the zero-length piece must leave the phase unchanged.
    AppendFrame(b, kBinary, {{whole.data(), 13}, {whole.data() + 13, 0}, {whole.data() + 13, 3}, {whole.data() + 16, whole.size() - 16}},
                0x12345678);
    // Header, key and masked bytes must match the single-piece frame byte for byte.
    EXPECT_EQ(a, b);
}

}  // namespace
}  // namespace orblat::node::wsf
