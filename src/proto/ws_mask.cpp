#include "proto/ws_mask.hpp"

#include <cstring>

namespace orblat::proto {

void XorMask(uint8_t* dst, const uint8_t* src, size_t n, const uint8_t key[4], uint64_t offset) {
    // Sixteen bytes at a time: the compiler turns this into one vector XOR.
    typedef uint8_t v16 __attribute__((vector_size(16)));
    uint8_t k[16];
    for (size_t i = 0; i < 16; ++i) k[i] = key[(offset + i) & 3];
    v16 kv;
    std::memcpy(&kv, k, 16);
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        v16 v;
        std::memcpy(&v, src + i, 16);
        v ^= kv;
        std::memcpy(dst + i, &v, 16);
    }
    // 16 is a multiple of 4, so the rotation of k still holds for the tail
    for (; i < n; ++i) dst[i] = src[i] ^ k[i & 15];
}

}  // namespace orblat::proto
