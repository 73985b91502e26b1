/*
 * Turns the version and build stamp compiled in through build_info.hpp into the forms the program
 * shows. ParseStamp is a strict RFC 3339 reader that yields the instant and the offset written, or
 * nothing on any deviation. Describe uses both to print the time in the zone it was written in,
 * while Built keeps only the instant. BuildOf takes the text after the last dot of a version.
 */
#include "version/version.hpp"

#include <cstdio>
#include <ctime>

#include "build_info.hpp"

namespace orblat::version {

namespace {

// Reads exactly n decimal digits starting at `at` into out, and fails if the text is too short or
// any character is not a digit. For example, digits("2026-12", 5, 2, m) sets m to 12.
bool digits(std::string_view s, size_t at, size_t n, int& out) {
    if (at + n > s.size()) return false;
    out = 0;
    for (size_t i = at; i < at + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        out = out * 10 + (s[i] - '0');
    }
    return true;
}

}  // namespace

std::string_view Version() { return ORBLAT_VERSION_TEXT; }
std::string_view BuildStamp() { return ORBLAT_BUILD_STAMP_TEXT; }

std::string String() { return Describe(Version(), BuildStamp()); }
std::string Build() { return BuildOf(Version()); }

std::optional<Time> Built() {
    auto s = ParseStamp(BuildStamp());
    if (!s) return std::nullopt;
    return s->time;
}

std::string BuildOf(std::string_view version) {
    const auto dot = version.rfind('.');
    // "1.0.0" gives "0"; "1", which has no dot, gives "".
    if (dot == std::string_view::npos) return "";
    return std::string(version.substr(dot + 1));
}

std::optional<Stamp> ParseStamp(std::string_view s) {
    // 2006-01-02T15:04:05[.fraction](Z|+07:00)
    int year, month, day, hour, minute, second;
    // digits checks its own bounds, so the size test guards only the single-character checks at 4,
    // 7, 10, 13 and 16. "2026-12-14T04:57:32Z" passes, with the seconds ending at index 19.
    if (!digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
        !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, hour) || s[13] != ':' ||
        !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second)) {
        return std::nullopt;
    }
    size_t at = 19;
    std::chrono::nanoseconds fraction{0};
    // Digits past the ninth are read but dropped, and shorter fractions are scaled up. So ".5"
    // becomes 500000000 ns and ".1234567891" becomes 123456789 ns.
    if (at < s.size() && s[at] == '.') {
        ++at;
        const size_t begin = at;
        long long ns = 0;
        int scale = 0;
        while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
            if (scale < 9) {
                ns = ns * 10 + (s[at] - '0');
                ++scale;
            }
            ++at;
        }
        // A dot with no digits after it is refused.
        if (at == begin) return std::nullopt;
        for (; scale < 9; ++scale) ns *= 10;
        fraction = std::chrono::nanoseconds(ns);
    }
    int offset = 0;
    // A zone is required: Z or z, or a numeric offset. A stamp with neither is refused.
    if (at < s.size() && (s[at] == 'Z' || s[at] == 'z')) {
        ++at;
    } else if (at < s.size() && (s[at] == '+' || s[at] == '-')) {
        int oh, om;
        // The extra size test keeps s[at+3] in range. "+07:00" gives an offset of 7 * 3600 = 25200
        // seconds, and "-01:30" gives -5400.
        if (!digits(s, at + 1, 2, oh) || at + 3 >= s.size() || s[at + 3] != ':' || !digits(s, at + 4, 2, om) ||
            oh > 23 || om > 59) {
            return std::nullopt;
        }
        offset = (oh * 3600 + om * 60) * (s[at] == '-' ? -1 : 1);
        at += 6;
    } else {
        return std::nullopt;
    }
    // Any text after the zone is refused.
    if (at != s.size()) return std::nullopt;

    using namespace std::chrono;
    const year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                              std::chrono::day(static_cast<unsigned>(day))};
    // ok() rejects impossible dates such as February 30, and a leap second of 60 is refused as
    // well.
    if (!date.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
    const auto local = sys_days(date) + hours(hour) + minutes(minute) + seconds(second);
    Stamp out;
    // Subtracting the offset gives UTC: "2026-12-14T11:57:32+07:00" is the same instant as
    // 04:57:32Z.
    out.time = time_point_cast<system_clock::duration>(local - seconds(offset) + fraction);
    out.offset_seconds = offset;
    return out;
}

std::string Describe(std::string_view version, std::string_view stamp) {
    const auto s = ParseStamp(stamp);
    // An empty or unusable stamp leaves the version alone.
    if (!s) return std::string(version);
    // Shown in the offset it was written with; a zero offset is UTC.
    const auto secs = std::chrono::floor<std::chrono::seconds>(s->time).time_since_epoch().count();
    // Adds the offset back to the UTC seconds and formats the result with gmtime, so the stamp's
    // own wall-clock time returns. For example, 04:57:32Z with offset 25200 shows 11:57:32. The
    // fraction is dropped by floor.
    const time_t shown = static_cast<time_t>(secs + s->offset_seconds);
    struct tm tm {};
    gmtime_r(&shown, &tm);
    char when[32];
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
    std::string zone = "UTC";
    if (s->offset_seconds != 0) {
        const int off = s->offset_seconds < 0 ? -s->offset_seconds : s->offset_seconds;
        char buf[16];
        // An offset of -5400 is written as "-0130": 5400 / 3600 = 1 and 5400 / 60 % 60 = 30.
        std::snprintf(buf, sizeof buf, "%c%02d%02d", s->offset_seconds < 0 ? '-' : '+', off / 3600, off / 60 % 60);
        zone = buf;
    }
    return std::string(version) + " (built " + when + " " + zone + ")";
}

}  // namespace orblat::version
