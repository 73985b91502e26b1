#include "geoip/geoip.hpp"

#include <arpa/inet.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include "core/strings.hpp"
#include "geoip/range_table.hpp"

namespace orblat::geoip {

namespace {

constexpr std::string_view kMagic = "ORBGEO1\n";
constexpr size_t kEntry4Size = 10;
constexpr size_t kEntry6Size = 11;
// The real table unpacks to about 2 MB; anything far beyond that is not a
// table of ours, and stopping keeps a hostile stream from eating memory.
constexpr size_t kMaxUnpacked = 64u << 20;
// Nested IPv6 prefixes follow their enclosing prefix; no deeper nesting than
// this is looked for.
constexpr size_t kMaxWalk = 63;

// Inflates a whole gzip stream; nullopt on any zlib error or truncation.
std::optional<std::string> gunzip(std::string_view gz) {
    z_stream z{};
    // 16 + MAX_WBITS: expect a gzip header and check its trailer.
    if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return std::nullopt;
    std::string out;
    std::array<unsigned char, 64 * 1024> buf;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
    z.avail_in = static_cast<uInt>(gz.size());
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
        z.next_out = buf.data();
        z.avail_out = static_cast<uInt>(buf.size());
        rc = inflate(&z, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END) break;
        out.append(reinterpret_cast<const char*>(buf.data()), buf.size() - z.avail_out);
        if (out.size() > kMaxUnpacked) break;
        // No progress and no more input: the stream is cut short.
        if (rc == Z_OK && z.avail_in == 0 && z.avail_out != 0) break;
    }
    inflateEnd(&z);
    if (rc != Z_STREAM_END) return std::nullopt;
    return out;
}

uint32_t be32(const unsigned char* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}
uint64_t be64(const unsigned char* p) { return (uint64_t{be32(p)} << 32) | be32(p + 4); }
uint16_t be16(const unsigned char* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// The top `len` bits (1..64) of v.
uint64_t topBits(uint64_t v, unsigned len) {
    if (len >= 64) return v;
    return v & ~(~uint64_t{0} >> len);
}

bool isLocal4(uint32_t a) {
    return (a >> 24) == 127                 // loopback
           || (a >> 24) == 10               // private
           || (a >> 20) == 0xac1            // 172.16.0.0/12
           || (a >> 16) == 0xc0a8           // 192.168.0.0/16
           || (a >> 16) == 0xa9fe           // link-local
           || a == 0;                       // unspecified
}

bool isLocal6(const unsigned char* b) {
    static constexpr unsigned char kZero[16] = {};
    if (std::memcmp(b, kZero, 15) == 0 && (b[15] == 0 || b[15] == 1)) return true;  // :: and ::1
    if ((b[0] & 0xfe) == 0xfc) return true;                                       // fc00::/7
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;                       // fe80::/10
    return false;
}

// An IPv6 address that carries an IPv4 one (::ffff:a.b.c.d).
bool isMapped(const unsigned char* b) {
    static constexpr unsigned char kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(b, kPrefix, 12) == 0;
}

// The parsed form of an address text: either IPv4 (v4 set) or IPv6.
struct Addr {
    bool is4 = false;
    uint32_t v4 = 0;
    unsigned char v6[16] = {};
};

std::optional<Addr> parseAddr(std::string_view text) {
    const std::string s(str::trim(text));
    Addr a;
    unsigned char b4[4];
    if (inet_pton(AF_INET, s.c_str(), b4) == 1) {
        a.is4 = true;
        a.v4 = be32(b4);
        return a;
    }
    if (inet_pton(AF_INET6, s.c_str(), a.v6) == 1) {
        if (isMapped(a.v6)) {
            a.is4 = true;
            a.v4 = be32(a.v6 + 12);
        }
        return a;
    }
    return std::nullopt;
}

std::string codeName(uint16_t code) {
    const std::string cc{static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
    const auto& names = CountryNames();
    const auto it = names.find(cc);
    return it == names.end() ? cc : it->second;
}

}  // namespace

void Table::load() const {
    const auto raw = gunzip(gz_);
    if (!raw) return;
    const auto* p = reinterpret_cast<const unsigned char*>(raw->data());
    const size_t n = raw->size();
    if (n < 12 || std::string_view(raw->data(), kMagic.size()) != kMagic) return;
    const uint64_t n4 = be32(p + 8);
    size_t off = 12;
    if (n4 * kEntry4Size > n - off) return;
    std::vector<Entry4> v4;
    v4.reserve(n4);
    for (uint64_t i = 0; i < n4; ++i, off += kEntry4Size) {
        v4.push_back({be32(p + off), be32(p + off + 4), be16(p + off + 8)});
    }
    v4_ = std::move(v4);
    if (n - off < 4) return;
    const uint64_t n6 = be32(p + off);
    off += 4;
    // A cut-short IPv6 section loses only the IPv6 half.
    if (n6 * kEntry6Size > n - off) return;
    std::vector<Entry6> v6;
    v6.reserve(n6);
    for (uint64_t i = 0; i < n6; ++i, off += kEntry6Size) {
        v6.push_back({be64(p + off), p[off + 8], be16(p + off + 9)});
    }
    v6_ = std::move(v6);
}

const Table::Entry4* Table::findV4(uint32_t addr) const {
    // Number of ranges whose first address is not above addr.
    const auto it = std::upper_bound(v4_.begin(), v4_.end(), addr,
                                     [](uint32_t a, const Entry4& e) { return a < e.first; });
    if (it == v4_.begin()) return nullptr;
    const auto& e = *(it - 1);
    return addr <= e.last ? &e : nullptr;
}

const Table::Entry6* Table::findV6(uint64_t upper) const {
    const auto it = std::upper_bound(v6_.begin(), v6_.end(), upper,
                                     [](uint64_t a, const Entry6& e) { return a < e.prefix; });
    size_t i = static_cast<size_t>(it - v6_.begin());
    for (size_t walked = 0; i > 0 && walked < kMaxWalk; ++walked) {
        const auto& e = v6_[--i];
        if (e.length == 0) continue;
        if (topBits(e.prefix, e.length) == topBits(upper, e.length)) return &e;
    }
    return nullptr;
}

std::string Table::Lookup(std::string_view addr) const {
    const auto a = parseAddr(addr);
    if (!a) return "";
    if (a->is4 ? isLocal4(a->v4) : isLocal6(a->v6)) return "LAN";
    std::call_once(once_, [this] { load(); });
    if (a->is4) {
        const auto* e = findV4(a->v4);
        return e ? codeName(e->code) : "";
    }
    const auto* e = findV6(be64(a->v6));
    return e ? codeName(e->code) : "";
}

size_t Table::V4Count() const {
    std::call_once(once_, [this] { load(); });
    return v4_.size();
}

size_t Table::V6Count() const {
    std::call_once(once_, [this] { load(); });
    return v6_.size();
}

std::string Lookup(std::string_view addr) {
    static const Table builtin(BuiltinRangeTable());
    return builtin.Lookup(addr);
}

}  // namespace orblat::geoip
