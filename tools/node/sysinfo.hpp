#pragma once
// The machine statistics the client reports in its "sysinfo" messages, read
// from /proc and /etc/os-release.

#include <cstdint>
#include <string>
#include <string_view>

#include "proto/messages.hpp"

namespace orblat::node {

class SysInfoSampler {
public:
    // Processor load is measured between two calls; the first call reports
    // the load since boot.
    proto::SysInfo Sample();

private:
    uint64_t busy_ = 0, total_ = 0;
};

// PRETTY_NAME of an os-release text ("Debian GNU/Linux 12 (bookworm)").
std::string PrettyName(std::string_view os_release);
// Total and used memory in bytes from a /proc/meminfo text (used = total - available).
void ParseMeminfo(std::string_view meminfo, uint64_t& total, uint64_t& used);

}  // namespace orblat::node
