// geoipgen: turns Debian's tor-geoipdb text files into the server's built-in
// country range table ("ORBGEO1", gzip-compressed) and writes it out as a C++
// source file that holds the bytes.
//
//   geoipgen <geoip> <geoip6> <out.cpp>
//
// Input lines are "first,last,CC" (IPv4 as decimal numbers, IPv6 as address
// texts); "#" lines and the unknown code "??" are skipped. The server looks
// IPv6 addresses up by their upper 64 bits only, so IPv6 ranges are reduced
// to that resolution and cut into aligned prefixes of length 1 to 64.
// Adjacent ranges of the same country are merged to keep the table small.

#include <arpa/inet.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Range4 {
    uint32_t first;
    uint32_t last;
    uint16_t code;
};

struct Range6 {
    uint64_t first;
    uint64_t last;
    uint16_t code;
};

struct Prefix6 {
    uint64_t prefix;
    uint8_t length;
    uint16_t code;
};

[[noreturn]] void die(const std::string& msg) {
    std::cerr << "geoipgen: " << msg << "\n";
    std::exit(1);
}

// Two capital letters, or 0 for anything we do not carry ("??" and junk).
uint16_t parseCode(std::string_view s) {
    if (s.size() != 2) return 0;
    if (s[0] < 'A' || s[0] > 'Z' || s[1] < 'A' || s[1] > 'Z') return 0;
    // The source still uses the pre-ISO "UK" in places.
    if (s == "UK") s = "GB";
    return static_cast<uint16_t>((s[0] << 8) | s[1]);
}

bool splitLine(const std::string& line, std::string& a, std::string& b, std::string& c) {
    const auto p1 = line.find(',');
    if (p1 == std::string::npos) return false;
    const auto p2 = line.find(',', p1 + 1);
    if (p2 == std::string::npos) return false;
    a = line.substr(0, p1);
    b = line.substr(p1 + 1, p2 - p1 - 1);
    c = line.substr(p2 + 1);
    while (!c.empty() && (c.back() == '\r' || c.back() == ' ')) c.pop_back();
    return true;
}

// Sorts by start, clips overlaps (the earlier range keeps the shared part)
// and merges neighbours of the same country.
template <class Range>
std::vector<Range> clipAndMerge(std::vector<Range> in) {
    std::sort(in.begin(), in.end(), [](const Range& x, const Range& y) { return x.first < y.first; });
    std::vector<Range> merged;
    for (auto r : in) {
        if (!merged.empty()) {
            auto& prev = merged.back();
            if (r.first <= prev.last) {
                if (r.last <= prev.last) continue;
                r.first = prev.last + 1;
            }
            if (r.code == prev.code && r.first == prev.last + 1) {
                prev.last = r.last;
                continue;
            }
        }
        merged.push_back(r);
    }
    return merged;
}

// Calls take(first, last, code, line) for each range line of a source file
// with a known country; comments and blank lines are skipped.
template <class Take>
void readRanges(const std::string& path, Take take) {
    std::ifstream in(path);
    if (!in) die("cannot open " + path);
    std::string line, a, b, c;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        if (!splitLine(line, a, b, c)) die("bad line in " + path + ": " + line);
        const uint16_t code = parseCode(c);
        if (code == 0) continue;
        take(a, b, code, line);
    }
}

std::vector<Range4> readV4(const std::string& path) {
    std::vector<Range4> out;
    readRanges(path, [&](const std::string& a, const std::string& b, uint16_t code, const std::string& line) {
        const unsigned long long first = std::stoull(a), last = std::stoull(b);
        if (first > last || last > 0xffffffffULL) die("bad range in " + path + ": " + line);
        out.push_back({static_cast<uint32_t>(first), static_cast<uint32_t>(last), code});
    });
    return clipAndMerge(std::move(out));
}

uint64_t upper64(const std::string& text, const std::string& path) {
    unsigned char buf[16];
    if (inet_pton(AF_INET6, text.c_str(), buf) != 1) die("bad IPv6 address in " + path + ": " + text);
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | buf[i];
    return v;
}

