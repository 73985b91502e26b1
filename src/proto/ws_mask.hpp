#pragma once
// The WebSocket masking step (RFC 6455, 5.3), shared by the relay, which
// unmasks what machines send, and the client, which masks what it sends.

#include <cstddef>
#include <cstdint>

namespace orblat::proto {

// dst[i] = src[i] ^ key[(offset + i) % 4]; dst may equal src. `offset` is
// the position of src[0] in the payload, so a payload can be done in pieces.
void XorMask(uint8_t* dst, const uint8_t* src, size_t n, const uint8_t key[4], uint64_t offset);

}  // namespace orblat::proto
