/*
 * Renders log records as one key=value line each. write returns early for disabled levels, then
 * builds the whole line from a NowStamp timestamp and each key and value passed through
 * FormatValue. It takes the mutex only to push the bytes to the descriptor.
 */
#include "core/log.hpp"

#include <unistd.h>

#include <charconv>
#include <chrono>
#include <ctime>

#include "core/utf8.hpp"

namespace orblat::log {

std::string Attr::format_double(double d) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, d);
    return std::string(buf, r.ptr);
}

Level ParseLevel(std::string_view name) {
    std::string n;
    // Lowercases ASCII letters first, so "WARN" and "Warning" both match.
    for (char c : name) n.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    if (n == "debug") return Level::Debug;
    if (n == "warn" || n == "warning") return Level::Warn;
    if (n == "error") return Level::Error;
    return Level::Info;
}

std::string FormatValue(std::string_view v) {
    bool needs = v.empty();
    size_t i = 0;
    while (!needs && i < v.size()) {
        auto [cp, len] = utf8::decode(v.substr(i));
        // Any invalid byte, double quote, equals sign, space or unprintable character forces
        // quoting, and scanning stops at the first one.
        if (cp < 0 || cp == '"' || cp == '=' || utf8::is_space(cp) || !utf8::printable(cp)) needs = true;
        i += len;
    }
    return needs ? quote(v) : std::string(v);
}

std::string NowStamp() {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const auto secs = system_clock::to_time_t(now);
    // The remainder is the millisecond part of the current second, e.g. 123 prints as ".123".
    const auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm tm{};
    localtime_r(&secs, &tm);
    char buf[64];
    size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    n += std::snprintf(buf + n, sizeof buf - n, ".%03d", static_cast<int>(ms));
    // tm_gmtoff is in seconds east of UTC: -18000 prints "-05:00", 19800 prints "+05:30", and zero
    // prints "Z".
    const long off = tm.tm_gmtoff;
    if (off == 0) {
        std::snprintf(buf + n, sizeof buf - n, "Z");
    } else {
        const long a = off < 0 ? -off : off;
        std::snprintf(buf + n, sizeof buf - n, "%c%02ld:%02ld", off < 0 ? '-' : '+', a / 3600, (a / 60) % 60);
    }
    return buf;
}

void Logger::write(Level l, std::string_view msg, std::initializer_list<Attr> attrs) const {
    if (!enabled(l)) return;
    std::string line;
    line.reserve(128);
    line += "time=";
    line += NowStamp();
    line += " level=";
    switch (l) {
        case Level::Debug: line += "DEBUG"; break;
        case Level::Info: line += "INFO"; break;
        case Level::Warn: line += "WARN"; break;
        case Level::Error: line += "ERROR"; break;
    }
    line += " msg=";
    line += FormatValue(msg);
    for (const auto& a : attrs) {
        line.push_back(' ');
        line += FormatValue(a.key);
        line.push_back('=');
        line += FormatValue(a.value);
    }
    line.push_back('\n');
    std::lock_guard lock(mu_);
    const char* p = line.data();
    size_t left = line.size();
    // A write may accept only part of the line, so the loop resumes from where it stopped until
    // all bytes are out.
    while (left > 0) {
        const ssize_t n = ::write(fd_, p, left);
        if (n <= 0) break;  // a closed stdout must not stop the server
        p += n;
        left -= static_cast<size_t>(n);
    }
}

}  // namespace orblat::log
