// The country range table: the gzip layer and the binary ranges under it.
// The first byte says whether the rest is fed as it is (the gzip reader) or
// compressed first (the range parser), then a few addresses are looked up.

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "geoip/geoip.hpp"

namespace {
std::string gzip(const uint8_t* p, size_t n) {
    z_stream z{};
    if (deflateInit2(&z, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
    std::string out(deflateBound(&z, n) + 32, '\0');
    z.next_in = const_cast<Bytef*>(p);
    z.avail_in = static_cast<uInt>(n);
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string gz = (data[0] & 1) ? gzip(data + 1, size - 1)
                                         : std::string(reinterpret_cast<const char*>(data) + 1, size - 1);
    orblat::geoip::Table table(gz);
    for (const char* addr : {"8.8.8.8", "0.0.0.0", "255.255.255.255", "2001:db8::1", "2a00::", "ffff::1", "::ffff:1.2.3.4",
                             "192.168.1.1", "not an address"}) {
        (void)table.Lookup(addr);
    }
    (void)table.V4Count();
    (void)table.V6Count();
    return 0;
}