std::vector<Prefix6> readV6(const std::string& path) {
    std::vector<Range6> ranges;
    readRanges(path, [&](const std::string& a, const std::string& b, uint16_t code, const std::string& line) {
        const uint64_t first = upper64(a, path), last = upper64(b, path);
        if (first > last) die("bad range in " + path + ": " + line);
        ranges.push_back({first, last, code});
    });
    // At /64 resolution two source ranges may share a block; the first keeps it.
    const std::vector<Range6> merged = clipAndMerge(std::move(ranges));
    // Cut every range into the largest aligned blocks; a block of 2^k values
    // is a prefix of length 64-k, and k stays below 64 so the length is >= 1.
    std::vector<Prefix6> out;
    for (const auto& r : merged) {
        uint64_t a64 = r.first;
        while (true) {
            int k = a64 == 0 ? 63 : std::min(63, __builtin_ctzll(a64));
            while (k > 0 && a64 + ((uint64_t{1} << k) - 1) > r.last) --k;
            // Overflow guard: a + (2^k - 1) cannot wrap because a is aligned to 2^k.
            out.push_back({a64, static_cast<uint8_t>(64 - k), r.code});
            const uint64_t end = a64 + ((uint64_t{1} << k) - 1);
            if (end >= r.last) break;
            a64 = end + 1;
        }
    }
    std::sort(out.begin(), out.end(), [](const Prefix6& x, const Prefix6& y) {
        return x.prefix != y.prefix ? x.prefix < y.prefix : x.length < y.length;
    });
    return out;
}

void put32(std::string& s, uint32_t v) {
    for (int i = 3; i >= 0; --i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void put64(std::string& s, uint64_t v) {
    for (int i = 7; i >= 0; --i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void put16(std::string& s, uint16_t v) {
    s.push_back(static_cast<char>(v >> 8));
    s.push_back(static_cast<char>(v & 0xff));
}

std::string gzip(const std::string& raw) {
    z_stream z{};
    // 15 + 16: deflate with a gzip header and trailer.
    if (deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) die("deflateInit2 failed");
    std::string out(deflateBound(&z, raw.size()) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
    z.avail_in = static_cast<uInt>(raw.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    if (deflate(&z, Z_FINISH) != Z_STREAM_END) die("deflate failed");
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) die("usage: geoipgen <geoip> <geoip6> <out.cpp>");
    const auto v4 = readV4(argv[1]);
    const auto v6 = readV6(argv[2]);
    if (v4.empty()) die("no IPv4 ranges read");

    std::string raw = "ORBGEO1\n";
    put32(raw, static_cast<uint32_t>(v4.size()));
    for (const auto& r : v4) {
        put32(raw, r.first);
        put32(raw, r.last);
        put16(raw, r.code);
    }
    put32(raw, static_cast<uint32_t>(v6.size()));
    for (const auto& p : v6) {
        put64(raw, p.prefix);
        raw.push_back(static_cast<char>(p.length));
        put16(raw, p.code);
    }
    const std::string gz = gzip(raw);

    std::ostringstream src;
    src << "// Generated by geoipgen from the tor-geoipdb files; do not edit.\n"
        << "// " << v4.size() << " IPv4 ranges, " << v6.size() << " IPv6 prefixes, " << raw.size()
        << " bytes unpacked.\n"
        << "#include \"geoip/range_table.hpp\"\n\n"
        << "namespace orblat::geoip {\n\nnamespace {\n"
        << "// A string literal compiles far faster than a braced list of this size.\n"
        << "const char kData[] =\n\"";
    // Three-digit octal escapes can never swallow a following digit.
    size_t col = 0;
    for (const char ch : gz) {
        const auto c = static_cast<unsigned char>(ch);
        if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
            src << static_cast<char>(c);
            ++col;
        } else {
            src << '\\' << static_cast<char>('0' + (c >> 6)) << static_cast<char>('0' + ((c >> 3) & 7))
                << static_cast<char>('0' + (c & 7));
            col += 4;
        }
        if (col >= 100) {
            src << "\"\n\"";
            col = 0;
        }
    }
    src << "\";\n}  // namespace\n\n"
        << "std::string_view BuiltinRangeTable() {\n"
        << "    // Less the literal's terminating zero.\n"
        << "    return {kData, sizeof kData - 1};\n}\n\n"
        << "}  // namespace orblat::geoip\n";

    // Write next to the target and rename, so an interrupted build never
    // leaves a half-written source behind.
    const std::string out = argv[3], tmp = out + ".tmp";
    {
        std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
        if (!f) die("cannot write " + tmp);
        f << src.str();
        if (!f) die("cannot write " + tmp);
    }
    if (std::rename(tmp.c_str(), out.c_str()) != 0) die("cannot rename " + tmp);
    return 0;
}
