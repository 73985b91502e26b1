#pragma once
// The WebSocket wire format as the relay speaks it (RFC 6455, server side,
// no extensions, no subprotocol). The relay frames its own messages so a
// link's writer can send many queued messages in one gather write and so a
// flooded frame is encoded once for every receiver: server frames are never
// masked, so the same bytes go to all. Pure functions; no I/O.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/types.hpp"

namespace orblat::relay::ws {

enum Opcode : uint8_t {
    kContinuation = 0x0,
    kText = 0x1,
    kBinary = 0x2,
    kClose = 0x8,
    kPing = 0x9,
    kPong = 0xA,
};

enum CloseCode : uint16_t {
    kCloseNormal = 1000,
    kCloseProtocolError = 1002,
    kCloseTooBig = 1009,
};

inline constexpr size_t kMaxClientHeader = 14;  // 2 + 8 length + 4 mask
inline constexpr size_t kMaxServerHeader = 10;  // 2 + 8 length, no mask
inline constexpr size_t kMaxControlPayload = 125;

struct FrameHeader {
    bool fin = false;
    uint8_t opcode = 0;
    uint64_t length = 0;
    uint8_t mask[4] = {};
    size_t size = 0;  // bytes of the header itself
};

enum class HeaderStatus { Ok, NeedMore, Bad };

// Reads one client frame header from the start of [p, p+n). Bad means a
// protocol violation (reserved bits, unknown opcode, unmasked frame, a
// fragmented or oversized control frame, a length with its top bit set).
HeaderStatus parseClientHeader(const uint8_t* p, size_t n, FrameHeader& h);

// Size of the header of a server frame with `length` payload bytes.
size_t serverHeaderSize(uint64_t length);
// Writes a final, unmasked header; answers its size.
size_t writeServerHeader(uint8_t* out, uint8_t opcode, uint64_t length);

// XORs n bytes of src with the mask key into dst (which may be src), the key
// rotated to start at byte `offset` of the payload. Works 16 bytes at a time.
void unmask(uint8_t* dst, const uint8_t* src, size_t n, const uint8_t key[4], uint64_t offset);

// A refused upgrade: the plain-text answer to send instead of 101.
struct Refusal {
    unsigned status = 400;
    std::string text;
    std::vector<std::pair<std::string, std::string>> headers;
};

// Checks that the request asks for a WebSocket the relay can accept, and the
// origin rule: a request carrying "Origin" must name the request's own Host,
// host and port alike, without regard to letter case. Native clients send no
// Origin; a browser page of another site must not ride a node's credentials.
std::optional<Refusal> checkUpgrade(const http::Request& req);

bool originAllowed(std::string_view origin, std::string_view host);

// Sec-WebSocket-Accept for the client's Sec-WebSocket-Key.
std::string acceptKey(std::string_view client_key);

// The complete 101 answer, ready to write.
std::string switchingProtocols(std::string_view client_key);

}  // namespace orblat::relay::ws
