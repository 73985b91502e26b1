/*
 * Implements the server half of WebSocket framing and the opening handshake as pure functions with
 * no shared state. parseClientHeader validates and decodes incoming client headers.
 * serverHeaderSize and writeServerHeader encode final, unmasked headers in the shortest length
 * form, and unmask hands off to proto::XorMask. checkUpgrade screens the upgrade request in a
 * fixed order and returns the first Refusal it hits; when it passes, switchingProtocols builds the
 * 101 answer from acceptKey.
 */
#include "relay/websocket.hpp"

#include <openssl/evp.h>

#include <boost/beast/http/rfc7230.hpp>
#include <cstring>

#include "auth/password.hpp"
#include "core/strings.hpp"
#include "proto/ws_mask.hpp"

namespace orblat::relay::ws {

namespace {

// The fixed value RFC 6455 appends to the client key before hashing.
constexpr std::string_view kGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// Walks the header as an RFC 7230 comma-separated token list and compares case-insensitively, so
// "keep-alive, Upgrade" contains "upgrade".
bool hasToken(std::string_view header, std::string_view token) {
    for (auto const& t : boost::beast::http::token_list{header}) {
        if (str::iequals(std::string_view(t.data(), t.size()), token)) return true;
    }
    return false;
}

struct HostPort {
    std::string host;
    std::string port;  // empty when not given
};

// A bracketed IPv6 literal keeps its brackets, so "[::1]:8080" gives host "[::1]" and port "8080".
// An unbracketed value with two colons, such as "a:b:c", is refused. "h:" yields an empty port,
// which later counts as the default.
std::optional<HostPort> splitHostPort(std::string_view s) {
    if (s.empty()) return std::nullopt;
    HostPort hp;
    if (s.front() == '[') {
        const auto close = s.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        hp.host = std::string(s.substr(0, close + 1));
        s.remove_prefix(close + 1);
        if (s.empty()) return hp;
        if (s.front() != ':') return std::nullopt;
        hp.port = std::string(s.substr(1));
        return hp;
    }
    const auto colon = s.rfind(':');
    if (colon == std::string_view::npos) {
        hp.host = std::string(s);
        return hp;
    }
    hp.host = std::string(s.substr(0, colon));
    hp.port = std::string(s.substr(colon + 1));
    if (hp.host.empty() || hp.host.find(':') != std::string::npos) return std::nullopt;
    return hp;
}

Refusal refuse(unsigned status, std::string text) {
    Refusal r;
    r.status = status;
    r.text = std::move(text);
    return r;
}

}  // namespace

// NeedMore is returned until the full length field and the 4 mask bytes are present. h is already
// partly written on NeedMore or Bad. For example, b1 = 0xFE is masked with length code 126, so the
// 16-bit length sits in p[2..3] and size = 8.
HeaderStatus parseClientHeader(const uint8_t* p, size_t n, FrameHeader& h) {
    if (n < 2) return HeaderStatus::NeedMore;
    const uint8_t b0 = p[0], b1 = p[1];
    if (b0 & 0x70) return HeaderStatus::Bad;  // no extension was agreed, so no reserved bit may be set
    h.fin = (b0 & 0x80) != 0;
    h.opcode = b0 & 0x0F;
    switch (h.opcode) {
        case kContinuation:
        case kText:
        case kBinary:
            break;
        case kClose:
        case kPing:
        case kPong:
            if (!h.fin) return HeaderStatus::Bad;
            break;
        default:
            return HeaderStatus::Bad;
    }
    if (!(b1 & 0x80)) return HeaderStatus::Bad;  // clients must mask
    uint64_t len = b1 & 0x7F;
    size_t at = 2;
    if (len == 126) {
        if (n < at + 2) return HeaderStatus::NeedMore;
        len = (uint64_t{p[2]} << 8) | p[3];
        at += 2;
    } else if (len == 127) {
        if (n < at + 8) return HeaderStatus::NeedMore;
        len = 0;
        for (int i = 0; i < 8; ++i) len = (len << 8) | p[at + i];
        // RFC 6455 requires the most significant bit of the 64-bit length to be zero.
        if (len >> 63) return HeaderStatus::Bad;
        at += 8;
    }
    // After the switch, opcode >= kClose means only close, ping or pong.
    if (h.opcode >= kClose && len > kMaxControlPayload) return HeaderStatus::Bad;
    if (n < at + 4) return HeaderStatus::NeedMore;
    std::memcpy(h.mask, p + at, 4);
    h.length = len;
    h.size = at + 4;
    return HeaderStatus::Ok;
}

size_t serverHeaderSize(uint64_t length) {
    if (length <= 125) return 2;
    if (length <= 0xFFFF) return 4;
    return 10;
}

// out needs kMaxServerHeader bytes of room. For length 300, it writes 126 and then the big-endian
// bytes 0x01 0x2C, and returns 4.
size_t writeServerHeader(uint8_t* out, uint8_t opcode, uint64_t length) {
    out[0] = static_cast<uint8_t>(0x80 | opcode);
    if (length <= 125) {
        out[1] = static_cast<uint8_t>(length);
        return 2;
    }
    if (length <= 0xFFFF) {
        out[1] = 126;
        out[2] = static_cast<uint8_t>(length >> 8);
        out[3] = static_cast<uint8_t>(length);
        return 4;
    }
    out[1] = 127;
    for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<uint8_t>(length >> (56 - 8 * i));
    return 10;
}

void unmask(uint8_t* dst, const uint8_t* src, size_t n, const uint8_t key[4], uint64_t offset) {
    proto::XorMask(dst, src, n, key, offset);
}

bool originAllowed(std::string_view origin, std::string_view host) {
    origin = str::trim(origin);
    const auto sep = origin.find("://");
    if (sep == std::string_view::npos) return false;  // "null" and other opaque origins
    const std::string scheme = str::lower(origin.substr(0, sep));
    std::string_view authority = origin.substr(sep + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (authority.find('@') != std::string_view::npos) return false;
    auto o = splitHostPort(authority);
    auto h = splitHostPort(str::trim(host));
    if (!o || !h) return false;
    std::string default_port;
    if (scheme == "http" || scheme == "ws") default_port = "80";
    if (scheme == "https" || scheme == "wss") default_port = "443";
    const std::string& op = o->port.empty() ? default_port : o->port;
    const std::string& hp = h->port.empty() ? default_port : h->port;
    return str::iequals(o->host, h->host) && op == hp;
}

std::optional<Refusal> checkUpgrade(const http::Request& req) {
    namespace bhttp = boost::beast::http;
    if (req.method() != bhttp::verb::get) return refuse(405, "a WebSocket upgrade must use GET");
    if (req.version() < 11) return refuse(400, "a WebSocket upgrade needs HTTP/1.1");
    if (!hasToken(req[bhttp::field::connection], "upgrade")) {
        return refuse(426, "WebSocket protocol violation: the Connection header does not contain Upgrade");
    }
    if (!hasToken(req[bhttp::field::upgrade], "websocket")) {
        return refuse(426, "WebSocket protocol violation: the Upgrade header does not contain websocket");
    }
    if (str::trim(req[bhttp::field::sec_websocket_version]) != "13") {
        auto r = refuse(426, "unsupported WebSocket protocol version (only 13 is supported)");
        r.headers.emplace_back("Sec-WebSocket-Version", "13");
        return r;
    }
    // The key must decode to exactly 16 bytes.
    auto key = auth::Base64Decode(str::trim(req[bhttp::field::sec_websocket_key]), false, true);
    if (!key || key->size() != 16) return refuse(400, "WebSocket protocol violation: invalid Sec-WebSocket-Key");
    if (auto it = req.find(bhttp::field::origin); it != req.end()) {
        if (!originAllowed(it->value(), req[bhttp::field::host])) {
            return refuse(403, "the request's Origin does not match its Host");
        }
    }
    return std::nullopt;
}

// Trims the key, appends kGUID, takes the SHA-1 digest and encodes it in standard base64.
std::string acceptKey(std::string_view client_key) {
    const std::string in = std::string(str::trim(client_key)) + std::string(kGUID);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(in.data(), in.size(), digest, &len, EVP_sha1(), nullptr);
    return auth::Base64Std(std::string_view(reinterpret_cast<const char*>(digest), len), true);
}

std::string switchingProtocols(std::string_view client_key) {
    std::string out =
        "HTTP/1.1 101 Switching Protocols\r\n"
        "Upgrade: websocket\r\n"
        "Connection: Upgrade\r\n"
        "Sec-WebSocket-Accept: ";
    out += acceptKey(client_key);
    out += "\r\n\r\n";
    return out;
}

}  // namespace orblat::relay::ws
