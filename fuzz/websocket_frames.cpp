// The relay's reading of client frames: headers, unmasking in pieces as a
// socket delivers them, and the reassembly rules of fragmented messages. The
// input is the byte stream a node would send after the upgrade; a text
// message that completes is read as a control record, as the relay does.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "proto/messages.hpp"
#include "relay/websocket.hpp"

namespace ws = orblat::relay::ws;

namespace {

constexpr size_t kMaxMessage = 1 << 20;  // as the relay's reader

void check(bool ok) {
    if (!ok) std::abort();
}

// Byte-at-a-time reference for the word-wise unmask.
void unmaskSlow(uint8_t* dst, const uint8_t* src, size_t n, const uint8_t key[4], uint64_t offset) {
    for (size_t i = 0; i < n; ++i) dst[i] = src[i] ^ key[(offset + i) & 3];
}

// Unmasks in two pieces split at `cut` (as two socket reads would) and
// compares with the reference.
void checkUnmask(const uint8_t* p, size_t n, const uint8_t key[4], size_t cut) {
    std::vector<uint8_t> fast(n), slow(n);
    cut = n == 0 ? 0 : cut % (n + 1);
    ws::unmask(fast.data(), p, cut, key, 0);
    ws::unmask(fast.data() + cut, p + cut, n - cut, key, cut);
    unmaskSlow(slow.data(), p, n, key, 0);
    check(fast == slow);
    // in place, as the reader does for long payloads
    std::vector<uint8_t> inplace(p, p + n);
    ws::unmask(inplace.data(), inplace.data(), n, key, 0);
    check(inplace == slow);
}

void frames(const uint8_t* p, size_t n) {
    uint8_t msg_opcode = 0;
    std::string msg;
    while (n > 0) {
        ws::FrameHeader h;
        const auto st = ws::parseClientHeader(p, n, h);
        if (st != ws::HeaderStatus::Ok) return;
        check(h.size >= 2 && h.size <= ws::kMaxClientHeader && h.size <= n);
        if (h.opcode >= ws::kClose) check(h.fin && h.length <= ws::kMaxControlPayload);
        p += h.size;
        n -= h.size;
        const size_t avail = static_cast<size_t>(std::min<uint64_t>(h.length, n));
        checkUnmask(p, avail, h.mask, avail > 0 ? p[0] : 0);
        if (h.opcode < ws::kClose) {
            if (h.opcode == ws::kContinuation) {
                if (msg_opcode == 0) return;  // the relay closes with a protocol error
            } else {
                if (msg_opcode != 0) return;
                msg_opcode = h.opcode;
                msg.clear();
            }
            if (h.length > kMaxMessage - msg.size()) return;  // too big: closed
            const size_t at = msg.size();
            msg.resize(at + avail);
            ws::unmask(reinterpret_cast<uint8_t*>(msg.data()) + at, p, avail, h.mask, 0);
            if (avail < h.length) return;  // the stream ends inside the frame
            if (h.fin) {
                if (msg_opcode == ws::kText) (void)orblat::proto::Decode<orblat::proto::Control>(msg);
                msg_opcode = 0;
            }
        } else if (avail < h.length) {
            return;
        }
        p += avail;
        n -= avail;
    }
}

// The upgrade's Origin rule: "origin\nhost".
void origin(const uint8_t* p, size_t n) {
    const std::string_view s(reinterpret_cast<const char*>(p), n);
    const auto nl = s.find('\n');
    const auto o = s.substr(0, nl);
    const auto host = nl == std::string_view::npos ? std::string_view{} : s.substr(nl + 1);
    const bool allowed = ws::originAllowed(o, host);
    // an empty host never admits an origin
    if (host.empty() && !o.empty()) check(!allowed);
    (void)ws::acceptKey(s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    if (data[0] & 1) {
        origin(data + 1, size - 1);
    } else {
        frames(data + 1, size - 1);
    }
    return 0;
}
