/*
 * Finds client installers in a folder and works out their versions. listDownloads gathers the
 * folder's non-directory entries sorted by name, the two patterns recognise Windows and Linux
 * installer names and capture the dotted version, and latestFor keeps the highest version for one
 * platform using compareVersions. escapePathSegment percent-encodes a file name for a URL path.
 */
#include "api/downloads.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <regex>

#include "core/strings.hpp"

namespace orblat::api {

namespace {
const std::regex& windowsPattern() {
    // Function-local statics are built once on first use and then shared; group 1 captures the
    // three-part version.
    static const std::regex re(R"(^orblat-setup-(\d+\.\d+\.\d+)\.exe$)");
    return re;
}
const std::regex& linuxPattern() {
    // Group 1 is the version and group 2 the architecture; only lowercase names match.
    static const std::regex re(R"(^orblat-(\d+\.\d+\.\d+)-linux-(amd64|arm64|armhf)$)");
    return re;
}
// Turns one dotted part into a number; an empty part or any non-digit makes the whole part 0, so
// "2a" compares equal to "0".
int64_t partOf(std::string_view p) {
    if (p.empty()) return 0;
    int64_t n = 0;
    for (char c : p) {
        if (c < '0' || c > '9') return 0;
        n = n * 10 + (c - '0');
        // n is at most 2^50 before the next multiply, so n*10+9 cannot overflow int64.
        if (n > (int64_t{1} << 50)) return 0;  // not a version number anyone uses
    }
    return n;
}
}  // namespace

// Compares numerically, not as text: for "1.10" against "1.9" the parts are 10 and 9, so the
// result is 1.
int compareVersions(std::string_view a, std::string_view b) {
    const auto pa = str::split(a, '.'), pb = str::split(b, '.');
    for (size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
        const int64_t x = i < pa.size() ? partOf(pa[i]) : 0;
        const int64_t y = i < pb.size() ? partOf(pb[i]) : 0;
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}

std::vector<DownloadFile> listDownloads(const std::string& dir) {
    std::vector<DownloadFile> out;
    DIR* d = opendir(dir.c_str());
    if (!d) return out;
    while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name.empty() || name[0] == '.') continue;
        struct stat st{};
        // stat follows symbolic links, so a link to a file is listed with the target's size and
        // time.
        if (stat((dir + "/" + name).c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) continue;
        out.push_back({name, static_cast<int64_t>(st.st_size), static_cast<int64_t>(st.st_mtime)});
    }
    closedir(d);
    std::sort(out.begin(), out.end(), [](const auto& x, const auto& y) { return x.name < y.name; });
    return out;
}

std::optional<std::string> windowsVersion(std::string_view name) {
    std::match_results<std::string_view::const_iterator> m;
    if (!std::regex_match(name.begin(), name.end(), m, windowsPattern())) return std::nullopt;
    return m[1].str();
}

std::optional<DownloadFile> latestFor(const std::vector<DownloadFile>& files, std::string_view platform) {
    const auto p = str::lower(platform);
    std::optional<DownloadFile> best;
    std::string best_version;
    for (const auto& f : files) {
        std::string version;
        std::match_results<std::string::const_iterator> m;
        if (p == "windows") {
            if (!std::regex_match(f.name, m, windowsPattern())) continue;
            version = m[1].str();
        } else if (p.rfind("linux-", 0) == 0) {
            if (!std::regex_match(f.name, m, linuxPattern()) || "linux-" + m[2].str() != p) continue;
            version = m[1].str();
        } else {
            continue;
        }
        // Only a strictly higher version replaces the current best, so among equal versions the
        // first one in list order is kept.
        if (!best || compareVersions(version, best_version) == 1) {
            best = f;
            best_version = version;
        }
    }
    return best;
}

std::string escapePathSegment(std::string_view s) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '_' || c == '.' || c == '~' || c == '$' || c == '&' || c == '+' || c == ',' ||
                           c == ':' || c == '=' || c == '@';
        if (plain) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            // Writes the high nibble, then the low one: a space (0x20) becomes "%20", and each
            // byte of a multibyte UTF-8 character is escaped on its own.
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

}  // namespace orblat::api
