/*
 * Samples machine statistics for the client's reports: the OS name from os-release plus the kernel
 * release, memory from /proc/meminfo, and processor load from the first (aggregate) line of
 * /proc/stat. Sample keeps the previous busy and total tick counts in the sampler, so each call's
 * percentage covers the time since the previous call. A file that cannot be read leaves its fields
 * at their defaults.
 */
#include "sysinfo.hpp"

#include <sys/utsname.h>

#include <charconv>
#include <ctime>
#include <sstream>

#include "core/files.hpp"
#include "core/strings.hpp"

namespace orblat::node {

namespace {

uint64_t number(std::string_view s) {
    s = str::trim(s);
    uint64_t v = 0;
    // A value that does not parse leaves v at 0, and any text after the digits is ignored.
    std::from_chars(s.data(), s.data() + s.size(), v);
    return v;
}

}  // namespace

std::string PrettyName(std::string_view os_release) {
    for (auto line : str::split(os_release, '\n')) {
        line = str::trim(line);
        if (line.substr(0, 12) != "PRETTY_NAME=") continue;
        auto v = line.substr(12);
        // One pair of matching quotes, single or double, is stripped; for example,
        // PRETTY_NAME="Debian 12" gives Debian 12.
        if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
            v = v.substr(1, v.size() - 2);
        }
        return std::string(v);
    }
    return "Linux";
}

void ParseMeminfo(std::string_view meminfo, uint64_t& total, uint64_t& used) {
    uint64_t total_kb = 0, avail_kb = 0, free_kb = 0;
    bool have_avail = false;
    for (auto line : str::split(meminfo, '\n')) {
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const auto key = line.substr(0, colon);
        auto value = line.substr(colon + 1);
        if (auto kb = value.find("kB"); kb != std::string_view::npos) value = value.substr(0, kb);
        if (key == "MemTotal") total_kb = number(value);
        if (key == "MemFree") free_kb = number(value);
        if (key == "MemAvailable") {
            avail_kb = number(value);
            have_avail = true;
        }
    }
    // MemAvailable is preferred when the text has it, otherwise MemFree. For example, MemTotal
    // 8000000 kB with MemAvailable 6000000 kB gives used = 2000000 × 1024 bytes.
    const uint64_t spare = have_avail ? avail_kb : free_kb;
    total = total_kb * 1024;
    used = total_kb > spare ? (total_kb - spare) * 1024 : 0;
}

proto::SysInfo SysInfoSampler::Sample() {
    proto::SysInfo s;
    std::string os = "Linux";
    if (auto t = files::ReadFile("/etc/os-release")) os = PrettyName(*t);
    utsname u{};
    if (::uname(&u) == 0) os += std::string(" (kernel ") + u.release + ")";
    s.OSName = os;
    if (auto t = files::ReadFile("/proc/meminfo")) ParseMeminfo(*t, s.MemTotal, s.MemUsed);
    if (auto t = files::ReadFile("/proc/stat")) {
        // "cpu  user nice system idle iowait irq softirq steal ..."
        std::istringstream in(t->substr(0, t->find('\n')));
        std::string label;
        in >> label;
        uint64_t v[8] = {};
        for (auto& x : v) in >> x;
        // Idle and iowait, the fourth and fifth counters, count as idle; every other counter of
        // the eight counts as busy.
        const uint64_t idle = v[3] + v[4];
        uint64_t total = 0;
        for (auto x : v) total += x;
        const uint64_t busy = total - idle;
        // For example, with busy 100 and total 1000 last time and 150 and 1100 now, the load is 50
        // / 100 = 50%. If total has not advanced, CPUPct keeps its default.
        if (total > total_) {
            s.CPUPct = static_cast<float>(100.0 * static_cast<double>(busy - busy_) / static_cast<double>(total - total_));
        }
        busy_ = busy;
        total_ = total;
    }
    s.At = static_cast<int64_t>(std::time(nullptr));
    return s;
}

}  // namespace orblat::node
